/*
 * Builds a desert road scene and animates it on top of the shared journey world. The two steps
 * returned by scenery() fill the member pointers and position lists; journey() dereferences them
 * without checks, so both steps must have run before its first call. In a frame, the drop level
 * and the SourceDrive values are worked out first, then the scene scrolls toward the camera by the
 * base's move, wraps round far ahead, and takes its glow from those values. Materials that change
 * with the music are members, shared by the meshes they light.
 */
#include "worlds/canyon_drive/canyon_drive.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace canyon_drive;
using kit::addPart;
using kit::f32;

CanyonWorld::CanyonWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {9, 22},
          .wave = {150, 13, 260, 0.5},
          .pieces = {26, 8, 170, 14},
          .drops = {2.8, COYOTE_SEC},
          .passerSec = 1.8,
          .look = {0.45, 0.8, 0.3},
          .bodyTint = 0x5A2A1A,
          .own = kit::OwnSkySpec{
              0x4A2C3A, 0.12, 0.0055, 0x7A4A5A, 0.9, 0xFF9A50, 1.8, {-40, 18, -200}, true}}) {}

// Takes a palette position from the piece's index, so piece 8 reads the palette at 0.5, then pulls
// the result 40% of the way to orange to keep the voices apart yet in the sunset's range.
Color CanyonWorld::pieceColour(const WorldContext& ctx, int i) const {
  return palColor(ctx.render, i / 16.0).lerp(Color::hex(0xFF7A36), 0.4f);
}

gfx::ObjectPtr CanyonWorld::makePiece(int i, const kit::PieceMaterials& m) {
  // A hoodoo: a stack of eroded rock drums capped by a glowing stone.
  auto g = gfx::makeGroup();
  // Three to five drums, by index. Piece 0 has drums 1.6, 2.4 and 1.6 tall, so its stack ends at y
  // = 5.6.
  const int drums = 3 + i % 3;
  float y = 0;
  for (int k = 0; k < drums; ++k) {
    // The sine and the taper take at most 0.65 off 1.2, so even the fifth drum keeps a radius of
    // 0.55 or more.
    const float radius = f32(1.2 - 0.25 * std::sin(k * 1.9 + i) - 0.1 * k),
                tall = f32(1.6 + (k + i) % 2 * 0.8);
    // A cylinder is centred on its origin, so it is lifted by half its height to rest on the drum
    // below. For piece 0 the centres fall at 0.8, 2.8 and 4.8.
    addPart(*g, jitterGeometry(geo::cylinder(radius * 0.8f, radius, tall, 9), 0.1), m.body,
            {0, y + tall / 2, 0});
    y += tall;
  }
  // Flattening makes the 1.3 sphere 0.78 high from its centre. Placed 0.6 above the stack, it
  // sinks about 0.18 into the top drum and leaves no gap.
  addPart(*g, jitterGeometry(geo::sphere(1.3f, 10, 6), 0.2), m.glow, {0, y + 0.6f, 0})->scale = {
      1.2f, 0.6f, 1.2f};
  // Runs last because it reaches just the parts already in the group.
  g->traverse([](gfx::Object3D& o) { o.castShadow = true; });
  return g;
}

