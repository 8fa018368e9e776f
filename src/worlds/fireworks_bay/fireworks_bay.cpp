/*
 * Turns musical events into firework shells and draws them over a night bay. The build steps
 * create the scenery, one fixed point buffer and one reflection sprite per shell; after that a
 * frame only rewrites their contents. In tick() a drop launches first, then fire() adds onsets and
 * downbeat volleys, the pool advances, and drawShells() copies its state to the buffers. Launches
 * share 26 shells, so an earlier shot in that order wins when few are free.
 */
#include "worlds/fireworks_bay/fireworks_bay.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/gpu/canvas2d.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
using gfx::Vec3;
using kit::f32;
namespace geo = gfx::geometry;
using namespace fireworks;

namespace fireworks {

// The result scales the burst height in launchAt() by 24 units: a kick starts from 15 + 24 = 39,
// hats from about 22.7, before loudness and jitter are added.
double launchPower(const std::string& kind) {
  static const std::map<std::string, double> power = {
      {"kick", 1},     {"drums", 0.95},   {"bass", 0.9},    {"snare", 0.6},
      {"vocals", 0.6}, {"harmony", 0.55}, {"guitar", 0.55}, {"piano", 0.55},
      {"other", 0.5},  {"band", 0.5},     {"air", 0.42},    {"hats", 0.32},
  };
  const auto it = power.find(kind);
  return it == power.end() ? 0.5 : it->second;
}

// The clamp keeps the count between 2 and 6 for an energy outside 0 to 1. An energy of 0.6 gives 2
// + floor(2.4) = 4; 6 needs a full 1.
int volleyCount(double calEnergy) {
  return 2 + static_cast<int>(std::floor(4 * std::clamp(calEnergy, 0.0, 1.0)));
}

// Returns null when the pool is full, which both launch methods turn into false before changing
// anything or drawing a random number.
Shell* ShellPool::freeShell() {
  for (Shell& s : shells_) {
    if (!s.active) return &s;
  }
  return nullptr;
}

int ShellPool::inAir() const {
  return static_cast<int>(
      std::count_if(shells_.begin(), shells_.end(), [](const Shell& s) { return s.active; }));
}

// Sets up a climbing shell; step() moves it and bursts it. The spark arrays keep their old
// contents, which is harmless because burst() rewrites them and drawShells() ignores them during
// the climb.
bool ShellPool::launch(int voice, double pan, double amp, const Color& colour) {
  Shell* s = freeShell();
  if (!s) return false;
  s->active = true;
  s->bursting = false;
  // The jitter of up to 4 units either way keeps repeated notes of one voice from rising along the
  // same line.
  s->x = spreadPan(pan, voice) * 70 + (r_() - 0.5) * 8;
  s->y = 0.5;
  s->z = -60 - r_() * 70;
  // Loudness sets the burst height because the climb time is fixed. Over 0.5 s gravity takes off
  // about 43, so a shell is still rising when it bursts: a start of 46 gets to roughly 13 units,
  // 58 to roughly 19.
  s->speed = 46 + 12 * amp + 4 * r_();
  s->age = 0;
  s->climb = CLIMB_SEC;
  s->colour = colour;
  return true;
}

// Places the shell straight at its burst height instead of simulating a climb. A volley shot with
// power 0.95 and amp 0.8 opens between 45.8 and 51.8.
bool ShellPool::launchAt(double pan, double amp, double hue, double power, int seed) {
  Shell* s = freeShell();
  if (!s) return false;
  s->active = true;
  s->bursting = false;
  s->x = spreadPan(pan, seed) * 70 + (r_() - 0.5) * 8;
  s->y = 15 + 24 * power + 10 * amp + 6 * r_();
  s->z = -60 - r_() * 70;
  s->speed = 0;
  s->age = 0;
  s->climb = 0;
  // fmod keeps the sign of its input, so the added 1 and second fmod bring negative hues into
  // range: -0.25 becomes 0.75 and 1.3 becomes 0.3. Volley hues grow with the bar number and rely
  // on this.
  const double h = std::fmod(std::fmod(hue, 1.0) + 1, 1.0);
  s->colour = Color::hsl(f32(h), 0.9f, 0.6f);
  // Nothing to climb: it bursts in the frame it is fired.
  burst(*s);
  return true;
}

// Switches a shell from climbing to bursting. Age restarts at 0, so from here on it measures the
// burst and not the flight.
void ShellPool::burst(Shell& s) {
  s.bursting = true;
  s.age = 0;
  s.reflection = 0.3;
  for (int k = 0; k < SPARKS; ++k) {
    // Taking the arc cosine of an even draw from -1 to 1 spreads directions evenly over the
    // sphere; drawing phi itself evenly would crowd sparks at the poles.
    const double theta = 2 * M_PI * r_(), phi = std::acos(2 * r_() - 1);
    // Speeds from 9 to 16 fill the ball with sparks instead of leaving a thin shell.
    const double speed = 9 + 7 * r_();
    s.sparkVel[k] = Vec3{f32(std::sin(phi) * std::cos(theta)), f32(std::cos(phi)),
                         f32(std::sin(phi) * std::sin(theta))} *
                    f32(speed);
    s.sparkPos[k] = Vec3{f32(s.x), f32(s.y), f32(s.z)};
  }
}

// Each shell is in one of three states: free, climbing or bursting. A climbing shell that bursts
// here leaves its sparks at the centre until the next step.
void ShellPool::step(double dt) {
  for (Shell& s : shells_) {
    if (!s.active) {
      s.reflection = 0;
      continue;
    }
    if (!s.bursting) {
      s.age += dt;
      s.y += s.speed * dt;
      s.speed -= CLIMB_GRAVITY * dt;
      // The glow on the water fades as the shell climbs, from 0.4 to 0.04 at 0.5 s, then jumps to
      // 0.3 when burst() runs.
      s.reflection = std::max(0.0, 0.4 * (1 - 1.8 * s.age));
      if (s.age >= s.climb) burst(s);
      continue;
    }
    s.age += dt;
    const double k = s.age / BURST_SEC;
    // The slot is freed after 1.7 s. Clearing the reflection here lets the drawShells() call in
    // the same tick turn its sprite off.
    if (k >= 1) {
      s.active = s.bursting = false;
      s.reflection = 0;
      continue;
    }
    for (int i = 0; i < SPARKS; ++i) {
      // Gravity changes the velocity before the move, and there is no drag, so sparks fly outward
      // while the whole ball sags.
      s.sparkVel[i].y -= f32(SPARK_GRAVITY * dt);
      s.sparkPos[i] += s.sparkVel[i] * f32(dt);
    }
    // Squaring makes the light die quickly at first: halfway through the burst it is 0.075, a
    // quarter of its start.
    s.reflection = 0.3 * (1 - k) * (1 - k);
  }
}

}  // namespace fireworks

