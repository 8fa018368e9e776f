/*
 * Bakes a small cube map of incoming light, from an analytic room or an equirectangular texture.
 * Both makers end in bake(), which assembles the shader text, draws each face of each mip level
 * through one framebuffer, reads the smallest level back into the ambient cube, then restores the
 * caller's framebuffer and viewport. Room bakes stay in a process-wide cache keyed by blur;
 * texture bakes are kept only by the caller. roomRadiance() alone works without GL.
 */
#include "gfx/environment.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "gfx/gpu_resources.h"
#include "platform/gpu/program.h"

namespace velqa::gfx {

namespace {

// Six levels halve the face from 64 down to 2 texels. A 64-texel face allows at most 7 levels and
// bake() divides by ENV_LEVELS - 1, so the count must stay between 2 and 7.
constexpr int ENV_SIZE = 64;
constexpr int ENV_LEVELS = 6;
constexpr int ENV_SAMPLES = 64;

// The studio room: a dark box around the viewer with soft light panels, so metals show
// bright highlights over deep reflections. Shared by the bake shader and roomRadiance() so
// tests can check the bake against the analytic room.
constexpr float CEILING = 0.09f, FLOOR_R = 0.045f, FLOOR_G = 0.043f, FLOOR_B = 0.04f, WALL = 0.07f;

// The room's GLSL, with its colours written in where the file has @CEILING@, @FLOOR_R@, ...
std::string roomGlsl() {
  std::string text = platform::gpu::shaderSource("/shaders/gfx/environment_room.glsl");
  const struct {
    const char* token;
    float value;
  } values[] = {{"@CEILING@", CEILING},
                {"@FLOOR_R@", FLOOR_R},
                {"@FLOOR_G@", FLOOR_G},
                {"@FLOOR_B@", FLOOR_B},
                {"@WALL@", WALL}};
  for (const auto& v : values) {
    char number[32];
    // Four decimals: 0.07 becomes 0.0700, which GLSL reads as a float. A colour with finer steps
    // would no longer match roomRadiance().
    std::snprintf(number, sizeof number, "%.4f", v.value);
    for (size_t at = text.find(v.token); at != std::string::npos; at = text.find(v.token, at)) {
      text.replace(at, std::strlen(v.token), number);
    }
  }
  return text;
}

// The bake runs on the prologue, the sample count, the room, then this body.
constexpr const char* BAKE_PROLOGUE = "/shaders/gfx/prologue.glsl";
constexpr const char* BAKE_FRAG = "/shaders/gfx/environment_bake.frag";

std::string bakeFragment() {
  return platform::gpu::shaderSource(BAKE_PROLOGUE) + "#define SAMPLES " +
         std::to_string(ENV_SAMPLES) + "\n" + roomGlsl() + platform::gpu::shaderSource(BAKE_FRAG);
}

// Averages each face of the roughest level (a few texels) into the six-axis ambient cube.
// Uses the bound framebuffer; a read the driver refuses leaves the cube unset.
void readAmbientCube(Environment& env) {
  // After bake() this is level 5, with 2 x 2 texels a face, so each channel is the mean of four
  // pixels.
  const int level = env.levels - 1;
  const int size = std::max(1, env.size >> level);
  std::vector<float> px(static_cast<size_t>(size * size * 4));
  for (int face = 0; face < 6; ++face) {
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                           GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, env.cubeTexture, level);
    // Old errors are drained first, so the check after glReadPixels reports on this read alone.
    while (glGetError() != GL_NO_ERROR) {
    }
    glReadPixels(0, 0, size, size, GL_RGBA, GL_FLOAT, px.data());
    if (glGetError() != GL_NO_ERROR) return;
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int i = 0; i < size * size; ++i) sum += px[static_cast<size_t>(i * 4 + c)];
      env.ambientCube[face * 3 + c] = static_cast<float>(sum / (size * size));
    }
  }
  env.hasAmbientCube = true;
}

