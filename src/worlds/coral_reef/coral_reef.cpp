/*
 * Builds an underwater scene and moves it to the music on top of the kit's JourneyWorld. scenery()
 * hands back build steps that fill the scene and the member handles; journey() then uses those
 * handles in each frame, so the steps have to run first. Scrolling things share the base class's
 * move, the forward step of the frame, and wrap round once they have passed the camera. journey()
 * settles the bait timer and its start flag before it calls moveResidents(), which reads the flag
 * to cue the dolphins.
 */
#include "worlds/coral_reef/coral_reef.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gfx/geometry.h"
#include "worlds/coral_reef/reef_life.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace coral_reef;
using kit::addPart;
using kit::f32;

ReefWorld::ReefWorld(std::string fishModel)
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {4, 11},
          .wave = {130, 12, 220, 0.5},
          .pieces = {24, 6, 190, 14},
          .drops = {7, 3.4},
          .passerSec = BAIT_SEC,
          .look = {0.5, 0.62, 0.7},
          .bodyTint = 0x3A2A30,
          .own =
              kit::OwnSkySpec{
                  0x06384A, 0.25, 0.011, 0x2A6A80, 0.5, 0xE8F8FF, 1.3, {20, 100, 10}, true}}),
      fishModel_(std::move(fishModel)) {
  look_.grade = true;
  look_.gradeSettings = {1.14f, 1.24f, 0.5f, 0.012f, {0.84f, 0.99f, 1.04f}};
}

// The shape depends on i alone, with no random layout here: piece 13 gives 13 % 6 = 1, the dome.
// Parts are stacked up from y = 0, and pieceHeight() returns -3, the height of the sand, so a new
// shape should keep its foot at 0.
gfx::ObjectPtr ReefWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  switch (i % 6) {
    case 0:  // branching coral
      // k is used as an angle in radians. Steps 0 to 6 go almost once round a circle of 6.28,
      // which spreads the seven stems over a ring of radius 0.6.
      for (int k = 0; k < 7; ++k)
        addPart(*g, geo::cylinder(0.12f, 0.25f, 2.4f, 6), m.glow,
                {f32(std::sin(k) * 0.6), 1.1f, f32(std::cos(k) * 0.6)},
                {f32(std::cos(k * 2.0) * 0.5), 0, f32(std::sin(k * 2.0) * 0.5)});
      break;
    case 1:  // brain coral
      // The last angle stops the sphere at PI / 2, which leaves the upper half: a dome with its
      // rim at y = 0.
      addPart(*g, jitterGeometry(geo::sphere(1.5f, 14, 10, 0, 2 * gfx::PI, 0, gfx::PI / 2), 0.12),
              m.glow, {});
      break;
    case 2:  // sea fan
      // The half disc has no thickness, so both faces must be drawn or it would vanish when seen
      // from behind.
      addPart(*g, geo::circle(1.8f, 14, 0, gfx::PI), m.glow, {0, 0.3f, 0})->material->side =
          gfx::Side::Double;
      break;
    case 3:  // tube sponges
      // k % 2 picks the column and k / 2, an integer division, the row of a 2 by 2 block. The
      // centre is half the height, which keeps each foot at 0: for k = 3 the tube is 2.7 high and
      // centred at 1.35.
      for (int k = 0; k < 4; ++k)
        addPart(*g, geo::cylinder(0.35f, 0.3f, 1.2f + k * 0.5f, 10, 1, true), m.glow,
                {f32(k % 2 * 0.8 - 0.4), f32(0.6 + k * 0.25), f32(k / 2 * 0.8 - 0.4)});
      break;
    case 4:  // anemone
      addPart(*g, geo::cylinder(0.6f, 0.7f, 0.6f), m.body, {0, 0.3f, 0});
      for (int k = 0; k < 12; ++k)
        addPart(*g, geo::cylinder(0.05f, 0.08f, 1.2f, 4), m.glow,
                {f32(std::cos(k) * 0.4), 1.1f, f32(std::sin(k) * 0.4)},
                {f32(std::cos(k) * 0.4), 0, f32(std::sin(k) * 0.4)});
      break;
    // Remainder 5 lands here. The plate spans 1.15 to 1.45 and the stem ends at 1.2, so they
    // overlap by 0.05 and show no gap.
    default:  // table coral
      addPart(*g, geo::cylinder(0.2f, 0.3f, 1.2f), m.body, {0, 0.6f, 0});
      addPart(*g, geo::cylinder(1.8f, 1.4f, 0.3f, 12), m.glow, {0, 1.3f, 0});
  }
  g->scale = {1.8f, 1.8f, 1.8f};
  return g;
}

