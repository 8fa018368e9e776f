// The analysis engine's front door: once per display frame it turns the left and right
// magnitude spectra into a complete MusicalFrame — voices with pans and onsets, aggregate
// descriptors, chroma and key, calibrated axes, the beat grid state and, when switched on,
// the detected instrument sources.
//
// Sections: options and constants, voice layout, the analyzer.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "engine/analysis/beat_grid.h"
#include "engine/analysis/calibration.h"
#include "engine/analysis/features.h"
#include "engine/analysis/frame.h"
#include "engine/analysis/map_follower.h"
#include "engine/analysis/source_detector.h"

namespace velqa::analysis {

class StereoAnalyser;

inline constexpr int DEFAULT_VOICES = 16;

struct MusicalAnalyzerOptions {
  double voices = DEFAULT_VOICES;  // at least 4; fractions are truncated
  double sensitivity = 0.5;
  bool detectSources = false;
  double calibrationRate = DEFAULT_CALIBRATION_RATE;
};

// Bin range [lo, hi) of voice v out of n over `bins` bins.
struct VoiceBins {
  size_t lo = 0, hi = 0;
};
VoiceBins voiceBins(int v, int nVoices, size_t bins);

class MusicalAnalyzer {
 public:
  static constexpr double SPECTRUM_USE = 0.6;
  static constexpr double VOICE_CURVE = 1.8;
  static constexpr double BASS_HZ = 250;
  static constexpr double PEAK_DECAY = 0.997;
  static constexpr double AMP_FLOOR = 0.02;
  static constexpr double MIN_FLUX = 0.008;
  // The aggregate flux peak falls quickly once no flux has come near it for PEAK_HOLD_SEC (a
  // loud first hit after silence would otherwise hold the onset gate shut for seconds), but
  // not below PEAK_FLOOR times the mean flux, so quiet passages do not turn noise into onsets.
  static constexpr double PEAK_HOLD_SEC = 0.5;
  static constexpr double PEAK_FALL_SEC = 0.15;
  static constexpr double FLUX_MEAN_SEC = 1;
  static constexpr double PEAK_FLOOR = 3;
  // How long after a sound's start its aggregate onset is detected on 60 Hz frames of the
  // analyser's spectra (the window's tail, the temporal smoothing and the frame step); the
  // beat grid places onsets this much earlier.
  static constexpr double ONSET_LAG_SEC = 0.025;
  // The voices whose flux is the low band's (kick and bass) for the bar-line vote.
  static constexpr int LOW_VOICES = 1;
  // A fed playback position is used for this long of analyser time, and extrapolated by at
  // most MAP_EXTRAPOLATE_SEC; the live grid counts as active with an onset this recent.
  static constexpr double MAP_FEED_FRESH_SEC = 0.3;
  static constexpr double MAP_EXTRAPOLATE_SEC = 0.15;
  static constexpr double LIVE_ACTIVE_SEC = 2;

  explicit MusicalAnalyzer(MusicalAnalyzerOptions options = {});
  ~MusicalAnalyzer();

  // One frame from the analyser's channels; the silent frame while nothing is attached.
  MusicalFrame updateFromAnalyser(StereoAnalyser& analyser, double timeSec);
  // One frame of 0..1 magnitude bins.
  MusicalFrame update(std::span<const float> binsL, std::span<const float> binsR, double sampleRate,
                      double timeSec);
  // The frame made while no audio is attached: the grid coasts, nothing else adapts.
  MusicalFrame silentFrame(double timeSec);

  // The beat state is reported this far ahead of the clock (see BeatGrid::setLead).
  void setBeatLead(double seconds) { grid_.setLead(seconds); }
  void setSensitivity(double v);
  void setDetectSources(bool on);
  bool detectSources() const { return detector_ != nullptr; }

  // Loads or unloads (none) a track map and forgets the fed position. False, map-less, when the
  // map's duration contradicts the audio's.
  bool setTrackMap(std::optional<TrackMap> map,
                   std::optional<double> audioDurationSec = std::nullopt);
  bool hasTrackMap() const { return follower_.active(); }
  // The host's playback position in the track, fed every frame before `update`. A position
  // that does not move (or `playing` false) counts as paused: it is never extrapolated.
  void setPlaybackPosition(double positionSec, bool playing = true);
  const MapFollower& mapFollower() const { return follower_; }
  int voiceCount() const { return nVoices_; }

  // Whether the last update fired an aggregate onset (before the silence gate), and its
  // normalised strength: diagnostics for tools.
  bool lastGlobalOnset() const { return lastGlobalOnset_; }
  // The aggregate spectral flux of the last update (how hard its onset hit).
  double lastOnsetFlux() const { return lastOnsetFlux_; }
  const BeatGrid& beatGrid() const { return grid_; }

 private:
  struct VoiceState {
    double prevAmp = 0;
    double peak = 0.001;
    double lastOnset = -1;
  };
  enum Axis {
    kEnergy,
    kPanSpread,
    kOnsetDensity,
    kTonality,
    kDynamics,
    kBrightness,
    kBass,
    kWidth,
    kVoices,
    kAxes
  };

  void layout(size_t bins);
  void applyMap(MusicalFrame& f, bool onset, double bass);

  int nVoices_;
  double sensitivity_;
  double calibrationRate_;
  std::vector<VoiceState> voiceState_;
  std::vector<VoiceBins> voiceBins_;
  size_t layoutBins_ = 0;
  std::vector<float> mono_;
  double prevTime_ = -1;
  bool started_ = false;
  double gPeak_ = 0.001;
  double fluxMean_ = 0;
  double peakReachT_ = -1;
  bool gateOpen_ = false;
  double gateClosedAt_ = -1;
  double gateS_ = 0;
  double ampRef_ = 0.06;
  double lastGlobalOnsetT_ = -1;
  double onsetRate_ = 0;
  bool lastGlobalOnset_ = false;
  double lastOnsetFlux_ = 0;
  BeatGrid grid_;
  double eShort_ = 0, eLong_ = 0, ePeak_ = 0.001;
  Chroma chromaAccum_{};
  std::unique_ptr<SourceDetector> detector_;
  std::vector<AdaptiveNorm> norms_;
  // The map feed: the fed position, the analyser time of its first update, whether it moves.
  MapFollower follower_;
  std::optional<double> fedPos_;
  double fedAt_ = 0;
  bool stampPending_ = false;
  bool feedAdvancing_ = false;
};

}  // namespace velqa::analysis
