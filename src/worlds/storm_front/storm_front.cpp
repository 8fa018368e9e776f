/*
 * Drives a road trip under a storm whose lightning is played by the music. InstrumentLightning
 * turns onsets into strike positions, dropStrikes() adds three more when a drop fires, and
 * StormWorld::strike() passes each one to the rig and counts it. The scenery steps build the road,
 * funnels, debris, clouds, rain and harvester once; journey() then moves them every frame. Within
 * journey() the order matters: drops set how close the funnels come, the funnels are placed, and
 * the debris circles those new positions.
 */
#include "worlds/storm_front/storm_front.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace storm_front;
using kit::addPart;
using kit::f32;

namespace {
constexpr int DEBRIS = 90;
constexpr const char* PERCUSSIVE[] = {"kick", "snare", "hats", "drums", "bass"};
// std::find compares each entry with the std::string by content, so an exact, lower-case id is
// needed.
bool percussive(const std::string& id) {
  return std::find(std::begin(PERCUSSIVE), std::end(PERCUSSIVE), id) != std::end(PERCUSSIVE);
}
}  // namespace

namespace storm_front {

// The returned list is the object's own and is refilled on each call, so use it before calling
// again. Onsets that fall in a rest are dropped, not delayed.
const std::vector<Strike>& InstrumentLightning::update(const analysis::MusicalFrame& frame,
                                                       double intensity, double rain,
                                                       double timeSec, WorldRandom& random) {
  strikes_.clear();
  const bool open = intensity > 0.28 && rain > 0.3;
  // Voices are only a fallback for frames without sources. If there are sources but none is
  // percussive, the voices still stay silent.
  const bool withSources = frame.sources && !frame.sources->empty();
  if (open && withSources) {
    for (const analysis::SourceFrame& s : *frame.sources) {
      const bool hats = s.id == "hats";
      // Hats pass at a lower level and rest for less time than the others, so quick, quiet
      // patterns still show.
      if (!s.onset || !percussive(s.id) || s.amp <= (hats ? 0.12 : 0.16)) continue;
      auto rest = sourceRest_.find(s.id);
      if (rest != sourceRest_.end() && timeSec < rest->second) continue;
      // The rest is stored as the time it ends. A kick that strikes at 10.0 blocks kicks until
      // 11.4; an onset at 11.0 is skipped and doesn't extend the wait.
      sourceRest_[s.id] = timeSec + (hats ? 0.5 : 1.4);
      // Pan sets where the bolt falls across the view, and chance sets its depth between -60 and
      // -130.
      strikes_.push_back({spreadPan(s.pan, sourceSlot(s.id)) * SPREAD, -60 - random() * 70});
    }
  } else if (open) {
    // At most sixteen voices are looked at, and each then rests 2.4 seconds, longer than any
    // source.
    for (int i = 0; i < static_cast<int>(std::min<size_t>(16, frame.voices.size())); ++i) {
      const analysis::Voice& v = frame.voices[i];
      if (!v.onset || v.amp <= 0.22 || timeSec < voiceRest_[i]) continue;
      voiceRest_[i] = timeSec + 2.4;
      strikes_.push_back({spreadPan(v.pan, i) * SPREAD, -60 - random() * 70});
    }
  }
  // A confident downbeat strikes whatever the rain and the rests say, and can come on top of the
  // strikes above. It lands up to 35 to either side of the road.
  if (frame.beat && frame.beat->onDownbeat && frame.beat->confidence > 0.4 && intensity > 0.3) {
    strikes_.push_back({(random() - 0.5) * 70, -75 - random() * 40});
  }
  return strikes_;
}

std::array<Strike, 3> dropStrikes(const analysis::MusicalFrame& frame, WorldRandom& random) {
  std::array<Strike, 3> out{};
  const int voices[3] = {0, 5, 10};
  // A voice the frame lacks counts as centred, so there are always three strikes, even with no
  // voices at all.
  for (int k = 0; k < 3; ++k) {
    const int i = voices[k];
    const double pan = i < static_cast<int>(frame.voices.size()) ? frame.voices[i].pan : 0;
    out[k] = {spreadPan(pan, i) * SPREAD, -70 - random() * 60};
  }
  return out;
}

}  // namespace storm_front

void StormWorld::strike(double x, double z) {
  rig()->strikeAt(x, z);
  ++strikes;
}

StormWorld::StormWorld()
    : kit::JourneyWorld(
          kit::Travel{7, 18}, kit::WaveSpec{150, 14, 260, 0.5}, kit::PieceSpec{40, 14, 300},
          kit::DropSpec{6, 6}, 9, kit::LookSpec{0.55, 0.4, 0.18},
          kit::SkySpec{0x10131C, 0x4A5070, 1.3, 0xA8B4D8, 0.8, 0.0035, 220, 0, false}, 0x2A2622) {
  rigConfig.weather = WeatherConfig{.bias = 0.35, .rainStart = 0.7};
  rigConfig.rain.reset();  // the world has rain of its own
  rigConfig.lightning = JourneyConfig::Lightning{.bolts = true, .bolt = {.count = 8, .cloudY = 58}};
  rigConfig.flashScale = 0.4;
}

