// The analysis benchmark: runs the musical analyzer (at 60 frames per second, source
// detection on) and, side by side on the same WAV files, the reference beat tracker
// `aubiotrack`, over the generated signal set, and prints one table: beat F-measure (±70 ms,
// beats after the first 5 s), tempo error, time to lock, key, and CPU time per analysed
// second. It asserts nothing; the figures are for people.
//
// usage: analysis_bench [--keep DIR] [NAME...]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/analysis/musical_analyzer.h"
#include "engine/analysis/spectrum.h"
#include "engine/analysis/track_analysis.h"
#include "signal_gen.h"
#include "tests/support/beat_scoring.h"

namespace {

using namespace velqa;

// CPU time of the calling thread only, user and system together, in seconds; waiting does not
// count, nor does work done on other threads.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The kernel adds a child's times to RUSAGE_CHILDREN only once that child has ended and been
// waited for, so a difference of two readings covers just the children reaped in between.
double childrenCpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

struct RefRun {
  // True only after an exit status of 0; beats may hold values from a run that failed, so callers
  // test this first.
  bool ran = false;
  std::vector<double> beats;
  double cpu = 0;
};

bool haveAubio() {
  return std::system("command -v aubiotrack >/dev/null 2>&1") == 0;
}

// Runs the reference tracker through a shell and reads its beat times, in seconds, from its
// output. If the program cannot be run, popen still succeeds, and the failure shows as a non-zero
// status at pclose.
RefRun runAubio(const std::string& wav) {
  RefRun r;
  const double before = childrenCpu();
  const std::string cmd = "aubiotrack -i '" + wav + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    char* end = nullptr;
    const double t = std::strtod(line, &end);
    // strtod leaves end at line when no number was read, which skips text lines; isfinite drops
    // "nan" and "inf", which strtod would accept.
    if (end != line && std::isfinite(t)) r.beats.push_back(t);
  }
  // This must come before the second childrenCpu reading: pclose waits for the child, and until
  // then its CPU time is missing from the total.
  r.ran = pclose(p) == 0;
  r.cpu = childrenCpu() - before;
  return r;
}

// CPU seconds of the analyzer alone (spectra precomputed) and of the spectrum simulation,
// per analysed second.
struct CpuFigures {
  double analyzer = 0, spectrum = 0;
};

// Times the two stages in separate loops: all spectra are computed and stored first, so the second
// loop holds the analyzer's work and none of the spectrum simulation's.
CpuFigures measureCpu(const tools::StereoSignal& s) {
  using namespace analysis;
  const double fps = 60;
  // Truncates, so a last partial frame is left out: 10.01 s gives 600 frames.
  const size_t frames = static_cast<size_t>(s.seconds() * fps);
  std::vector<std::vector<float>> specL(frames), specR(frames);
  SpectrumSim simL, simR;
  std::vector<float> bl(FFT_SIZE), br(FFT_SIZE);
  const double t0 = threadCpu();
  for (size_t k = 0; k < frames; ++k) {
    // Index of the sample at which frame k's window ends; at 48000 Hz, frame 60 ends at 48000.
    // Computing it from k each time keeps rounding errors from adding up.
    const auto end =
        static_cast<long long>(std::llround(static_cast<double>(k) / fps * s.sampleRate));
    copyWindowEndingAt(s.l, end, bl);
    copyWindowEndingAt(s.r, end, br);
    specL[k] = simL.update(bl);
    specR[k] = simR.update(br);
  }
  const double t1 = threadCpu();
  // Built after t1 is read, so its construction counts towards the analyzer. The last option turns
  // source detection on.
  MusicalAnalyzer a(MusicalAnalyzerOptions{DEFAULT_VOICES, 0.5, true});
  double sink = 0;
  for (size_t k = 0; k < frames; ++k) {
    const MusicalFrame f = a.update(specL[k], specR[k], s.sampleRate, static_cast<double>(k) / fps);
    sink += f.energy;
  }
  const double t2 = threadCpu();
  // Reading sink keeps the results in use, so the optimizer has no ground to drop the timed loop.
  if (sink < 0) std::cerr << "";
  CpuFigures c;
  c.spectrum = (t1 - t0) / s.seconds();
  c.analyzer = (t2 - t1) / s.seconds();
  return c;
}

