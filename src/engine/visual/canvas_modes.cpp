/*
 * Turns musical frames into moving pictures on a 2D canvas, in five modes. Once attached, a mode
 * gets update(), which stores the shared inputs and calls its simulate() to advance its state, and
 * then render(), which calls its paint(). Each paint() starts with trailFill(), a translucent
 * background that dims the earlier picture, and then adds light on top. The field mode delegates
 * to SpatialField, whose presets say how bands become steady glows or short-lived particles.
 * Random streams come from a process-wide seed and an instance counter, so the order in which
 * modes are created matters.
 */
#include "engine/visual/canvas_modes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "engine/analysis/numeric.h"

namespace velqa::visual {

using platform::gpu::Canvas2D;
using platform::gpu::Composite;
using platform::gpu::GradientStop;
using platform::gpu::hsla;

namespace {

constexpr double PI = 3.14159265358979323846;

std::atomic<unsigned long long> g_seed{1};
std::atomic<unsigned long long> g_instances{0};

double sign(double x) {
  return x > 0 ? 1 : (x < 0 ? -1 : 0);
}

}  // namespace

// Mixes the global seed, a hash of the id and a running instance number, so two visuals with the
// same id still differ. The unsigned arithmetic wraps by design of the type, and the cast to
// unsigned char keeps the hash independent of whether char is signed.
unsigned long long nextVisualSeed(const std::string& id) {
  unsigned long long h = 1469598103934665603ull;
  for (char c : id) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return g_seed.load() * 0x9E3779B97F4A7C15ull ^ h ^ (g_instances.fetch_add(1) << 32);
}

// The background is on the 0..255 scale that trailFill() divides down, unlike Colour. With
// intensity 0 the starfield travels at travelBase alone.
RenderParams fallbackRender() {
  RenderParams p;
  p.hueBase = 220;
  p.hueRange = 120;
  p.saturation = 70;
  p.lightness = 60;
  p.bg = {8, 8, 14};
  p.travelBase = 1;
  p.travelEnergy = 2;
  p.scatter = 1;
  p.starDensity = 0.9;
  p.intensity = 0;
  p.density = 0;
  p.richness = 0.5;
  return p;
}

// An exponent below 1 pushes sounds outward: with e = 0.5 a pan of 0.25 becomes 0.5, while 0 and
// the two ends stay put. Magnitudes above 1 are cut to 1 first.
double expandPan(double pan, double e) {
  return sign(pan) * std::pow(std::min(1.0, std::abs(pan)), e);
}

// Mean pan weighted by amplitude: a voice at -1 with amp 0.3 and one at 1 with amp 0.1 give -0.5.
// Near silence returns the centre instead of dividing by almost nothing.
double overallPan(const std::vector<analysis::Voice>& voices) {
  double num = 0, den = 0;
  for (const auto& v : voices) {
    num += v.pan * v.amp;
    den += v.amp;
  }
  return den > 0.001 ? num / den : 0;
}

// Restarting the counter makes the same ids, requested in the same order, yield the same seeds
// again. Modes that already exist keep the stream they were built with.
void setVisualSeed(unsigned long long seed) {
  g_seed = seed;
  g_instances = 0;
}

// ---- Base ----

Canvas2DMode::Canvas2DMode(std::string id) : id_(std::move(id)), rng_(nextVisualSeed(id_)) {}

// Both failures end in the same message, led by the mode's id. Only the canvas's address is kept,
// so the canvas must stay alive until dispose() or another attach().
void Canvas2DMode::attach(Canvas& canvas) {
  if (!canvas.valid()) throw std::runtime_error(id_ + ": 2D context unavailable");
  try {
    ctx_ = std::make_unique<Canvas2D>();
  } catch (const std::exception&) {
    throw std::runtime_error(id_ + ": 2D context unavailable");
  }
  canvas_ = &canvas;
}

void Canvas2DMode::update(const ModeInput& input) {
  // Stored before simulate() runs, so the simulation and the later paint() work from the same
  // size, time and palette.
  w_ = input.width;
  h_ = input.height;
  render_ = input.render;
  time_ = input.timeSec;
  dt_ = input.dt;
  simulate(input);
}

void Canvas2DMode::render() {
  // Without a successful attach(), or after dispose(), drawing is a no-op.
  if (!ctx_ || !canvas_) return;
  ctx_->begin(*canvas_);
  paint(*ctx_);
  // The modes leave additive blending on when they finish painting, so the normal mode is restored
  // before the context ends.
  ctx_->setComposite(Composite::SourceOver);
  ctx_->end();
}

void Canvas2DMode::dispose() {
  ctx_.reset();
  canvas_ = nullptr;
}

// Dims the previous picture instead of erasing it: alpha 0.32 leaves 68 % of it after one frame
// and about 31 % after three. The fade counts painted frames, not seconds. Source-over is set
// first because additive blending would brighten the picture instead.
void Canvas2DMode::trailFill(Canvas2D& ctx, double alpha) const {
  ctx.setComposite(Composite::SourceOver);
  // Background channels are truncated to integers, as a CSS colour would be.
  const auto ch = [](double v) { return static_cast<float>(std::trunc(v) / 255.0); };
  ctx.fillRect(0, 0, static_cast<float>(ctx.width()), static_cast<float>(ctx.height()),
               {ch(render_.bg.r), ch(render_.bg.g), ch(render_.bg.b), static_cast<float>(alpha)});
}

// ---- Starfield ----

void StarfieldMode::simulate(const ModeInput& in) {
  const double dt = in.dt;
  // The stars are made on the first call and spread over the whole depth from ZN to ZF, so the
  // field does not start out as a single distant sheet.
  if (stars_.empty()) {
    stars_.reserve(N_STARS);
    for (int i = 0; i < N_STARS; ++i) {
      const double x = rand() * 2 - 1, y = rand() * 2 - 1, z = ZN + rand() * (ZF - ZN);
      stars_.push_back({x, y, z});
    }
  }
  // Moves 8 % of the remaining distance per call, whatever dt is.
  fieldPan_ += (overallPan(in.frame.voices) - fieldPan_) * 0.08;
  const RenderParams& r = in.render;
  for (const auto& e : in.frame.panEvents) {
    // The cap is tested per event, not per particle, so the list can exceed MAX_BURSTS by up to
    // one event's 15 particles.
    if (bursts_.size() > static_cast<size_t>(MAX_BURSTS)) break;
    const bool tonal = e.tonal > 0.5;
    const double hue = r.hueBase + (e.freq - 0.5) * r.hueRange;
    const double sat = r.saturation * (0.55 + 0.45 * e.tonal);
    const int count = tonal ? 8 : 15;
    const double scatter = (tonal ? 0.8 : 1.6) * (0.5 + 4 * e.amp) * r.scatter;
    // Low sounds make larger particles: the first factor falls from 0.05 at freq 0 to 0.012 at
    // freq 1. The floor matters for quiet high sounds, where 0.012 times 0.7 would give 0.0084.
    const double size = std::max(0.012, (0.05 - 0.038 * e.freq) * (0.7 + 2 * e.amp)) *
                        (0.7 + 0.6 * r.intensity) * 1.35;
    const double ez = 3.4 + 2.4 * rand();
    // paint() divides positions by depth, so scaling the origin by depth cancels that: an event
    // appears at the screen place given by its pan and frequency, whatever random depth it gets.
    const double k = ez / 1.4;
    const double ox = expandPan(e.pan) * SPREAD * k, oy = (0.5 - e.freq) * 1.6 * k;
    for (int i = 0; i < count; ++i) {
      const double th = 2 * PI * rand();
      // The arccosine of an evenly spread value gives directions spread evenly over a sphere; a
      // plain random angle would crowd them at the poles.
      const double ph = std::acos(2 * rand() - 1);
      const double sp = scatter * (0.4 + 0.9 * rand());
      Burst b;
      b.x = ox;
      b.y = oy;
      b.z = ez;
      b.vx = std::sin(ph) * std::cos(th) * sp;
      b.vy = std::sin(ph) * std::sin(th) * sp;
      // The offset biases the motion toward the viewer: the factor runs from -0.85 to 0.15, and a
      // smaller z is nearer.
      b.vz = (0.5 * std::cos(ph) - 0.35) * sp;
      b.born = in.timeSec;
      b.life = 0.45 + 0.4 * rand();
      b.hue = hue + 18 * (rand() - 0.5);
      b.sat = sat;
      b.light = r.lightness;
      b.size = size;
      b.lifeT = 0;
      bursts_.push_back(b);
    }
  }
  const double travel = TRAVEL_BASE * (r.travelBase + r.intensity * r.travelEnergy);
  for (auto& s : stars_) {
    s.z -= travel * dt;
    // A star that passes the near plane returns at the far one with a new position, so the number
    // of stars stays constant.
    if (s.z < ZN) {
      s.z = ZF;
      s.x = rand() * 2 - 1;
      s.y = rand() * 2 - 1;
    }
  }
  // Expired particles go before the update below, so lifeT stays within 0..1 for paint().
  std::erase_if(bursts_, [&](const Burst& b) { return in.timeSec - b.born > b.life; });
  for (auto& b : bursts_) {
    b.x += b.vx * dt;
    b.y += b.vy * dt;
    // Depth is held at ZN or beyond because paint() divides by it, and a particle moving closer
    // would grow without limit.
    b.z = std::max(ZN, b.z + b.vz * dt);
    b.lifeT = (in.timeSec - b.born) / b.life;
  }
}

void StarfieldMode::paint(Canvas2D& ctx) {
  trailFill(ctx, 0.32);
  ctx.setComposite(Composite::Lighter);
  const double md = minDim();
  const double cx = w_ / 2.0 + expandPan(fieldPan_) * 0.06 * md, cy = h_ / 2.0;
  for (const auto& s : stars_) {
    const double k = PROJ / s.z * md;
    const double sx = cx + s.x * k, sy = cy + s.y * k;
    // The 50 pixel margin keeps stars whose centre is just outside but whose disc may still reach
    // in.
    if (sx < -50 || sy < -50 || sx > w_ + 50 || sy > h_ + 50) continue;
    const double radius = std::max(0.4, STAR_K / s.z * md);
    // Stars brighten as they approach: at ZF the first factor is 0.05, and it is capped at 0.8.
    // With starDensity 0.9 the second factor is 0.94, so the farthest stars get alpha 0.047.
    const double alpha = std::min(0.8, (ZF - s.z) / ZF + 0.05) * (0.4 + 0.6 * render_.starDensity);
    ctx.fillCircle(static_cast<float>(sx), static_cast<float>(sy), static_cast<float>(radius),
                   hsla(render_.hueBase, 25, 70 + 25 * (1 - s.z / ZF), alpha));
  }
  for (const auto& b : bursts_) {
    const double k = PROJ / b.z * md;
    const double sx = cx + b.x * k, sy = cy + b.y * k;
    const double radius = std::max(1.0, b.size * k);
    // The squared age holds the light early and drops it late: halfway through its life a particle
    // still has 75 % of its starting alpha.
    const double alpha = std::max(0.0, 1 - b.lifeT * b.lifeT) * 0.68;
    if (alpha <= 0) continue;
    const GradientStop stops[2] = {{0, hsla(b.hue, b.sat, b.light, alpha)},
                                   {1, hsla(b.hue, b.sat, std::max(0.0, b.light - 6), 0)}};
    ctx.fillRadialGradient(static_cast<float>(sx), static_cast<float>(sy),
                           static_cast<float>(radius), stops, 2);
  }
}

// ---- Rings ----

void RingsMode::simulate(const ModeInput& in) {
  const RenderParams& r = in.render;
  cx_ = 0.5 + 0.12 * overallPan(in.frame.voices);
  cy_ = 0.5;
  // The core glides toward the intensity, covering 20 % of the gap for dt = 0.03. The clamp makes
  // a step longer than 0.15 s land on the target instead of overshooting.
  core_ += (r.intensity - core_) * clamp01(in.dt / 0.15);
  for (const auto& e : in.frame.panEvents) {
    if (rings_.size() > MAX_RINGS) break;
    const double low = 1 - e.freq;
    Ring ring;
    ring.r = 0.02;
    ring.age = 0;
    // Loud, low events last longest: amp 1 at freq 0 gives 1.7 s, a faint event at freq 1 about
    // 0.6 s.
    ring.life = 0.6 + 0.7 * e.amp + 0.4 * low;
    ring.hue = r.hueBase + (e.freq - 0.5) * r.hueRange;
    ring.sat = r.saturation * (0.6 + 0.4 * e.tonal);
    ring.light = r.lightness;
    ring.w0 = (2 + 8 * e.amp + 6 * low) * px();
    // The centre is copied at birth, so later pan changes do not drag rings that are already
    // spreading.
    ring.cx = cx_;
    ring.cy = cy_;
    rings_.push_back(ring);
  }
  const double grow = 0.7 + 0.8 * r.intensity;
  for (auto& ring : rings_) {
    ring.r += grow * in.dt;
    ring.age += in.dt;
  }
  std::erase_if(rings_, [](const Ring& ring) { return ring.age > ring.life; });
}

void RingsMode::paint(Canvas2D& ctx) {
  trailFill(ctx, 0.30);
  ctx.setComposite(Composite::Lighter);
  const double md = minDim();
  const double coreR = core_ * 0.12 * md;
  if (coreR > 1 && core_ > 0.01) {
    const GradientStop stops[2] = {
        {0, hsla(render_.hueBase, render_.saturation, render_.lightness, 0.6 * core_)},
        {1, hsla(render_.hueBase, render_.saturation, render_.lightness, 0)}};
    ctx.fillRadialGradient(static_cast<float>(cx_ * w_), static_cast<float>(cy_ * h_),
                           static_cast<float>(coreR), stops, 2);
  }
  for (const auto& ring : rings_) {
    // simulate() has removed rings past their life, so k stays at or below 1. At half life the
    // line is half as wide, within its 1 pixel minimum, and alpha is a quarter of its start, 0.2.
    const double k = ring.age / ring.life;
    ctx.strokeCircle(static_cast<float>(ring.cx * w_), static_cast<float>(ring.cy * h_),
                     static_cast<float>(ring.r * md * 0.9),
                     static_cast<float>(std::max(1.0, ring.w0 * (1 - k))),
                     hsla(ring.hue, ring.sat, ring.light, 0.8 * (1 - k) * (1 - k)));
  }
}

// ---- Aurora ----

void AuroraMode::simulate(const ModeInput& in) {
  const auto& voices = in.frame.voices;
  // With no voices, 16 silent strands stand in. Whenever the count changes, levels and flashes are
  // cleared, because an index may then belong to another voice.
  const size_t n = voices.empty() ? 16 : voices.size();
  if (smooth_.size() != n) {
    smooth_.assign(n, 0);
    flash_.assign(n, 0);
  }
  freq_.assign(n, 0);
  pan_ += (overallPan(voices) - pan_) * 0.05;
  const double k = clamp01(in.dt / 0.3);
  // Exponential in dt, so a flash fades at the same speed at any frame rate. The decay is applied
  // in the same call that sets the flash, so at 60 fps an onset is first painted at about 0.94.
  const double decay = std::exp(-in.dt / 0.25);
  for (size_t i = 0; i < n; ++i) {
    const analysis::Voice* v = i < voices.size() ? &voices[i] : nullptr;
    const double amp = v ? v->amp : 0;
    smooth_[i] += (amp - smooth_[i]) * k;
    if (v && v->onset) flash_[i] = 1;
    flash_[i] *= decay;
    freq_[i] = v ? v->freq : static_cast<double>(i) / n;
  }
}

void AuroraMode::paint(Canvas2D& ctx) {
  trailFill(ctx, 0.18);
  ctx.setComposite(Composite::Lighter);
  // Limits a strand to roughly 120 segments on wide canvases: 1920 pixels give a step of 16 and
  // 121 points. Narrow canvases use steps of 4.
  const int step = std::max(4, w_ / 120);
  std::vector<float> pts;
  pts.reserve(2 * (w_ / step + 2));
  const size_t n = smooth_.size();
  for (size_t i = 0; i < n; ++i) {
    const double amp = smooth_[i], flash = flash_[i];
    if (amp < 0.01 && flash < 0.01) continue;
    const double freq = freq_[i];
    const double yc = (1 - freq) * h_;
    // The lowest frequency shows 1.5 waves across the width, the highest 4.5.
    const double kx = 2 * PI * (1.5 + 3 * freq) / std::max(1, w_);
    const double phase = time_ * (0.6 + 1.2 * freq) + 2 * pan_;
    pts.clear();
    for (int x = 0; x <= w_; x += step) {
      pts.push_back(static_cast<float>(x));
      pts.push_back(static_cast<float>(yc + std::sin(x * kx + phase) * (10 + 60 * amp) * px()));
    }
    ctx.strokePolyline(
        pts.data(), static_cast<int>(pts.size() / 2),
        static_cast<float>((2 + 40 * amp + 20 * flash) * px()),
        hsla(render_.hueBase + (freq - 0.5) * render_.hueRange, render_.saturation,
             render_.lightness, clamp01(0.5 * amp + 0.5 * flash) * AURORA_ACCUMULATION));
  }
}

// ---- Nebula ----

void NebulaMode::simulate(const ModeInput& in) {
  const RenderParams& r = in.render;
  for (const auto& e : in.frame.panEvents) {
    if (orbs_.size() > MAX_ORBS) break;
    Orb o;
    o.x = 0.5 + 0.4 * expandPan(e.pan);
    o.y = 1 - e.freq;
    o.vx = (rand() - 0.5) * 0.02;
    // The constant term makes most orbs drift upward: the speed lies between -0.009 and 0.001 of
    // the height per second, and y grows downward.
    o.vy = (rand() - 0.5) * 0.01 - 0.004;
    o.age = 0;
    o.life = 2.5 + 2.5 * rand();
    o.hue = r.hueBase + (e.freq - 0.5) * r.hueRange;
    o.sat = r.saturation * (0.5 + 0.4 * e.tonal);
    o.light = r.lightness;
    o.size = 0.12 + 0.18 * e.amp;
    orbs_.push_back(o);
  }
  for (auto& o : orbs_) {
    o.x += o.vx * in.dt;
    o.y += o.vy * in.dt;
    o.age += in.dt;
  }
  std::erase_if(orbs_, [](const Orb& o) { return o.age > o.life; });
}

void NebulaMode::paint(Canvas2D& ctx) {
  trailFill(ctx, 0.10);
  ctx.setComposite(Composite::Lighter);
  const double md = minDim();
  for (size_t i = 0; i < orbs_.size(); ++i) {
    const Orb& o = orbs_[i];
    // Half a sine over the lifetime: an orb swells from nothing, is brightest at mid-life and
    // fades back to nothing, so neither birth nor removal shows as a jump.
    const double env = std::sin(PI * std::min(1.0, o.age / o.life));
    // Orbs born at the same place (a steady kick, a hat always on the left) share its light
    // instead of stacking it: each is dimmed by how many others overlap its centre.
    double crowd = 1;
    for (size_t j = 0; j < orbs_.size(); ++j) {
      if (j == i) continue;
      // Offsets are converted to units of md, the scale of the orb sizes. Two orbs of size 0.2
      // stop overlapping at distance 0.2; at 0.1 each adds 0.5 to the other's crowd, and at the
      // same spot each adds 1 and so halves the other's alpha.
      const double dx = (orbs_[j].x - o.x) * w_ / md, dy = (orbs_[j].y - o.y) * h_ / md;
      crowd += std::max(0.0, 1 - std::hypot(dx, dy) / (0.5 * (o.size + orbs_[j].size)));
    }
    const double alpha = 0.35 * env * NEBULA_ACCUMULATION / crowd;
    if (alpha <= 0.001 * NEBULA_ACCUMULATION) continue;
    const double radius = o.size * md * (0.7 + 0.5 * env);
    const GradientStop stops[2] = {{0, hsla(o.hue, o.sat, o.light, alpha)},
                                   {1, hsla(o.hue, o.sat, std::max(0.0, o.light - 10), 0)}};
    ctx.fillRadialGradient(static_cast<float>(o.x * w_), static_cast<float>(o.y * h_),
                           static_cast<float>(radius), stops, 2);
  }
}

// ---- Spatial field ----

const SpatialTuning DEFAULT_SPATIAL_TUNING{};

namespace {

constexpr double LOW0 = 0, LOW1 = 0.12, MID0 = 0.12, MID1 = 0.4, HIGH0 = 0.4, HIGH1 = 0.85;
constexpr double F = HUE_FREQUENCY;

// Takes the columns in an order that is easy to read in the tables below and rearranges them for
// the aggregate. The values there must follow the declaration order of FieldEmitter.
FieldEmitter E(const char* name, const char* mode, double from, double to, const char* shape,
               double hue, double size, const char* motion, double speed, double life,
               double threshold, double rate, int perHit, double glow) {
  return FieldEmitter{name, mode,      from, to,     shape, hue,    size, speed,
                      life, threshold, rate, perHit, glow,  motion, ""};
}

// The number after the title is the trail alpha. Presence emitters spawn nothing, so their speed,
// life, threshold and rate columns are 0. The first preset is also the fallback of fieldPreset(),
// so reordering the list changes that fallback.
std::vector<FieldPreset> makePresets() {
  return {
      {"signature",
       "Signature",
       0.16,
       {E("bass", "presence", 0, 0.08, "circle", 285, 0.13, "static", 0, 0, 0, 0, 0, 1),
        E("kick", "", 0, 0.09, "ring", 12, 0.06, "outward", 0, 0.9, 0.07, 0, 1, 0.6),
        E("melody", "presence", 0.18, 0.45, "circle", F, 0.08, "static", 0, 0, 0, 0, 0, 0.9),
        E("snare", "", 0.12, 0.3, "star", 45, 0.04, "outward", 0.5, 0.7, 0.06, 0, 3, 0.7),
        E("hats", "", 0.45, 0.8, "circle", 190, 0.01, "outward", 0.7, 0.5, 0.04, 0.4, 2, 0.5),
        E("air", "presence", 0.6, 0.95, "circle", 170, 0.06, "static", 0, 0, 0, 0, 0, 0.8)}},
      {"explosions",
       "Explosions",
       0.2,
       {E("kick", "", 0, 0.09, "ring", 12, 0.05, "outward", 0, 0.85, 0.06, 0, 1, 0.7),
        E("kickdebris", "", 0, 0.09, "circle", 20, 0.014, "outward", 0.5, 0.6, 0.06, 0, 8, 0.6),
        E("snare", "", 0.12, 0.3, "star", 45, 0.03, "outward", 0.6, 0.6, 0.06, 0, 12, 0.7),
        E("hats", "", 0.45, 0.8, "circle", 190, 0.012, "outward", 0.8, 0.4, 0.04, 0, 6, 0.5)}},
      {"fountain",
       "Fountain",
       0.14,
       {E("bass", "fountain", 0, 0.1, "circle", 285, 0.022, "static", 0.45, 1.7, 0.04, 0.9, 3, 0.7),
        E("mid", "fountain", 0.12, 0.45, "circle", F, 0.015, "static", 0.6, 1.4, 0.04, 1, 2, 0.6),
        E("high", "fountain", 0.45, 0.85, "circle", 190, 0.01, "static", 0.8, 1, 0.03, 1.2, 2,
          0.5)}},
      {"aurora",
       "Aurora Orbs",
       0.12,
       {E("low", "", LOW0, LOW1, "circle", F, 0.06, "rise", 0.05, 3.5, 0.05, 0.5, 2, 0.8),
        E("mid", "", MID0, MID1, "circle", F, 0.035, "rise", 0.08, 2.8, 0.05, 0.7, 2, 0.7),
        E("high", "", HIGH0, HIGH1, "circle", F, 0.018, "rise", 0.12, 2, 0.04, 1, 1, 0.6)}},
      {"bursts",
       "Pulse Bursts",
       0.22,
       {E("kick", "", LOW0, LOW1, "ring", 280, 0.05, "outward", 0, 1, 0.08, 0, 1, 0.5),
        E("snare", "", MID0, MID1, "ring", 200, 0.035, "outward", 0, 0.9, 0.07, 0, 1, 0.5),
        E("hats", "", HIGH0, HIGH1, "circle", 50, 0.012, "outward", 0.4, 0.7, 0.05, 0.6, 2, 0.6)}},
      {"rainfall",
       "Spectral Rain",
       0.18,
       {E("low", "", LOW0, LOW1, "square", F, 0.03, "fall", 0.12, 3, 0.06, 0.6, 2, 0.4),
        E("mid", "", MID0, MID1, "triangle", F, 0.022, "fall", 0.18, 2.5, 0.05, 0.8, 2, 0.4),
        E("high", "", HIGH0, HIGH1, "star", F, 0.016, "fall", 0.26, 2, 0.04, 1, 1, 0.5)}},
  };
}

struct BandStats {
  double amp, pan, freq;
};

BandStats bandStats(const FieldBands& bands, double from, double to) {
  const int n = static_cast<int>(bands.amp.size());
  const int lo = static_cast<int>(std::floor(from * n));
  // Even a very narrow range reads one band. With 16 bands, 0..0.08 gives lo 0 and hi 1, so only
  // band 0.
  const int hi = std::max(lo + 1, static_cast<int>(std::floor(to * n)));
  double sum = 0, panSum = 0, cent = 0;
  int count = 0;
  for (int i = lo; i < hi; ++i) {
    // Positions outside the list still count, so they lower the mean. With no bands at all this
    // gives one empty position and an amplitude of 0.
    ++count;
    if (i < 0 || i >= n) continue;
    const double a = bands.amp[i];
    sum += a;
    panSum += a * (i < static_cast<int>(bands.pan.size()) ? bands.pan[i] : 0);
    cent += a * static_cast<double>(i) / n;
  }
  BandStats s;
  s.amp = count > 0 ? sum / count : 0;
  // In near silence the weighted averages mean nothing, so pan falls back to the centre and
  // frequency to the middle of the range.
  if (sum <= 0.001) {
    s.pan = 0;
    s.freq = (from + to) / 2;
  } else {
    s.pan = panSum / sum;
    s.freq = cent / sum;
  }
  return s;
}

// A source not taken from a real stem gets 0.45 to 0.85 as its confidence runs from 0 to 1, so it
// is drawn less firmly than a stem.
double sourceSolidity(const analysis::SourceFrame& s) {
  return s.provenance == "real-stem" ? 1.0 : 0.45 + 0.4 * s.confidence;
}

}  // namespace

const std::vector<FieldPreset>& fieldPresets() {
  // Built once on first use and never changed, so pointers to presets and their emitters remain
  // valid; SpatialFieldMode and the presences hold such pointers.
  static const std::vector<FieldPreset> presets = makePresets();
  return presets;
}

const FieldPreset& fieldPreset(const std::string& id) {
  for (const auto& p : fieldPresets()) {
    if (p.id == id) return p;
  }
  return fieldPresets().front();
}

void drawShape(Canvas2D& ctx, const std::string& shape, double x, double y, double r, double hue,
               double alpha, double glow) {
  const auto c = hsla(hue, 95, 62, alpha);
  const float fx = static_cast<float>(x), fy = static_cast<float>(y), fr = static_cast<float>(r);
  if (glow > 0) {
    // The halo goes under the shape and reaches beyond it: r = 10 with glow 0.6 gives a radius of
    // 19.
    const GradientStop stops[2] = {{0, hsla(hue, 95, 65, alpha)}, {1, hsla(hue, 95, 65, 0)}};
    ctx.fillRadialGradient(fx, fy, static_cast<float>(r * (1 + 1.5 * glow)), stops, 2);
  }
  if (shape == "ring") {
    ctx.strokeCircle(fx, fy, fr, static_cast<float>(std::max(1.0, 0.18 * r)), c);
  } else if (shape == "square") {
    ctx.fillRect(fx - fr, fy - fr, 2 * fr, 2 * fr, c);
  } else if (shape == "triangle") {
    ctx.fillTriangle(fx, fy - fr, fx + fr, fy + fr, fx - fr, fy + fr, c);
  } else if (shape == "star") {
    float pts[20];
    for (int i = 0; i < 10; ++i) {
      // Ten corners, 36 degrees apart and starting at the top, alternate between the full radius
      // and 0.45 of it to form five points.
      const double a = PI / 5 * i - PI / 2;
      const double rr = i % 2 == 0 ? r : 0.45 * r;
      pts[2 * i] = static_cast<float>(x + std::cos(a) * rr);
      pts[2 * i + 1] = static_cast<float>(y + std::sin(a) * rr);
    }
    ctx.fillFan(fx, fy, pts, 10, c);
  } else {
    ctx.fillCircle(fx, fy, fr, c);
  }
}

SpatialField::SpatialField(unsigned long long seed) : rng_(seed) {}

// Updates levels and spawns particles, but does not move them; that happens in render(). An
// emitter uses its stem when one is supplied under that name, and otherwise its band range.
// Presences keep pointers to the preset's emitters, so the preset must outlive them.
void SpatialField::update(const FieldBands& bands, const FieldPreset& preset, double t,
                          const std::map<std::string, StemLevel>* stems,
                          const std::vector<analysis::SourceFrame>* sources) {
  // Presets reuse emitter names such as kick, so old levels would be compared with those of a
  // different emitter. Sources do not depend on the preset and are kept.
  if (preset.id != lastPreset_) {
    particles_.clear();
    presences_.clear();
    prevLevel_.clear();
    lastPreset_ = preset.id;
  }
  if (sources) {
    updateSources(*sources);
  } else if (!sources_.empty()) {
    // An empty list makes the held sources fade out instead of freezing on screen.
    updateSources({});
  }
  if (bands.amp.empty() && !stems) return;
  const double g = tuning.presenceGlide;
  for (const auto& e : preset.emitters) {
    double amp, pan, freq;
    bool fromStem = false;
    StemLevel stem;
    if (!e.stem.empty() && stems) {
      if (auto it = stems->find(e.stem); it != stems->end()) {
        fromStem = true;
        stem = it->second;
      }
    }
    if (fromStem) {
      amp = stem.amp;
      pan = stem.pan;
      freq = (e.bandFrom + e.bandTo) / 2;
    } else {
      const BandStats s = bandStats(bands, e.bandFrom, e.bandTo);
      amp = s.amp;
      pan = s.pan;
      freq = s.freq;
    }
    if (e.mode == "presence") {
      auto [it, fresh] = presences_.try_emplace(e.name);
      Presence& p = it->second;
      p.emitter = &e;
      // A new presence fades in from zero but takes its pan and frequency at once, so it does not
      // slide in from another place.
      if (fresh) {
        p.amp = amp * (1 - g);
        p.pan = pan;
        p.freq = freq;
      } else {
        p.amp = p.amp * g + amp * (1 - g);
        p.pan = p.pan * g + pan * (1 - g);
        p.freq = p.freq * g + freq * (1 - g);
      }
      continue;
    }
    double flux;
    if (fromStem) {
      flux = stem.flux;
    } else {
      auto it = prevLevel_.find(e.name);
      // Only a rise counts as a hit, and the first reading gives none, so a sound already playing
      // does not fire. A kick going from 0.10 to 0.18 has flux 0.08, above the signature preset's
      // 0.07, and spawns one ring.
      flux = it == prevLevel_.end() ? 0 : std::max(0.0, amp - it->second);
    }
    prevLevel_[e.name] = amp;
    int count = flux > e.spawnThreshold ? e.countPerHit : 0;
    // Adds a trickle while the sound lasts: amp 0.5 with rate 0.4 gives a 20 % chance per update,
    // so its density follows the update rate.
    if (e.spawnRate > 0 && rand() < amp * e.spawnRate) ++count;
    for (int i = 0; i < count && particles_.size() < MAX_PARTICLES; ++i)
      spawn(e, amp, pan, freq, t);
  }
  std::erase_if(particles_, [&](const Particle& p) { return t - p.born > p.life; });
}

void SpatialField::spawn(const FieldEmitter& e, double amp, double pan, double freq, double t) {
  Particle p;
  const double pe = expandPan(pan, tuning.panExpand);
  p.gravity = 0;
  p.life = e.life * (0.7 + 0.6 * rand());
  p.size = e.size * (0.6 + 1.2 * amp);
  p.shape = e.shape;
  p.glow = e.glow;
  p.emitter = e.name;
  p.motion = e.motion;
  p.born = t;
  if (e.mode == "fountain") {
    // Clearly panned sounds shoot from their own side; within 0.15 of the centre the side is drawn
    // at random.
    const double side = std::abs(pe) > 0.15 ? sign(pe) : (rand() < 0.5 ? -1 : 1);
    p.x = (side < 0 ? 0.0 : 1.0) + (rand() * 2 - 1) * 0.01;
    p.y = 1 - freq + (rand() * 2 - 1) * 0.025;
    const double speed = e.speed > 0 ? e.speed : 0.5;
    // Speed points inward from the chosen edge, and the negative vy sends the particle up until
    // gravity turns it back. At speed 0.45 the fastest launch is 0.585, which peaks after 0.65 s.
    p.vx = -side * speed * (0.8 + 0.5 * rand());
    p.vy = -(0.35 + 0.3 * rand()) * speed * 2;
    p.gravity = 0.9;
  } else {
    // The clamp comes before the jitter, so a particle may start up to 0.02 outside the picture.
    p.x = clampRange((pe + 1) / 2 + pe * tuning.edgeOrigin, 0, 1) + (rand() * 2 - 1) * 0.02;
    p.y = 1 - freq + (rand() * 2 - 1) * 0.02;
    const double s = e.speed;
    if (e.motion == "rise") {
      p.vx = (rand() * 2 - 1) * 0.2 * s;
      p.vy = -s;
    } else if (e.motion == "fall") {
      p.vx = (rand() * 2 - 1) * 0.2 * s;
      p.vy = s;
    } else if (e.motion == "outward") {
      const double a = 2 * PI * rand();
      p.vx = std::cos(a) * s;
      p.vy = std::sin(a) * s;
    } else if (e.motion == "drift") {
      p.vx = (rand() - 0.5) * s;
      p.vy = (rand() - 0.5) * s;
    } else {
      p.vx = 0;
      p.vy = 0;
    }
    // Subtracting the pan gives sounds from the side a push toward the centre when arriveSpeed is
    // positive.
    p.vx -= pe * tuning.arriveSpeed;
  }
  // Frequency-coloured particles take their hue from their starting height, 0 at the top to 280 at
  // the bottom, matching the presences in render().
  p.hue = e.hue == HUE_FREQUENCY ? p.y * 280 : e.hue;
  particles_.push_back(std::move(p));
}

void SpatialField::updateSources(const std::vector<analysis::SourceFrame>& sources) {
  const double g = tuning.presenceGlide;
  std::map<std::string, bool> seen;
  for (const auto& s : sources) {
    seen[s.id] = true;
    auto [it, fresh] = sources_.try_emplace(s.id);
    SourcePresence& p = it->second;
    if (fresh) {
      p.pan = s.pan;
      p.bright = s.brightness;
    }
    // A source that is listed but inactive glides to silence while its position is still followed.
    const double target = s.active ? s.amp : 0;
    p.amp = p.amp * g + target * (1 - g);
    p.pan = p.pan * g + s.pan * (1 - g);
    p.bright = p.bright * g + s.brightness * (1 - g);
    p.hue = s.hue;
    p.solidity = sourceSolidity(s);
    // An onset can raise the pulse but not cut short a stronger one still fading.
    p.pulse = s.onset ? std::max(p.pulse, s.onsetStrength) : p.pulse * SOURCE_PULSE_DECAY;
  }
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (!seen.count(it->first)) {
      it->second.amp *= g;
      it->second.pulse *= SOURCE_PULSE_DECAY;
      if (it->second.amp < 0.002) {
        // erase() returns the next entry, so the increment below must be skipped.
        it = sources_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

void SpatialField::advance(double t, double dt) {
  for (auto& p : particles_) {
    p.vy += p.gravity * dt;
    p.x += p.vx * dt;
    p.y += p.vy * dt;
    // Age comes from the clock, not from summed steps, so t must be on the same time base as the
    // one given to update().
    p.age = t - p.born;
  }
  std::erase_if(particles_, [](const Particle& p) { return p.age > p.life; });
}

// Also advances the particles through advance(), so it should run once per frame: a second call
// with the same dt would move them twice.
void SpatialField::render(Canvas2D& ctx, int w, int h, double t, double dt) {
  ctx.setComposite(Composite::Lighter);
  const double md = std::min(w, h);
  for (const auto& [name, p] : presences_) {
    if (p.amp < 0.008 || !p.emitter) continue;
    const double x = (expandPan(p.pan, tuning.panExpand) + 1) / 2 * w;
    const double y = (1 - p.freq) * h;
    const double r = p.emitter->size * md * (0.6 + 3.2 * p.amp) * (1 + 0.06 * std::sin(2.4 * t));
    const double hue = p.emitter->hue == HUE_FREQUENCY ? (1 - p.freq) * 280 : p.emitter->hue;
    const GradientStop stops[2] = {{0, hsla(hue, 90, 62, std::min(0.75, 1.6 * p.amp))},
                                   {1, hsla(hue, 90, 62, 0)}};
    ctx.fillRadialGradient(static_cast<float>(x), static_cast<float>(y), static_cast<float>(r),
                           stops, 2);
  }
  for (const auto& [id, s] : sources_) {
    if (s.amp < SOURCE_MIN_AMP) continue;
    const double alpha = std::min(0.82, 1.8 * s.amp) * s.solidity;
    if (alpha <= 0.01) continue;
    const double x = (expandPan(s.pan, tuning.panExpand) + 1) / 2 * w;
    const double y = (1 - s.bright) * h;
    const double r = (SOURCE_BASE_SIZE + SOURCE_AMP_SIZE * s.amp) * md *
                     (1 + 0.05 * std::sin(2.2 * t)) * (1 + 0.7 * s.pulse);
    const double hue = 360 * s.hue;
    // The middle stop sits at 0.45 for solidity 1 and near 0.26 for 0.45, so uncertain sources
    // have a smaller core and a softer edge.
    const GradientStop stops[3] = {
        {0, hsla(hue, 90, 62, alpha)},
        {static_cast<float>(0.1 + 0.35 * s.solidity), hsla(hue, 90, 62, 0.55 * alpha)},
        {1, hsla(hue, 90, 62, 0)}};
    ctx.fillRadialGradient(static_cast<float>(x), static_cast<float>(y), static_cast<float>(r),
                           stops, 3);
  }
  advance(t, dt);
  for (const auto& p : particles_) {
    const double lifeT = p.age / p.life;
    // Fades in over the first 0.18 s and out with the square of the age, so a particle painted at
    // age 0 is skipped.
    const double alpha = std::max(0.0, std::min(1.0, p.age / 0.18) * (1 - lifeT * lifeT));
    if (alpha <= 0.01) continue;
    // Outward shapes grow to three times their size, which is how kick rings with speed 0 still
    // expand.
    const double growth = p.motion == "outward" ? 1 + 2 * lifeT : 1 + 0.08 * std::sin(10 * p.age);
    drawShape(ctx, p.shape, p.x * w, p.y * h, p.size * md * growth, p.hue, alpha, p.glow);
  }
}

// Reports positions as fractions of the picture, using the same mapping and amplitude threshold as
// render(). Sizes leave out its wobble and onset pulse.
std::vector<SourcePaint> SpatialField::sourcePaint() const {
  std::vector<SourcePaint> out;
  for (const auto& [id, s] : sources_) {
    if (s.amp < SOURCE_MIN_AMP) continue;
    out.push_back({id, (expandPan(s.pan, tuning.panExpand) + 1) / 2, 1 - s.bright,
                   SOURCE_BASE_SIZE + SOURCE_AMP_SIZE * s.amp, s.hue, s.solidity, s.amp});
  }
  return out;
}

SpatialFieldMode::SpatialFieldMode(const std::string& fieldId)
    : Canvas2DMode("field"), preset_(&fieldPreset(fieldId)), field_(nextVisualSeed("field-sim")) {}

void SpatialFieldMode::simulate(const ModeInput& in) {
  FieldBands bands;
  // A voice's index becomes its band, and bandStats() reads index over count as frequency, so the
  // voices must come in rising frequency order.
  for (const auto& v : in.frame.voices) {
    bands.amp.push_back(v.amp);
    bands.pan.push_back(v.pan);
    bands.flat.push_back(1 - v.tonal);
  }
  bands.width = in.frame.width;
  const std::vector<analysis::SourceFrame>* sources =
      in.frame.sources ? &*in.frame.sources : nullptr;
  field_.update(bands, *preset_, in.timeSec, nullptr, sources);
  // Kept for paint(), since the particles move while being drawn.
  dtLast_ = in.dt;
}

void SpatialFieldMode::paint(Canvas2D& ctx) {
  trailFill(ctx, preset_->trail);
  field_.render(ctx, w_, h_, time_, dtLast_);
}

// ---- Registry ----

std::unique_ptr<VisualMode> makeStarfieldMode() {
  return std::make_unique<StarfieldMode>();
}

void registerCanvasModes() {
  registerVisualFactory("starfield", [](const World&) { return makeStarfieldMode(); });
  registerVisualFactory("rings", [](const World&) { return std::make_unique<RingsMode>(); });
  registerVisualFactory("aurora", [](const World&) { return std::make_unique<AuroraMode>(); });
  registerVisualFactory("nebula", [](const World&) { return std::make_unique<NebulaMode>(); });
  // The preset is looked up when the mode is created, so a later change to the world's fieldId
  // does not affect an existing mode.
  registerVisualFactory("field", [](const World& w) {
    return std::make_unique<SpatialFieldMode>(w.fieldId.value_or(""));
  });
}

}  // namespace velqa::visual
