// Sections: decoding and resampling, frame lines, the command.
#include "app/analyze_command.h"

#include <fcntl.h>
#include <poll.h>
#include <samplerate.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "app/analyze_map.h"
#include "engine/analysis/frame.h"
#include "engine/analysis/track_analysis.h"
#include "runtime/track_map_file.h"

namespace velqa::app {

namespace {

using nlohmann::ordered_json;

// The single rate everything downstream works at: the decoder converts to it, the analyzer and the
// map maker are told it, and a sample count divided by it gives seconds.
constexpr double ANALYSIS_RATE = 48000;
constexpr double ANALYSIS_FPS = 60;
constexpr const char* TAG = "velqa analyze: ";
// How long a named pipe may stay without data before the command gives up.
constexpr std::chrono::milliseconds PIPE_WAIT{3000};
// Files longer than this report their progress.
constexpr double PROGRESS_AFTER_SEC = 60;

// Rounds to four decimals to keep the JSON short: 0.123456 becomes 0.1235. JSON has no number for
// NaN or infinity, so those are written as 0.
double r4(double v) {
  return std::isfinite(v) ? std::round(v * 1e4) / 1e4 : 0;
}

// --- Decoding and resampling ---

struct SndFileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
struct ResamplerDeleter {
  void operator()(SRC_STATE* s) const { src_delete(s); }
};

// Streams a file as stereo at the analysis rate into `sink` (left, right spans).
class Decoder {
 public:
  Decoder() = default;
  // Not copyable: the object owns a raw pipe descriptor, and two copies would both close it.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    // The file goes first because libsndfile reads through the pipe's descriptor. Members are
    // destroyed only after this body has run, so without the reset the descriptor would be closed
    // under a file that is still open.
    file_.reset();
    if (pipeFd_ >= 0) ::close(pipeFd_);
  }

  // Empty error on success.
  std::string open(const std::string& path) {
    // The error_code overloads report failure by answering false instead of throwing, so a path
    // that cannot be examined ends in the "no such file" message.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return "no such file: " + path;
    if (std::filesystem::is_directory(path, ec)) return "not a file: " + path;
    // A named pipe takes its own route, since a plain blocking open for reading would wait until
    // some writer appears.
    if (std::filesystem::is_fifo(path, ec)) {
      const std::string fifoError = openPipe(path);
      if (!fifoError.empty()) return fifoError;
    } else {
      file_.reset(sf_open(path.c_str(), SFM_READ, &info_));
    }
    // Covers both routes, sf_open and sf_open_fd. With no handle to ask, sf_strerror(nullptr)
    // gives the error of the last failed open.
    if (!file_) return "cannot decode " + path + ": " + sf_strerror(nullptr);
    // Later code relies on these bounds: seconds() and ratio_ divide by the sample rate, next()
    // reads at least one channel per frame, and the progress report divides by the duration.
    if (info_.channels < 1 || info_.samplerate <= 0 || info_.samplerate > 768000 ||
        info_.frames <= 0) {
      return "no audio in " + path;
    }
    // Output frames per input frame: 44100 Hz gives 48000 / 44100, about 1.088, and 96000 Hz gives
    // 0.5.
    ratio_ = ANALYSIS_RATE / info_.samplerate;
    // At 48000 Hz no resampler is made, and next() takes the null pointer as the sign to pass the
    // samples through unchanged.
    if (info_.samplerate != static_cast<int>(ANALYSIS_RATE)) {
      int e = 0;
      // The fastest band-limited converter: it passes 80 % of the band (past 19 kHz here),
      // more than the analysis looks at, for a fraction of the medium one's cost.
      resampler_.reset(src_new(SRC_SINC_FASTEST, 2, &e));
      if (!resampler_) return std::string("cannot resample: ") + src_strerror(e);
    }
    return "";
  }

