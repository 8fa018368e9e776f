// Whole-signal analysis on a fixed frame clock: the analyser's spectra are simulated from the
// samples (SpectrumSim per channel) and fed to a MusicalAnalyzer frame by frame, as a live
// display loop would. Used by `velqa analyze`, the benchmark and the tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/analysis/frame.h"
#include "engine/analysis/track_map.h"

namespace velqa::analysis {

struct TrackAnalysisOptions {
  double fps = 60;
  bool detectSources = true;
  double sensitivity = 0.5;
  // Analyse as the player would with this track map loaded, the playback position being the
  // frame time: once the map earns trust, the frames' beats come from it.
  std::optional<TrackMap> map;
};

struct SectionMark {
  double t = 0;
  std::string kind;
};

struct TempoPoint {
  double t = 0, bpm = 0;
};

struct TrackAnalysis {
  // The dominant tempo: the one the grid held longest; absent without a hypothesis.
  std::optional<double> tempo;
  // The grid's tempo over time: a point wherever it moved by more than 1 % from the last.
  std::vector<TempoPoint> tempoCurve;
  // When the grid's beats and bar lines fell: at the frames where its beat (bar) index
  // advanced, placed back by the phase already run, so they are not late by a frame step.
  std::vector<double> beats;
  std::vector<double> downbeats;
  KeyEstimate key;  // over the peak chroma of the whole signal
  std::vector<SectionMark> sections;
  size_t frames = 0;
};

using FrameSink = std::function<void(const MusicalFrame&)>;
// Called now and then with the fraction done, 0..1.
using ProgressSink = std::function<void(double)>;

// Incremental form for long inputs: push samples as they are decoded; each frame is analysed
// as soon as its window is complete, and only the samples still needed are kept.
class TrackAnalyzer {
 public:
  TrackAnalyzer(double sampleRate, const TrackAnalysisOptions& options = {},
                FrameSink onFrame = {});
  ~TrackAnalyzer();
  TrackAnalyzer(const TrackAnalyzer&) = delete;
  TrackAnalyzer& operator=(const TrackAnalyzer&) = delete;

  void push(std::span<const float> left, std::span<const float> right);
  // Analyses the frames up to the end of what was pushed and returns the summary.
  TrackAnalysis finish();
  double samplesPushed() const { return static_cast<double>(total_); }

 private:
  struct Engine;
  void runFrames(bool final);

  double sampleRate_;
  TrackAnalysisOptions options_;
  FrameSink onFrame_;
  void noteTempo(double t, double bpm);

  std::unique_ptr<Engine> engine_;
  std::vector<float> histL_, histR_;  // samples from absolute index base_ on
  size_t base_ = 0;
  size_t total_ = 0;
  size_t nextFrame_ = 0;
  TrackAnalysis out_;
};

// Frame k is analysed at k / fps seconds over the FFT_SIZE samples that end there (earlier
// samples read as silence), up to the end of the signal.
TrackAnalysis analyzeTrack(std::span<const float> left, std::span<const float> right,
                           double sampleRate, const TrackAnalysisOptions& options = {},
                           const FrameSink& onFrame = {}, const ProgressSink& onProgress = {});

}  // namespace velqa::analysis
