/*
 * Runs a journey past sixteen voice pieces, with scenery and a sky around them. The constructor
 * copies the shape's settings into the look and the rig; buildStaged then returns the steps that
 * create lights, scenery and pieces, in that order. Each tick first settles the travel distance,
 * then updates the sky, wave, drops and passer, calls the world's own journey(), and finally
 * places and lights the pieces. Both journey() and placePieces rely on values set earlier in the
 * same tick.
 */
#include "worlds/kit/journey.h"

#include <algorithm>
#include <cmath>

#include "worlds/pools.h"

namespace velqa::worlds::kit {

JourneyWorld::JourneyWorld(const JourneyShape& shape)
    : wave(shape.wave.speed, shape.wave.sigma, shape.wave.restart, shape.wave.kick),
      drops(shape.drops.tauA, shape.drops.tauB, shape.drops.overdue),
      passer(shape.passerSec),
      shape_(shape),
      bodyTint_(gfx::Color::hex(shape.bodyTint)) {
  look_.bloomStrength = shape.look.bloomStrength;
  look_.bloomThreshold = shape.look.bloomThreshold;
  look_.envIntensity = shape.look.env;
  look_.flareBloom = 0.3;
  look_.tensionBloom = 0.16;
  const SkySpec& own = shape.sky;
  // Only stored here: the first build stage reads rigConfig, so changes made before that stage
  // runs still count. A shape with its own sky skips the rig entirely.
  rigConfig.night = own.night;
  rigConfig.dayLengthSec = own.dayLengthSec;
  rigConfig.startPhase = own.startPhase;
  rigConfig.ambientNight = own.ambient;
  rigConfig.ambientNightI = own.ambientI;
  rigConfig.dirNight = own.dir;
  rigConfig.dirNightI = own.dirI;
  rigConfig.shadows = own.shadows;
  rigConfig.fogNight = own.fog;
  camera->position = {0, 2.4f, 6};
  camera->lookAt({0, 2.2f, -40});
  look_.beatLift = 0.3;
}

// Spreads the voices evenly over the palette: voice 4 reads it at 0.25, voice 15 at 0.9375.
gfx::Color JourneyWorld::pieceColour(const WorldContext& ctx, int i) const {
  return palColor(ctx.render, i / 16.0);
}

// The stages capture `this`, so the world must outlive them. scenery() itself is called while the
// list is made, before the light stage has run, so work needing the lights belongs inside its
// stages.
std::vector<std::function<void()>> JourneyWorld::buildStaged() {
  std::vector<std::function<void()>> stages = {[this] {
    if (!shape_.own) {
      buildRig(rigConfig);
      return;
    }
    const OwnSkySpec& own = *shape_.own;
    fogDensity = own.fog;
    ambientLight = gfx::makeAmbient(gfx::Color::hex(own.ambient), static_cast<float>(own.ambientI));
    sunLight = std::make_shared<gfx::DirectionalLight>(gfx::Color::hex(own.sun),
                                                       static_cast<float>(own.sunI));
    sunLight->position = own.sunFrom;
    if (own.shadows) enableShadow(*sunLight);
    scene->add(ambientLight);
    scene->add(sunLight);
  }};
  for (auto& s : scenery()) stages.push_back(std::move(s));
  stages.push_back([this] {
    for (int i = 0; i < VOICE_PIECES; ++i) {
      Piece& p = pieces_[i];
      // Every piece owns its two materials because placePieces recolours them separately for each
      // voice.
      p.m.body = gfx::Material::standard(bodyTint_, 0.8f);
      p.m.glow = gfx::Material::standard(gfx::Color{0.2f, 0.2f, 0.2f}, 0.5f);
      p.m.glow->emissive = {1, 1, 1};
      p.group = makePiece(i, p.m);
      // Starts the pieces in the middle of sixteen equal slots: with limit 12 and span 160, piece
      // 0 stands at -17 and piece 15 at -167.
      p.z = -shape_.pieces.limit - (i + 0.5) * shape_.pieces.span / VOICE_PIECES;
      // No frame exists yet, so the pan is 0 here; placePieces picks a new place from the live pan
      // when the piece wraps.
      p.x = pieceAcross(i, 0, r());
      p.y = pieceHeight(i);
      scene->add(p.group);
    }
  });
  return stages;
}

void JourneyWorld::tick(const WorldContext& ctx) {
  speed = travelSpeed(ctx);
  move = speed * ctx.dt;
  dist += move;
  if (shape_.own) {
    // The world's own sky; its ambient light breathes with the kick like the rig's does.
    const OwnSky own{gfx::Color::hex(shape_.own->base), shape_.own->bgMix, fogDensity};
    skyColour = skyShift(ctx, own.colour(ctx.render));
    own.apply(*scene, skyColour);
    // Assigned from the configured base instead of multiplied in place, so pulses cannot pile up
    // over frames; a full pulse gives 1.7 times the base.
    ambientLight->intensity = static_cast<float>(shape_.own->ambientI * (1 + 0.7 * ctx.env.pulse));
  } else {
    // Has to run before the in-place multiplications below, which scale the intensities the rig
    // holds at that moment.
    updateSky(ctx, {move, rainMul()});
    // The ambient light breathes with the kick, so the whole valley answers the beat.
    rig()->ambient->intensity *= static_cast<float>(1 + 0.7 * ctx.env.pulse);
    rig()->dirLight->intensity *= static_cast<float>(1 + 0.3 * ctx.env.pulse);
  }
  wave.step(ctx.env, ctx.dt);
  sinceDrop_ += ctx.dt;
  // The gap counts from the last accepted drop; one that comes too early is ignored and does not
  // restart the clock.
  const bool drop = ctx.drop() && sinceDrop_ >= shape_.drops.minGapSec;
  if (drop) sinceDrop_ = 0;
  fired = drops.update(drop, ctx.dt);
  passerStarted = passer.update(ctx.section.change, ctx.dt);
  // Cleared just before journey(), so whatever it adds lasts for this frame only and reaches
  // placePieces right after.
  extraFlash = 0;
  pieceExtra.fill(0);
  journey(ctx);
  placePieces(ctx);
}

void JourneyWorld::placePieces(const WorldContext& ctx) {
  const double gain = pieceGain(ctx);
  for (int i = 0; i < VOICE_PIECES; ++i) {
    Piece& p = pieces_[i];
    // The place across the path is chosen anew only when scrollZ reports true, so a piece keeps
    // its lane while it travels even if the voice's pan moves.
    if (scrollZ(p.z, move, shape_.pieces.limit, shape_.pieces.span)) {
      p.x = pieceAcross(i, ctx.pan(i), r());
      p.y = pieceHeight(i);
    }
    const VoiceDrive v = driveVoice(
        ctx, i, wave.at(p.z),
        extraFlash + pieceExtra[i] + 0.35 * ctx.env.downbeatFlare + 0.2 * ctx.env.tension,
        shape_.flashCap);
    // With amp 0.5, flash 0.2, no pulse and gain 1 this is 0.15 + 0.55 + 0.2 = 0.9, and the
    // emissive intensity below becomes 0.2 + 1.6 x 0.9 = 1.64.
    pieceLight[i] = (0.15 + 1.1 * v.amp + v.flash + 0.3 * ctx.env.pulse) * gain;
    const gfx::Color c = pieceColour(ctx, i);
    p.m.glow->emissive = c;
    p.m.glow->color = c * 0.3f;
    p.m.glow->emissiveIntensity = static_cast<float>(0.2 + 1.6 * pieceLight[i]);
    // Seven tenths of the way to the shared tint, so the body shows just a hint of the voice's
    // colour.
    p.m.body->color = c.lerp(bodyTint_, 0.7f);
    posePiece(i, *p.group, p.x, p.y, p.z);
  }
}

// Bend and bob go into the drawn position alone; the stored lane stays straight. The yaw's sign
// comes from the unbent x, so a curve in the path cannot flip a piece to face the other way.
void JourneyWorld::posePiece(int, gfx::Object3D& g, double x, double y, double z) {
  g.position = {static_cast<float>(x + bendAt(z)), static_cast<float>(y + pieceBob(x, z)),
                static_cast<float>(z)};
  g.rotation.y = static_cast<float>(x < 0 ? shape_.pieceYaw : -shape_.pieceYaw);
}

}  // namespace velqa::worlds::kit
