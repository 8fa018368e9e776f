/*
 * Poses a train, its doors and the camera from one clock on a repeating 27.4 s cycle, and lights
 * the station from the music. The free functions turn seconds into a phase and a fraction k, then
 * k into door opening, ride motion and train position. scenery() returns the steps that build the
 * tunnel and the train, and journey() moves what they built, so both steps must have run before
 * it. Within a frame journey() stores the phase first, because the doors, the rocking, the camera
 * target and travelSpeed() read it.
 */
#include "worlds/subway/subway.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace subway;
using kit::addPart;
using kit::f32;

namespace subway {

// Walks the phases in order, taking each length off the time left. At 10 s, 4 and 3.2 come off,
// leaving 2.8 of the 13 s ride, so k is about 0.215. Negative times count as 0.
PhaseAt phaseAt(double sec) {
  double s = std::fmod(std::max(0.0, sec), CYCLE);
  const std::pair<Phase, double> order[] = {{Phase::Arrive, ARRIVE},
                                            {Phase::Board, BOARD},
                                            {Phase::Ride, RIDE},
                                            {Phase::Alight, ALIGHT},
                                            {Phase::Depart, DEPART}};
  for (const auto& [phase, len] : order) {
    if (s < len) return {phase, s / len};
    s -= len;
  }
  // Reached only if rounding in the subtractions leaves a remainder at the very end of the cycle;
  // the train then counts as fully departed.
  return {Phase::Depart, 1};
}

// Piecewise linear: k 0.25 gives 0.5 while opening, and 0.95 gives 0.5 again while closing. The
// value is 0 at both ends of the phase, so the doors are shut when the ride begins.
double doorOpen(double k) {
  if (k < 0.1) return 0;
  if (k < 0.4) return (k - 0.1) / 0.3;
  if (k < 0.9) return 1;
  return std::max(0.0, 1 - (k - 0.9) / 0.1);
}

// Smoothstep has zero slope at both ends, so the motion joins the flat middle without a jerk. The
// ramps last 2.86 s of the 13 s ride; k 0.11 gives 0.5.
double rideMotion(double k) {
  const auto ease = [](double x) { return x * x * (3 - 2 * x); };
  if (k < 0.22) return ease(k / 0.22);
  if (k > 0.78) return ease((1 - k) / 0.22);
  return 1;
}

// Arrival brakes and departure accelerates, with zero speed where each meets the stop at 26.
// Halfway through arriving the head is at -150 + 176 x 0.75 = -18; halfway through departing it is
// at 57. The jump from 150 back to -150 falls between two cycles.
double trainHead(const PhaseAt& p) {
  const auto ease = [](double x) { return 1 - (1 - x) * (1 - x); };
  switch (p.phase) {
    case Phase::Arrive:
      return -150 + (HEAD_STOP + 150) * ease(p.k);
    case Phase::Depart:
      return HEAD_STOP + (150 - HEAD_STOP) * p.k * p.k;
    default:
      return HEAD_STOP;
  }
}

}  // namespace subway

SubwayWorld::SubwayWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {0.5, 1.5},
          .wave = {150, 14, 240, 0.5},
          .pieces = {9.6, 9.6, 160, 12},
          .drops = {1.4, 1.6},
          .passerSec = 3,
          .look = {0.7, 0.35, 0.1},
          .bodyTint = 0x04180C,
          .own =
              kit::OwnSkySpec{0x08170E, 0.06, 0.012, 0x3A6A4A, 1.0, 0xC0FFD0, 0.5, {10, 40, 10}}}) {
  // These settings must be in place before the attach steps run and before the first update, which
  // creates the downbeat flare from flareGate.
  look_.ao = true;
  look_.grade = true;
  look_.gradeSettings = {1.24f, 1.12f, 0.55f, 0.05f, {0.94f, 1.07f, 0.98f}};
  look_.flareGate = FlareGate::Beat;
}

// Zero outside the ride, so the surroundings stand still at the platform. At full motion and no
// intensity it is 22.5.
double SubwayWorld::travelSpeed(const WorldContext& ctx) const {
  return phase.phase == Phase::Ride ? 0.5 + 22 * motion + 1.5 * ctx.intensity() : 0;
}

Color SubwayWorld::pieceColour(const WorldContext& ctx, int i) const {
  return palColor(ctx.render, i / 16.0).lerp(Color::hex(kit::CODE_GREEN), 0.55f);
}

Color SubwayWorld::skyShift(const WorldContext&, const Color& c) const {
  return c.lerp(Color::hex(0xC8FFD8), f32(0.25 * drops.b()));
}

gfx::ObjectPtr SubwayWorld::makePiece(int i, const kit::PieceMaterials& m) {
  // Wall panels and bay signs in glyphs.
  auto g = gfx::makeGroup();
  // The piece takes a private texture copy, so nothing done to its map reaches another user of the
  // skin.
  m.glow->map = ownTexture(kit::glyphSkin(i % 2 ? 0.75 : 0.9));
  addPart(*g, geo::plane(i % 2 ? 3 : 5, i % 2 ? 2 : 1.1f), m.glow, {})->material->side =
      gfx::Side::Double;
  // The quarter turn sets the panel flat against a side wall. Pieces hang at x -9.6 or 9.6 with
  // the same turn, which is why the material is double-sided.
  g->rotation.y = gfx::PI / 2;
  return g;
}

