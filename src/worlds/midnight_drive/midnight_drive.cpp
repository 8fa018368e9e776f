/*
 * Builds a rainy night city in six stages and scrolls it past a camera that stays near the origin.
 * tick turns speed into one travel step per frame, moves the looping objects by it and shifts them
 * sideways with a shared bend, so towers, lamps, houses and road follow one curve. Section, sky
 * and drop state are settled early in tick because the loops after them read the results. The
 * built objects are used there without null checks, so the stages must be finished before the
 * first tick.
 */
#include "worlds/midnight_drive/midnight_drive.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"
#include "platform/gpu/canvas2d.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace midnight;

namespace {

float f(double v) {
  return static_cast<float>(v);
}
// Even indices go left and odd ones right, so 4 and 5 face each other across the road.
int sideOf(int i) {
  return i % 2 == 0 ? -1 : 1;
}

// Makes a new material on each call because tick recolours and fades the panes one by one; a
// shared one would change them together. With depth writes off, a pane doesn't block other glowing
// surfaces that are drawn later behind it.
std::shared_ptr<Material> glowing(uint32_t hex, double opacity) {
  auto m = Material::basic(Color::hex(hex), f(opacity));
  m->transparent = true;
  m->blending = gfx::Blending::Additive;
  m->depthWrite = false;
  m->side = gfx::Side::Double;
  return m;
}

// Glass towers: dense cool strips; brick: fewer, larger warm windows; offices: an even grid.
kit::WindowStyle facadeStyle(int kind, int variant) {
  // The variant indexes a table of three, so it must be 0 to 2; a kind other than 0 or 1 counts as
  // offices. The gap between windows is step minus size: glass leaves 1 by 3, brick 5 by 5,
  // offices 2 by 4.
  kit::WindowStyle s;
  s.width = 256;
  s.height = 1024;
  const double lit[3] = {0.22, 0.32, 0.44};
  s.litShare = lit[variant];
  if (kind == 0) {
    s.stepX = 6, s.stepY = 7, s.winW = 5, s.winH = 4, s.warmShare = 0.3;
  } else if (kind == 1) {
    s.stepX = 10, s.stepY = 12, s.winW = 5, s.winH = 7, s.warmShare = 0.9;
  } else {
    s.stepX = 8, s.stepY = 9, s.winW = 6, s.winH = 5, s.warmShare = 0.55;
  }
  return s;
}

}  // namespace

NightCityWorld::NightCityWorld() {
  look_.bloomStrength = 0.5;
  look_.bloomThreshold = 0.42;
  look_.envIntensity = 0.55;
  look_.tensionBloom = 0.15;
  look_.flareBloom = 0.3;
  camera->position = {0, 2.6f, 6};
  camera->lookAt({0, 2.2f, -40});
}

// Gives 0 until buildStreet has made the road, so it can be asked before the build is done.
double NightCityWorld::roadMetalness() const {
  return road_ ? road_->road().material->metalness : 0;
}

std::vector<std::function<void()>> NightCityWorld::buildStaged() {
  return {[this] { buildAtmosphere(); }, [this] { buildCity(); },    [this] { buildOutskirts(); },
          [this] { buildStreet(); },     [this] { buildWindows(); }, [this] { buildSetPieces(); }};
}

// ---- Build ----

void NightCityWorld::buildAtmosphere() {
  JourneyConfig c;
  c.night = 0x04050B;
  c.bgMix = 0.6;
  c.dayLengthSec = 280;
  c.ambientNight = 0x44558A;
  c.ambientNightI = 1.1;
  c.dirNight = 0x8899FF;
  c.dirNightI = 0.9;
  c.shadows = true;
  c.fogNight = 0.011;
  c.weather = WeatherConfig{18, 0, 1};  // it rains from the start
  RainConfig rain;
  rain.count = 1400;
  c.rain = rain;
  c.lightning = JourneyConfig::Lightning{};
  buildRig(c);
}

