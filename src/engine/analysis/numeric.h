// The engine's small numeric helpers, shared by analysis and visuals.
#pragma once

#include <algorithm>
#include <cmath>

namespace velqa {

inline double clamp01(double x) {
  // NaN maps to 0 so a bad value never leaks into a picture.
  if (!(x > 0)) return 0;
  return x < 1 ? x : 1;
}

inline double clampRange(double x, double lo, double hi) {
  if (std::isnan(x)) return lo;
  return std::min(hi, std::max(lo, x));
}

inline double lerp(double a, double b, double t) {
  return a + (b - a) * t;
}

// Step length of a per-frame smoother: the time since the previous update clamped to
// 1/240..0.1 s, and 1/60 s on the first update.
class FrameClock {
 public:
  double step(double timeSec) {
    double dt = first_ ? 1.0 / 60.0 : clampRange(timeSec - last_, 1.0 / 240.0, 0.1);
    first_ = false;
    last_ = timeSec;
    return dt;
  }
  bool started() const { return !first_; }

 private:
  bool first_ = true;
  double last_ = 0;
};

}  // namespace velqa