std::vector<std::function<void()>> SubwayWorld::scenery() {
  return {[this] {
            // The tunnel and the station: glyph walls, a platform, the track bed and rails,
            // repeating so the ride streams past.
            tunnel_ = gfx::makeGroup();
            scene->add(tunnel_);
            auto wall = Material::standard(Color{0.6f, 1, 0.7f}, 0.7f);
            // A private copy is needed because the repeat is changed below. 60 repeats over 480
            // units make each tile 8 units long, a length the scroll wrap in journey() depends on.
            wall->map = ownTexture(kit::glyphSkin(0.55));
            if (wall->map) wall->map->repeat = {60, 3};
            wall->emissive = Color::hex(kit::CODE_GREEN);
            wall->emissiveMap = wall->map;
            wall->emissiveIntensity = 0.35f;
            wall->side = gfx::Side::Double;
            addPart(*tunnel_, geo::plane(480, 9), wall, {-10, 4.5f, -140}, {0, gfx::PI / 2, 0});
            addPart(*tunnel_, geo::plane(480, 9), wall, {10, 4.5f, -140}, {0, -gfx::PI / 2, 0});
            panelMat_ = wall;
            floorMat_ = Material::standard(Color::hex(0x0A2014), 0.4f, 0.3f);
            // The platform's top is at 1.2 and its near edge at x 3, clear of the train's side at
            // 1.7. The camera's platform height of 2.8 is therefore 1.6 above the floor.
            addPart(*tunnel_, geo::box(9, 1.2f, 480), floorMat_, {f32(PLATFORM_X + 2), 0.6f, -140});
            addPart(*tunnel_, geo::box(10, 0.2f, 480), floorMat_, {-4, 0, -140});
            railMat_ = kit::lit(0x80FFA0, 0.4, 0.3f);
            for (float x : {-0.75f, 0.75f})
              addPart(*tunnel_, geo::box(0.12f, 0.15f, 480), railMat_, {x, 0.2f, -140});
            rain_ = std::make_unique<kit::CodeRain>(
                *scene,
                kit::CodeRainConfig{
                    .columns = 24, .nearX = 9, .farX = 9.8, .span = 200, .height = 9, .width = 1.2},
                random());
          },
          [this] {
            train_ = gfx::makeGroup();
            carMat_ = Material::standard(Color::hex(0x9AA8A0), 0.35f, 0.7f);
            carMat_->side = gfx::Side::Double;
            windowMat_ = kit::lit(0x90F0B0, 0.55);
            auto windowMat = windowMat_;
            doorLight_ = kit::lit(0xFFFFFF, 0.2);
            auto doorMat = Material::standard(Color::hex(0x6A7A70), 0.4f, 0.6f);
            for (int c = 0; c < CARS; ++c) {
              // Cars trail behind the group's origin, which is the train's head: centres lie at
              // -9, -28, -47 and -66. With the head stopped at 26, the first car covers z 8 to 26,
              // and the camera's seat at z 14 is inside it.
              const float z0 = f32(-c * (CAR_LEN + CAR_GAP) - CAR_LEN / 2);
              addPart(*train_, geo::box(3.4f, 3.6f, f32(CAR_LEN), 1, 1, 1), carMat_, {0, 2.2f, z0});
              for (int pane = 0; pane < 4; ++pane)
                addPart(*train_, geo::plane(2.6f, 1.1f), windowMat,
                        {1.71f, 2.8f, f32(z0 - 6 + pane * 4)}, {0, gfx::PI / 2, 0});
              // Each door half gets a group at the doorway's centre, with the panel added first.
              // journey() slides the group's first child, so adding another part ahead of the
              // panel would move the wrong one. The light strip over the door stays put.
              auto left = gfx::makeGroup(), right = gfx::makeGroup();
              addPart(*left, geo::box(0.1f, 2.6f, 1), doorMat, {0, 0, -0.5f});
              addPart(*right, geo::box(0.1f, 2.6f, 1), doorMat, {0, 0, 0.5f});
              addPart(*left, geo::box(0.12f, 0.12f, 1), doorLight_, {0, 1.4f, -0.5f});
              left->position = right->position = {1.76f, 1.7f, z0};
              train_->add(left);
              train_->add(right);
              doors_.emplace_back(left, right);
            }
            scene->add(train_);
          }};
}

void SubwayWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double t = ctx.t;
  age += ctx.dt;
  phase = phaseAt(age);
  motion = phase.phase == Phase::Ride ? rideMotion(phase.k) : 0;
  // The camera boards and alights with the same opening curve; in the other phases the doors are
  // forced shut.
  doors = phase.phase == Phase::Board || phase.phase == Phase::Alight ? doorOpen(phase.k) : 0;
  if (ctx.section.change) chime = 1;
  // The decay also applies in the frame that set the chime. After half a second about 37 % is
  // left.
  chime *= std::exp(-ctx.dt / 0.5);
  // The train.
  train_->position = {f32(TRACK_X), 0, f32(trainHead(phase))};
  // Scaling by motion brings the rocking to nothing at both ends of the ride, so the train is
  // level when it stops.
  const double rock = phase.phase == Phase::Ride ? 0.02 * motion * std::sin(t * 5.3) : 0;
  train_->rotation.z = f32(rock);
  for (auto& [l, rgt] : doors_) {
    // The halves slide apart along the car.
    l->children().front()->position.z = f32(-0.5 - doors);
    rgt->children().front()->position.z = f32(0.5 + doors);
  }
  doorLight_->emissiveIntensity = f32(0.2 + 1.5 * doors * (0.5 + env.downbeatFlare));
  // The camera: on the platform, into the car while boarding, back out when alighting.
  const gfx::Vec3 platformEye{8, 2.8f, 24}, platformLook{0, 2.2f, -10};
  // Inside, the camera looks out of the car's side at the glyph wall streaming past.
  const gfx::Vec3 carEye{-0.9f, 2.4f, 14}, carLook{9, 2.6f, 10};
  gfx::Vec3 eye = platformEye, look = platformLook;
  // The camera leaves for the car just as doorOpen() reaches 1 at k 0.4. On the way out it waits
  // until 0.55, when the doors are open again, which leaves 1.12 s before they begin to close.
  if (phase.phase == Phase::Board && phase.k > 0.4) eye = carEye, look = carLook;
  if (phase.phase == Phase::Ride) eye = carEye, look = carLook;
  if (phase.phase == Phase::Alight && phase.k < 0.55) eye = carEye, look = carLook;
  // An exponential step covers the same share of the distance per second at any frame rate: about
  // 98 % after one second.
  const float ease = f32(1 - std::exp(-ctx.dt / 0.25));
  eye_ = eye_ + (eye - eye_) * ease;
  lookAt_ = lookAt_ + (look - lookAt_) * ease;
  // The shake and rocking are added to the camera only, not to eye_, so they never feed back into
  // the easing. The position is set before lookAt() aims from it.
  camera->position = {f32(eye_.x + 0.3 * drops.b() * std::sin(t * 50)), f32(eye_.y + rock * 8),
                      eye_.z};
  camera->lookAt(lookAt_);
  // The surroundings stream past while riding.
  scroll_ = std::fmod(scroll_ + move, 40.0);
  tunnel_->position.z = f32(scroll_);
  // Instruments: low flashes light the floor and rails, mid flashes the panels, the kick the cars.
  const double low = sources().low();
  // The tint is kept between hits, so the cars hold the last hue instead of fading to white.
  if (sources().flash("kick") > 0.5 || sources().flash("drums") > 0.5)
    kickTint_ = Color::hsl(f32(sources().hue("kick")), 0.7f, 0.6f);
  const Color lowHue =
      Color::hsl(f32(sources().hue(sources().active("bass") ? "bass" : "drums")), 0.8f, 0.4f);
  floorMat_->emissive = Color::hex(0x1A6A30).lerp(lowHue, f32(std::min(1.0, low)));
  // While the camera is aboard, the car's shell turns to glass so the ride shows.
  const bool aboard = eye_.x < 4;
  carMat_->opacity = aboard ? 0.18f : 1.0f;
  carMat_->transparent = aboard;
  // A see-through shell that still wrote depth could hide the walls and rain drawn after it.
  carMat_->depthWrite = !aboard;
  windowMat_->visible = !aboard;
  floorMat_->emissiveIntensity = f32(0.1 + 0.8 * low + 0.3 * env.lowHit);
  railMat_->emissiveIntensity = f32(0.4 + 1.5 * low + 0.8 * wave.at(-10));
  // Seen from the car the glyph wall streams past brighter, so the ride reads.
  panelMat_->emissiveIntensity =
      f32(0.3 + 0.8 * sources().mid() * (0.7 - 0.4 * sources().pan("snare")) +
          0.6 * env.downbeatFlare + 0.5 * chime + (aboard ? 0.6 * motion + 0.3 : 0));
  carMat_->emissive = kickTint_;
  carMat_->emissiveIntensity = f32(0.05 + 0.5 * wave.at(f32(trainHead(phase) - 30)) + 0.2 * chime);
  const double rate = kit::rainRate(drops.a(), env.tension) * (1 + 0.8 * sources().high());
  rain_->setTint(Color::hex(kit::CODE_GREEN).lerp(Color{1, 1, 1}, f32(0.5 * sources().high())));
  // The rain receives the same move as the tunnel, so both stream past at one pace.
  rain_->update(ctx.dt, rate, move,
                [&](int, double, double z) { return 0.5 + 1.2 * wave.at(z) + 0.4 * drops.b(); });
  extraFlash = 0.5 * sources().mid() + 0.3 * chime + 0.3 * drops.b();
}

}  // namespace velqa::worlds
