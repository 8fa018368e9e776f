// Shared by the world logic tests: scripted section changes and a fixed-step driver that runs
// a world's update on the CPU (the scene is built without any GPU).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "engine/analysis/frame.h"
#include "engine/visual/visual_mode.h"
#include "worlds/kit/journey.h"
#include "worlds/three_world.h"

namespace velqa::testing {

// Section changes at given analysis times (the first frame at or after each time gets it).
class ScriptedSections {
 public:
  explicit ScriptedSections(std::map<double, analysis::SectionKind> at = {}) : at_(std::move(at)) {}
  worlds::SectionSource source() {
    return [this](const analysis::MusicalFrame& f, double) {
      analysis::SectionEvent ev;
      auto it = at_.begin();
      if (it != at_.end() && f.timeSec >= it->first - 1e-9) {
        ev.change = true;
        ev.kind = it->second;
        at_.erase(it);
      }
      return ev;
    };
  }
  void add(double t, analysis::SectionKind k) { at_[t] = k; }

 private:
  std::map<double, analysis::SectionKind> at_;
};

// A world under the journey rig, its scene built, with scripted section changes for the world
// and for its rig.
template <typename W>
struct RigRide {
  ScriptedSections world, rig;
  W w;
  RigRide() {
    w.setSectionSources(world.source(), rig.source());
    w.buildScene();
  }
};

// A quiet frame at time t with 16 silent centred voices.
inline analysis::MusicalFrame quietFrame(double t) {
  analysis::MusicalFrame f;
  f.timeSec = t;
  f.voices.resize(16);
  for (int i = 0; i < 16; ++i) f.voices[i].index = i;
  return f;
}

// Runs `seconds` of 60 Hz updates from `start`, with frames from `make` and `render`.
inline double drive(worlds::ThreeWorldMode& w, double start, double seconds,
                    const visual::RenderParams& render,
                    const std::function<analysis::MusicalFrame(double)>& make = quietFrame,
                    const std::function<void(double)>& after = nullptr) {
  const int frames = static_cast<int>(seconds * 60 + 0.5);
  double t = start;
  for (int i = 0; i < frames; ++i) {
    t = start + (i + 1) / 60.0;
    const analysis::MusicalFrame f = make(t);
    w.update({f, render, 1.0 / 60, t, 640, 360});
    if (after) after(t);
  }
  return t;
}

inline visual::RenderParams renderAt(double intensity) {
  visual::RenderParams r;
  r.hueBase = 285;
  r.hueRange = 160;
  r.saturation = 88;
  r.lightness = 60;
  r.bg = {5, 4, 12};
  r.intensity = intensity;
  r.density = 0.5;
  r.richness = 0.5;
  return r;
}

// A journey with scripted section changes for the world and for its rig (a world with a sky of
// its own ignores the rig's), its scene built.
struct JourneyRide {
  ScriptedSections world, rig;
  std::unique_ptr<worlds::kit::JourneyWorld> w;
  explicit JourneyRide(const std::function<std::unique_ptr<worlds::kit::JourneyWorld>()>& make)
      : w(make()) {
    w->setSectionSources(world.source(), rig.source());
    w->buildScene();
  }
};

template <typename W>
std::unique_ptr<worlds::kit::JourneyWorld> makeJourney() {
  return std::make_unique<W>();
}

// How far a fresh journey travels in its first second at `intensity`.
inline double firstSecond(const std::function<std::unique_ptr<worlds::kit::JourneyWorld>()>& make,
                          double intensity) {
  JourneyRide j(make);
  drive(*j.w, 0, 1, renderAt(intensity));
  return j.w->dist;
}

// How much harder piece 4 is driven than piece 5 after two seconds of voice 4 alone.
inline double loneVoiceLead(
    const std::function<std::unique_ptr<worlds::kit::JourneyWorld>()>& make) {
  JourneyRide j(make);
  drive(*j.w, 0, 2, renderAt(0.5), [](double t) {
    auto f = quietFrame(t);
    f.voices[4].amp = 0.9;
    return f;
  });
  return j.w->pieceLight[4] - j.w->pieceLight[5];
}

}  // namespace velqa::testing