FireworksWorld::FireworksWorld() {
  look_.bloomStrength = 0.75;
  look_.bloomThreshold = 0.3;
  look_.envIntensity = 0.12;
  // This matches what tick() computes at drift 0, so the view does not jump on the first frame.
  camera->position = {0, 3.2f, 26};
  camera->lookAt({0, 19, -90});
}

// The steps draw from the world's generator as they build, so changing their order changes the
// skyline, boats and laser phases for a given random sequence. The last step must be done before
// drawShells() runs, since that uses its buffers and sprites.
std::vector<std::function<void()>> FireworksWorld::buildStaged() {
  return {[this] { buildSetup(); }, [this] { buildWaterAndCity(); }, [this] { buildBoats(); },
          [this] { buildDisplay(); }};
}

void FireworksWorld::buildSetup() {
  scene->background = Color::hex(0x05070F);
  scene->fog = gfx::FogExp2{Color::hex(0x05070F), 0.006f};
  scene->add(gfx::makeAmbient(Color::hex(0x2C3450), 1));
  auto moon = std::make_shared<gfx::DirectionalLight>(Color::hex(0x9FB4E8), 0.4f);
  moon->position = {40, 60, 30};
  scene->add(moon);
}

namespace {

// Lit windows on a dark facade: warm or cool cells on an 8-pixel grid.
gfx::TexturePtr windowTexture(WorldRandom& random) {
  // The windows are chosen before painting and copied into the painter, so the painter itself
  // draws no random numbers. The grid has 15 rows of 7 cells, and about 42 of the 105 are lit.
  std::vector<std::array<float, 3>> lit;  // x, y, warm
  for (int y = 4; y < 124; y += 8) {
    for (int x = 4; x < 60; x += 8) {
      if (random() < 0.4) lit.push_back({float(x), float(y), random() < 0.75 ? 1.0f : 0.0f});
    }
  }
  auto t = gfx::Texture::painted(64, 128, [lit](platform::gpu::Canvas2D& c, int w, int h) {
    c.fillRect(0, 0, float(w), float(h), {4 / 255.f, 6 / 255.f, 12 / 255.f, 1});
    for (const auto& cell : lit) {
      const platform::gpu::Rgba warm{0xF4 / 255.f, 0xC8 / 255.f, 0x78 / 255.f, 1};
      const platform::gpu::Rgba cool{0x9F / 255.f, 0xC8 / 255.f, 0xE8 / 255.f, 1};
      // A window fills 4 by 5 pixels of its 8-pixel cell, which leaves dark wall between
      // neighbours.
      c.fillRect(cell[0], cell[1], 4, 5, cell[2] > 0 ? warm : cool);
    }
  });
  t->colorSpace = gfx::ColorSpace::Srgb;
  return t;
}

std::shared_ptr<Material> glowPlaneMaterial(uint32_t hex, double opacity) {
  auto m = kit::additive(Color::hex(hex), opacity);
  m->map = glowTexture();
  return m;
}

}  // namespace