// Renders every face and level of a new cube map from the source.
EnvironmentPtr bake(int source, unsigned equirectTexture, float blur) {
  std::string err;
  // Built before the bake has a texture or framebuffer of its own, so a failed build can throw
  // with nothing to release.
  auto prog = platform::gpu::buildProgram(platform::gpu::FULLSCREEN_VERT_300, bakeFragment(), &err);
  if (!prog) throw std::runtime_error("environment bake: " + err);
  auto env = std::make_shared<Environment>();
  env->size = ENV_SIZE;
  env->levels = ENV_LEVELS;
  env->cubeTexture = genTexture();
  GLint prevFbo = 0, viewport[4];
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &prevFbo);
  glGetIntegerv(GL_VIEWPORT, viewport);
  glBindTexture(GL_TEXTURE_CUBE_MAP, env->cubeTexture);
  // Half floats hold the room's values above 1, such as the ceiling panel's 5, which an 8-bit
  // normalised format would clip.
  glTexStorage2D(GL_TEXTURE_CUBE_MAP, ENV_LEVELS, GL_RGBA16F, ENV_SIZE, ENV_SIZE);
  glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_CUBE_MAP, 0);

  unsigned fbo = genFramebuffer();
  platform::gpu::FullscreenTriangle tri;
  platform::gpu::resetGlState();
  glUseProgram(prog->id());
  glUniform1i(prog->uniform("uSource"), source);
  glUniform1i(prog->uniform("uEquirect"), 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, equirectTexture);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  bool complete = true;
  for (int level = 0; level < ENV_LEVELS; ++level) {
    const int size = ENV_SIZE >> level;
    const float t = static_cast<float>(level) / (ENV_LEVELS - 1);
    // With blur 0.04 the levels get 0.04, 0.04, 0.16, 0.36, 0.64 and 1, and the shader receives
    // the square roots: 0.2, 0.2, 0.4, 0.6, 0.8 and 1.
    const float rough = std::max(blur, t * t);
    glViewport(0, 0, size, size);
    glUniform1f(prog->uniform("uSize"), static_cast<float>(size));
    glUniform1f(prog->uniform("uRoughness"), std::sqrt(rough));
    for (int face = 0; face < 6; ++face) {
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                             GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, env->cubeTexture, level);
      if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        complete = false;
        break;
      }
      glUniform1i(prog->uniform("uFace"), face);
      tri.draw();
    }
    if (!complete) break;
  }
  // Must run before the caller's framebuffer is bound again, since it attaches the cube's faces to
  // whichever one is bound.
  if (complete) readAmbientCube(*env);
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(prevFbo));
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  deleteFramebuffer(fbo);
  platform::gpu::resetGlState();
  if (!complete) {
    env->dispose();
    throw std::runtime_error("environment bake: half-float cube faces cannot be rendered");
  }
  return env;
}

}  // namespace

Environment::~Environment() {
  dispose();
}

void Environment::dispose() {
  deleteTexture(cubeTexture);
}

EnvironmentPtr roomEnvironment(float blur) {
  // One bake per blur value for the whole process.
  static std::map<float, EnvironmentPtr> cache;
  // The key is the exact float, so 0.04 and 0.041 are two bakes. An entry whose cubeTexture is 0
  // is baked anew, and a bake that throws adds nothing.
  auto it = cache.find(blur);
  if (it != cache.end() && it->second->cubeTexture) return it->second;
  EnvironmentPtr env = bake(0, 0, blur);
  env->shared = true;
  cache[blur] = env;
  return env;
}

EnvironmentPtr environmentFromEquirect(Texture& equirect, float blur) {
  const unsigned tex = textureHandle(equirect);
  if (!tex) throw std::runtime_error("environment bake: the image has no pixels");
  return bake(1, tex, blur);
}

// Follows the ray from the origin to where it leaves the room's box, then colours that point.
// Straight up, t is 4.5 and the point lies in the ceiling panel, giving 5. Straight along -x, t is
// 5 but y = 0 is below the panel's 0.4, giving the wall's 0.07.
Vec3 roomRadiance(const Vec3& d) {
  const Vec3 lo{-5, -1.5f, -5}, hi{5, 4.5f, 5};
  const auto axisT = [](float dv, float l, float h) {
    // A ray parallel to these two walls never reaches them; the huge distance drops the axis from
    // the minimum and avoids dividing by zero.
    if (std::abs(dv) < 1e-6f) return 1e30f;
    return dv > 0 ? h / dv : l / dv;
  };
  const float tx = axisT(d.x, lo.x, hi.x), ty = axisT(d.y, lo.y, hi.y), tz = axisT(d.z, lo.z, hi.z);
  const float t = std::min({tx, ty, tz});
  const Vec3 p = d * t;
  if (t == ty) {
    if (d.y > 0 && std::abs(p.x) < 2.2f && std::abs(p.z) < 2.2f) return {5, 5, 5};
    return d.y > 0 ? Vec3{CEILING, CEILING, CEILING} : Vec3{FLOOR_R, FLOOR_G, FLOOR_B};
  }
  if (t == tx) {
    if (d.x < 0 && p.y > 0.4f && p.y < 3.6f && std::abs(p.z) < 1.6f) return {3.2f, 3.05f, 2.85f};
    if (d.x > 0 && p.y > 0 && p.y < 2.6f && p.z > -3.2f && p.z < -0.4f) return {1.9f, 2, 2.15f};
    return {WALL, WALL, WALL};
  }
  if (d.z < 0 && p.y > 2.4f && p.y < 3.1f && std::abs(p.x) < 4) return {2.6f, 2.6f, 2.6f};
  if (d.z > 0 && p.y > 1 && p.y < 3 && p.x > -1 && p.x < 2) return {1.6f, 1.6f, 1.6f};
  return {WALL, WALL, WALL};
}

}  // namespace velqa::gfx