// The steps capture this and run later, so the world must stay at the same address until they are
// done. They draw from the shared random stream as they go, so reordering them changes the layout.
std::vector<std::function<void()>> ReefWorld::scenery() {
  return {
      [this] {
        kit::addGround(*scene, 0x8A7A5A, 400, 400)->position.y = -3;
        // Two additive caustic planes on their own copies of the shared texture.
        const double repeat[] = {7, 11}, opacity[] = {0.16, 0.1};
        // The planes lie at -2.9 and -2.85, above the sand at -3 and apart from each other, so
        // that the surfaces do not flicker through one another. Each needs its own texture because
        // repeat and offset belong to the texture, and journey() slides the two differently.
        for (int k = 0; k < 2; ++k) {
          auto m = kit::additive({0.5f, 0.74f, 0.95f}, opacity[k]);
          m->map = ownTexture(causticTexture(256, 8));
          m->map->repeat = {f32(repeat[k]), f32(repeat[k] * 1.1)};
          caustics_.push_back(addPart(*scene, geo::plane(220, 240), m,
                                      {0, f32(-2.9 + k * 0.05), -100}, {-gfx::PI / 2, 0, 0}));
        }
        shafts_ = kit::glowSprites(
            *scene, 8, 8, 60, [](int) { return Color::hex(0xCFF4FF); }, 0.04);
        // Eight shafts 16 apart run from x = -56 to 56, with depths cycling through -70, -82 and
        // -94.
        for (size_t k = 0; k < shafts_.size(); ++k)
          shafts_[k]->position = {f32(-56 + 16.0 * k), 24, f32(-70 - 12.0 * (k % 3))};
        kelp_ = scatter(
            {{geo::cylinder(0.1f, 0.15f, 8, 4), Material::standard(Color::hex(0x3A7A3A)), 1}},
            {.count = 50, .nearX = 10, .farX = 50, .span = 260, .y = -3});
        rocks_ = scatter({{jitterGeometry(geo::icosahedron(2.4f, 1), 0.5),
                           Material::standard(Color::hex(0x6A5A58)), 0}},
                         {.count = 30,
                          .nearX = 6,
                          .farX = 60,
                          .span = 260,
                          .scaleMin = 0.6,
                          .scaleMax = 2,
                          .y = -3});
        bubbles_ = motes({.count = 200,
                          .width = 50,
                          .yMin = -3,
                          .yMax = 22,
                          .depth = 100,
                          .colour = 0xE0FAFF,
                          .size = 0.18,
                          .fall = -2});
      },
      [this] {
        // Fish are scattered in a 6 by 3 by 6 box round the origin. journey() moves and turns the
        // whole school through its node, so the points themselves are never rewritten.
        for (int s = 0; s < SCHOOLS; ++s) {
          std::vector<float> pos(SCHOOL_SIZE * 3);
          for (int k = 0; k < SCHOOL_SIZE; ++k) {
            pos[k * 3] = f32((r() - 0.5) * 6);
            pos[k * 3 + 1] = f32((r() - 0.5) * 3);
            pos[k * 3 + 2] = f32((r() - 0.5) * 6);
          }
          auto geom = std::make_shared<gfx::Geometry>();
          geom->setAttribute("position", 3, std::move(pos));
          schools_.push_back(addGlowPoints(*scene, geom, glowTexture(), Color::hex(0xFFD060), 0.5));
        }
        turtle_ = kit::flyer(
            *scene, {.wingW = 1.6, .wingH = 0.6, .bodyLen = 1.8, .color = 0x4A6A3A}, random(), 0.2);
        ray_ = kit::flyer(*scene, {.wingW = 5.4, .wingH = 2.6, .bodyLen = 3.2, .color = 0x2A3A4A},
                          random(), 0.2);
        sharkBody_ = gfx::makeGroup();
        auto grey = Material::standard(Color::hex(0x6A7888), 0.5f);
        // The quarter turn about x lays the capsule along z. The tail cone sits at +z, so the nose
        // points to -z; the heading set in journey() relies on this.
        addPart(*sharkBody_, geo::capsule(0.8f, 5), grey, {}, {gfx::PI / 2, 0, 0});
        addPart(*sharkBody_, geo::cone(0.6f, 1.6f, 4), grey, {0, 1.1f, 0});
        addPart(*sharkBody_, geo::cone(0.7f, 1.8f, 4), grey, {0, 0, 3.4f}, {gfx::PI / 2, 0, 0});
        // Hidden until journey() finds a crossing under way.
        sharkBody_->visible = false;
        scene->add(sharkBody_);
      },
      [this] { buildResidents(); },
      [this] {
        // The hero fish; a model that does not load leaves them out.
        try {
          // Six fish 22 apart take up 132, the same distance journey() subtracts on a wrap, so the
          // spacing stays even. Changing the count or the gap means changing that number too.
          for (int k = 0; k < HERO_FISH; ++k) {
            auto fish = loadModel(fishModel_);
            fish->scale = {6, 6, 6};
            fish->traverse([](gfx::Object3D& o) { o.castShadow = true; });
            scene->add(fish);
            // heroes_ and heroZ_ share an index and must grow together.
            heroes_.push_back(fish);
            heroZ_.push_back(-30 - k * 22.0);
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[velqa] the reef swims without its hero fish: %s\n", e.what());
          // It is all or none: fish added before the failure are taken out again and both lists
          // emptied, so heroFish() gives 0 and the loop in journey() does nothing.
          for (auto& fish : heroes_) scene->remove(fish.get());
          heroes_.clear();
          heroZ_.clear();
        }
      }};
}

void ReefWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double t = ctx.t;
  camera->position = {f32(1.2 * std::sin(t * 0.11)), f32(3 + 0.6 * std::sin(t * 0.17)), 6};
  camera->lookAt({0, 0.5, -40});
  const double bloom = drops.b();
  // The light is capped at 0.95: brightness 0.4 with a full bloom and no pulse gives 0.45 + 0.1 +
  // 0.3 = 0.85, while all three at 1 would give 1.25 and are cut.
  const double light = causticLight(ctx.frame.cal.brightness, env.pulse, bloom);
  const double drift[] = {1, -0.6};
  for (int k = 0; k < 2; ++k) {
    auto& m = *caustics_[k]->material;
    // Whole steps of a repeating texture look alike, so fmod keeps the scroll small without a
    // visible jump: at dist 130 the offsets are 0.3 and 0.6. The second plane scrolls twice as
    // fast and drifts the other way, which makes the pattern ripple.
    m.map->offset = {f32(t * drift[k] * 0.02), f32(std::fmod(dist * 0.01 * (k + 1), 1.0))};
    m.color = Color{0.5f, 0.74f, 0.95f} * f32(light);
  }
  for (size_t k = 0; k < shafts_.size(); ++k)
    shafts_[k]->material->opacity = f32(0.03 + 0.02 * std::sin(t * 0.5 + k) + 0.03 * env.bassGlow);
  kelp_->update(move, nullptr, [&](int i, double, double) {
    return kit::Lean{0.15 * std::sin(t + i), 0.1};
  });
  rocks_->update(move);
  bubbles_->update(ctx.dt, move, t, 0.5 + 0.3 * bloom, env.pulse);
  // The schools circle; a bait ball draws them together in front of the camera.
  const bool sharkCue = fired == kit::DropSetPieces::Piece::A;
  // This has to come before crossing() and progress() are read further down, so that the body
  // shows this frame's state.
  if (shark.update(sharkCue, ctx.dt)) ++sharks;
  // True only in the frame of the change, which makes it a cue and not a state; the lasting part
  // is baitLeft_. A new change sets the timer back to the full time and does not add to it.
  baitStarted_ = ctx.section.change && !ctx.drop();
  if (baitStarted_) baitLeft_ = BAIT_SEC;
  baitLeft_ = std::max(0.0, baitLeft_ - ctx.dt);
  // Eases toward 1 while the timer runs and back to 0 afterwards. With dt = 0.1 each frame closes
  // 15% of the gap: 0, 0.15, 0.2775. The cap at 1 stops a long frame from overshooting.
  bait += ((baitLeft_ > 0 ? 1.0 : 0.0) - bait) * std::min(1.0, ctx.dt * 1.5);
  for (int s = 0; s < SCHOOLS; ++s) {
    // 1.26 is about a fifth of a full turn, so the five schools are evenly spaced round the
    // circle.
    const double a = t * 0.2 + s * 1.26;
    const gfx::Vec3 roam{f32(std::cos(a) * 18), f32(3 + s % 3 * 2), f32(-30 + std::sin(a) * 12)};
    const gfx::Vec3 ball{0, 3, -22};
    // A straight mix of the two places: bait 0 leaves the school roaming, 0.5 puts it halfway, 1
    // puts it in the ball.
    schools_[s]->position = roam + (ball - roam) * f32(bait);
    schools_[s]->rotation.y = f32(t * (0.5 + bait));
    schools_[s]->material->color = palColor(ctx.render, s / 5.0).lerp(Color::hex(0xFFD060), 0.5f);
  }
  for (size_t k = 0; k < heroes_.size(); ++k) {
    heroZ_[k] += move * 1.6 + ctx.dt * 3;
    // The camera stands at z = 6, so 12 is already behind it and the jump is not seen. Subtracting
    // keeps the excess: 12.4 becomes -119.6.
    if (heroZ_[k] > 12) heroZ_[k] -= 132;
    heroes_[k]->position = {f32((k % 2 ? 1 : -1) * (3 + k) + std::sin(t + k)), f32(1 + k % 3 * 1.5),
                            f32(heroZ_[k])};
    heroes_[k]->rotation.y = f32(gfx::PI + 0.2 * std::sin(t * 3 + k));
  }
  // One lap takes 2 pi / 0.05, about 126 seconds.
  const double ta = t * 0.05;
  kit::fly(turtle_, {f32(std::cos(ta) * 26), 6, f32(-50 + std::sin(ta) * 18)}, -ta, t, 1.2, 0.5);
  kit::fly(ray_, {f32(-30 + std::fmod(t * 3, 80.0)), 9, -70}, -gfx::PI / 2, t, 1.5, 0.4);
  sharkBody_->visible = shark.crossing();
  // The body was built with its nose to -z, so a quarter turn of -PI / 2 points it to +x, the way
  // the path runs.
  if (shark.crossing()) {
    sharkBody_->position = kit::along({-60, 4, -45}, {60, 3, -25}, shark.progress());
    sharkBody_->rotation.y = -gfx::PI / 2;
  }
  moveResidents(ctx);
  extraFlash = 0.6 * bloom;
}