void FireworksWorld::buildWaterAndCity() {
  auto waterMat = Material::standard(Color::hex(0x070D18), 0.3f, 0.3f);
  // The studio environment is a lit room: at full strength the bay would shine grey at grazing
  // angles instead of lying dark under the display.
  waterMat->envMapIntensity = 0.25f;
  auto water = gfx::makeMesh(geo::plane(500, 400), waterMat);
  // A plane is built upright, so it is tipped back a quarter turn to lie flat. Centred at z = -150
  // and 400 deep, it reaches from behind the camera to beyond the skyline.
  water->rotation.x = -gfx::PI / 2;
  water->position.z = -150;
  scene->add(water);

  auto facade = Material::standard(Color::hex(0x0E1322), 0.9f);
  facade->map = windowTexture(random());
  // Using the same picture as the emissive map makes the windows shine without a lamp. The
  // emissive colour multiplies that map, so it has to be white to keep the warm and cool tints.
  facade->emissiveMap = facade->map;
  facade->emissive = {1, 1, 1};
  facade->emissiveIntensity = 0.55f;
  for (int i = 0; i < BUILDINGS; ++i) {
    const double width = 4 + r() * 9, height = 6 + r() * 22;
    // Buildings stand about 6.8 apart with up to 2 units of jitter either way, and their widths
    // run from 4 to 13, so many overlap into a continuous skyline.
    const double x = -130 + double(i) / BUILDINGS * 260 + (r() - 0.5) * 4;
    const double z = -185 - r() * 18;
    // The box is centred on its position, so half its height puts its foot at water level.
    kit::addPart(*scene, geo::box(f32(width), f32(height), 6), facade,
                 {f32(x), f32(height / 2), f32(z)});
  }
  auto moon = gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0xE8ECFF), 0.8f), 22, 22);
  moon->position = {85, 55, -240};
  scene->add(moon);
  auto shimmer = gfx::makeMesh(geo::plane(10, 130), glowPlaneMaterial(0x9FB4E8, 0.1));
  shimmer->rotation = {-gfx::PI / 2, 0, -0.15f};
  // Raised 0.15 above the water so the two flat surfaces do not fight for the same depth.
  shimmer->position = {70, 0.15f, -110};
  scene->add(shimmer);
  auto cityGlow =
      gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0x6A5A8A), 0.18f), 360, 50);
  cityGlow->position = {0, 12, -200};
  scene->add(cityGlow);
}

