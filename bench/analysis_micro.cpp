// Per-frame cost of the analysis steps (Google Benchmark): the spectrum simulation of one
// channel, and one musical analyzer update with and without source detection, on spectra of
// a generated groove. At 60 frames per second, 1 % of one core is 167 µs of CPU per frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/analysis/musical_analyzer.h"
#include "engine/analysis/spectrum.h"
#include "signal_gen.h"

namespace {

using namespace velqa;

struct Spectra {
  std::vector<std::vector<float>> l, r;
};

const Spectra& grooveSpectra() {
  static const Spectra s = [] {
    tools::GrooveOptions o;
    o.seconds = 8;
    const tools::Generated g = tools::makeGroove(o);
    Spectra out;
    analysis::SpectrumSim sl, sr;
    std::vector<float> bl(analysis::FFT_SIZE), br(analysis::FFT_SIZE);
    for (size_t k = 0; (k + 1) * 800 < g.signal.l.size(); ++k) {
      const auto end = static_cast<long long>(k * 800);
      analysis::copyWindowEndingAt(g.signal.l, end, bl);
      analysis::copyWindowEndingAt(g.signal.r, end, br);
      out.l.push_back(sl.update(bl));
      out.r.push_back(sr.update(br));
    }
    return out;
  }();
  return s;
}

void BM_SpectrumSimChannel(benchmark::State& state) {
  analysis::SpectrumSim sim;
  std::vector<float> block(analysis::FFT_SIZE);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<float>((i * 7919 % 200) / 1000.0);
  for (auto _ : state) benchmark::DoNotOptimize(sim.update(block).data());
}
BENCHMARK(BM_SpectrumSimChannel);

void BM_AnalyzerUpdate(benchmark::State& state) {
  const Spectra& s = grooveSpectra();
  analysis::MusicalAnalyzer a(analysis::MusicalAnalyzerOptions{16, 0.5, state.range(0) != 0});
  size_t k = 0;
  double t = 0;
  for (auto _ : state) {
    const analysis::MusicalFrame f = a.update(s.l[k], s.r[k], 48000, t);
    benchmark::DoNotOptimize(f.energy);
    k = (k + 1) % s.l.size();
    t += 1.0 / 60;
  }
}
BENCHMARK(BM_AnalyzerUpdate)->Arg(0)->Arg(1)->ArgName("detectSources");

}  // namespace

BENCHMARK_MAIN();
