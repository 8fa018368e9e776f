/*
 * Flies the camera toward a giant eye, past pieces riding on the wall of a tube, and turns levels
 * of the music into pupil size, gaze, lid angles and an expanding ring. The iris is a grey picture
 * painted in code and tinted each frame. journey() does the per-frame work and stores the time and
 * the slam, which posePiece() and travelSpeed() read. The parts of the eye hang on one group, so
 * moving that group carries them all.
 */
#include "worlds/cosmic_eye/cosmic_eye.h"

#include <algorithm>
#include <cmath>

#include "gfx/geometry.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Material;
namespace geo = gfx::geometry;
using namespace cosmic_eye;
using kit::addPart;
using kit::f32;

namespace cosmic_eye {

// Paints RGBA rows in grey only, since the colour comes from the material. The fixed seed gives
// the same fibres on every run. Pixels outside the unit circle keep their zero alpha.
std::vector<uint8_t> paintIris() {
  constexpr int N = IRIS_PX;
  std::vector<uint8_t> px(static_cast<size_t>(N) * N * 4, 0);
  SeededRandom rnd(11);
  std::vector<double> fibre(FIBRES);
  for (double& f : fibre) f = 0.55 + 0.45 * rnd();
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      // The added half takes the centre of the pixel, which keeps the picture symmetrical: with 4
      // pixels the values would be -0.75, -0.25, 0.25 and 0.75.
      const double dx = (x + 0.5) / N * 2 - 1, dy = (y + 0.5) / N * 2 - 1;
      const double rad = std::sqrt(dx * dx + dy * dy);
      if (rad > 1) continue;
      const double a = (std::atan2(dy, dx) / (2 * M_PI) + 0.5) * FIBRES;
      // An angle of exactly pi gives a = FIBRES, one past the last entry; the remainder brings it
      // back to 0.
      const int k = static_cast<int>(a) % FIBRES;
      const double across = a - std::floor(a);
      double v = fibre[k] * (0.75 + 0.25 * std::sin(across * M_PI)) * (0.6 + 0.4 * rad);
      // Full brightness up to radius 0.86, then a fade to 0.15 at 0.96: radius 0.91 is halfway and
      // gives 0.575.
      v *= 1 - 0.85 * std::clamp((rad - 0.86) / 0.1, 0.0, 1.0);   // the limbal ring
      v *= 0.5 + 0.5 * std::clamp((rad - 0.2) / 0.12, 0.0, 1.0);  // darker toward the pupil
      uint8_t* p = &px[(static_cast<size_t>(y) * N + x) * 4];
      p[0] = p[1] = p[2] = static_cast<uint8_t>(std::clamp(v, 0.0, 1.0) * 255);
      p[3] = 255;
    }
  }
  return px;
}

}  // namespace cosmic_eye

CosmicEyeWorld::CosmicEyeWorld()
    : kit::JourneyWorld(kit::JourneyShape{
          .travel = {9, 20},
          .wave = {170, 16, 320, 2},  // low hits alone: no kick reaches 2
          .pieces = {1, 0, 300, 14},
          .drops = {2.4, 3},
          .passerSec = BLINK_SEC,
          .look = {0.7, 0.35, 0.3},
          .bodyTint = 0x181028,
          .own = kit::OwnSkySpec{0x04020C, 0.14, 0.004, 0x4A3A6A, 1, 0xE0D0FF, 0.8, {0, 40, 40}}}) {
  camera->farZ = 900;
  // The projection matrix is built from farZ, so the new distance has no effect until it is
  // rebuilt.
  camera->updateProjectionMatrix();
}

// Repeats the two travel figures given to the constructor, so change them together. At intensity
// 0.5 the speed is 19, and a full slam raises it to 39.9.
double CosmicEyeWorld::travelSpeed(const WorldContext& ctx) const {
  return (9 + 20 * ctx.intensity()) * (1 + 1.1 * slam);
}

// Works on a copy, so the frame's own parameters stay as they are. Saturation 60 becomes 91; 70
// would reach 104.5 and is held at 100.
Color CosmicEyeWorld::pieceColour(const WorldContext& ctx, int i) const {
  visual::RenderParams vivid = ctx.render;
  vivid.saturation = std::min(100.0, ctx.render.saturation * 1.35 + 10);
  return palColor(vivid, i / 16.0);
}