// The steps capture this, so they must not be run after the world is gone. They draw from r(), so
// reordering the draws changes the layout.
std::vector<std::function<void()>> CanyonWorld::scenery() {
  return {
      [this] {
        road_ = std::make_unique<kit::StreetRoad>(*scene,
                                                  kit::StreetRoadConfig{.halfWidth = 4.5,
                                                                        .colour = 0x2A2024,
                                                                        .roughness = 0.8f,
                                                                        .metalness = 0.1f,
                                                                        .groundColour = 0x8A4A2E,
                                                                        .dashes = 26,
                                                                        .dashSpacing = 19.4,
                                                                        .loop = 504});
        // The mesas and the wall have their own rock colours but the same emissive hue; journey()
        // writes one glow strength to both.
        rock_ = Material::standard(Color::hex(0xA04A2C), 0.9f);
        rock_->emissive = Color::hex(0xFF6A30);
        wallRock_ = Material::standard(Color::hex(0x8A3A24), 0.9f);
        wallRock_->emissive = Color::hex(0xFF6A30);
        mesas_ = scatter(
            {{jitterGeometry(geo::cylinder(24, 30, 34, 9), 2), rock_, 17}},
            {.count = 26, .nearX = 90, .farX = 320, .span = 700, .scaleMin = 0.6, .scaleMax = 1.6});
        // The wall stands on one side of the road. journey() reads the x and z of its blocks to
        // hang the climbers on it, and its offset there depends on this box's width of 40.
        wall_ = scatter({{jitterGeometry(geo::box(40, 50, 60, 3, 3, 3), 3), wallRock_, 20}},
                        {.count = 14, .nearX = 45, .farX = 60, .span = 700, .bothSides = false});
        cacti_ = scatter(
            {{geo::cylinder(0.35f, 0.4f, 4, 8), Material::standard(Color::hex(0x3A6A2A)), 2},
             {geo::capsule(0.25f, 1.4f), Material::standard(Color::hex(0x3A6A2A)), 2.6}},
            {.count = 40, .nearX = 7, .farX = 40, .span = 300});
        sun_ =
            std::make_shared<gfx::Sprite>(Material::sprite(glowTexture(), Color::hex(0xFF9448), 1));
        // This is 140.8, close to the resting size of 140 that journey() sets from the first frame
        // on.
        sun_->scale = {64 * 2.2f, 64 * 2.2f, 1};
        sun_->position = {-20, 26, -420};
        scene->add(sun_);
      },
      [this] {
        auto rock = Material::standard(Color::hex(0xB0543A), 0.9f);
        arch_ = gfx::makeGroup();
        // Half a ring standing on the ground: a radius of 16 less a tube of 3.2 leaves an opening
        // about 12.8 in radius for the road.
        addPart(*arch_, jitterGeometry(geo::torus(16, 3.2f, 8, 24, gfx::PI), 0.5), rock, {0, 0, 0});
        arch_->traverse([](gfx::Object3D& o) { o.castShadow = true; });
        scene->add(arch_);
        auto straw = Material::standard(Color::hex(0xB08A50));
        straw->wireframe = true;
        for (int k = 0; k < TUMBLEWEEDS; ++k) {
          weeds_.push_back(
              addPart(*scene, jitterGeometry(geo::icosahedron(0.8f, 1), 0.3), straw, {}));
          weedX_.push_back(-40 + k * 15.0);
          weedZ_.push_back(-20 - k * 25.0);
        }
        coyote_ = kit::quadruped(*scene, Material::standard(Color::hex(0x3A2A20)), 1.6, 0);
        runner_ = kit::quadruped(*scene, Material::standard(Color::hex(0x5A4A3A)), 0.5, 0.3);
        buildSourcePieces();
      }};
}