gfx::ObjectPtr StormWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  // Shapes are built upwards from y 0 so that they stand on the ground. Lit planes sit 0.02 in
  // front of their wall, such as 2.52 on a house whose wall is at 2.5, because at equal depth the
  // two would flicker.
  switch (i % 4) {
    case 0:  // a farmhouse with lit windows
      addPart(*g, geo::box(6, 4, 5), m.body, {0, 2, 0});
      addPart(*g, geo::cone(4.6f, 2.4f, 4), m.body, {0, 5.2f, 0}, {0, gfx::PI / 4, 0});
      for (int k = 0; k < 3; ++k)
        addPart(*g, geo::plane(0.9f, 1.1f), m.glow, {f32(k * 1.8 - 1.8), 2.2f, 2.52f});
      break;
    case 1:  // a barn with a lit loft door
      addPart(*g, geo::box(7, 5, 9), m.body, {0, 2.5f, 0});
      addPart(*g, geo::cylinder(0.1f, 4.6f, 2.6f, 4), m.body, {0, 6.2f, 0}, {0, gfx::PI / 4, 0});
      addPart(*g, geo::plane(1.6f, 1.6f), m.glow, {0, 4, 4.52f});
      break;
    case 2:  // a windmill pump with a lamp
      addPart(*g, geo::cylinder(0.3f, 1.2f, 9, 4), m.body, {0, 4.5f, 0});
      addPart(*g, geo::circle(1.8f, 12), m.body, {0, 9, 0.4f});
      addPart(*g, geo::sphere(0.45f, 10, 8), m.glow, {0, 9, 0.6f});
      break;
    default:  // twin silos with a beacon
      for (int k = 0; k < 2; ++k)
        addPart(*g, geo::cylinder(1.5f, 1.5f, 9, 12), m.body, {f32(k * 3.4 - 1.7), 4.5f, 0});
      addPart(*g, geo::sphere(0.5f, 10, 8), m.glow, {1.7f, 9.6f, 0});
  }
  return g;
}

std::vector<std::function<void()>> StormWorld::scenery() {
  return {
      [this] {
        kit::addGround(*scene, 0x2E3222);
        road_ = std::make_unique<kit::StreetRoad>(*scene,
                                                  kit::StreetRoadConfig{.halfWidth = 4.5,
                                                                        .colour = 0x24252A,
                                                                        .roughness = 0.6f,
                                                                        .metalness = 0.3f,
                                                                        .groundColour = 0x2E3222});
        traffic_ = std::make_unique<kit::Traffic>(
            *scene, kit::TrafficConfig{.cars = 4, .laneX = 2.2, .spacing = 90}, random());
        scrub_ = scatter({{geo::icosahedron(1, 1), Material::standard(Color::hex(0x3A4228)), 0.6}},
                         {160, 6, 80, 300, 15, 0.4, 1.4});
      },
      [this] {
        // The funnels: stacked cones that spin and lean, grey against the storm light.
        for (int k = 0; k < FUNNELS; ++k) {
          // The group's origin is at ground level, so leaning and growing in journey() pivot on
          // the funnel's foot.
          funnels_[k] = gfx::makeGroup();
          // A dark rope of cloud, widest at the cloud base, with a paler sheath of dust.
          auto rope = Material::standard(Color::hex(0x2E3038), 0.95f);
          rope->transparent = true;
          rope->opacity = 0.92f;
          rope->side = gfx::Side::Double;
          // The half turn stands the cone on its point: 50 tall and centred on 25, it touches the
          // ground at its tip and is widest at the top.
          addPart(*funnels_[k], jitterGeometry(geo::cone(7, 50, 16, 8, true), 0.6), rope,
                  {0, 25, 0}, {gfx::PI, 0, 0});
          // This one stays upright, so the dust is widest at the ground, where the rope is
          // thinnest.
          addPart(*funnels_[k], geo::cone(9, 16, 16, 2, true),
                  kit::additive(Color::hex(0x6A6458), 0.35), {0, 8, 0});
          scene->add(funnels_[k]);
        }
        debris_ = std::make_shared<gfx::InstancedMesh>(
            geo::box(0.8f, 0.3f, 0.6f), Material::standard(Color::hex(0x3A3024)), DEBRIS);
        scene->add(debris_);
        for (int k = 0; k < 9; ++k) {
          // Each cloud gets its own material.
          auto c =
              gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0x4A5266), 0.6f), 160, 60);
          c->position = {f32((k - 4) * 55), f32(62 + (k % 3) * 8), f32(-170 - (k % 4) * 30)};
          scene->add(c);
          clouds_.push_back(c);
        }
        rain_ = std::make_unique<RainRig>(
            *scene, RainConfig{.count = 900, .width = 40, .depth = 55}, random());
        combine_ = gfx::makeGroup();
        addPart(*combine_, geo::box(4, 3, 6), Material::standard(Color::hex(0xB8A030), 0.6f),
                {0, 2, 0});
        addPart(*combine_, geo::cylinder(0.8f, 0.8f, 7, 10),
                Material::standard(Color::hex(0x6A5A20)), {0, 0.8f, -3.5f}, {0, 0, gfx::PI / 2});
        addPart(*combine_, geo::sphere(0.4f, 8, 6), kit::additive(Color::hex(0xFFE0A0), 1),
                {0, 3.8f, -3});
        combine_->visible = false;
        scene->add(combine_);
      }};
}