// Shapes are centred on the origin, since posePiece() spins each piece about that point.
gfx::ObjectPtr CosmicEyeWorld::makePiece(int i, const kit::PieceMaterials& m) {
  auto g = gfx::makeGroup();
  switch (i % 4) {
    case 0:
      addPart(*g, geo::icosahedron(1.4f), m.glow, {});
      break;
    case 1:
      addPart(*g, geo::sphere(1, 12, 8), m.body, {});
      addPart(*g, geo::torus(1.8f, 0.12f, 6, 24), m.glow, {}, {1.2f, 0, 0});
      break;
    case 2:
      addPart(*g, geo::octahedron(1.3f), m.glow, {})->scale = {0.6f, 1.6f, 0.6f};
      break;
    default:
      addPart(*g, geo::torus(1.1f, 0.35f, 8, 20), m.glow, {});
  }
  return g;
}

// x serves as an angle round the tube here, and the height passed in is ignored. The radius cycles
// through 16, 19 and 22, which puts neighbouring pieces on different shells.
void CosmicEyeWorld::posePiece(int i, gfx::Object3D& g, double x, double, double z) {
  const double drift = 0.15 * std::sin(t_ * 0.3 + i);
  g.position = kit::onTubeWall(x + drift + gfx::PI, 16 + (i % 3) * 3, z);  // round the top
  g.rotation = {f32(t_ * 0.4 + i), f32(t_ * 0.3), 0};
}

std::vector<std::function<void()>> CosmicEyeWorld::scenery() {
  return {
      [this] {
        eye_ = gfx::makeGroup();
        scene->add(eye_);
        auto white = Material::standard(Color::hex(0xE8E4F0), 0.4f);
        white->emissive = Color::hex(0x504860);
        // Radius 26 centred at -6 puts the front of the eyeball at z = 20. The iris and pupil
        // discs and the offset in journey() all depend on that figure.
        addPart(*eye_, geo::sphere(26, 40, 24), white, {0, 0, -6});
        // Painted once and then reused by later worlds for as long as the program runs, hence the
        // shared mark.
        static gfx::TexturePtr irisPicture;
        if (!irisPicture) {
          irisPicture = gfx::Texture::fromPixels(IRIS_PX, IRIS_PX, paintIris());
          irisPicture->colorSpace = gfx::ColorSpace::Srgb;
          irisPicture->shared = true;
        }
        auto irisMat = Material::basic(Color{1, 1, 1});
        irisMat->map = irisPicture;
        irisMat->transparent = true;
        iris_ = addPart(*eye_, geo::circle(13, 64), irisMat, {0, 0, 19.9f});
        pupil_ = addPart(*eye_, geo::circle(4, 40), Material::basic(Color{0, 0, 0}), {0, 0, 20.1f});
        auto lid = Material::standard(Color::hex(0x2A1838), 0.7f);
        // The lids are the two halves of a sphere of radius 27, one more than the eyeball, so they
        // slide over it without cutting in.
        lidTop_ = addPart(*eye_, geo::sphere(27, 32, 12, 0, 2 * gfx::PI, 0, gfx::PI / 2), lid,
                          {0, 0, -6});
        lidBottom_ =
            addPart(*eye_, geo::sphere(27, 32, 12, 0, 2 * gfx::PI, gfx::PI / 2, gfx::PI / 2), lid,
                    {0, 0, -6});
      },
      [this] {
        for (int b = 0; b < 3; ++b) {
          std::vector<float> pos;
          // Neighbouring points fall into twelve layers 35 apart in depth, so each ring becomes a
          // tunnel and not a flat circle.
          for (int k = 0; k < RING_POINTS; ++k) {
            const double a = k * 2 * gfx::PI / RING_POINTS;
            const double rad = 18 + b * 7;
            pos.insert(pos.end(),
                       {f32(std::cos(a) * rad), f32(std::sin(a) * rad), f32(-(k % 12) * 35.0)});
          }
          auto geom = std::make_shared<gfx::Geometry>();
          geom->setAttribute("position", 3, std::move(pos));
          rings_[b] = addGlowPoints(*scene, geom, glowTexture(), Color{1, 1, 1}, 0.9);
        }
        motes({.count = 700,
               .width = 300,
               .yMin = -150,
               .yMax = 150,
               .depth = 600,
               .colour = 0xFFFFFF,
               .size = 1,
               .wander = 0});
        novaRing_ =
            addPart(*scene, geo::ring(0.9f, 1, 64), kit::additive(Color{1, 1, 1}, 0), {0, 0, -120});
      }};
}

