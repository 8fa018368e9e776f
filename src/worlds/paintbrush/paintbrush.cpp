/*
 * Turns music into fading dabs of paint on a dark board. Each tick, Canvas::paint reads the frame
 * and the sources, adds drops to a fixed ring and then fades the ring; tick copies each slot to
 * the sprite with the same index. The ring position, the accumulators for held notes and the
 * palette shift persist between frames, so paint should run once per frame, before the sprites are
 * set.
 */
#include "worlds/paintbrush/paintbrush.h"

#include <algorithm>
#include <cmath>

namespace velqa::worlds {

using gfx::Color;
using kit::f32;
using namespace paintbrush;

namespace paintbrush {

Color stemColour(const std::string& id) {
  static const std::map<std::string, uint32_t> colours = {
      {"vocals", 0xFFD24D}, {"drums", 0xFF5040}, {"bass", 0x4D6BFF},
      {"guitar", 0x4DFF88}, {"piano", 0x4DD8FF}, {"other", 0xC84DFF},
  };
  // An id not in the table gets white.
  const auto it = colours.find(id);
  return it == colours.end() ? Color{1, 1, 1} : Color::hex(it->second);
}

Color voiceColour(int i) {
  // The factor 0.82 stops the hue at about 0.77 for voice 15, so the last voices do not come round
  // to the red of the first.
  return Color::hsl(f32(i / 16.0 * 0.82), 0.85f, 0.6f);
}

void Canvas::drop(const Color& colour, double pan, double reg, double strength) {
  // Takes the next slot without looking for a free one. When the ring is full the oldest drop is
  // overwritten, however visible it still is.
  Drop& d = drops_[next_];
  next_ = (next_ + 1) % POOL;
  // Mostly random, with pan and register only shifting the range. A full pan moves it by a quarter
  // of the half width, and the clamp below keeps the drop on the canvas.
  const double x = (2 * r_() - 1) * HALF_WIDTH * 0.96 + pan * HALF_WIDTH * 0.25;
  const double y = (2 * r_() - 1) * HALF_HEIGHT * 0.96 + (reg - 0.5) * HALF_HEIGHT * 0.3;
  d.x = std::clamp(x, -HALF_WIDTH, HALF_WIDTH);
  d.y = std::clamp(y, -HALF_HEIGHT, HALF_HEIGHT);
  // Later drops sit nearer the camera until the ring wraps.
  d.z = static_cast<double>(next_) / POOL * 6 - 3;
  d.size = 1.4 + strength * 2.4;
  d.colour = colour;
  // A held note's strength of 0.35 peaks at 0.42; the cap is reached at 0.8.
  d.peak = std::min(0.6, 0.28 + strength * 0.4);
  d.opacity = d.peak;
  d.age = 0;
}

// Gathers level over time so that the rate of drops follows loudness, not frame rate. One call
// yields at most one drop: a total of 2.3 returns true once and leaves 0.3.
bool Canvas::stream(int key, double level, double dt) {
  double& acc = acc_[key];
  acc += level * SUSTAIN_RATE * dt;
  if (acc < 1) return false;
  acc -= std::floor(acc);
  return true;
}

double Canvas::accumulator(int key) const {
  // find, unlike indexing, does not create an entry for a key that is merely being read.
  const auto it = acc_.find(key);
  return it == acc_.end() ? 0 : it->second;
}

void Canvas::fade(double dt) {
  for (Drop& d : drops_) {
    if (d.opacity <= 0.001) continue;
    d.age += dt;
    // Computed from peak and age instead of shrinking the last value, so the fade is the same at
    // any frame rate.
    d.opacity = d.peak * std::pow(0.5, d.age / HALF_LIFE);
    if (d.age >= MAX_LIFE) {
      d.opacity = 0;
      d.size = HIDDEN_SIZE;
    }
  }
}

int Canvas::showing() const {
  return static_cast<int>(
      std::count_if(drops_.begin(), drops_.end(), [](const Drop& d) { return d.opacity > 0.001; }));
}

void Canvas::paint(const analysis::MusicalFrame& frame, const SourceReactor& sources, double dt) {
  // 1-2. The instruments: stems when the frame carries them, else the voices.
  if (frame.stems && !frame.stems->empty()) {
    // Accumulators are keyed by place in the list, so stems must keep their order between frames
    // to keep their own totals.
    int k = 0;
    for (const analysis::StemFrame& s : *frame.stems) {
      const Color c = stemColour(s.id);
      if (s.onset && s.onsetStrength > ONSET_GATE) {
        drop(c, s.pan, s.brightness, std::max(0.4, s.onsetStrength));
      }
      // Below the gate stream is not called, so a quiet stem keeps its partial total until it
      // sounds again.
      if (s.amp > SUSTAIN_GATE && stream(k, s.amp, dt)) drop(c, s.pan, s.brightness, 0.35);
      ++k;
    }
  } else {
    for (const analysis::PanEvent& ev : frame.panEvents) {
      if (ev.amp >= ONSET_GATE) {
        drop(voiceColour(std::clamp(ev.voice, 0, 15)), ev.pan, ev.freq, std::max(0.4, ev.amp));
      }
    }
    for (const analysis::Voice& v : frame.voices) {
      if (v.amp > SUSTAIN_GATE && stream(v.index, v.amp, dt)) {
        drop(voiceColour(std::clamp(v.index, 0, 15)), v.pan, v.freq, 0.35);
      }
    }
  }
  // 3. The source and beat layer.
  if (sources.hasSources()) {
    // The palette moves on a confident downbeat that is not near silence. The shift wraps: eight
    // steps of 0.13 end at 0.04.
    if (sources.onDownbeat() && sources.beatConfidence() > 0.4 && frame.energy > 0.02) {
      paletteShift_ = std::fmod(paletteShift_ + 0.13, 1.0);
    }
    // Tested each frame without an accumulator, so drops keep falling for as long as the flash
    // stays above 0.5.
    const double kick = std::max(sources.flash("kick"), sources.flash("drums"));
    if (kick > 0.5) {
      drop(Color::hsl(f32(paletteShift_), 0.85f, 0.6f), sources.pan("kick"), 0.5,
           std::min(1.0, 0.6 + kick * 0.5));
    }
    if (sources.mid() > 0.5) {
      drop(Color::hsl(f32(std::fmod(sources.hue("harmony") + paletteShift_, 1.0)), 0.7f, 0.6f),
           sources.pan("harmony"), 0.6, std::min(0.8, sources.mid() * 0.6));
    }
    if (sources.high() > 0.5) {
      drop(Color::hsl(f32(std::fmod(sources.hue("air") + paletteShift_, 1.0)), 0.7f, 0.72f),
           sources.pan("air"), 0.85, std::min(0.7, sources.high() * 0.6));
    }
  }
  // 4. Fading.
  fade(dt);
}

}  // namespace paintbrush

namespace {

// White, its alpha fading out over the outer tenth of each side: a canvas without hard edges.
gfx::TexturePtr softEdgedBoard() {
  constexpr int N = 64;
  std::vector<uint8_t> px(N * N * 4, 255);
  const auto edge = [](int i) {
    // Distance from the pixel's centre to the nearer side, reaching 1 after 6.4 pixels; the
    // outermost pixel gets about 0.08.
    return std::clamp(std::min(i + 0.5, N - i - 0.5) / (0.1 * N), 0.0, 1.0);
  };
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      const double a = edge(x) * edge(y);
      px[(y * N + x) * 4 + 3] = static_cast<uint8_t>(std::lround(a * a * (3 - 2 * a) * 255));
    }
  }
  return gfx::Texture::fromPixels(N, N, std::move(px));
}

}  // namespace