void StormWorld::journey(const WorldContext& ctx) {
  const double t = ctx.t, dt = ctx.dt;
  camera->position = {0, f32(2 + ctx.env.beatPump * 0.05), 6};
  camera->lookAt({0, 13, -40});
  // Road and traffic take two functions of depth; zero for both keeps them straight and level.
  const auto straight = [](double) { return 0.0; };
  road_->update(move, straight, straight);
  traffic_->update(dt, speed, straight, straight);
  // Index and x shift the phase, so the bushes don't sway in step.
  scrub_->update(move, nullptr, [&](int i, double x, double) {
    return kit::Lean{0.08 * sky.wind * std::sin(t * 2.2 + i + x * 0.1), 0};
  });
  // The lightning, played by the percussion.
  for (const Strike& s : instrument.update(ctx.frame, ctx.intensity(), sky.rain, t, random()))
    strike(s.x, s.z);
  if (fired != kit::DropSetPieces::Piece::None) {
    // A new drop resets the target to 1 and doesn't add to it, so drops in a row can't pull the
    // funnels past their nearest range.
    closeTarget_ = 1;
    for (const Strike& s : dropStrikes(ctx.frame, random())) strike(s.x, s.z);
  }
  // The target fades to about 37 % in 40 seconds, while closeIn follows it over roughly 6, so the
  // funnels approach quickly and retreat slowly. The min() stops a very long frame from
  // overshooting.
  closeTarget_ *= std::exp(-dt / 40);
  closeIn += (closeTarget_ - closeIn) * std::min(1.0, dt / 6);
  // The funnels drift, spin and grow with the rain.
  for (int k = 0; k < FUNNELS; ++k) {
    // Depth runs from -155 at the farthest to -65 when fully closed in, which stays well ahead of
    // the camera at 6.
    const double z = -135 + 50 * closeIn + 20 * std::sin(t * 0.05 + k * 2);
    const double x = (k - 1) * 45 + 14 * std::sin(t * 0.07 + k * 1.7);
    const float grow = f32(0.7 + 0.5 * sky.rain);
    funnels_[k]->position = {f32(x), 0, f32(z)};
    funnels_[k]->scale = {grow, f32(0.9 + 0.3 * sky.rain), grow};
    // Spin is taken from the clock, not summed up, so each funnel keeps its own steady rate.
    funnels_[k]->rotation.y = f32(t * (1.5 + k * 0.3));
    funnels_[k]->rotation.z = f32(0.08 * std::sin(t * 0.3 + k));
  }
  for (int d = 0; d < DEBRIS; ++d) {
    // Pieces are dealt to the funnels in turn, and the remainders vary their orbits. Piece 8
    // circles at 2.9 radians a second, 7.3 out and 28 up.
    const auto& fz = funnels_[d % FUNNELS]->position;
    const double a = t * (2 + d % 5 * 0.3) + d;
    const double radius = 6 + d % 7 * 1.3, y = 2 + (d * 7 % 30);
    debris_->setTransformAt(
        d, {f32(fz.x + std::cos(a) * radius), f32(y), f32(fz.z + std::sin(a) * radius)},
        {f32(a), f32(a * 1.3), 0}, {1, 1, 1});
  }
  // Rain of our own, slanted as we drive faster; the sky lights toward the palette in flashes.
  rain_->update(dt, move, sky.rain, ctx.intensity(), sky.storm, 1);
  // The slant is in degrees, turned into radians: 6 when calm and 11 at intensity 0.5.
  rain_->lines->rotation.z = f32(-(6 + 10 * ctx.intensity()) * gfx::PI / 180);
  const Color flashSky =
      sky.sky.lerp(palColor(ctx.render, 0.5).lerp(Color::hex(0xCDD6F4), 0.7f), f32(sky.flash));
  scene->background = flashSky;
  // Fog takes the sky's colour, flash included, so distant things fade into the background without
  // an outline.
  if (scene->fog) scene->fog->color = flashSky;
  for (size_t k = 0; k < clouds_.size(); ++k) {
    // The step follows a slow sine, so a cloud swings over about 40 units and is back after some
    // 63 seconds instead of drifting away.
    clouds_[k]->position.x += f32(std::sin(t * 0.1 + k) * dt * 2);
    clouds_[k]->material->opacity = f32(0.45 + 0.3 * sky.storm + 0.5 * sky.flash);
  }
  // A combine harvester races along the field on section changes.
  combine_->visible = passer.crossing();
  if (passer.crossing())
    combine_->position = kit::along({-70, 0, -45}, {70, 0, -60}, passer.progress());
  // The harvester is modelled facing -z; this turns its front to +x, the way it crosses the field.
  combine_->rotation.y = -gfx::PI / 2;
}

}  // namespace velqa::worlds
