// Frame-to-frame control of the finished picture's brightness, computed on the CPU from a small
// probe of the frame (a grid of cells, each the average colour the composite is about to tone
// map). Two parts:
//   - automatic exposure: a slow gain that keeps a world's mean brightness within a band that
//     suits a lit room, slow enough that the beat's rise and fall pass through untouched;
//   - the flash guard: a fast gain that limits how much of the picture may brighten from one
//     frame to the next, so that no strobe of general or red flashes reaches the screen
//     (a flash is a pair of opposing changes of relative luminance of 10 % or more over a
//     quarter of the frame). It limits the change, it never drops a frame or a beat.
// Also the flash counter that tests and benchmarks use to count flashes in rendered frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace velqa::visual {

// One cell of the probe: the colour before exposure (scene plus bloom) and the vignette factor
// the composite applies at the cell.
struct ProbeCell {
  float r = 0, g = 0, b = 0;
  float vignette = 1;
};

struct ExposureOptions {
  bool autoExposure = true;
  bool flashGuard = true;
  // The band of mean display brightness (0..1) the automatic exposure keeps a world in.
  double targetLow = 0.13;
  double targetHigh = 0.45;
  double minGain = 0.45;
  double maxGain = 3.2;
  // The share of the frame the automatic exposure lets clip to white: it never lifts a world
  // past it and lowers one that starts beyond it (down to minGain).
  double clipShare = 0.02;
  // Time constant of the automatic exposure, seconds: long against a beat.
  double adaptSec = 1.6;
  // The guard's limits, kept below the counted 10 % change over 25 % of the frame. The change
  // allowed per frame shrinks with the frame time, so a picture sampled at 30 frames a second
  // or faster never shows a counted change between two samples.
  double flashDelta = 0.08;
  double flashArea = 0.18;
  double referenceFps = 30;
};

// The composite's tone curve, shared with the shader: gain, then a soft highlight roll-off
// c / (1 + k c). k is 0.18 while the gain is near 1; a larger gain (a dark world lifted by
// the automatic exposure, a hit's lift) steepens it so that the scene's white still lands just
// below white: lifting the shadows must not clip the highlights.
inline double rolloffFor(double gain) {
  return gain > 1 ? std::max(0.18, (gain - 0.97) / (0.97 * gain)) : 0.18;
}
inline double toneRolloff(double c, double k = 0.18) {
  return c / (1 + k * c);
}
// sRGB display value to linear light.
double displayToLinear(double v);

class ExposureControl {
 public:
  explicit ExposureControl(ExposureOptions options = {});
  void setOptions(const ExposureOptions& options) { o_ = options; }
  const ExposureOptions& options() const { return o_; }

  // One frame: `cells` is the probe, `base` the composite's own exposure for this frame, `dt`
  // the frame time in seconds. Returns the total gain the composite applies (base included).
  double update(std::span<const ProbeCell> cells, double base, double dt);
  void reset();

  double autoGain() const { return auto_; }
  double guardGain() const { return guard_; }
  // Mean display brightness of the last frame as sent (after both gains).
  double lastMean() const { return lastMean_; }
  // Frames on which the guard held the picture back.
  long long guardedFrames() const { return guarded_; }

 private:
  double meanAt(std::span<const ProbeCell> cells, double gain) const;
  double clippedAt(std::span<const ProbeCell> cells, double gain) const;
  double risingShare(std::span<const ProbeCell> cells, double gain, double delta) const;
  void remember(std::span<const ProbeCell> cells, double gain);

  ExposureOptions o_;
  double auto_ = 1;
  double guard_ = 1;
  double lastMean_ = 0;
  bool primed_ = false;
  long long guarded_ = 0;
  std::vector<float> prevY_, prevRed_;
};

// Counts flashes in a stream of frames as a photosensitivity check does: a transition is a
// frame-to-frame change of relative luminance of 0.1 or more, in one direction, over at least a
// quarter of the frame, where the darker of the two states is below 0.8; or the same share of
// the frame turning to or from saturated red. A flash is a pair of opposing transitions.
class FlashCounter {
 public:
  explicit FlashCounter(double fps) : fps_(fps) {}
  // Tightly packed RGBA8 (or RGB8 with channels = 3), any row order.
  void add(std::span<const std::uint8_t> pixels, int channels = 4);
  // The most flashes seen in any one second so far.
  int worstPerSecond() const { return worst_; }
  int total() const { return total_; }

 private:
  double fps_;
  long long frame_ = 0;
  int pending_ = 0;  // direction of an unpaired transition, 0 when none
  int worst_ = 0, total_ = 0;
  std::deque<long long> recent_;
  std::vector<float> prevY_, prevRed_;
};

}  // namespace velqa::visual