  // Length according to the file's header, in source frames over the source rate, so it is valid
  // only after open() has succeeded.
  double seconds() const { return static_cast<double>(info_.frames) / info_.samplerate; }

  // A named pipe is opened without waiting for a writer, and read only once data comes
  // within PIPE_WAIT: a pipe nobody writes to must not hold the command for ever.
  std::string openPipe(const std::string& path) {
    // With O_NONBLOCK a read-only open of a pipe returns at once even without a writer. O_CLOEXEC
    // keeps the descriptor out of programs started by this process.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(PIPE_WAIT.count()));
    // Three cases end here: poll timed out (0), poll failed (-1), or the writer hung up without
    // leaving data, which sets POLLHUP but not POLLIN.
    if (ready <= 0 || !(p.revents & POLLIN)) {
      ::close(fd);
      return "no data in " + path;
    }
    // Back to blocking reads: a writer slower than the decoder would otherwise make a read fail
    // with EAGAIN in the middle of the song. PIPE_WAIT therefore bounds only the wait for the
    // first data.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    pipeFd_ = fd;  // closed after the file (sf_open_fd is told to leave it open)
    // A failure leaves file_ null and still returns no error here; open() checks the pointer right
    // after and builds the message. The destructor closes the descriptor either way.
    file_.reset(sf_open_fd(fd, SFM_READ, &info_, SF_FALSE));
    return "";
  }

  // Reads the next block; false at the end of the file. Error text in `error`.
  bool next(std::vector<float>& left, std::vector<float>& right, std::string& error) {
    // Counted in frames, not samples: 8192 frames are about 0.17 s at 48000 Hz.
    constexpr sf_count_t BLOCK = 8192;
    const auto ch = static_cast<size_t>(info_.channels);
    raw_.resize(static_cast<size_t>(BLOCK) * ch);
    const sf_count_t got = sf_readf_float(file_.get(), raw_.data(), BLOCK);
    // A short last block still counts as "more"; the end shows only on the following read, which
    // yields nothing. That final call returns false but can still fill left and right with the
    // resampler's tail, so the caller must use them before it stops.
    const bool end = got <= 0;
    stereo_.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)) * 2);
    for (sf_count_t i = 0; i < got; ++i) {
      const float l = raw_[static_cast<size_t>(i) * ch];
      // Mono is doubled onto both sides; of a file with more than two channels only the first two
      // are used.
      const float r = ch > 1 ? raw_[static_cast<size_t>(i) * ch + 1] : l;
      // A non-finite sample (a damaged float file) would poison the spectra; read it as 0.
      stereo_[2 * static_cast<size_t>(i)] = std::isfinite(l) ? l : 0.0f;
      stereo_[2 * static_cast<size_t>(i) + 1] = std::isfinite(r) ? r : 0.0f;
    }
    left.clear();
    right.clear();
    if (!resampler_) {
      split(stereo_, static_cast<size_t>(std::max<sf_count_t>(got, 0)), left, right);
      return !end;
    }
    const long inFrames = static_cast<long>(std::max<sf_count_t>(got, 0));
    // Room for the converted block plus 64 spare frames, two floats each. A full block at 44100 Hz
    // needs ceil(8192 * 1.0884) = 8917 frames, so 8981 are reserved. At the end the input is empty
    // and the 64 spare frames are the room for each drain round.
    out_.resize(static_cast<size_t>(std::ceil(static_cast<double>(inFrames) * ratio_) + 64) * 2);
    SRC_DATA d{};
    d.data_in = stereo_.data();
    d.input_frames = inFrames;
    d.data_out = out_.data();
    d.output_frames = static_cast<long>(out_.size() / 2);
    d.src_ratio = ratio_;
    // Set only on the call without input, it tells the resampler that nothing follows and that it
    // should release the frames its filter still holds.
    d.end_of_input = end ? 1 : 0;
    // At the end the resampler may still hold output; drain it in bounded rounds.
    for (int round = 0; round < 64; ++round) {
      const int e = src_process(resampler_.get(), &d);
      if (e != 0) {
        error = std::string("cannot resample: ") + src_strerror(e);
        return false;
      }
      std::vector<float> l, r;
      // Copies this round's output away, so the next round can write from the start of out_ again.
      split(out_, static_cast<size_t>(d.output_frames_gen), l, r);
      left.insert(left.end(), l.begin(), l.end());
      right.insert(right.end(), r.begin(), r.end());
      // One call may consume only part of the input. The pointer moves by two floats per frame,
      // the counter by one.
      d.data_in += d.input_frames_used * 2;
      d.input_frames -= d.input_frames_used;
      // Draining is finished when a round has neither input left nor output produced.
      if (d.output_frames_gen == 0 && d.input_frames == 0) break;
      // In mid-file, used-up input is enough to stop: what the filter still holds comes out with
      // the next block.
      if (!end && d.input_frames == 0) break;
    }
    return !end;
  }

 private:
  // Turns interleaved pairs (L R L R) into two separate channels. `frames` may be smaller than
  // what the buffer holds, and only that many are read.
  static void split(const std::vector<float>& inter, size_t frames, std::vector<float>& l,
                    std::vector<float>& r) {
    l.resize(frames);
    r.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
      l[i] = inter[2 * i];
      r[i] = inter[2 * i + 1];
    }
  }

  SF_INFO info_{};
  std::unique_ptr<SNDFILE, SndFileCloser> file_;
  // -1 unless the input is a named pipe.
  int pipeFd_ = -1;
  std::unique_ptr<SRC_STATE, ResamplerDeleter> resampler_;
  double ratio_ = 1;
  std::vector<float> raw_, stereo_, out_;
};