void CosmicEyeWorld::journey(const WorldContext& ctx) {
  const WorldEnvelopes& env = ctx.env;
  const double t = ctx.t;
  t_ = t;
  slam = drops.a();
  nova = drops.b();
  camera->position = {f32(1.5 * std::sin(t * 0.2)), f32(std::cos(t * 0.17)), 6};
  camera->lookAt({0, 0, -60});
  const double z = eyeZ(dist);
  // The front of the eye is 20 ahead of the group's origin, so stepping back by 20 puts the front
  // exactly at z, where the nova ring is placed too.
  eye_->position = {0, 0, f32(z - 20)};
  eye_->visible = z > -EYE_EVERY + 30;
  // The iris takes the palette's hue, pulled toward the loudest tonal source.
  std::string loudest;
  // A source must exceed 0.05 to count; otherwise loudest stays empty and the iris keeps the plain
  // palette colour. On a tie the earlier name wins.
  double best = 0.05;
  for (const char* id : {"harmony", "air", "vocals", "piano", "guitar", "other"}) {
    if (sources().amp(id) > best) {
      best = sources().amp(id);
      loudest = id;
    }
  }
  Color irisColour = palColor(ctx.render, 0.5);
  if (!loudest.empty())
    irisColour = irisColour.lerp(Color::hsl(f32(sources().hue(loudest)), 0.9f, 0.6f),
                                 f32(std::min(0.6, best)));
  iris_->material->color = irisColour * f32(1.4 + 0.8 * env.pulse);
  pupil = dilation(ctx.intensity(), env.tension, slam, env.pulse, sources().low(),
                   sources().amp("bass"), env.downbeatFlare);
  // The disc has radius 4, so pupil 0 gives a radius of 2 and pupil 1 gives 7.2, well inside the
  // iris of 13.
  const float ps = f32(0.5 + 1.3 * pupil);
  pupil_->scale = {ps, ps, 1};
  // The pupil glances toward the loudest active source's side.
  double target = 0, loud = 0;
  // Without sources, or with none active and audible, target stays 0 and the gaze drifts back to
  // the middle.
  if (ctx.frame.sources) {
    for (const auto& s : *ctx.frame.sources) {
      if (s.active && s.amp > loud) {
        loud = s.amp;
        target = 0.9 * s.pan;
      }
    }
  }
  // Closes 30% of the gap in a 0.1 s frame; the cap prevents overshoot in frames longer than a
  // third of a second.
  glance += (target - glance) * std::min(1.0, 3 * ctx.dt);
  iris_->position.x = pupil_->position.x = f32(glance * 5);
  // -1 means no blink is running. A section change restarts the timer even in the middle of a
  // blink, and it returns to -1 once past BLINK_SEC.
  if (ctx.section.change) blinkSec = 0;
  if (blinkSec >= 0) blinkSec += ctx.dt;
  if (blinkSec > BLINK_SEC) blinkSec = -1;
  const double closed = lidClosure(blinkSec);
  lidTop_->rotation.x = f32(-gfx::PI / 2 * (1 - closed) - 0.3);
  lidBottom_->rotation.x = f32(gfx::PI / 2 * (1 - closed) + 0.3);
  const double bands[] = {ctx.frame.cal.bass, ctx.frame.cal.energy, ctx.frame.cal.brightness};
  for (int b = 0; b < 3; ++b) {
    // 35 is the gap between layers, so at the wrap each layer stands where the one ahead of it
    // began: dist 50 gives 40, which becomes 5.
    rings_[b]->position.z = f32(std::fmod(dist * 0.8, 35.0));
    rings_[b]->rotation.z = f32(t * (0.05 + 0.03 * b));
    const float s = f32(1 + 0.25 * bands[b] + 0.1 * env.pulse);
    rings_[b]->scale = {s, s, 1};
    rings_[b]->material->color = palColor(ctx.render, b / 3.0 + 0.15) * f32(0.5 + bands[b]);
  }
  novaRing_->material->opacity = f32(0.8 * nova);
  // The ring was built with an outer radius of 1, so the scale is its radius. As nova falls from 1
  // to 0 it grows from 5 to 125 and fades out.
  const float nr = f32(5 + 120 * (1 - nova));
  novaRing_->scale = {nr, nr, 1};
  novaRing_->position.z = f32(z);
  extraFlash = 0.3 * slam + 0.5 * nova;
}

}  // namespace velqa::worlds
