// The per-frame world context: what every 3D world reads on each tick, computed once by the
// world base before the world runs. It carries the musical frame, the director's state, the
// world's own section event, the instrument sources, and the shared envelopes (kick pulse,
// voice flashes, downbeat flare, tension and the source-and-beat terms), so no world computes
// them again. The only thing a world writes through it is this frame's bloom.
#pragma once

#include <array>

#include "engine/analysis/frame.h"
#include "engine/analysis/section_tracker.h"
#include "engine/visual/visual_mode.h"
#include "engine/visual/world.h"
#include "gfx/post.h"
#include "gfx/scene.h"
#include "worlds/source_reactor.h"

namespace velqa::worlds {

inline constexpr int VOICE_PIECES = 16;

// Which downbeats strike the flare: confident ones while instrument sources are present (the
// usual rule), or any confident downbeat of the beat grid.
enum class FlareGate { SourcesAndBeat, Beat };

struct WorldEnvelopes {
  std::array<double, VOICE_PIECES> vFlash{};  // per voice: onset flash, 0.15 s decay
  double pulse = 0;                           // kick pulse, 0.12 s decay
  double lowHit = 0;                          // max of the flashes of voices 0..2
  double downbeatFlare = 0;  // 1 on a confident downbeat, decaying with the world's tau
  double tension = 0;        // the frame's build arc, clamped to 0..1
  // The source and beat layer: 0 while the frame carries no instrument sources.
  bool sources = false;
  bool beatOn = false;  // beat confidence above 0.4 with some energy
  double kickHit = 0, bassGlow = 0, airSparkle = 0, midHit = 0;
  double beatPump = 0;   // beat pulse x confidence, with sources
  double beatGated = 0;  // beat pulse while the beat is on, sources or not
};

struct WorldContext {
  const visual::ModeInput& input;
  const analysis::MusicalFrame& frame;
  const visual::RenderParams& render;
  const visual::DirectorState* director;  // null when nobody directs (tools, tests)
  double dt;
  double t;
  const WorldEnvelopes& env;
  const SourceReactor& sources;
  analysis::SectionEvent section;  // the world's own section tracker, this frame
  gfx::BloomSettings& bloom;       // this frame's bloom, already set from the look and the pulse
  double bloomThresholdBase;       // the look's bloom threshold, before any rig lifts it

  double amp(int i) const {
    return i < static_cast<int>(frame.voices.size()) ? frame.voices[i].amp : 0;
  }
  double pan(int i) const {
    return i < static_cast<int>(frame.voices.size()) ? frame.voices[i].pan : 0;
  }
  bool onset(int i) const {
    return i < static_cast<int>(frame.voices.size()) && frame.voices[i].onset;
  }
  bool drop() const { return section.change && section.kind == analysis::SectionKind::Drop; }
  double intensity() const { return render.intensity; }
};

}  // namespace velqa::worlds