PaintbrushWorld::PaintbrushWorld() {
  look_.bloomStrength = 0.4;
  look_.bloomThreshold = 0.45;
  look_.envIntensity = 0;
  camera->position = {0, 0, 38};
  camera->lookAt({0, 0, 0});
}

void PaintbrushWorld::build() {
  scene->background = Color::hex(0x05050A);
  // The canvas itself: a dark board a shade lighter than the room, so the paint has a ground.
  auto boardMat = gfx::Material::basic(Color::hex(0x0B0B15));
  boardMat->fog = false;
  boardMat->transparent = true;
  boardMat->map = softEdgedBoard();
  board_ = gfx::makeMesh(gfx::geometry::plane(f32(2 * HALF_WIDTH + 4), f32(2 * HALF_HEIGHT + 4)),
                         boardMat);
  // Behind the drops, whose depth runs from -3 to just under 3.
  board_->position.z = -4;
  scene->add(board_);
  // Softer-edged and fuller than the shared glow.
  sprites_ = std::make_unique<kit::QuadBatch>(
      *scene, kit::radialTexture(128, {{0, 1}, {0.35, 0.6}, {1, 0}}), POOL);
}

void PaintbrushWorld::tick(const WorldContext& ctx) {
  canvas_.paint(ctx.frame, ctx.sources, ctx.dt);
  for (int i = 0; i < POOL; ++i) {
    const Drop& d = canvas_.drops()[i];
    // Same threshold as in fade and showing, so a drop that no longer ages is not drawn either.
    if (d.opacity <= 0.001) {
      sprites_->hide(i);
      continue;
    }
    const double size = d.size * DRAWN_SCALE;
    // A fresh drop starts brighter by SPLASH, and that extra falls to about 37% after SPLASH_SEC.
    const double splash = 1 + SPLASH * std::exp(-d.age / SPLASH_SEC);
    sprites_->set(i, {f32(d.x), f32(d.y), f32(d.z)}, size, size, d.colour, d.opacity * splash);
  }
}

}  // namespace velqa::worlds
