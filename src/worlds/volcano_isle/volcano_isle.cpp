/*
 * Builds the lava-field scene once and then drives it frame by frame. The steps returned by
 * scenery() store handles to meshes, materials and burst pools, and journey() dereferences most of
 * them unchecked, so both steps must have run before its first call. Each frame, Eruptions turns
 * cues, kicks and elapsed time into one envelope, and that envelope sets the sky, crater, lava
 * rivers, smoke columns and ground glow together. The lava colour is redrawn only when an eruption
 * starts, and it tints the bombs, sky and crater until the next one.
 */
#include "worlds/volcano_isle/volcano_isle.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace volcano_isle;
using kit::addPart;
using kit::f32;

namespace {
// The far end of the volcano's range: journey() adds up to 112, so its z runs between -330 and
// -218.
constexpr double VOLCANO_Z = -330;
}  // namespace

namespace volcano_isle {

bool Eruptions::update(bool dropCue, double sectionMagnitude, double kickHit, double dt,
                       double draw) {
  // The timer starts at 28 (50 - 22), so without a cue the first eruption comes after 22 s and
  // later ones after 50 s.
  quiet_ += dt;
  const bool overdue = quiet_ > QUIET_LIMIT;
  bool started = false;
  if (dropCue || overdue) {
    // A cue gives 0.85 to 1.3 and saturates at a section magnitude of 0.4; for example 0.2 gives
    // 0.85 + 0.45 * 0.5 = 1.075. An overdue eruption stays smaller, from 0.4 up to 0.7.
    magnitude = dropCue ? 0.85 + 0.45 * std::min(1.0, 2.5 * sectionMagnitude) : 0.4 + 0.3 * draw;
    // Taking the larger value keeps a weak eruption from cutting short the tail of a strong one.
    envelope = std::max(envelope, magnitude);
    quiet_ = 0;
    ++count;
    started = true;
  }
  // The decay uses dt, so its speed does not depend on the frame rate: about 37 % is left after
  // 3.2 s. It also applies on the starting frame, so the envelope is already slightly below the
  // magnitude when journey() reads it.
  envelope = std::max(envelope * std::exp(-dt / TAU), 0.25 * kickHit);
  return started;
}

uint32_t lavaColour(double draw) {
  return draw < 0.5 ? 0xFF7A28 : (draw < 0.85 ? 0xC8341A : 0xFFD890);
}

}  // namespace volcano_isle

VolcanoWorld::VolcanoWorld()
    : kit::JourneyWorld(
          kit::Travel{4, 11}, kit::WaveSpec{150, 14, 260, 0.55}, kit::PieceSpec{32, 7, 170},
          kit::DropSpec{3.2, 2}, 8, kit::LookSpec{0.7, 0.3, 0.15},
          kit::SkySpec{0x120A0C, 0x5A3438, 1.0, 0xFF7A40, 1.0, 0.0024, 220, 0, false}, 0x1A1412) {
  rigConfig.celestial = CelestialConfig{.moonX = -70};  // the moon stands clear of the cone
  rigConfig.dirDay = 0xFF9A60;
  rigConfig.weather = WeatherConfig{.bias = 0.1};
  rigConfig.lightning = JourneyConfig::Lightning{.bolts = true, .bolt = {.cloudY = 75}};
}

// Each voice takes its own sixteenth of the palette, then moves 55 % of the way to orange, so the
// vents look like lava but can still differ. The fountains use the same colour.
Color VolcanoWorld::pieceColour(const WorldContext& ctx, int i) const {
  return palColor(ctx.render, i / 16.0).lerp(Color::hex(0xFF6A28), 0.55f);
}

gfx::ObjectPtr VolcanoWorld::makePiece(int i, const kit::PieceMaterials& m) {
  // A lava vent: a cracked cone of dark rock with a glowing mouth and a pool of lava.
  auto g = gfx::makeGroup();
  // Four sizes repeat along the trail: 0.8, 1.05, 1.3 and 1.55.
  const float s = f32(0.8 + (i % 4) * 0.25);
  // The cone is 2 * s high and is raised by s, which puts its base on the ground.
  addPart(*g, jitterGeometry(geo::cylinder(0.7f * s, 2.2f * s, 2 * s, 9, 2, true), 0.25), m.body,
          {0, s, 0});
  // The disc sits just under the rim and is a little wider than the 0.7 * s mouth, so it fills the
  // open top.
  addPart(*g, geo::circle(0.75f * s, 12), m.glow, {0, 2 * s - 0.05f, 0}, {-gfx::PI / 2, 0, 0});
  addPart(*g, geo::circle(2.8f * s, 14), m.glow, {f32(i % 2 ? 2.5 : -2.5), 0.04f, 1},
          {-gfx::PI / 2, 0, 0});
  return g;
}