void NightCityWorld::buildCity() {
  const uint32_t walls[3] = {0x1C2430, 0x2A1C18, 0x1A1C22};
  // The nine facades are painted up front so that a drop only has to swap textures. The sets start
  // on variant 0 to match facadeVariant, and 25.6 by 102.4 keeps the 1:4 shape of the 256 by 1024
  // image.
  for (int kind = 0; kind < 3; ++kind) {
    for (int v = 0; v < 3; ++v)
      facades_[kind][v] = kit::paintWindows(facadeStyle(kind, v), random().seed());
    blocks_[kind] = std::make_unique<kit::CityBlocks>(*scene, BLOCKS_PER_KIND, walls[kind],
                                                      facades_[kind][0], 25.6, 102.4);
  }
  // Two towers share a row, and 36 rows of 14 units make exactly 504, the LOOP length, so the wrap
  // leaves no gap. Index 5 stands on the right in row 2, with x from 13 to 35 and z from -28 to
  // -34. Changing the tower count means changing LOOP or the spacing with it.
  for (int i = 0; i < BLOCKS_PER_KIND * 3; ++i) {
    Block b;
    b.x = sideOf(i) * (13 + r() * 22);
    b.z = -(i / 2) * 14.0 - r() * 6;
    b.w = 7 + r() * 9;
    // The power pulls heights down, so tall towers stay rare: a draw of 0.5 gives about 35 instead
    // of 42.
    b.h = 12 + std::pow(r(), 1.4) * 60;
    b.d = 7 + r() * 9;
    city_.push_back(b);
  }
}

void NightCityWorld::buildOutskirts() {
  pineMesh_ = std::make_shared<gfx::InstancedMesh>(
      geo::cone(2.2f, 7, 7), Material::standard(Color::hex(0x12281A), 0.9f), PINES);
  barnMesh_ = std::make_shared<gfx::InstancedMesh>(
      geo::box(8, 5, 12), Material::standard(Color::hex(0x5A1E18), 0.8f), BARNS);
  // Pines fill the first 90 entries and barns the last 12; tick relies on this order to pick the
  // mesh and the instance.
  for (int i = 0; i < PINES + BARNS; ++i) {
    const bool barn = i >= PINES;
    farm_.push_back(
        {sideOf(i) * ((barn ? 24 : 10) + r() * 22), -r() * LOOP, 0, 0.7 + r() * 0.9, 0, 1});
  }
  scene->add(pineMesh_);
  scene->add(barnMesh_);
}

void NightCityWorld::buildStreet() {
  road_ = std::make_unique<kit::StreetRoad>(*scene, kit::StreetRoadConfig{});
  // The painter holds a seed and not a generator, so painting again starts from the same random
  // sequence.
  asphalt_ = gfx::Texture::painted(
      64, 256, [seed = random().seed()](platform::gpu::Canvas2D& c, int pw, int ph) {
        WorldRandom rnd(seed);
        c.fillRect(0, 0, f(pw), f(ph), {0.05f, 0.05f, 0.06f, 1});
        for (int k = 0; k < 900; ++k) {
          const float v = f(0.02 + rnd() * 0.1);
          c.fillRect(f(rnd() * pw), f(rnd() * ph), 1 + f(rnd() * 2), 1, {v, v, v * 1.1f, 1});
        }
      });
  // The 30 repeats along the road and the scrolling offset set in tick both need the texture to
  // wrap.
  asphalt_->wrapS = asphalt_->wrapT = gfx::Wrap::Repeat;
  asphalt_->repeat = {1, 30};
  road_->road().material->map = asphalt_;
  // Wet asphalt shows the lamps and the signs, not the grey of the studio room.
  road_->road().material->envMapIntensity = 0.3f;
  lamps_ = std::make_unique<kit::StreetLamps>(*scene, kit::StreetLampsConfig{});
  traffic_ = std::make_unique<kit::Traffic>(*scene, kit::TrafficConfig{}, random());
  // A crosswalk with its two signal heads.
  crossing_ = gfx::makeGroup();
  // Stripes 1.1 wide at steps of 1.8 run from -5.4 to 5.4, centred on the road, and lie at 0.03 to
  // stay clear of its surface.
  for (int k = 0; k < 7; ++k) {
    auto stripe = gfx::makeMesh(geo::plane(1.1f, 4), Material::basic(Color::hex(0xB8BCC4), 0.8f));
    stripe->rotation.x = -gfx::PI / 2;
    stripe->position = {f(-5.4 + k * 1.8), 0.03f, 0};
    crossing_->add(stripe);
  }
  for (int s = 0; s < 2; ++s) {
    signalLights_[s] =
        gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0x40FF80), 1), 1.2f, 1.2f);
    signalLights_[s]->position = {f(s == 0 ? -8 : 8), 4.6f, -2};
    crossing_->add(signalLights_[s]);
  }
  scene->add(crossing_);
}

