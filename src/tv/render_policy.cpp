/*
 * Turns the command line into options and makes the frame-by-frame choices: whether to render, at
 * what size, when the world index advances, when local detection switches and when the sound is
 * suspended. The pieces share no state with one another. The classes remember what earlier calls
 * told them, so one instance must see its calls in order, and times and durations come in from the
 * caller.
 */
#include "tv/render_policy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

namespace velqa::tv {

TvDirectorTiming tvDirectorTiming(bool lowEnd) {
  return lowEnd ? TvDirectorTiming{55, 150, 0.2} : TvDirectorTiming{22, 70, 1.8};
}

namespace {

// Takes the text only when all of it is one finite number: "12x", " 5", "inf" and an empty text
// give none.
std::optional<double> number(const std::string& text) {
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

}  // namespace

TvOptionsResult parseTvOptions(const std::vector<std::string>& args) {
  TvOptionsResult out;
  TvOptions& o = out.options;
  // Returns a copy of the result with the options read so far, so a caller must look at the error
  // before using them.
  const auto fail = [&](const std::string& text) {
    out.error = text;
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string key = args[i];
    if (key.rfind("--", 0) != 0) return fail("unexpected argument " + key);
    key = key.substr(2);
    std::string value;
    // The first "=" splits, so "--name=A=B" gives the key "name" and the value "A=B".
    const size_t eq = key.find('=');
    if (eq != std::string::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    } else {
      if (i + 1 >= args.size()) return fail("--" + key + " needs a value");
      value = args[++i];
    }
    const auto num = number(value);
    const auto needNumber = [&]() -> bool { return num.has_value(); };
    if (key == "ws") {
      o.ws = value;
    } else if (key == "p") {
      if (!needNumber() || *num < 1 || *num > 65535) return fail("bad --p " + value);
      o.port = static_cast<int>(*num);
    } else if (key == "token") {
      o.token = value;
    } else if (key == "audible") {
      // Switches that default to on go off only for "0", and those that default to off go on only
      // for "1"; other text gives the default.
      o.audible = value != "0";
    } else if (key == "lowend") {
      o.lowEnd = value == "1";
    } else if (key == "prewarm") {
      o.prewarm = value == "1";
    } else if (key == "postfx") {
      o.postfx = value != "0";
    } else if (key == "res") {
      if (!needNumber()) return fail("bad --res " + value);
      // Small values are raised rather than refused: "--res 300" gives 480.
      o.longestSide = std::max(MIN_LONGEST_SIDE, static_cast<int>(std::lround(*num)));
    } else if (key == "q") {
      if (!needNumber()) return fail("bad --q " + value);
      o.quality = std::clamp(*num, 0.3, 1.0);
    } else if (key == "detail") {
      if (!needNumber()) return fail("bad --detail " + value);
      o.detail = std::clamp(*num, 0.2, 1.0);
    } else if (key == "hifx") {
      o.hifx = value == "1";
    } else if (key == "pace") {
      if (!needNumber()) return fail("bad --pace " + value);
      o.pace = std::clamp(*num, 0.0, 60.0);
    } else if (key == "debug") {
      o.debug = value == "1";
    } else if (key == "label") {
      o.label = value == "1";
    } else if (key == "world") {
      o.world = value;
    } else if (key == "detect") {
      o.detect = value != "0";
    } else if (key == "push-port") {
      if (!needNumber() || *num < 0 || *num > 65535) return fail("bad --push-port " + value);
      o.pushPort = static_cast<int>(*num);
    } else if (key == "name") {
      o.name = value;
    } else if (key == "trace") {
      o.trace = value;
    } else if (key == "fullscreen") {
      o.fullscreen = value == "1";
    } else if (key == "discover") {
      o.discover = value != "0";
    } else if (key == "sender") {
      o.sender = value == "1";
    } else if (key == "diag") {
      o.diag = value == "1";
    } else if (key == "seconds") {
      if (!needNumber() || *num < 0) return fail("bad --seconds " + value);
      o.seconds = *num;
    } else {
      return fail("unknown option --" + key);
    }
  }
  return out;
}

// The 2 ms allowance accepts a refresh that comes slightly early. At 30 fps the period is 33.3 ms:
// a first frame at 0 sets the deadline to 33.3, a call at 16.7 is skipped, and one at 32 renders
// and moves the deadline to 66.7, so small jitter does not add up.
bool Pacer::shouldRender(double nowMs) {
  if (periodMs_ <= 0) return true;
  if (due_ && nowMs + 2 < *due_) return false;
  // With the deadline at 33.3, a call at 70 is 36.7 ms late, so the next deadline becomes 103.3.
  if (!due_ || nowMs - *due_ > periodMs_) {
    due_ = nowMs + periodMs_;
  } else {
    *due_ += periodMs_;
  }
  return true;
}

// For 3840x2160, quality 0.6 and a cap of 1920 the scale is 0.6 * 0.5 = 0.3, giving 1152x648. The
// cap never enlarges, and the 1 in the maximum avoids dividing by zero.
RenderSize tvRenderSize(int baseWidth, int baseHeight, double quality, int longestSide) {
  const double longest = std::max({baseWidth, baseHeight, 1});
  const double scale = quality * std::min(1.0, longestSide / longest);
  return {std::max(1, static_cast<int>(std::lround(baseWidth * scale))),
          std::max(1, static_cast<int>(std::lround(baseHeight * scale)))};
}

size_t SongBoundary::update(double energy, double realDtSec) {
  if (energy < LOW_END_QUIET_LEVEL) {
    quietMs_ += realDtSec * 1000;
    quietest_ = std::min(quietest_, energy);
    return index_;
  }
  // The gap is judged when sound returns: 1000 ms of quiet advances the index, 400 ms is only
  // logged, and 250 ms or less passes unnoticed.
  if (quietMs_ >= LOW_END_GAP_MS) {
    ++index_;
    if (log_)
      log_("[velqa\u00b7tv] track boundary: gap " + std::to_string(std::lround(quietMs_)) +
           " ms, world index " + std::to_string(index_));
  } else if (quietMs_ > LOW_END_NEAR_MISS_MS) {
    if (log_) {
      char quietest[32];
      std::snprintf(quietest, sizeof quietest, "%.4f", quietest_);
      log_("[velqa\u00b7tv] near-miss gap " + std::to_string(std::lround(quietMs_)) +
           " ms, quietest " + quietest);
    }
  }
  quietMs_ = 0;
  // 1 lies above the quiet level, so the first quiet frame of the next gap replaces it.
  quietest_ = 1;
  return index_;
}

// Answers only on a change, so a caller may ask each frame; when detection is not allowed it stays
// off.
DetectionSwitch::Change DetectionSwitch::frame(bool haveCastSources) {
  if (!allowed_) return Change::None;
  if (haveCastSources && on_) {
    on_ = false;
    return Change::TurnOff;
  }
  if (!haveCastSources && !on_) {
    on_ = true;
    return Change::TurnOn;
  }
  return Change::None;
}

std::string worldLabel(const std::string& name, const std::optional<std::string>& next,
                       bool directed) {
  std::string s = name;
  if (next) s += " \u2192 " + *next;
  if (directed) s += "  \u00b7  Director";
  return s;
}

// Comparing the state before and after merges overlapping reasons: a full-screen window that is
// hidden and then loses focus reports true once, and showing it without focus reports nothing.
std::optional<bool> Backgrounding::event(Event e, bool fullscreen) {
  const bool before = backgrounded();
  switch (e) {
    case Event::Hidden:
      hidden_ = true;
      break;
    case Event::Shown:
      hidden_ = false;
      break;
    case Event::FocusLost:
      focused_ = false;
      // Remembered from the moment of the loss, so toggling full screen later does not change the
      // state by itself.
      focusMatters_ = fullscreen;
      break;
    case Event::FocusGained:
      focused_ = true;
      break;
  }
  const bool after = backgrounded();
  if (after == before) return std::nullopt;
  return after;
}

}  // namespace velqa::tv