void ReefWorld::buildResidents() {
  // Seahorses in warm colours, hovering beside the path in profile.
  const uint32_t warm[] = {0xFFB030, 0xFF7A40, 0xFFD850, 0xE070C0};
  auto horse = seahorseShape();
  // Sides alternate, 4.5 to 13.5 from the middle, and the depths are LIFE_SPAN / 8 = 18.75 apart.
  // All scroll by the same step over LIFE_SPAN, which keeps them evenly spread.
  for (int k = 0; k < SEAHORSES; ++k) {
    auto mesh = addPart(*scene, horse, kit::lit(warm[k % 4], 0.45, 0.5), {});
    mesh->scale = {1.9f, 1.9f, 1.9f};
    seahorses_.push_back(
        {mesh, (k % 2 ? 1 : -1) * (4.5 + r() * 9), -10 - k * LIFE_SPAN / SEAHORSES, r() * 6.3});
  }
  // Starfish on the sand, each its own colour.
  const kit::ScatterConfig onSand{.count = STARFISH,
                                  .nearX = 2.5,
                                  .farX = 22,
                                  .span = LIFE_SPAN,
                                  .scaleMin = 0.8,
                                  .scaleMax = 1.3,
                                  .y = -2.95};
  // White leaves the colours set per instance below untinted. The height is 0.05 above the sand,
  // so the flat undersides do not flicker against it.
  starfish_ = scatter({{starfishShape(), kit::lit(0xFFFFFF, 0.55, 0.8), 0}}, onSand);
  const uint32_t stars[] = {0xFF6A3A, 0xE0404A, 0xFFA040, 0xA060E0, 0x4AA0FF};
  for (int k = 0; k < starfish_->count(); ++k)
    starfish_->mesh(0).setColorAt(k, Color::hex(stars[k % 5]));
  auto crab = crabShape();
  for (int k = 0; k < CRABS; ++k) {
    auto mesh = addPart(*scene, crab, kit::lit(0xD8482A, 0.3, 0.6), {});
    mesh->scale = {0.9f, 0.9f, 0.9f};
    crabs_.push_back(
        {mesh, (k % 2 ? 1 : -1) * (3 + r() * 7), -14 - k * LIFE_SPAN / CRABS, r() * 6.3});
  }
  // Hydrothermal vents: rough chimneys with a hot glowing mouth, a shimmering plume and a
  // column of bubbles each.
  ventRock_ = Material::standard(Color::hex(0x2E2828), 0.95f);
  // One rock material serves all chimneys, so moveResidents() sets its glow once for the lot.
  ventRock_->emissive = Color::hex(0xFF6A20);
  for (int k = 0; k < VENTS; ++k) {
    // The three vents come out 5, 7.5 and 10 high at x = -11, 16 and -21, and 50 apart in depth.
    Vent v;
    v.height = 5 + 2.5 * k;
    v.x = (k % 2 ? 1 : -1) * (11 + 5.0 * k);
    v.z = -40 - k * LIFE_SPAN / VENTS;
    v.chimney = gfx::makeGroup();
    const float tall = f32(v.height);
    addPart(*v.chimney, jitterGeometry(geo::cylinder(0.7f, 2.2f, tall, 9, 4), 0.18), ventRock_,
            {0, tall / 2, 0});
    addPart(*v.chimney, jitterGeometry(geo::cylinder(0.5f, 1.1f, tall * 0.45f, 7, 2), 0.15),
            ventRock_, {1.6f, tall * 0.22f, 0.4f});
    // Mouth and plume hang on the chimney and scroll along with it. The plume is 22 high and
    // centred 10 above the top, so it starts 1 below the rim.
    v.mouth = kit::glowSprites(
        *v.chimney, 1, 3.6, 3.6, [](int) { return Color::hex(0xFF9A40); }, 0.8)[0];
    v.mouth->position = {0, tall + 0.2f, 0};
    v.plume = kit::glowSprites(
        *v.chimney, 1, 5, 22, [](int) { return Color::hex(0xBFE8FF); }, 0.1)[0];
    v.plume->position = {0, tall + 10, 0};
    scene->add(v.chimney);
    vents_.push_back(v);
  }
  // The positions start as zeros; moveResidents() fills them each frame. The random starting rises
  // stagger the bubbles, so the columns do not begin as a single clump.
  std::vector<float> pos(VENTS * VENT_BUBBLES * 3);
  for (int i = 0; i < VENTS * VENT_BUBBLES; ++i) bubbleRise_.push_back(f32(r() * 20));
  auto geom = std::make_shared<gfx::Geometry>();
  geom->setAttribute("position", 3, std::move(pos));
  ventBubbles_ = addGlowPoints(*scene, geom, glowTexture(), Color::hex(0xE8FBFF), 0.45);
  // The distant whale and the dolphin pod.
  whale_ = kit::whale(*scene, Material::standard(Color::hex(0x34485A), 0.8f), 30);
  auto grey = Material::standard(Color::hex(0x8A9EB4), 0.45f);
  for (int k = 0; k < 4; ++k) dolphins_.push_back(kit::dolphin(*scene, grey, 4.6));
}

