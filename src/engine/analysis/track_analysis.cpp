/*
 * Runs a track through the musical analyzer at a fixed frame rate and collects its beats,
 * downbeats, sections, tempo and key. Audio arrives in pieces of any length; each push adds to a
 * sample history and runs the frames whose window end has arrived. Every frame updates the results
 * and tallies, and the history is then trimmed to what later windows need. Finishing runs the
 * remaining frames and derives the overall tempo and key from the tallies, so it belongs after the
 * last push.
 */
#include "engine/analysis/track_analysis.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "engine/analysis/features.h"
#include "engine/analysis/musical_analyzer.h"
#include "engine/analysis/section_tracker.h"
#include "engine/analysis/spectrum.h"

namespace velqa::analysis {

struct TrackAnalyzer::Engine {
  explicit Engine(const TrackAnalysisOptions& o)
      : analyzer(MusicalAnalyzerOptions{DEFAULT_VOICES, o.sensitivity, o.detectSources}) {
    if (o.map) analyzer.setTrackMap(*o.map);
  }
  MusicalAnalyzer analyzer;
  SpectrumSim simL, simR;
  SectionTracker sections;
  std::vector<float> blockL = std::vector<float>(FFT_SIZE);
  std::vector<float> blockR = std::vector<float>(FFT_SIZE);
  std::vector<float> mono = std::vector<float>(BIN_COUNT);
  Chroma chromaSum{};
  bool hadGrid = false;
  // Seconds held and BPM·seconds per tempo bin of 1 %.
  std::map<int, std::pair<double, double>> tempoHeld;
};

namespace {

constexpr double TEMPO_BIN = 0.01;  // relative width of a tempo bin

// Bins are powers of 1.01, so each is about 1 % wide at any tempo: 120 BPM falls in bin 481. bpm
// must be above zero, which runFrames checks before noting a tempo.
int tempoBin(double bpm) {
  return static_cast<int>(std::lround(std::log(bpm) / std::log1p(TEMPO_BIN)));
}

// The tempo held longest: the bin whose neighbourhood (±1 bin) holds the most time, as the
// time-weighted mean BPM of that neighbourhood.
std::optional<double> dominantTempo(const std::map<int, std::pair<double, double>>& held) {
  double bestTime = 0;
  std::optional<double> best;
  for (const auto& [bin, unused] : held) {
    double time = 0, weighted = 0;
    // Adding the neighbours keeps a tempo that wavers across a bin edge from being split in two.
    // On equal times the lower bin wins, since the map runs upwards and the comparison is strict.
    for (int b = bin - 1; b <= bin + 1; ++b) {
      const auto it = held.find(b);
      if (it == held.end()) continue;
      time += it->second.first;
      weighted += it->second.second;
    }
    if (time > bestTime) {
      bestTime = time;
      best = weighted / time;
    }
  }
  return best;
}

}  // namespace

TrackAnalyzer::TrackAnalyzer(double sampleRate, const TrackAnalysisOptions& options,
                             FrameSink onFrame)
    : sampleRate_(sampleRate),
      options_(options),
      onFrame_(std::move(onFrame)),
      engine_(std::make_unique<Engine>(options)) {}

TrackAnalyzer::~TrackAnalyzer() = default;

void TrackAnalyzer::push(std::span<const float> left, std::span<const float> right) {
  const size_t n = std::min(left.size(), right.size());
  histL_.insert(histL_.end(), left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
  histR_.insert(histR_.end(), right.begin(), right.begin() + static_cast<std::ptrdiff_t>(n));
  total_ += n;
  runFrames(false);
}

void TrackAnalyzer::runFrames(bool final) {
  // Written as negations so that NaN is refused along with zero and negative rates.
  if (!(sampleRate_ > 0) || !(options_.fps > 0)) return;
  Engine& e = *engine_;
  const double seconds = static_cast<double>(total_) / sampleRate_;
  const size_t lastFrame = static_cast<size_t>(std::floor(seconds * options_.fps));
  for (;; ++nextFrame_) {
    if (nextFrame_ > lastFrame) break;
    const double t = static_cast<double>(nextFrame_) / options_.fps;
    const auto end = static_cast<size_t>(std::llround(t * sampleRate_));
    // A frame waits until the audio up to its own time has arrived. At 48 kHz and 60 fps, frame 10
    // ends at sample 8000.
    if (end > total_ && !final) break;
    // base_ is the track position of the first sample still held, so this turns a track position
    // into a position in the history.
    const long long rel = static_cast<long long>(end) - static_cast<long long>(base_);
    copyWindowEndingAt(std::span<const float>(histL_).first(total_ - base_), rel, e.blockL);
    copyWindowEndingAt(std::span<const float>(histR_).first(total_ - base_), rel, e.blockR);
    const std::vector<float>& l = e.simL.update(e.blockL);
    const std::vector<float>& r = e.simR.update(e.blockR);
    if (options_.map) e.analyzer.setPlaybackPosition(t);
    const MusicalFrame f = e.analyzer.update(l, r, sampleRate_, t);
    if (f.beat && f.beat->bpm > 0) {
      const BeatGridState& b = *f.beat;
      const double period = 60 / b.bpm;
      // Keeps each list in strictly rising order: a time before the start becomes 0, and one at or
      // before the last entry moves to 1 ms after it.
      const auto place = [](std::vector<double>& list, double at) {
        at = std::max(0.0, at);
        if (!list.empty()) at = std::max(at, list.back() + 1e-3);
        list.push_back(at);
      };
      // The frame that adopts a tempo reports no beat, though its grid has one just behind it
      // (the onset it locked on); that beat counts.
      const bool adopted = !e.hadGrid && b.beatPhase < 0.5;
      // The frame comes a little after the beat, so the phase is taken back off: at 120 BPM and
      // phase 0.1 the beat is placed 0.05 s before t.
      if (b.onBeat || adopted) place(out_.beats, t - b.beatPhase * period);
      if (b.onDownbeat) place(out_.downbeats, t - b.barPhase * BEATS_PER_BAR * period);
      noteTempo(t, b.bpm);
    }
    // Set after the beat handling, so that adopted holds only on the first frame of a grid, and
    // again when a lost grid returns.
    e.hadGrid = f.beat && f.beat->bpm > 0;
    // Frames without energy add nothing to the chroma sum that decides the key.
    if (f.energy > 0) {
      for (size_t i = 0; i < BIN_COUNT; ++i) e.mono[i] = (l[i] + r[i]) / 2;
      const Chroma c = computePeakChroma(e.mono, sampleRate_);
      for (size_t i = 0; i < 12; ++i) e.chromaSum[i] += c[i];
    }
    const SectionEvent ev = e.sections.update(f, 1.0 / options_.fps);
    if (ev.change) out_.sections.push_back(SectionMark{t, ev.kindName()});
    if (onFrame_) onFrame_(f);
    ++out_.frames;
  }
  // Keep only the samples the next frame's window can still reach.
  const double nextT = static_cast<double>(nextFrame_) / options_.fps;
  const auto nextEnd = static_cast<size_t>(std::llround(nextT * sampleRate_));
  const size_t keepFrom = nextEnd > FFT_SIZE ? nextEnd - FFT_SIZE : 0;
  // Erasing from the front moves all remaining samples, so it waits until more than 65536 can go.
  // base_ must advance by the same amount, so that the history length stays total_ - base_.
  if (keepFrom > base_ + 65536) {
    const size_t drop = std::min(keepFrom - base_, histL_.size());
    histL_.erase(histL_.begin(), histL_.begin() + static_cast<std::ptrdiff_t>(drop));
    histR_.erase(histR_.begin(), histR_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ += drop;
  }
}

// A bin seen for the first time starts at zero seconds, and each frame adds 1/fps to it.
void TrackAnalyzer::noteTempo(double t, double bpm) {
  auto& [held, weighted] = engine_->tempoHeld[tempoBin(bpm)];
  held += 1 / options_.fps;
  weighted += bpm / options_.fps;
  // The comparison is with the last point recorded, not the last frame, so a slow drift is noted
  // once it adds up: after 120 BPM the next point comes above 121.2.
  if (out_.tempoCurve.empty() || std::abs(bpm / out_.tempoCurve.back().bpm - 1) > TEMPO_BIN) {
    out_.tempoCurve.push_back(TempoPoint{t, bpm});
  }
}

TrackAnalysis TrackAnalyzer::finish() {
  runFrames(true);
  TrackAnalysis out = out_;
  out.tempo = dominantTempo(engine_->tempoHeld);
  // The track's key comes from the peak chroma of all its frames rather than the analyzer's
  // short memory, so a song that ends on another chord still reports its home key.
  out.key = estimateKey(engine_->chromaSum);
  return out;
}

TrackAnalysis analyzeTrack(std::span<const float> left, std::span<const float> right,
                           double sampleRate, const TrackAnalysisOptions& options,
                           const FrameSink& onFrame, const ProgressSink& onProgress) {
  TrackAnalyzer run(sampleRate, options, onFrame);
  const size_t n = std::min(left.size(), right.size());
  const size_t chunk = 48000;
  // Pushing in pieces lets the history be trimmed along the way and progress be reported. Progress
  // reaches 1 before finish has run; an empty track reports none.
  for (size_t at = 0; at < n; at += chunk) {
    const size_t len = std::min(chunk, n - at);
    run.push(left.subspan(at, len), right.subspan(at, len));
    if (onProgress) onProgress(static_cast<double>(at + len) / static_cast<double>(n));
  }
  return run.finish();
}

}  // namespace velqa::analysis