void FireworksWorld::buildBoats() {
  // Each lamp gets its own material, and the caller decides whether to keep the sprite. Lamps
  // stored in a boat's list are dimmed and brightened by tick(); the others keep their opacity.
  const auto lamp = [](gfx::Object3D& parent, uint32_t hex, double opacity, double size,
                       const Vec3& at) {
    auto s = gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(hex), f32(opacity)),
                             f32(size), f32(size));
    s->position = at;
    parent.add(s);
    return s;
  };
  auto hullMat = Material::standard(Color::hex(0x141019), 0.8f);
  for (int i = 0; i < 3; ++i) {
    Boat b;
    b.group = gfx::makeGroup();
    kit::addPart(*b.group, geo::box(4.5f, 1.1f, 1.6f), hullMat, {0, 0, 0});
    b.lamps.push_back(lamp(*b.group, 0xFFB868, 0.5, 2.6, {0, 1.4f, 0}));
    b.group->position = {f32(-60 + 55 * i), 0.6f, f32(-60 - 22 * i)};
    // Sideways speed is at most 0.7 units a second, in either direction. Ships leave drift at 0.
    b.drift = (r() - 0.5) * 1.4;
    b.seed = r() * 2 * M_PI;
    scene->add(b.group);
    boats_.push_back(std::move(b));
  }
  auto steel = Material::standard(Color::hex(0x10141C), 0.6f, 0.5f);
  const struct { double x, z, turn; } ships[] = {{-95, -120, 0.3}, {88, -150, -0.25}};
  for (int i = 0; i < 2; ++i) {
    Boat s;
    s.ship = true;
    s.seed = 3 * i + 1.8;
    s.group = gfx::makeGroup();
    kit::addPart(*s.group, geo::box(26, 3.4f, 5.5f), steel, {0, 1.2f, 0});
    // The four-sided cone is turned to point along +x and overlaps the hull's end by half a unit,
    // forming the bow.
    kit::addPart(*s.group, geo::cone(2.7f, 6, 4), steel, {15.5f, 1.2f, 0}, {0, 0, -gfx::PI / 2});
    kit::addPart(*s.group, geo::box(6, 4.4f, 4.5f), steel, {-8, 5, 0});
    kit::addPart(*s.group, geo::cylinder(0.25f, 0.3f, 6, 6), steel, {2, 6, 0});
    for (int k = 0; k < 7; ++k)
      s.lamps.push_back(lamp(*s.group, 0xFFD9A0, 0.4, 0.9, {f32(-11 + 4 * k), 3.4f, 0}));
    // This red mast lamp is not stored, so it stays steady while the deck lamps pulse.
    lamp(*s.group, 0xFF8080, 0.5, 1.2, {2, 9.2f, 0});
    s.group->position = {f32(ships[i].x), 0.6f, f32(ships[i].z)};
    s.group->rotation.y = f32(ships[i].turn);
    scene->add(s.group);
    boats_.push_back(std::move(s));
  }
}

// Reserves 47 points for each shell: index 0 of the block is the climbing head, 1 to 46 are the
// sparks. drawShells() depends on the same layout, so both must change together.
void FireworksWorld::buildDisplay() {
  constexpr int PER_SHELL = SPARKS + 1;
  auto g = std::make_shared<gfx::Geometry>();
  std::vector<float> pos(SHELLS * PER_SHELL * 3, 0.0f);
  // Starting at 1 and stepping by 3 touches only the y values, which parks the unused points far
  // below the water.
  for (size_t i = 1; i < pos.size(); i += 3) pos[i] = f32(PARKED_Y);
  g->setAttribute("position", 3, std::move(pos));
  g->setAttribute("color", 3, std::vector<float>(SHELLS * PER_SHELL * 3, 0.0f));
  display_ = addGlowPoints(*scene, g, glowTexture(), {1, 1, 1}, 3.4);
  for (int i = 0; i < SHELLS; ++i) {
    // A separate material per shell is needed because colour and opacity differ between them. The
    // sprite's index in reflections_ is the shell's index in the pool.
    auto m = Material::sprite(glowTexture(), {1, 1, 1}, 0);
    m->depthWrite = false;
    reflections_.push_back(gfx::makeSprite(m, 16, 5));
    scene->add(reflections_.back());
  }
  for (int l = 0; l < LASERS; ++l) {
    Laser laser;
    laser.voice = 6 + l;
    laser.offset = r() * 2 * M_PI;
    laser.sprite = gfx::makeSprite(Material::sprite(glowTexture(), {1, 1, 1}, 0), 1.1f, 70);
    laser.sprite->position = {f32(-50 + 20 * l), 33, -120};
    scene->add(laser.sprite);
    // The stored copy still refers to the sprite in the scene, since the sprite is held by shared
    // pointer.
    lasers_.push_back(laser);
  }
}