// --- Frame lines ---

ordered_json keyJson(const analysis::KeyEstimate& k) {
  // The remainder keeps the index inside the twelve note names.
  return ordered_json{{"tonic", analysis::NOTE_NAMES[static_cast<size_t>(k.tonic % 12)]},
                      {"mode", k.mode},
                      {"strength", r4(k.strength)}};
}

// One frame as a JSON object. ordered_json keeps keys in the order they are inserted, so the lines
// share one layout, and reordering the assignments below changes the output. Real numbers go
// through r4; indices, flags and names are written as they are.
ordered_json frameJson(const analysis::MusicalFrame& f) {
  ordered_json j;
  j["timeSec"] = r4(f.timeSec);
  ordered_json voices = ordered_json::array();
  for (const analysis::Voice& v : f.voices) {
    voices.push_back({{"index", v.index},
                      {"freq", r4(v.freq)},
                      {"amp", r4(v.amp)},
                      {"pan", r4(v.pan)},
                      {"logCrest", r4(v.logCrest)},
                      {"tonal", r4(v.tonal)},
                      {"onset", v.onset},
                      {"onsetStrength", r4(v.onsetStrength)}});
  }
  j["voices"] = std::move(voices);
  ordered_json events = ordered_json::array();
  for (const analysis::PanEvent& e : f.panEvents) {
    events.push_back({{"voice", e.voice},
                      {"pan", r4(e.pan)},
                      {"freq", r4(e.freq)},
                      {"amp", r4(e.amp)},
                      {"tonal", r4(e.tonal)},
                      {"timeSec", r4(e.timeSec)}});
  }
  j["panEvents"] = std::move(events);
  j["energy"] = r4(f.energy);
  j["width"] = r4(f.width);
  j["bass"] = r4(f.bass);
  j["brightness"] = r4(f.brightness);
  j["panSpread"] = r4(f.panSpread);
  j["tonality"] = r4(f.tonality);
  j["dynamics"] = r4(f.dynamics);
  j["onsetDensity"] = r4(f.onsetDensity);
  j["activeVoices"] = f.activeVoices;
  j["buildArc"] = r4(f.buildArc);
  ordered_json chroma = ordered_json::array();
  for (double c : f.chroma) chroma.push_back(r4(c));
  j["chroma"] = std::move(chroma);
  j["key"] = keyJson(f.key);
  j["cal"] = {{"energy", r4(f.cal.energy)},
              {"panSpread", r4(f.cal.panSpread)},
              {"onsetDensity", r4(f.cal.onsetDensity)},
              {"tonality", r4(f.cal.tonality)},
              {"dynamics", r4(f.cal.dynamics)},
              {"brightness", r4(f.cal.brightness)},
              {"bass", r4(f.cal.bass)},
              {"width", r4(f.cal.width)},
              {"voices", r4(f.cal.voices)}};
  // The beat, map, detected and sources parts are optional, and an absent one leaves its key out
  // instead of writing null. Readers must test for the key.
  if (f.beat) {
    const analysis::BeatGridState& b = *f.beat;
    j["beat"] = {{"bpm", r4(b.bpm)},
                 {"confidence", r4(b.confidence)},
                 {"beatPhase", r4(b.beatPhase)},
                 {"barPhase", r4(b.barPhase)},
                 {"onBeat", b.onBeat},
                 {"onDownbeat", b.onDownbeat},
                 {"barIndex", b.barIndex}};
  }
  if (f.map) {
    j["map"] = {{"trust", r4(f.map->trust)}, {"driving", f.map->driving}};
  }
  // An engaged but empty list is still written, as []: detection ran and found nothing, which
  // differs from a missing key.
  if (f.detected) {
    ordered_json d = ordered_json::array();
    for (const analysis::DetectedSource& s : *f.detected) {
      d.push_back({{"id", s.id},
                   {"kind", s.kind},
                   {"amp", r4(s.amp)},
                   {"pan", r4(s.pan)},
                   {"freq", r4(s.freq)},
                   {"onset", s.onset},
                   {"onsetStrength", r4(s.onsetStrength)}});
    }
    j["detected"] = std::move(d);
  }
  if (f.sources) {
    ordered_json d = ordered_json::array();
    for (const analysis::SourceFrame& s : *f.sources) {
      d.push_back({{"id", s.id},
                   {"label", s.label},
                   {"kind", s.kind},
                   {"provenance", s.provenance},
                   {"confidence", r4(s.confidence)},
                   {"active", s.active},
                   {"amp", r4(s.amp)},
                   {"onset", s.onset},
                   {"onsetStrength", r4(s.onsetStrength)},
                   {"pan", r4(s.pan)},
                   {"brightness", r4(s.brightness)},
                   {"hue", r4(s.hue)}});
    }
    j["sources"] = std::move(d);
  }
  return j;
}