std::string fmt(double v, int prec = 3) {
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}
// A missing value prints as a bare "-", without the suffix; 2.34 with suffix "s" prints as "2.3s".
std::string fmtOpt(const std::optional<double>& v, int prec = 1, const char* suffix = "") {
  return v ? fmt(*v, prec) + suffix : std::string("-");
}

std::string keyText(int tonic, bool minor) {
  return std::string(tools::noteName(tonic)) + (minor ? "m" : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path keep;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (a == "--help" || a == "-h") {
      std::cout << "usage: analysis_bench [--keep DIR] [NAME...]\n";
      return 0;
    } else {
      // An empty set means no filter, so the whole signal set runs.
      only.insert(a);
    }
  }
  // The process id in the default folder name keeps benchmarks running at the same time out of
  // each other's files.
  const std::filesystem::path dir = keep.empty() ? std::filesystem::temp_directory_path() /
                                                       ("velqa-bench-" + std::to_string(getpid()))
                                                 : keep;
  std::filesystem::create_directories(dir);
  const bool aubio = haveAubio();
  if (!aubio) std::cerr << "[bench] aubiotrack not found: the reference columns stay empty\n";

  std::printf("%-18s %6s %6s | %7s %7s | %6s %6s | %6s | %-6s %-6s %5s | %7s\n", "signal", "F",
              "F-ref", "tempo%", "ref%", "lock", "refLk", "barF", "key", "truth", "str", "det");
  std::printf("%s\n", std::string(114, '-').c_str());

  double sumF = 0, sumRef = 0, worstGap = -1;
  int grooves = 0, keysRight = 0, keysTotal = 0, chordKeysRight = 0, chordKeys = 0;
  double cpuAnalyzer = 0, cpuSpectrum = 0, cpuRef = 0, analysed = 0, refAnalysed = 0;
  for (const tools::Generated& g : tools::standardSet()) {
    if (!only.empty() && !only.count(g.truth.name)) continue;
    const tools::GroundTruth& truth = g.truth;
    const tools::StereoSignal& s = g.signal;

    int perc = 0, harm = 0;
    // Called during the analyzeTrack pass below. perc counts onsets, so a hit adds one; harm adds
    // one for each frame in which a band stays above 0.3, so it grows with the length of a note.
    const auto onFrame = [&](const analysis::MusicalFrame& f) {
      if (!f.detected) return;
      for (const auto& d : *f.detected) {
        if (d.onset && d.kind == "perc") ++perc;
        if (d.amp > 0.3 && d.kind == "harm") ++harm;
      }
    };
    const analysis::TrackAnalysis ours =
        analysis::analyzeTrack(s.l, s.r, s.sampleRate, {}, onFrame);
    const CpuFigures cpu = measureCpu(s);
    // Turns the per-second figure back into seconds of CPU, so the final average weights each
    // signal by its length.
    cpuAnalyzer += cpu.analyzer * s.seconds();
    cpuSpectrum += cpu.spectrum * s.seconds();
    analysed += s.seconds();

    RefRun ref;
    // Instrument signals are judged by the det column instead, even if they carry beats.
    const bool beatsScored = !truth.beats.empty() && truth.kind != "instrument";
    if (aubio && beatsScored) {
      const std::string wav = (dir / (truth.name + ".wav")).string();
      // If the file cannot be written, ref.ran stays false and the reference columns show "-".
      if (tools::writeWav(wav, s)) {
        ref = runAubio(wav);
        if (ref.ran) {
          cpuRef += ref.cpu;
          refAnalysed += s.seconds();
        }
        if (keep.empty()) std::filesystem::remove(wav);
      }
    }

    bench::ScoreWindow win;
    win.excluded = truth.excluded;
    std::string f = "-", fr = "-", te = "-", tr = "-", lk = "-", rl = "-", bf = "-";
    if (beatsScored) {
      const double F = bench::beatFMeasure(truth.beats, ours.beats, win);
      f = fmt(F);
      // Signed error in percent: 121 found against a true 120 prints 0.8, and a negative figure
      // means too slow.
      if (ours.tempo && truth.bpm) te = fmt(100 * (*ours.tempo - *truth.bpm) / *truth.bpm, 1);
      lk = fmtOpt(bench::timeToLock(truth.beats, ours.beats), 1, "s");
      // Bar lines after the first 10 s, once the chord-change vote has had a few bars.
      bench::ScoreWindow barWin = win;
      barWin.from = 10;
      bf = fmt(bench::beatFMeasure(truth.downbeats, ours.downbeats, barWin), 2);
      double FR = 0;
      if (ref.ran) {
        FR = bench::beatFMeasure(truth.beats, ref.beats, win);
        fr = fmt(FR);
        // The reference gives beat times alone, so its tempo is derived from them.
        const auto rt = bench::tempoFromBeats(ref.beats, s.seconds());
        if (rt && truth.bpm) tr = fmt(100 * (*rt - *truth.bpm) / *truth.bpm, 1);
        rl = fmtOpt(bench::timeToLock(truth.beats, ref.beats), 1, "s");
      }
      if (truth.kind == "groove") {
        sumF += F;
        sumRef += FR;
        ++grooves;
        // Positive when the reference scores higher: 0.95 against 0.90 gives 0.05. The start value
        // of -1 is the lowest possible difference and marks that nothing was compared.
        if (ref.ran) worstGap = std::max(worstGap, FR - F);
      }
    }
    std::string key = "-", kt = "-", ks = "-";
    if (truth.key) {
      key = keyText(ours.key.tonic, ours.key.mode == "minor");
      kt = keyText(truth.key->tonic, truth.key->minor);
      ks = fmt(ours.key.strength, 2);
      ++keysTotal;
      // Tonic and mode must both match, so a relative key such as C major for A minor counts as
      // wrong.
      const bool right =
          ours.key.tonic == truth.key->tonic && (ours.key.mode == "minor") == truth.key->minor;
      keysRight += right ? 1 : 0;
      if (truth.kind == "chords") {
        ++chordKeys;
        chordKeysRight += right ? 1 : 0;
      }
    }
    std::string det = "-";
    if (truth.kind == "instrument") det = "p" + std::to_string(perc) + "/h" + std::to_string(harm);
    std::printf("%-18s %6s %6s | %7s %7s | %6s %6s | %6s | %-6s %-6s %5s | %7s\n",
                truth.name.c_str(), f.c_str(), fr.c_str(), te.c_str(), tr.c_str(), lk.c_str(),
                rl.c_str(), bf.c_str(), key.c_str(), kt.c_str(), ks.c_str(), det.c_str());
    // Shows each row as soon as its signal is done, even when the output goes to a pipe.
    std::fflush(stdout);
  }
  // A folder given with --keep is left in place with its WAV files.
  if (keep.empty()) std::filesystem::remove_all(dir);

  std::printf("%s\n", std::string(114, '-').c_str());
  if (grooves) {
    std::printf(
        "steady grooves (%d): mean F %.3f, reference mean F %s, worst shortfall vs reference %s\n",
        grooves, sumF / grooves, aubio ? fmt(sumRef / grooves).c_str() : "-",
        worstGap > -1 ? fmt(worstGap).c_str() : "-");
  }
  if (keysTotal) {
    std::printf("keys right: %d of %d chord progressions, %d of %d signals with a key\n",
                chordKeysRight, chordKeys, keysRight, keysTotal);
  }
  std::printf(
      "det: percussive-band onsets / frames with a harmonic band above 0.3 (instrument signals)\n");
  // Stays 0 when the given names match no signal, which would make the divisions below invalid. As
  // an example, 0.0025 CPU seconds per second prints as 2.50 ms and 0.250 %.
  if (analysed > 0) {
    std::printf(
        "CPU per analysed second: analyzer with source detection %.2f ms (%.3f %% of a core), "
        "spectrum simulation %.2f ms, together %.3f %%\n",
        1000 * cpuAnalyzer / analysed, 100 * cpuAnalyzer / analysed, 1000 * cpuSpectrum / analysed,
        100 * (cpuAnalyzer + cpuSpectrum) / analysed);
  }
  // Has its own divisor because the reference runs only on signals with scored beats, and only
  // successful runs are added.
  if (refAnalysed > 0) {
    std::printf(
        "CPU per analysed second: aubiotrack (whole process, decoding included) %.2f ms (%.3f "
        "%%)\n",
        1000 * cpuRef / refAnalysed, 100 * cpuRef / refAnalysed);
  }
  return 0;
}
