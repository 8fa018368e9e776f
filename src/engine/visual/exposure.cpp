/*
 * Chooses the gain for each frame from a coarse grid of probe cells, and separately counts flashes
 * in finished pixel frames. An update first steers brightness into a target band, limits the share
 * of near-white cells, and eases toward the result. A guard then lowers that gain if too much of
 * the grid would brighten at once compared with the previous frame. The state at the final gain is
 * stored last, since the next update measures its rise from it. Both halves share one test for
 * luminance and red transitions.
 */
#include "engine/visual/exposure.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace velqa::visual {

namespace {

constexpr double LUMA_R = 0.2126, LUMA_G = 0.7152, LUMA_B = 0.0722;
// A change of (R - G - B) of 20/320 in linear light counts as a red transition.
constexpr double RED_DELTA = 20.0 / 320.0;
// Red's share of the linear channel sum from which a colour counts as saturated red.
constexpr double RED_SATURATED = 0.8;
// A luminance change counts only if its darker end lies below this, so going from 0.85 to 1.0 is
// no transition.
constexpr double DARK_SIDE = 0.8;
// A probe cell is the average of many pixels: one this close to white holds pixels that clip.
constexpr double CELL_WHITE = 0.88;

const std::array<float, 256>& linearTable() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(displayToLinear(i / 255.0));
    return t;
  }();
  return table;
}

struct Linear {
  double y, red;
  bool saturatedRed;
};

// displayToLinear from a fine table: the guard evaluates it for every probe cell many times a
// frame while it searches for its gain.
double fastLinear(double v) {
  // Interpolates between neighbouring entries. The table has N + 2 of them because an input of 1
  // gives i = 4096 and still reads entry 4097.
  constexpr int N = 4096;
  static const std::vector<float> table = [] {
    std::vector<float> t(N + 2);
    for (int i = 0; i <= N + 1; ++i) t[i] = static_cast<float>(displayToLinear(double(i) / N));
    return t;
  }();
  const double x = std::clamp(v, 0.0, 1.0) * N;
  const int i = static_cast<int>(x);
  const double f = x - i;
  return table[i] + (table[i + 1] - table[i]) * f;
}

Linear linearOf(double r, double g, double b) {
  const double lr = fastLinear(r), lg = fastLinear(g), lb = fastLinear(b);
  const double sum = lr + lg + lb;
  return {LUMA_R * lr + LUMA_G * lg + LUMA_B * lb, std::max(0.0, lr - lg - lb),
          sum > 1e-6 && lr / sum >= RED_SATURATED};
}

// Predicts the shown channel value at a trial gain. The searches below rely on it, so it has to
// match what is really drawn.
double display(double c, double gain, double vignette) {
  return std::clamp(toneRolloff(c * gain, rolloffFor(gain)) * vignette, 0.0, 1.0);
}

// Whether a change from (y0, red0) to (y1, red1) is a transition in the given direction (+1 up).
bool transition(double y0, double y1, double red0, double red1, bool sat, double delta,
                double redDelta, int dir) {
  // Multiplying by the direction turns a fall into a positive change, so one comparison serves
  // both ways.
  const double dy = (y1 - y0) * dir;
  if (dy >= delta && std::min(y0, y1) < DARK_SIDE) return true;
  return sat && (red1 - red0) * dir >= redDelta;
}

}  // namespace