// The pieces the instrument sources drive: reflector posts along both road edges, the first
// stars of the dusk, and climbers on the canyon wall with headlamps.
void CanyonWorld::buildSourcePieces() {
  // Posts and reflectors are two instanced meshes with the same count, and journey() places
  // instance k of both from the same postZ_ entry. The reflector box is slightly thicker than the
  // post, so it shows on all sides.
  posts_ = std::make_shared<gfx::InstancedMesh>(
      geo::box(0.22f, 1.1f, 0.22f), Material::standard(Color::hex(0xE8E0D0)), REFLECTORS);
  reflectors_ = std::make_shared<gfx::InstancedMesh>(geo::box(0.24f, 0.22f, 0.26f),
                                                     kit::lit(0xFFA030, 0.3), REFLECTORS);
  // Posts alternate left and right, 14 apart in depth: 0, -14, -28, -42 and so on to -322. The
  // division by 2 is done on integers, which gives both posts of a pair the same base.
  for (int k = 0; k < REFLECTORS; ++k)
    postZ_.push_back(-k / 2 * REFLECTOR_GAP * 2 - k % 2 * REFLECTOR_GAP);
  scene->add(posts_);
  scene->add(reflectors_);
  std::vector<float> pos;
  // Multiplying two random draws for the height crowds the stars toward the horizon at y = 60.
  for (int k = 0; k < 320; ++k)
    pos.insert(pos.end(),
               {f32((r() - 0.5) * 900), f32(60 + r() * r() * 260), f32(-380 - r() * 80)});
  auto geom = std::make_shared<gfx::Geometry>();
  geom->setAttribute("position", 3, std::move(pos));
  stars_ = addGlowPoints(*scene, geom, glowTexture(), Color::hex(0xFFF4E8), 4);
  // The stars lie 380 or more away, where fog would swallow them.
  stars_->material->fog = false;
  // Climbers: a figure on a rope, its lamp toward the road.
  lamp_ = kit::lit(0xFFF0C0, 1);
  auto suit = Material::standard(Color::hex(0x2A5AA0));
  auto rope = Material::standard(Color::hex(0xE0D0B0));
  // The climbers share lamp_, so one write in journey() lights all the headlamps. The second
  // climber gets a red body.
  for (int k = 0; k < CLIMBERS; ++k) {
    auto c = gfx::makeGroup();
    addPart(*c, geo::capsule(0.35f, 0.9f), k == 1 ? Material::standard(Color::hex(0xC03A2A)) : suit,
            {0, 0, 0});
    addPart(*c, geo::sphere(0.3f, 8, 6), suit, {0, 1, 0});
    addPart(*c, geo::sphere(0.2f, 6, 4), lamp_, {-0.3f, 1.05f, 0});
    // Mirrors an arm and a leg across z; the sign of s also flips their tilt.
    for (float s : {-1.f, 1.f}) {
      addPart(*c, geo::capsule(0.1f, 0.8f), suit, {-0.1f, 0.6f, s * 0.45f}, {f32(s * 0.8), 0, 0});
      addPart(*c, geo::capsule(0.12f, 0.9f), suit, {0, -0.9f, s * 0.3f}, {f32(-s * 0.3), 0, 0});
    }
    // A rope 30 long centred at 16 runs from 1 to 31 above the body's centre, before the group is
    // scaled by 1.6.
    addPart(*c, geo::cylinder(0.03f, 0.03f, 30, 4), rope, {0.1f, 16, 0});
    c->scale = {1.6f, 1.6f, 1.6f};
    scene->add(c);
    climbers_.push_back(c);
    // Starts the climbers 80 apart, at -40, -120 and -200. Wrapping by the full span of 240 keeps
    // that spacing.
    climberZ_.push_back(-40 - k * CLIMBER_SPAN / CLIMBERS);
  }
}

void CanyonWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  // Set before anything else, since the wind, sun, rock and hoodoos below read these values.
  blaze = drops.a();
  drive = sourceDrive(env.kickHit, env.bassGlow, env.airSparkle, env.beatPump, env.downbeatFlare);
  camera->position = {1.6f, f32(2.2 + drive.cameraLift), 6};
  camera->lookAt({0, 3, -40});
  const kit::BendFn straight = [](double) { return 0.0; };
  road_->update(move, straight, straight);
  mesas_->update(move);
  wall_->update(move);
  cacti_->update(move);
  // One arch serves the whole road: it is at -210 when dist is 0, at -1 when dist is 209, and back
  // at -300 when dist is 210.
  arch_->position = {0, 0, f32(archZ(dist))};
  wind = windSpeed(ctx.intensity(), env.pulse, blaze);
  for (int k = 0; k < TUMBLEWEEDS; ++k) {
    weedX_[k] += wind * ctx.dt;
    weedZ_[k] += move;
    // A weed that leaves on the right or passes the camera starts again at the left edge, at a
    // random depth between 20 and 140 ahead.
    if (weedX_[k] > 45 || weedZ_[k] > 10) {
      weedX_[k] = -45;
      weedZ_[k] = -20 - r() * 120;
    }
    // Hop and roll both come from x rather than time, so a stronger wind makes the weed bounce and
    // spin faster in step with its travel. The base height of 0.8 matches its radius.
    weeds_[k]->position = {f32(weedX_[k]), f32(0.8 + std::abs(std::sin(weedX_[k] * 0.4)) * 1.2),
                           f32(weedZ_[k])};
    weeds_[k]->rotation.z = f32(-weedX_[k] * 0.8);
  }
  sun_->material->color = Color::hex(0xFF9448).lerp(Color::hex(0xFF5A20), f32(blaze));
  sun_->scale = {f32(140 + 60 * blaze + 20 * env.bassGlow),
                 f32(140 + 60 * blaze + 20 * env.bassGlow), 1};
  sunLight->intensity = f32(1.8 + 1.2 * blaze);
  coyote_->visible = drops.b() > 0.05;
  coyote_->position = {-34, 16, -90};
  coyote_->rotation.x = f32(-0.3 * drops.b());
  runner_->visible = passer.crossing();
  if (passer.crossing())
    runner_->position = kit::along({-12, 0, -16}, {12, 0, -18}, passer.progress());
  // The source pieces.
  for (int k = 0; k < REFLECTORS; ++k) {
    postZ_[k] += move;
    // The wrap is 336, twelve posts a side at 28 apart, so a post at 11 returns to -325 and the
    // stagger stays intact.
    if (postZ_[k] > 10) postZ_[k] -= REFLECTORS / 2 * REFLECTOR_GAP * 2;
    const float x = f32(k % 2 ? REFLECTOR_X : -REFLECTOR_X), z = f32(postZ_[k]);
    posts_->setTransformAt(k, {x, 0.55f, z}, {}, {1, 1, 1});
    reflectors_->setTransformAt(k, {x, 0.95f, z}, {}, {1, 1, 1});
  }
  reflectors_->material->emissiveIntensity = f32(drive.reflectors);
  // The twinkle scales the opacity by 0.7 to 1. The points share one material, so they flicker
  // together.
  stars_->material->opacity = f32(drive.stars * (0.85 + 0.15 * std::sin(ctx.t * 7)));
  rock_->emissiveIntensity = wallRock_->emissiveIntensity = f32(drive.rockGlow + 0.2 * blaze);
  lamp_->emissiveIntensity = f32(drive.headlamps);
  for (int k = 0; k < CLIMBERS; ++k) {
    // Each climber hangs on the near face of the stretch of wall beside it, slowly gaining
    // height; one that has passed comes round far ahead.
    climberZ_[k] += move;
    if (climberZ_[k] > 0) climberZ_[k] -= CLIMBER_SPAN;
    // A linear search for the wall block closest in depth. It starts from block 0, so the wall
    // needs at least one; on a tie the lower index stays.
    int nearest = 0;
    for (int i = 1; i < wall_->count(); ++i)
      if (std::abs(wall_->z(i) - climberZ_[k]) < std::abs(wall_->z(nearest) - climberZ_[k]))
        nearest = i;
    // Height climbs 8 units in about 27 seconds, then returns to its base of 5, 9 or 13. The 3 k
    // term shifts the phase so the climbers don't restart together.
    const double up = 5 + k * 4 + std::fmod(ctx.t * 0.3 + k * 3, 8.0);
    // The near face of a 40-wide block lies 20 from its centre; 21.5 holds the climber 1.5 in
    // front of it, before the jitter.
    climbers_[k]->position = {f32(wall_->x(nearest) - 21.5), f32(up), f32(climberZ_[k])};
  }
  // Gives the same extra to all the hoodoos. A full kick with the bass at its 0.6 cap makes 0.4 +
  // 1.1 x 0.072, about 0.48.
  pieceExtra.fill(drive.hoodooFlash + 1.1 * drive.hoodooAmp);
  extraFlash = 0.5 * blaze;
}

}  // namespace velqa::worlds