std::vector<std::function<void()>> VolcanoWorld::scenery() {
  return {[this] {
            // Black basalt, split by cracks that glow with the lava beneath.
            auto ground = kit::addGround(*scene, 0x0A0808);
            ground_ = ground->material;
            cracks_ = ownTexture(causticTexture());
            cracks_->repeat = {24, 28};
            ground_->emissiveMap = cracks_;
            ground_->emissive = Color::hex(0xB02A06);
            // Only a starting value; journey() sets the intensity again every frame.
            ground_->emissiveIntensity = 0.3f;
            // The moon shows dimmed and reddened through the ash.
            if (rig() && rig()->celestial) {
              rig()->celestial->moon->material->color = Color::hex(0xC8704A);
              rig()->celestial->moon->scale = {14, 14, 1};
            }
            rocks_ = scatter({{jitterGeometry(geo::dodecahedron(1.6f, 1), 0.4),
                               Material::standard(Color::hex(0x221C1E)), 0.6}},
                             {120, 4, 70, 260, 15, 0.4, 2.2});
            // Starts fully transparent and shows only while a rupture runs.
            crack_ = addPart(*scene, geo::plane(1.6f, 60), kit::additive({1, 0.4f, 0.1f}, 0),
                             {0, 0.08f, 0}, {-gfx::PI / 2, 0, 0});
          },
          [this] {
            // The island's cone, cut off at a wide crater; its rim glows.
            volcano_ = gfx::makeGroup();
            addPart(*volcano_, jitterGeometry(geo::cylinder(24, 125, 110, 32, 6, true), 3),
                    Material::standard(Color::hex(0x2A1E1E), 0.95f), {0, 55, 0});
            crater_ = addPart(*volcano_, geo::circle(23, 24), kit::additive({1, 0.4f, 0.12f}, 0.8),
                              {0, 109, 0}, {-gfx::PI / 2, 0, 0});
            addPart(*volcano_, geo::torus(23.5f, 1.6f, 6, 32), kit::lit(0xFF6A20, 1.6),
                    {0, 109.5f, 0}, {gfx::PI / 2, 0, 0});
            // Rivers of lava wind down the flanks from the rim toward the foot.
            flows_ = kit::additive({1, 0.3f, 0.05f}, 0.5);
            for (int k = 0; k < 6; ++k) {
              // The angles run from about -0.8 to 0.81 around +z, so the rivers lie on the flank
              // that faces the camera.
              const double a = (k - 2.5) * 0.3 + (k % 2 ? 0.06 : -0.05);
              const double wind = (k % 2 ? 1 : -1) * 0.22;
              // Gives a point on the cone's surface: the radius shrinks from 125 at the foot to 24
              // at the top, and 1.2 more lifts the lava clear of the rock. Halfway down, y is 56
              // and the radius about 74.8.
              const auto onFlank = [&](double along, double turn) {
                const double y = 108 - along * 104;
                const double r = 125 - y / 110 * 101 + 1.2;
                return gfx::Vec3{f32(std::sin(a + turn) * r), f32(y), f32(std::cos(a + turn) * r)};
              };
              addPart(*volcano_,
                      kit::limb(onFlank(0, 0), onFlank(0.5, wind * 2.2), onFlank(1, wind),
                                0.7 + k % 3 * 0.3, 1.6 + k % 2 * 0.8, 16, 6),
                      flows_, {});
            }
            auto halo = gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0xFF6A20), 0.7f),
                                        150, 100);
            halo->position = {0, 118, 0};
            volcano_->add(halo);
            smokeRing_ =
                addPart(*volcano_, geo::torus(10, 2.5f, 8, 24),
                        kit::additive({0.5f, 0.45f, 0.45f}, 0), {0, 112, 0}, {gfx::PI / 2, 0, 0});
            for (int k = 0; k < 3; ++k) {
              auto s = gfx::makeSprite(Material::sprite(glowTexture(), Color::hex(0x6A4A44), 0.5f),
                                       40, 90);
              s->position = {f32(-14 + k * 14), 160, 0};
              volcano_->add(s);
              columns_.push_back(s);
            }
            volcano_->position = {30, 0, f32(VOLCANO_Z)};
            scene->add(volcano_);
            bombs_ = std::make_unique<BurstPool>(*scene, glowTexture(), 2, BOMBS,
                                                 BurstConfig{.life = 4, .gravity = 9, .size = 6},
                                                 random());
            // One slot per voice, so a voice's fountain never takes another's.
            fountains_ = std::make_unique<BurstPool>(
                *scene, glowTexture(), VOICE_PIECES, 24,
                BurstConfig{.life = 1.4, .gravity = 14, .size = 0.8}, random());
            embers_ = motes({EMBERS, 80, 0.5, 30, 140, 8, 0xFF8A3A, 0.35, 1.2});
          }};
}