void ReefWorld::moveResidents(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double t = ctx.t, dt = ctx.dt, bloom = drops.b();
  for (auto& sh : seahorses_) {
    // On a wrap a new distance is drawn but the sign of x is kept, so the animal returns on its
    // own side: from x = -7 with r() = 0.5 it comes back at -9.
    if (scrollZ(sh.z, move, 10, LIFE_SPAN)) sh.x = (sh.x > 0 ? 1 : -1) * (4.5 + r() * 9);
    sh.mesh->position = {f32(sh.x), f32(-1.2 + 0.5 * std::sin(t * 0.9 + sh.phase)), f32(sh.z)};
    // In profile, snout toward the path, rocking gently.
    sh.mesh->rotation = {0, sh.x > 0 ? gfx::PI : 0.0f, f32(0.12 * std::sin(t * 0.7 + sh.phase))};
    sh.mesh->material->emissiveIntensity = f32(0.35 + 0.4 * env.bassGlow + 0.5 * bloom);
  }
  starfish_->update(move);
  const double pace = 1.4 + 2.5 * env.pulse;
  for (auto& c : crabs_) {
    if (scrollZ(c.z, move, 10, LIFE_SPAN)) c.x = (c.x > 0 ? 1 : -1) * (3 + r() * 7);
    // The phase is summed frame by frame, so a change of pace alters the speed without making the
    // crab jump. The bob uses the same phase and quickens with the walk.
    c.phase += dt * pace * 0.35;
    // Crabs scuttle sideways, stepping (the body bobs with each step).
    c.mesh->position = {f32(c.x + 1.6 * std::sin(c.phase)),
                        f32(-3 + 0.06 * std::abs(std::sin(c.phase * 14))), f32(c.z)};
  }
  // Vents: glow with the bloom, bubbles rise faster with it and with the kick.
  ventLight = ventGlow(env.pulse, bloom);
  ventRock_->emissiveIntensity = f32(0.08 * ventLight);
  gfx::BufferAttribute& bp = *ventBubbles_->geometry->attribute("position");
  const double riseSpeed = 3 + 4 * bloom + 3 * env.kickHit;
  for (size_t k = 0; k < vents_.size(); ++k) {
    Vent& v = vents_[k];
    // Unlike the animals, a vent keeps its x when it wraps.
    scrollZ(v.z, move, 14, LIFE_SPAN);
    v.chimney->position = {f32(v.x), -3, f32(v.z)};
    v.mouth->material->opacity = f32(std::min(1.0, 0.5 * ventLight));
    v.plume->material->opacity = f32(0.1 + 0.12 * ventLight);
    for (int b = 0; b < VENT_BUBBLES; ++b) {
      // All vents share one point cloud, with a block of VENT_BUBBLES per vent: bubble 2 of vent 1
      // is 48 + 2 = 50.
      const int i = static_cast<int>(k) * VENT_BUBBLES + b;
      float& rise = bubbleRise_[i];
      // sin(i) is fixed for each bubble and gives it a lasting speed of 0.4 to 1 times riseSpeed,
      // so the column never falls into step.
      rise += f32(riseSpeed * dt * (0.7 + 0.3 * std::sin(i)));
      if (rise > 22) rise -= 22;
      // The wobble widens from 0.25 at the mouth to about 2 at the top. The cloud is not a child
      // of the chimney, so the vent's position and height are added by hand.
      const double wob = 0.25 + rise * 0.08;
      bp.setVec3(i, {f32(v.x + wob * std::sin(t * 2.3 + i)), f32(-3 + v.height + rise),
                     f32(v.z + wob * std::cos(t * 1.9 + i * 1.7))});
    }
  }
  // The array was changed in place, so it must be flagged for upload; once after the loop covers
  // all vents.
  bp.needsUpdate();
  ventBubbles_->material->opacity = f32(0.5 + 0.4 * bloom);
  // The whale passes far off on a breakdown (or a long wait); dolphins dash in on a bait ball.
  whale.update(ctx.section.change && ctx.section.kind == analysis::SectionKind::Breakdown, dt);
  whale_.group->visible = whale.crossing();
  if (whale.crossing()) {
    const double p = whale.progress();
    kit::swim(whale_, kit::along({-120, 15, -82}, {120, 19, -92}, p), gfx::PI + 0.05,
              0.04 * std::sin(p * 9), t, 0.25, 0.3);
  }
  dolphins.update(baitStarted_, dt);
  for (size_t k = 0; k < dolphins_.size(); ++k) {
    auto& d = dolphins_[k];
    d.group->visible = dolphins.crossing();
    if (!dolphins.crossing()) continue;
    // Each dolphin starts a little after the one before, yet all arrive: the fourth waits until
    // progress 0.13 and reaches 1 with it, the first is done at 0.87. The clamp holds them at the
    // ends of the path.
    const double p = std::clamp(dolphins.progress() * 1.15 - 0.05 * k, 0.0, 1.0);
    const double ph = p * 14 + k;
    gfx::Vec3 at = kit::along({50, 8, -28}, {-50, 10, -24}, p);
    at.y += f32(1.4 * std::sin(ph) + (k % 2) * 1.6);
    at.z += f32(k * 2.5 - 3);
    // cos(ph) is the slope of the sin(ph) leap, so the body tilts up while rising and down while
    // falling.
    kit::swim(d, at, 0, 0.45 * std::cos(ph), t, 2.2, 0.45);
  }
}

}  // namespace velqa::worlds