// An index out of range, or a call before the lasers are built, gives 0.
double FireworksWorld::laserOpacity(int l) const {
  return l >= 0 && l < static_cast<int>(lasers_.size()) ? lasers_[l].sprite->material->opacity : 0;
}

// Launch results are ignored: a shot that finds no free shell is simply lost.
void FireworksWorld::fire(const WorldContext& ctx) {
  const analysis::MusicalFrame& frame = ctx.frame;
  if (frame.energy <= AUDIBLE) return;
  // Instrument sources replace the voices, so a note is not fired twice. A source list that is
  // present but empty falls back to the voices.
  if (frame.sources && !frame.sources->empty()) {
    for (const analysis::SourceFrame& s : *frame.sources) {
      if (s.onset && s.amp > 0.03) {
        pool_.launchAt(s.pan, s.amp, s.hue, launchPower(s.kind), sourceSlot(s.id));
      }
    }
  } else {
    for (const analysis::Voice& v : frame.voices) {
      if (v.onset && v.amp > 0.02) {
        pool_.launch(v.index, v.pan, v.amp, palColor(ctx.render, v.index / 16.0));
      }
    }
  }
  if (frame.beat && frame.beat->onDownbeat && frame.beat->confidence > 0.4) {
    const int n = volleyCount(frame.cal.energy);
    for (int k = 0; k < n; ++k) {
      const double pan = (r() * 2 - 1) * 0.85;
      // Hue moves 0.13 of a turn per bar and 0.19 per shot, so shots in a volley differ in colour
      // and the next bar starts elsewhere.
      pool_.launchAt(pan, 0.8, frame.beat->barIndex * 0.13 + 0.19 * k, 0.95, k + 3);
    }
  }
}

// Rewrites the full buffers from the pool, including free shells, so no point keeps a position
// from an earlier burst.
void FireworksWorld::drawShells() {
  constexpr int PER_SHELL = SPARKS + 1;
  gfx::BufferAttribute& pos = *display_->geometry->attribute("position");
  gfx::BufferAttribute& col = *display_->geometry->attribute("color");
  const auto put = [&](int i, const Vec3& p, const Color& c) {
    pos.setVec3(i, p);
    col.data[i * 3] = c.r;
    col.data[i * 3 + 1] = c.g;
    col.data[i * 3 + 2] = c.b;
  };
  const Vec3 parked{0, f32(PARKED_Y), 0};
  for (int s = 0; s < SHELLS; ++s) {
    const Shell& sh = pool_.shells()[s];
    const int base = s * PER_SHELL;
    auto& refl = reflections_[s];
    // Set before the check for a free shell, so a reflection also goes dark once its shell has
    // ended.
    refl->material->opacity = f32(sh.reflection);
    if (!sh.active) {
      for (int k = 0; k < PER_SHELL; ++k) put(base + k, parked, {});
      continue;
    }
    refl->material->color = sh.colour;
    refl->position = {f32(sh.x), 0.2f, f32(sh.z)};
    if (!sh.bursting) {
      // The head is mostly white with a hint of the shell's colour: pure red becomes 1, 0.7, 0.7.
      const Color head{0.7f + 0.3f * sh.colour.r, 0.7f + 0.3f * sh.colour.g,
                       0.7f + 0.3f * sh.colour.b};
      put(base, {f32(sh.x), f32(sh.y), f32(sh.z)}, head);
      for (int k = 1; k < PER_SHELL; ++k) put(base + k, parked, {});
      continue;
    }
    const double k = sh.age / BURST_SEC;
    // Starts at 2.4, brighter than full colour, and drops below 1 after about 0.6 s of the 1.7 s
    // burst.
    const float fade = f32((1 - k) * (1 - k) * 2.4);
    put(base, parked, {});
    for (int i = 0; i < SPARKS; ++i) {
      put(base + 1 + i, sh.sparkPos[i],
          {sh.colour.r * fade, sh.colour.g * fade, sh.colour.b * fade});
    }
  }
  // Both arrays were changed in memory and must be flagged, or the GPU would go on showing the old
  // data.
  pos.needsUpdate();
  col.needsUpdate();
}