void VolcanoWorld::journey(const WorldContext& ctx) {
  const double t = ctx.t, dt = ctx.dt;
  const WorldEnvelopes& env = ctx.env;
  // The approach: the volcano comes nearer and the camera climbs and looks up.
  const double approach = approachAt(t);
  volcano_->position.z = f32(VOLCANO_Z + 112 * approach);
  camera->position = {0, f32(3 + 28 * approach), 6};
  camera->lookAt({15, f32(30 + 50 * approach), volcano_->position.z});
  // Odd drops erupt (or a long quiet does); even drops split the ground.
  const bool eruptCue = fired == kit::DropSetPieces::Piece::A;
  // The argument r() is drawn every frame, whether or not an eruption starts.
  if (eruptions.update(eruptCue, ctx.section.magnitude, env.kickHit, dt, r())) {
    lava = lavaColour(r());
    const double m = eruptions.magnitude;
    // Both slots of the pool fire at the crater. At magnitude 1.3 the bombs get 17.7 sideways and
    // 36.8 upward.
    for (int e = 0; e < 2; ++e) {
      bombs_->burst(e, volcano_->position.x, 110, volcano_->position.z,
                    {.color = Color::hex(lava), .lateral = 6 + 9 * m, .up = 16 + 16 * m});
    }
  }
  // The front covers the 220 units from -200 to 20 in 2 s. Any value of 20 or more means idle,
  // which is why the field starts at 1e9.
  if (fired == kit::DropSetPieces::Piece::B) ruptureFront = -200;
  if (ruptureFront < 20) ruptureFront += 110 * dt;
  const double erupt = eruptions.envelope;
  // The sky and the fog take the lava's glow.
  const Color glowSky = sky.sky.lerp(Color::hex(lava) * 0.3f, f32(0.6 * std::min(1.0, erupt)));
  scene->background = glowSky;
  if (scene->fog) scene->fog->color = glowSky;
  crater_->material->opacity = f32(std::min(1.0, 0.5 + 0.5 * erupt + 0.2 * env.bassGlow));
  crater_->material->color = Color::hex(lava);
  flows_->opacity = f32(std::min(1.0, 0.35 + 0.5 * erupt + 0.2 * env.bassGlow));
  for (size_t k = 0; k < columns_.size(); ++k) {
    const float grow = f32(1 + erupt * 1.2);
    columns_[k]->scale = {40 * grow, 90 * grow, 1};
    // Half of the 90 * grow height is added to 110, so a column grows upward while its foot stays
    // at the crater.
    columns_[k]->position.y = 110 + 45 * grow;
  }
  // The smoke ring rises on section changes.
  smokeRing_->material->opacity = f32(passer.crossing() ? 0.5 * (1 - passer.progress()) : 0);
  smokeRing_->position.y = f32(112 + std::max(0.0, passer.progress()) * 90);
  const float ring = f32(1 + std::max(0.0, passer.progress()) * 2.5);
  smokeRing_->scale = {ring, ring, ring};
  // The rupture ignites each vent it passes.
  crack_->material->opacity = f32(ruptureFront < 20 ? 0.9 : 0);
  // The strip is 60 long and centred 30 behind the front, so its near end marks the front.
  crack_->position.z = f32(ruptureFront - 30);
  for (int i = 0; i < VOICE_PIECES; ++i) {
    const double d = pieceZ(i) - ruptureFront;
    // A bell curve with a width of 9: a vent gets 0.9 at the front, about 0.55 at 9 units away and
    // almost nothing at 27.
    pieceExtra[i] = ruptureFront < 20 ? 0.9 * std::exp(-d * d / (2 * 81)) : 0;
    // Each voice's onset spouts its own fountain.
    if (ctx.onset(i) && ctx.amp(i) > 0.03 && fountains_->idle(i)) {
      // An onset that comes while the voice's last fountain is still in the air is skipped, not
      // queued.
      fountains_->burst(i, pieceX(i), 2, pieceZ(i),
                        {.color = pieceColour(ctx, i), .lateral = 1.5, .up = 9 + 10 * ctx.amp(i)});
      ++fountains;
    }
  }
  extraFlash = 0.4 * erupt;
  // The cracks pass under us with the travel and flare as the volcano erupts.
  cracks_->offset.y = f32(std::fmod(cracks_->offset.y + move / 700 * cracks_->repeat.y, 1.0));
  ground_->emissiveIntensity = f32(0.1 + 0.3 * std::min(1.0, erupt) + 0.06 * env.bassGlow);
  rocks_->update(move);
  // The bombs take only a fifth of the travel, since they belong to the distant volcano and not to
  // the ground passing below.
  bombs_->update(dt, move * 0.2);
  fountains_->update(dt, move);
  embers_->update(dt, move * 0.5, t, 0.5 + 0.5 * std::min(1.0, erupt));
}

}  // namespace velqa::worlds