void NightCityWorld::buildWindows() {
  // The houses share one box and one dark material, since tick alters just their glass.
  auto houseGeometry = geo::box(5, 8, 5);
  auto houseMat = Material::standard(Color::hex(0x15171E), 0.85f, 0.2f);
  for (int i = 0; i < VOICE_PIECES; ++i) {
    Piece& p = windows_[i];
    p.group = gfx::makeGroup();
    auto house = gfx::makeMesh(houseGeometry, houseMat);
    house->position.y = 4;
    p.glass = gfx::makeMesh(geo::plane(3, 2), glowing(0xFFFFFF, 0.1));
    // Three storeys in turn: 2.6, 4.5 and 6.4. The house front is at 2.5, so 2.52 keeps the pane
    // just outside the wall.
    p.glass->position = {0, f(2.6 + (i % 3) * 1.9), 2.52f};
    p.group->add(house);
    p.group->add(p.glass);
    p.x = sideOf(i) * (10.5 + r() * 4);
    // Sixteen houses at 31.5 units fill 504, the LOOP length, so the spacing stays even across the
    // wrap.
    p.z = -10 - i * 31.5;
    scene->add(p.group);
  }
  for (int k = 0; k < 4; ++k) {
    billboards_[k] = gfx::makeMesh(geo::plane(11, 5.5f), glowing(0xFFFFFF, 0.7));
    billboards_[k]->rotation.y = f(sideOf(k) * 0.5);
    scene->add(billboards_[k]);
  }
}

void NightCityWorld::buildSetPieces() {
  const gfx::TexturePtr glow = glowTexture();
  heli_ = gfx::makeGroup();
  heli_->add(
      gfx::makeMesh(geo::box(1.6f, 1.2f, 4), Material::standard(Color::hex(0x20242C), 0.5f, 0.6f)));
  auto beamMat = glowing(0xDDE6FF, 0.15);
  beam_ = gfx::makeMesh(geo::cone(6, 36, 16, 1, true), beamMat);
  // The cone is 36 high and centred on its middle, so this puts the tip at the helicopter. At a
  // flight height of 38 the wide end hangs 2 above the ground.
  beam_->position.y = -18;
  heli_->add(beam_);
  scene->add(heli_);
  ambulance_ = gfx::makeGroup();
  ambulance_->add(gfx::makeMesh(geo::box(2.2f, 2.2f, 5.5f),
                                Material::standard(Color::hex(0xE8E8EC), 0.5f, 0.3f)));
  for (int s = 0; s < 2; ++s) {
    strobes_[s] =
        gfx::makeSprite(Material::sprite(glow, Color::hex(s == 0 ? 0xFF2030 : 0x2050FF), 0), 3, 3);
    strobes_[s]->position = {f(s == 0 ? -0.7 : 0.7), 1.6f, 0};
    ambulance_->add(strobes_[s]);
  }
  ambulance_->visible = false;
  scene->add(ambulance_);
  // The far bridge and the train that crosses it.
  auto deck =
      gfx::makeMesh(geo::box(400, 1.2f, 4), Material::standard(Color::hex(0x1A1C22), 0.7f, 0.5f));
  deck->position = {0, 14, -240};
  scene->add(deck);
  trainCars_ = gfx::makeGroup();
  for (int k = 0; k < 6; ++k) {
    auto car =
        gfx::makeMesh(geo::box(11, 3, 3), Material::standard(Color::hex(0x2A2E38), 0.6f, 0.4f));
    car->material->emissive = Color::hex(0xFFD9A0);
    car->material->emissiveIntensity = 0.35f;
    car->position.x = f(k * 11.6);
    trainCars_->add(car);
  }
  // The deck's top is at 14.6 and a car is 3 high, so a centre at 16.2 leaves the wheels' side 0.1
  // clear of it.
  trainCars_->position = {-300, 16.2f, -240};
  trainCars_->visible = false;
  scene->add(trainCars_);
}

// ---- Per frame ----

