#include "engine/analysis/track_analysis.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/features.h"
#include "engine/analysis/musical_analyzer.h"
#include "engine/analysis/section_tracker.h"
#include "engine/analysis/spectrum.h"

namespace velqa::analysis {

struct TrackAnalyzer::Engine {
  explicit Engine(const TrackAnalysisOptions& o)
      : analyzer(MusicalAnalyzerOptions{DEFAULT_VOICES, o.sensitivity, o.detectSources}) {}
  MusicalAnalyzer analyzer;
  SpectrumSim simL, simR;
  SectionTracker sections;
  std::vector<float> blockL = std::vector<float>(FFT_SIZE);
  std::vector<float> blockR = std::vector<float>(FFT_SIZE);
  std::vector<float> mono = std::vector<float>(BIN_COUNT);
  Chroma chromaSum{};
  BeatGridState last;
};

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
  if (!(sampleRate_ > 0) || !(options_.fps > 0)) return;
  Engine& e = *engine_;
  const double seconds = static_cast<double>(total_) / sampleRate_;
  const size_t lastFrame = static_cast<size_t>(std::floor(seconds * options_.fps));
  for (;; ++nextFrame_) {
    if (nextFrame_ > lastFrame) break;
    const double t = static_cast<double>(nextFrame_) / options_.fps;
    const auto end = static_cast<size_t>(std::llround(t * sampleRate_));
    if (end > total_ && !final) break;
    const long long rel = static_cast<long long>(end) - static_cast<long long>(base_);
    copyWindowEndingAt(std::span<const float>(histL_).first(total_ - base_), rel, e.blockL);
    copyWindowEndingAt(std::span<const float>(histR_).first(total_ - base_), rel, e.blockR);
    const std::vector<float>& l = e.simL.update(e.blockL);
    const std::vector<float>& r = e.simR.update(e.blockR);
    const MusicalFrame f = e.analyzer.update(l, r, sampleRate_, t);
    if (f.beat) {
      if (f.beat->onBeat) out_.beats.push_back(t);
      if (f.beat->onDownbeat) out_.downbeats.push_back(t);
      e.last = *f.beat;
    }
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
  if (keepFrom > base_ + 65536) {
    const size_t drop = std::min(keepFrom - base_, histL_.size());
    histL_.erase(histL_.begin(), histL_.begin() + static_cast<std::ptrdiff_t>(drop));
    histR_.erase(histR_.begin(), histR_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ += drop;
  }
}

TrackAnalysis TrackAnalyzer::finish() {
  runFrames(true);
  TrackAnalysis out = out_;
  if (engine_->last.bpm > 0) out.tempo = engine_->last.bpm;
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
  for (size_t at = 0; at < n; at += chunk) {
    const size_t len = std::min(chunk, n - at);
    run.push(left.subspan(at, len), right.subspan(at, len));
    if (onProgress) onProgress(static_cast<double>(at + len) / static_cast<double>(n));
  }
  return run.finish();
}

}  // namespace velqa::analysis