ordered_json times(const std::vector<double>& ts) {
  ordered_json a = ordered_json::array();
  for (double t : ts) a.push_back(r4(t));
  return a;
}

}  // namespace

// --- The command ---

int runAnalyze(const AnalyzeOptions& options, std::ostream& out, std::ostream& err) {
  Decoder decoder;
  const std::string openError = decoder.open(options.file);
  if (!openError.empty()) {
    err << TAG << openError << "\n";
    return 1;
  }
  // Opened only after the input has proved decodable, because opening truncates: a mistyped input
  // name must not wipe an earlier frames file.
  std::ofstream frames;
  if (!options.frames.empty()) {
    frames.open(options.frames, std::ios::out | std::ios::trunc);
    if (!frames) {
      err << TAG << "cannot write " << options.frames << "\n";
      return 1;
    }
  }
  analysis::TrackAnalysisOptions ao;
  ao.fps = ANALYSIS_FPS;
  // Only the frame lines show the detected sources; the summary does not need the detector,
  // the costliest step of the analysis.
  ao.detectSources = frames.is_open();
  if (!options.playMap.empty()) {
    analysis::TrackMapResult m = runtime::readTrackMapFile(options.playMap);
    if (!m.ok()) {
      err << TAG << "track map " << options.playMap << ": " << m.reason << "\n";
      return 1;
    }
    ao.map = std::move(m.map);
  }
  analysis::FrameSink sink;
  // Without --frames the sink stays empty. The lambda holds `frames` by reference, so the stream
  // has to be declared before the analyzer and outlive it.
  if (frames.is_open()) {
    sink = [&frames](const analysis::MusicalFrame& f) { frames << frameJson(f).dump() << "\n"; };
  }
  analysis::TrackAnalyzer analyzer(ANALYSIS_RATE, ao, sink);

  const double seconds = decoder.seconds();
  const bool showProgress = seconds > PROGRESS_AFTER_SEC;
  int shownTenth = 0;
  std::vector<float> l, r;
  // The map maker replays the whole track, so its audio is kept.
  std::vector<float> allL, allR;
  std::string error;
  for (;;) {
    const bool more = decoder.next(l, r, error);
    // next() also returns false on an error, so the text is checked before `more`; otherwise a
    // failed conversion would pass for the end of the song.
    if (!error.empty()) {
      err << TAG << error << "\n";
      return 1;
    }
    // Pushed even when `more` is false, since the last call may carry the resampler's tail.
    analyzer.push(l, r);
    if (!options.map.empty()) {
      allL.insert(allL.end(), l.begin(), l.end());
      allR.insert(allR.end(), r.begin(), r.end());
    }
    if (showProgress) {
      // Tenths of the track done: 25 s of 120 s gives 2.08, so tenth 2 and "20%". Each tenth is
      // reported once, and 10 is left out because the result itself marks the end.
      const int tenth = static_cast<int>(analyzer.samplesPushed() / ANALYSIS_RATE / seconds * 10);
      if (tenth > shownTenth && tenth < 10) {
        shownTenth = tenth;
        err << TAG << tenth * 10 << "% ("
            << static_cast<long>(analyzer.samplesPushed() / ANALYSIS_RATE) << " of "
            << static_cast<long>(seconds) << " s)\n";
      }
    }
    if (!more) break;
  }
  const analysis::TrackAnalysis a = analyzer.finish();
  if (!options.map.empty()) {
    // The map is written before the summary, so a failed map ends the command with its code and
    // nothing on standard output.
    if (const int code = writeAnalyzedMap(allL, allR, ANALYSIS_RATE, options.map, err)) {
      return code;
    }
  }
  if (frames.is_open()) {
    // A stream's failure state sticks, so one check after the flush also catches a frame line that
    // failed to be written much earlier.
    frames.flush();
    if (!frames) {
      err << TAG << "cannot write " << options.frames << "\n";
      return 1;
    }
  }

  ordered_json j;
  // Without a tempo the key stays, with null as its value. A tempo keeps two decimals: 127.996
  // becomes 128.
  j["tempo"] = a.tempo ? ordered_json(std::round(*a.tempo * 100) / 100) : ordered_json(nullptr);
  ordered_json curve = ordered_json::array();
  for (const analysis::TempoPoint& p : a.tempoCurve)
    curve.push_back({r4(p.t), std::round(p.bpm * 100) / 100});
  // Each point of the curve is a two-element array, [seconds, bpm], not an object.
  j["tempoCurve"] = std::move(curve);
  j["beats"] = times(a.beats);
  j["downbeats"] = times(a.downbeats);
  j["key"] = keyJson(a.key);
  ordered_json sections = ordered_json::array();
  for (const analysis::SectionMark& s : a.sections)
    sections.push_back({{"t", r4(s.t)}, {"kind", s.kind}});
  j["sections"] = std::move(sections);
  // Standard output may fail (a full disk): flushing shows it, and the command fails with it.
  out << j.dump() << "\n";
  out.flush();
  if (!out) {
    err << TAG << "cannot write the result: " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace velqa::app