void NightCityWorld::tick(const WorldContext& ctx) {
  const double dt = ctx.dt, t = ctx.t;
  const WorldEnvelopes& env = ctx.env;
  // Travel and the bend.
  speed = 12 + 26 * ctx.intensity();
  const double move = speed * dt;
  dist += move;
  turn = CURVE.turnAt(dist);
  // Objects keep the x they would have on a straight road, and the bend for their depth is added
  // when they are placed, so scrolling only has to change z.
  const auto bend = [&](double z) { return CURVE.bend(turn, z); };
  const auto heading = [&](double z) { return std::atan(CURVE.slope(turn, z)); };
  outskirts.onSection(ctx.section.change, t);
  updateSky(ctx, {move, 1});
  const double darkness = sky.darkness;
  const bool drop = rigDrop();
  // Camera, with the beat in its step.
  const double hill = std::sin(dist * 0.011) + 0.6 * std::sin(dist * 0.005 + 1);
  // The two hill waves add up to at most 1.6, which moves the eye by up to 0.64 before the beat is
  // added.
  camera->position = {0, f(2.6 + hill * 0.4 + env.beatPump * 0.06 + env.kickHit * 0.1), 6};
  camera->lookAt({f(bend(-40) * 0.8), f(2.2 + hill * 0.15 + env.pulse * 0.1), -40});
  camera->rollZ(f(-turn * 0.05));
  // Drops re-light the city and lock the searchlight.
  if (drop) {
    // Cycles 0, 1, 2 and back to 0, so the share of lit windows goes 0.22, 0.32, 0.44 and round
    // again.
    facadeVariant = (facadeVariant + 1) % 3;
    for (int kind = 0; kind < 3; ++kind)
      blocks_[kind]->material().emissiveMap = facades_[kind][facadeVariant];
    searchLock = 1;
    // A clock of 0 reads as green, so a drop opens a fresh 6 s green phase.
    signalClock = 0;
  }
  searchLock *= std::exp(-dt / 3);
  // Towers and the outskirts, slot by slot as they wrap.
  const double glow = (0.6 + ctx.intensity() * 0.5 + env.pulse * 0.6 + env.downbeatFlare * 0.3) *
                      (0.15 + 0.85 * darkness);
  for (int i = 0; i < static_cast<int>(city_.size()); ++i) {
    Block& b = city_[i];
    // A tower takes the new biome just as it wraps to the far end, so the city gives way from the
    // distance and not in plain view.
    if (scrollZ(b.z, move, 14, LOOP)) b.biome = outskirts.target;
    // Index 7 is slot 2 of kind 1; with 72 towers the slot stays below BLOCKS_PER_KIND.
    kit::CityBlocks& set = *blocks_[i % 3];
    if (b.biome == 0) {
      set.place(i / 3, b.x + bend(b.z), b.z, b.w, b.h, b.d);
    } else {
      set.hide(i / 3, b.z);
    }
  }
  for (auto& set : blocks_) set->material().emissiveIntensity = f(glow);
  for (int i = 0; i < static_cast<int>(farm_.size()); ++i) {
    Block& p = farm_[i];
    if (scrollZ(p.z, move, 12, LOOP)) p.biome = outskirts.target;
    const float s = f(p.biome == 1 ? p.w : 0.001);
    const gfx::Vec3 at{f(p.x + bend(p.z)), i < PINES ? 3.5f * s : 2.5f * s, f(p.z)};
    if (i < PINES) {
      pineMesh_->setTransformAt(i, at, {}, {s, s, s});
    } else {
      // Barn instances count from 0, so entry 90 of farm_ is barn 0.
      barnMesh_->setTransformAt(i - PINES, at, {0, f(p.x * 0.1), 0}, {s, s, s});
    }
  }
  // The wet road: it mirrors more as the rain and the bass rise; the asphalt scrolls.
  road_->update(move, bend, heading);
  // With the inputs at 1 the sum is 0.79, so the road keeps some of its own colour.
  road_->road().material->metalness =
      f(0.25 + 0.3 * sky.rain + 0.14 * ctx.frame.cal.bass + 0.1 * env.bassGlow);
  // One texture repeat passes every 564 / 30 = 18.8 units. At dist 47 that is 2.5 repeats, and
  // fmod keeps the 0.5, so the offset stays small on long drives.
  asphalt_->offset.y = f(std::fmod(dist / 564 * 30, 1.0));
  // The light wave races down the streetlamps.
  wave.step(env, dt);
  lamps_->scroll(move, outskirts.target);
  for (int i = 0; i < lamps_->count(); ++i) {
    const double lit = 0.05 + 0.75 * darkness + 0.6 * wave.at(lamps_->z(i)) + 0.3 * env.pulse +
                       env.airSparkle * 0.15;
    // A full night and the wave's crest already make 1.4, hence the cap at 1.
    lamps_->place(i, lamps_->tag(i) == 0, bend(lamps_->z(i)), std::min(1.0, lit), darkness,
                  sky.rain);
  }
  traffic_->update(dt, speed, bend, heading);
  // The crosswalk and its signals.
  signalClock += dt;
  // The crosswalk comes round every 252 units and decides only at the wrap whether to show, so it
  // doesn't pop in or out on the way.
  if (scrollZ(crossZ_, move, 10, LOOP * 0.5)) crossing_->visible = outskirts.target == 0;
  crossing_->position = {f(bend(crossZ_)), 0, f(crossZ_)};
  const Signal sig = signalAt(signalClock);
  for (auto& light : signalLights_) {
    light->material->color =
        Color::hex(sig == Signal::Green ? 0x40FF80 : (sig == Signal::Amber ? 0xFFB020 : 0xFF3030));
  }
  // Apartment windows, one per voice: lit on the voice's onset, dimming over 2.4 s.
  static constexpr kit::VoiceLane LANE{6, 10.5, kit::VoiceLane::Mode::Offset};
  for (int i = 0; i < VOICE_PIECES; ++i) {
    Piece& p = windows_[i];
    // The voice's pan is read only at the wrap; following it each frame would slide the house
    // sideways in view.
    if (scrollZ(p.z, move, 10, LOOP)) p.x = LANE.place(ctx.pan(i), i);
    // The larger value wins, so an onset lifts the light straight to 1 and a fading one is not cut
    // short.
    windowLit[i] = std::max(ctx.onset(i) ? 1.0 : 0.0, windowLit[i] * std::exp(-dt / 2.4));
    const kit::VoiceDrive v = kit::driveVoice(ctx, i, wave.at(p.z), env.downbeatFlare * 0.3, 1.2);
    // In the outskirts the far houses vanish at once, while those nearer than 60 units stay until
    // they have passed.
    p.group->visible = outskirts.target == 0 || p.z > -60;
    p.group->position = {f(p.x + bend(p.z)), 0, f(p.z)};
    p.group->rotation.y = f(p.x < 0 ? 0.5 : -0.5);
    p.glass->material->color = palColor(ctx.render, i / 16.0);
    // A faint 0.08 remains in silence. An amplitude of 0.5 with a fresh onset gives 0.98; a louder
    // voice would pass 1 and is capped.
    p.glass->material->opacity =
        f(std::min(1.0, 0.08 + 0.4 * v.amp + 0.7 * std::max(windowLit[i], v.flash)));
  }
  // Billboards flip when their voice flashes hard, resting 2.5 s between flips.
  for (int k = 0; k < 4; ++k) {
    billboardRest_[k] -= dt;
    // The rest starts at 0, so the first hard flash flips at once; a voice that stays above 0.92
    // flips again after each rest.
    if (env.vFlash[BILLBOARD_VOICES[k]] > 0.92 && billboardRest_[k] <= 0) {
      ++billboardFlips[k];
      billboardRest_[k] = 2.5;
    }
    const double z = -60 - k * 110 + std::fmod(dist * 0.99, 440.0);
    // Four boards 110 apart fill the 440 cycle, so one that passes z = 10 returns to the far end
    // without breaking the spacing.
    const double bz = z > 10 ? z - 440 : z;
    billboards_[k]->position = {f(sideOf(k) * 18 + bend(bz)), 20, f(bz)};
    billboards_[k]->material->color =
        palColor(ctx.render, std::fmod(k * 0.25 + billboardFlips[k] * 0.37, 1.0));
    billboards_[k]->material->opacity = f(0.45 + 0.3 * ctx.intensity() + 0.2 * env.tension);
  }
  // The helicopter circles; its searchlight locks brighter on drops.
  const double a = t * 0.25;
  heli_->position = {f(40 * std::cos(a)), 38, f(-120 + 30 * std::sin(a))};
  // Ranges from 0.06 by day with no lock to 0.51 in full darkness right after a drop.
  beam_->material->opacity = f(0.06 + 0.1 * darkness + 0.35 * searchLock);
  // The emergency vehicle on drops or every 70 s, racing toward the camera in the oncoming lane.
  emergency.update(drop, dt);
  ambulance_->visible = emergency.crossing();
  if (ambulance_->visible) {
    // Starts at -320 and ends at 10, just behind the camera at 6.
    const double z = -320 + 330 * emergency.progress();
    ambulance_->position = {f(-3.4 + bend(z)), 1.1f, f(z)};
    // The colours swap every eighth of a second, with one side always bright and the other dim.
    const bool red = std::fmod(t * 8, 2.0) < 1;
    strobes_[0]->material->opacity = red ? 1 : 0.1f;
    strobes_[1]->material->opacity = red ? 0.1f : 1;
  }
  // The train crosses the far bridge.
  train.update(ctx.section.change, dt);
  trainCars_->visible = train.crossing();
  // The max holds the train at its start of -300 when progress is negative.
  trainCars_->position.x = f(-300 + 600 * std::max(0.0, train.progress()));
}

}  // namespace velqa::worlds