double displayToLinear(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

ExposureControl::ExposureControl(ExposureOptions options) : o_(options) {}

// With the history gone, the next update jumps straight to its wanted exposure and skips the flash
// guard.
void ExposureControl::reset() {
  auto_ = 1;
  guard_ = 1;
  primed_ = false;
  prevY_.clear();
  prevRed_.clear();
}

double ExposureControl::meanAt(std::span<const ProbeCell> cells, double gain) const {
  if (cells.empty()) return 0;
  double sum = 0;
  for (const ProbeCell& c : cells) {
    sum += LUMA_R * display(c.r, gain, c.vignette) + LUMA_G * display(c.g, gain, c.vignette) +
           LUMA_B * display(c.b, gain, c.vignette);
  }
  return sum / static_cast<double>(cells.size());
}

// Tests the smallest channel, so a cell counts only when all three are near white; a bright pure
// colour does not.
double ExposureControl::clippedAt(std::span<const ProbeCell> cells, double gain) const {
  if (cells.empty()) return 0;
  size_t clipped = 0;
  for (const ProbeCell& c : cells) {
    clipped += std::min({c.r, c.g, c.b}) * gain > 0 &&
               display(std::min({c.r, c.g, c.b}), gain, c.vignette) >= CELL_WHITE;
  }
  return static_cast<double>(clipped) / static_cast<double>(cells.size());
}

double ExposureControl::risingShare(std::span<const ProbeCell> cells, double gain,
                                    double delta) const {
  // A grid of another size can't be compared cell by cell, so it reports no rise.
  if (cells.empty() || prevY_.size() != cells.size()) return 0;
  size_t rising = 0;
  // Keeps the red threshold in proportion: half the luminance delta also halves the red one.
  const double redDelta = RED_DELTA * delta / o_.flashDelta;
  for (size_t i = 0; i < cells.size(); ++i) {
    const ProbeCell& c = cells[i];
    const Linear now = linearOf(display(c.r, gain, c.vignette), display(c.g, gain, c.vignette),
                                display(c.b, gain, c.vignette));
    // Red counts if either end of the change is saturated; the sign of the stored value carries
    // that for the previous frame.
    const bool sat = now.saturatedRed || prevRed_[i] < 0;
    const double red0 = std::abs(prevRed_[i]);
    rising += transition(prevY_[i], now.y, red0, now.red, sat, delta, redDelta, +1);
  }
  return static_cast<double>(rising) / static_cast<double>(cells.size());
}

void ExposureControl::remember(std::span<const ProbeCell> cells, double gain) {
  prevY_.resize(cells.size());
  prevRed_.resize(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    const ProbeCell& c = cells[i];
    const Linear l = linearOf(display(c.r, gain, c.vignette), display(c.g, gain, c.vignette),
                              display(c.b, gain, c.vignette));
    prevY_[i] = static_cast<float>(l.y);
    // A saturated red state is remembered as a negative red value.
    prevRed_[i] = static_cast<float>(l.saturatedRed ? -std::max(l.red, 1e-6) : l.red);
  }
  lastMean_ = meanAt(cells, gain);
}

double ExposureControl::update(std::span<const ProbeCell> cells, double base, double dt) {
  if (!std::isfinite(dt) || dt <= 0) dt = 1.0 / 60;
  base = std::max(1e-3, base);

  // The gain that brings this frame into the band, found by bisection on the (monotonic)
  // mean brightness; 1 while the frame is inside it.
  double wanted = auto_;
  if (o_.autoExposure && !cells.empty()) {
    const double m = meanAt(cells, base);
    // The search aims for the nearer edge of the band, and goal stays 0 inside it. If even the
    // gain limit can't reach the edge, the result settles close to that limit.
    double lo = 1, hi = 1, goal = 0;
    if (m < o_.targetLow) {
      hi = o_.maxGain;
      goal = o_.targetLow;
    } else if (m > o_.targetHigh) {
      lo = o_.minGain;
      goal = o_.targetHigh;
    }
    if (goal > 0) {
      for (int k = 0; k < 18; ++k) {
        // The geometric middle halves the range in ratio: between 1 and 4 it tries 2.
        const double mid = std::sqrt(lo * hi);
        (meanAt(cells, base * mid) < goal ? lo : hi) = mid;
      }
      wanted = std::sqrt(lo * hi);
    } else {
      wanted = 1;
    }
    if (clippedAt(cells, base * wanted) > o_.clipShare) {
      // The largest gain below that keeps the white share within its budget.
      double glo = o_.minGain, ghi = wanted;
      // The lower end is not tested itself, so if no gain meets the budget the result stays at
      // minGain.
      for (int k = 0; k < 14; ++k) {
        const double mid = std::sqrt(glo * ghi);
        (clippedAt(cells, base * mid) > o_.clipShare ? ghi : glo) = mid;
      }
      wanted = glo;
    }
    if (!primed_) {
      auto_ = wanted;
    } else {
      // Easing in the logarithm makes doubling and halving take equally long. A step of adaptSec
      // covers about 63% of the remaining way.
      const double k = 1 - std::exp(-dt / o_.adaptSec);
      auto_ = std::exp(std::log(auto_) + (std::log(wanted) - std::log(auto_)) * k);
    }
  } else if (!o_.autoExposure) {
    auto_ = 1;
  }

  double gain = base * auto_;
  guard_ = 1;
  if (o_.flashGuard && primed_ && !cells.empty()) {
    // A frame half as long as a reference frame gets half the threshold, so splitting a rise over
    // more frames doesn't slip it past the guard. Longer frames keep the full delta.
    const double delta = o_.flashDelta * std::min(1.0, dt * o_.referenceFps);
    if (risingShare(cells, gain, delta) >= o_.flashArea) {
      // The largest gain that keeps the brightening part of the frame under the limit.
      double lo = 0.0, hi = 1.0;
      for (int k = 0; k < 16; ++k) {
        const double mid = 0.5 * (lo + hi);
        (risingShare(cells, gain * mid, delta) < o_.flashArea ? lo : hi) = mid;
      }
      // The floor keeps the picture from going fully black when the search ends near zero.
      guard_ = std::max(lo, 0.02);
      ++guarded_;
    }
  }
  gain *= guard_;
  // Must follow the guard: storing the unguarded gain would make the next frame compare against a
  // brightness that was not shown.
  remember(cells, gain);
  primed_ = true;
  return gain;
}

// Expects interleaved 8-bit pixels with red, green and blue first; further channels are skipped. A
// flash is a pair of opposite transitions, each covering at least a quarter of the pixels. Dark,
// bright, dark, bright, dark therefore gives two flashes.
void FlashCounter::add(std::span<const std::uint8_t> pixels, int channels) {
  const auto& lin = linearTable();
  const size_t n = pixels.size() / static_cast<size_t>(channels);
  std::vector<float> y(n), red(n);
  for (size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = pixels.data() + i * channels;
    const double r = lin[p[0]], g = lin[p[1]], b = lin[p[2]];
    const double sum = r + g + b;
    y[i] = static_cast<float>(LUMA_R * r + LUMA_G * g + LUMA_B * b);
    const double rv = std::max(0.0, r - g - b);
    red[i] = static_cast<float>(sum > 1e-6 && r / sum >= RED_SATURATED ? -std::max(rv, 1e-6) : rv);
  }
  // The first frame, or one with a new pixel count, is just stored as the base for the next
  // comparison.
  if (prevY_.size() == n && n > 0) {
    size_t up = 0, down = 0;
    for (size_t i = 0; i < n; ++i) {
      const bool sat = red[i] < 0 || prevRed_[i] < 0;
      const double r0 = std::abs(prevRed_[i]), r1 = std::abs(red[i]);
      up += transition(prevY_[i], y[i], r0, r1, sat, 0.1, RED_DELTA, +1);
      down += transition(prevY_[i], y[i], r0, r1, sat, 0.1, RED_DELTA, -1);
    }
    const double quarter = 0.25 * static_cast<double>(n);
    // If both directions reach a quarter in one frame, the rise wins.
    const int dir = up >= quarter ? 1 : (down >= quarter ? -1 : 0);
    if (dir != 0) {
      if (pending_ != 0 && pending_ != dir) {
        ++total_;
        recent_.push_back(frame_);
        pending_ = 0;
      } else {
        // Repeated changes in one direction remain a single pending half, and quiet frames in
        // between leave it waiting.
        pending_ = dir;
      }
    }
    // The window spans about one second of frames. At 30 fps, frame 40 drops flashes from frame 10
    // and earlier, and worst_ keeps the highest count seen.
    const long long window = std::max(1LL, std::llround(fps_));
    while (!recent_.empty() && recent_.front() <= frame_ - window) recent_.pop_front();
    worst_ = std::max(worst_, static_cast<int>(recent_.size()));
  }
  prevY_ = std::move(y);
  prevRed_ = std::move(red);
  ++frame_;
}

}  // namespace velqa::visual
