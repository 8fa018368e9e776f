// Image-based lighting: a radiance cube map prefiltered into mip levels of rising roughness,
// sampled by physically based materials for their reflections and diffuse fill.
//
// Two sources: the neutral studio room (a light box with soft panels, computed analytically and
// prefiltered once per process, then shared), and an equirectangular image (an HDR sky).
#pragma once

#include <memory>

#include "gfx/texture.h"

namespace velqa::gfx {

class Environment {
 public:
  Environment() = default;
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  unsigned cubeTexture = 0;
  int size = 0;    // face size of level 0
  int levels = 0;  // mip levels; the last is the roughest
  // The roughest level averaged over each face (+x, -x, +y, -y, +z, -z; RGB each): diffuse
  // fill evaluated without a cube-map lookup.
  float ambientCube[18] = {};
  bool hasAmbientCube = false;
  // Shared environments live for the process: no world's teardown releases them.
  bool shared = false;
  void dispose();
};

using EnvironmentPtr = std::shared_ptr<Environment>;

// The prefiltered studio room, built on first call (needs a current GL context) and shared;
// `blur` widens the sharpest level (0.04 gives a slightly soft mirror). Throws
// std::runtime_error when the bake cannot run.
EnvironmentPtr roomEnvironment(float blur = 0.04f);
// Prefilters an equirectangular texture into a new, unshared environment.
EnvironmentPtr environmentFromEquirect(Texture& equirect, float blur = 0.04f);

// The room's radiance in a direction (linear light), as the bake sees it. For tests.
Vec3 roomRadiance(const Vec3& direction);

}  // namespace velqa::gfx