void FireworksWorld::tick(const WorldContext& ctx) {
  const double dt = ctx.dt, t = ctx.t;
  const double pulse = ctx.env.pulse;
  // 1. Camera: still on the shore, looking up over the bay.
  drift += dt;
  const double cx = 8 * std::sin(0.05 * drift);
  camera->position = {f32(cx), f32(3.2 + 0.15 * std::sin(0.4 * drift)), 26};
  camera->lookAt({f32(0.3 * cx), 19, -90});
  // The roll comes after lookAt(), which sets the whole orientation and would undo it.
  camera->rollZ(f32(0.015 * std::sin(0.05 * drift)));
  // 2. The finale on a drop.
  if (ctx.drop() && ctx.frame.energy > AUDIBLE) {
    finale = 1;
    for (int i = 0; i < 16; ++i) {
      const bool has = i < static_cast<int>(ctx.frame.voices.size());
      // Voices missing from the frame still get a shot, spread evenly from -1 for the first to 1
      // for the last.
      const double pan = has ? ctx.pan(i) : (i / 15.0 - 0.5) * 2;
      const double amp = has ? std::max(0.5, ctx.amp(i)) : 0.5;
      pool_.launch(i, pan, amp, palColor(ctx.render, i / 16.0));
    }
  }
  // Exponential decay by dt fades at the same pace at any frame rate, to about 37% after 1.6 s.
  finale *= std::exp(-dt / 1.6);
  // 3-4. Shots, then the shells.
  fire(ctx);
  // Stepping after the launches means a new shell already moves, and a new burst already opens, in
  // the frame it is fired.
  pool_.step(dt);
  drawShells();
  // 5. Lasers sweep with held notes.
  for (Laser& l : lasers_) {
    const double tonal =
        l.voice < static_cast<int>(ctx.frame.voices.size()) ? ctx.frame.voices[l.voice].tonal : 0;
    const double sustain = ctx.amp(l.voice) * tonal;
    // Phase is accumulated instead of computed from time, so a change in sweep speed does not make
    // the beam jump.
    l.phase += dt * (0.5 + 1.6 * sustain);
    l.sprite->material->rotation = f32(0.7 * std::sin(l.phase + l.offset));
    l.sprite->material->color = palColor(ctx.render, l.voice / 16.0);
    // A sustain of 0.6 gives 0.33, a full finale adds 0.12, and the cap holds the result at 0.4.
    l.sprite->material->opacity = f32(std::min(0.4, 0.55 * sustain + 0.12 * finale));
  }
  // 6. Boats drift and bob; ships only bob.
  for (Boat& b : boats_) {
    double x = b.group->position.x + b.drift * dt;
    // Turning round also clamps the position to the limit; a boat left outside would reverse again
    // on the next frame.
    if (std::abs(x) > 95) b.drift = -b.drift, x = std::clamp(x, -95.0, 95.0);
    if (!b.ship) b.group->position.x = f32(x);
    // Height and tilt are computed afresh from time, so they cannot wander; the seed keeps the
    // boats out of step.
    b.group->position.y = f32(0.6 + 0.25 * std::sin(0.8 * t + b.seed));
    b.group->rotation.z = f32(0.06 * std::sin(0.7 * t + b.seed));
    for (auto& lamp : b.lamps) lamp->material->opacity = f32(0.35 + 0.3 * pulse);
  }
  // 7. Sky.
  const kit::OwnSky sky{Color::hex(0x05070F), 0.3, 0.006};
  // The flashes are blended into a fresh base colour each frame, so they leave no trace. The
  // finale is mixed in last, over the beat's tint.
  Color bg = sky.colour(ctx.render);
  bg = bg.lerp(Color::hex(0x303A5C), f32(std::min(1.0, 0.3 * pulse)));
  bg = bg.lerp(Color::hex(0x404868), f32(std::min(1.0, 0.5 * finale)));
  sky.apply(*scene, bg);
}

}  // namespace velqa::worlds
