// The procedural textures the worlds share: glow, bump, caustic and nebula. Each is generated
// once per process for its key and marked shared, so no world's teardown releases it. A world
// that needs its own repeat or offset takes a private copy with ownTexture().
//
// Every painter draws from the same seeded generator (SeededRandom), so the pictures repeat
// exactly from run to run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gfx/texture.h"

namespace velqa::worlds {

// s <- low 31 bits of (s x 1103515245 + 12345), with the product and the sum rounded to
// double precision first; each output is s / 2147483647.
class SeededRandom {
 public:
  explicit SeededRandom(double seed) : s_(seed) {}
  double operator()();
  double state() const { return s_; }

 private:
  double s_;
};

// 128x128 white radial glow: alpha 1 at the centre, 0.45 at 0.35 of the radius, 0 at the rim.
gfx::TexturePtr glowTexture();
// 256x256 grey noise, smoothed over 3x3, repeat-wrapped.
gfx::TexturePtr bumpTexture(double scale = 1);
// size x size grey cellular veins, repeat-wrapped.
gfx::TexturePtr causticTexture(int size = 256, int cells = 9);
// Soft white cloud of 46 blobs on transparent, 256 (96 with baked textures) square.
gfx::TexturePtr nebulaTexture(int seed = 1);
// A private, unshared copy.
gfx::TexturePtr ownTexture(const gfx::TexturePtr& texture);

// The pixel computations behind the bump and caustic textures (RGBA, top row first), for tests.
std::vector<uint8_t> bumpPixels(double scale);
std::vector<uint8_t> causticPixels(int size, int cells);

// Shared textures made so far (for tests).
size_t sharedTextureCount();

// The glow painter itself, for worlds that need a private copy painted alike.
void paintGlow(platform::gpu::Canvas2D& c, int width, int height);

}  // namespace velqa::worlds
