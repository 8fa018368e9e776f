// The built-in separator: how long it takes per minute of audio (one worker, and the pipeline
// with its workers), and how well it separates generated mixes whose stems are known
// (signal-to-distortion ratio per stem against its source; above 0 dB the stem resembles its
// source better than silence does). No neural reference runs on this machine, so only our
// own figures are printed.
//
// usage: separation_bench [SECONDS]   (length of each generated mix, default 30)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/analysis/separation.h"
#include "signal_gen.h"

namespace {

using velqa::analysis::PipelineOptions;
using velqa::analysis::SeparatedStems;
using velqa::analysis::separateSignal;
using velqa::analysis::signalToDistortion;
using velqa::analysis::SpectralSeparator;

double secondsOf(const std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(4.0, std::atof(argv[1])) : 30;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const SpectralSeparator separator;
  std::printf("separator: %s; %.0f s mixes at 48 kHz; %u processors\n", separator.name().c_str(),
              seconds, cores);
  std::printf("%-26s %9s %9s %9s %9s %12s %12s\n", "mix", "drums dB", "bass dB", "other dB",
              "mix-sum dB", "1 worker s/min", "pipeline s/min");
  const struct {
    const char* name;
    double bpm;
    uint32_t seed;
  } mixes[] = {{"groove 120 BPM", 120, 1}, {"groove 96 BPM", 96, 2}, {"groove 140 BPM", 140, 3}};
  for (const auto& mx : mixes) {
    const velqa::tools::StemMix m = velqa::tools::makeStemMix(seconds, mx.bpm, mx.seed);
    const double minutes = seconds / 60;
    // One worker over the whole mix.
    velqa::analysis::StemWaveforms one;
    std::string error;
    auto t0 = std::chrono::steady_clock::now();
    separator.separate(m.mix.l, m.mix.r, m.mix.sampleRate, one, nullptr, &error);
    const double single = secondsOf(std::chrono::steady_clock::now() - t0) / minutes;
    // The pipeline: segments on parallel workers, joined with the ramp.
    PipelineOptions o;
    o.processors = cores;
    t0 = std::chrono::steady_clock::now();
    const auto stems = separateSignal(m.mix.l, m.mix.r, m.mix.sampleRate, separator, o, &error);
    const double piped = secondsOf(std::chrono::steady_clock::now() - t0) / minutes;
    if (!stems) {
      std::printf("%-26s failed: %s\n", mx.name, error.c_str());
      return 1;
    }
    const auto sdr = [&](size_t stem, const velqa::tools::StereoSignal& ref) {
      return signalToDistortion(ref.l, ref.r, stems->channels[stem][0], stems->channels[stem][1]);
    };
    std::vector<float> sumL(m.mix.l.size(), 0), sumR(m.mix.r.size(), 0);
    for (const auto& ch : stems->channels) {
      for (size_t i = 0; i < sumL.size(); ++i) {
        sumL[i] += ch[0][i];
        sumR[i] += ch[1][i];
      }
    }
    std::printf("%-26s %9.2f %9.2f %9.2f %9.1f %12.2f %12.2f\n", mx.name, sdr(0, m.drums),
                sdr(1, m.bass), sdr(2, m.pad), signalToDistortion(m.mix.l, m.mix.r, sumL, sumR),
                single, piped);
  }
  return 0;
}
