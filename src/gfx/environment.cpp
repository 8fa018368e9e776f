#include "gfx/environment.h"

#include <epoxy/gl.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>
#include <algorithm>

#include "gfx/gpu_resources.h"
#include "platform/gpu/program.h"

namespace velqa::gfx {

namespace {

constexpr int ENV_SIZE = 64;
constexpr int ENV_LEVELS = 6;
constexpr int ENV_SAMPLES = 64;

// The studio room: a dark box around the viewer with soft light panels, so metals show
// bright highlights over deep reflections. Shared by the bake shader and roomRadiance() so
// tests can check the bake against the analytic room.
constexpr float CEILING = 0.09f, FLOOR_R = 0.045f, FLOOR_G = 0.043f, FLOOR_B = 0.04f, WALL = 0.07f;

std::string roomGlsl() {
  char buf[2048];
  std::snprintf(buf, sizeof buf, R"(
vec3 roomRadiance(vec3 d) {
  vec3 lo = vec3(-5.0, -1.5, -5.0), hi = vec3(5.0, 4.5, 5.0);
  vec3 inv = 1.0 / max(abs(d), vec3(1e-6)) * sign(d + vec3(1e-9));
  vec3 tFar = max(hi * inv, lo * inv);
  float t = min(tFar.x, min(tFar.y, tFar.z));
  vec3 p = d * t;
  vec3 c;
  if (t == tFar.y) {
    c = d.y > 0.0 ? vec3(%.4f) : vec3(%.4f, %.4f, %.4f);
    if (d.y > 0.0 && abs(p.x) < 2.2 && abs(p.z) < 2.2) c = vec3(5.0);
  } else if (t == tFar.x) {
    c = vec3(%.4f);
    if (d.x < 0.0 && p.y > 0.4 && p.y < 3.6 && abs(p.z) < 1.6) c = vec3(3.2, 3.05, 2.85);
    if (d.x > 0.0 && p.y > 0.0 && p.y < 2.6 && p.z > -3.2 && p.z < -0.4) c = vec3(1.9, 2.0, 2.15);
  } else {
    c = vec3(%.4f);
    if (d.z < 0.0 && p.y > 2.4 && p.y < 3.1 && abs(p.x) < 4.0) c = vec3(2.6);
    if (d.z > 0.0 && p.y > 1.0 && p.y < 3.0 && p.x > -1.0 && p.x < 2.0) c = vec3(1.6);
  }
  return c;
}
)",
                CEILING, FLOOR_R, FLOOR_G, FLOOR_B, WALL, WALL);
  return buf;
}

const char* const BAKE_FRAG = R"(
uniform int uFace;
uniform float uSize;
uniform float uRoughness;
uniform int uSource;  // 0 = room, 1 = equirectangular texture
uniform sampler2D uEquirect;
out vec4 outColor;
const float PI = 3.14159265359;

vec3 faceDirection(vec2 st) {
  float s = st.x, t = st.y;
  if (uFace == 0) return vec3(1.0, -t, -s);
  if (uFace == 1) return vec3(-1.0, -t, s);
  if (uFace == 2) return vec3(s, 1.0, t);
  if (uFace == 3) return vec3(s, -1.0, -t);
  if (uFace == 4) return vec3(s, -t, 1.0);
  return vec3(-s, -t, -1.0);
}

vec3 radiance(vec3 d) {
  if (uSource == 1) {
    vec2 uv = vec2(atan(d.z, d.x) / (2.0 * PI) + 0.5, asin(clamp(d.y, -1.0, 1.0)) / PI + 0.5);
    return textureLod(uEquirect, uv, 0.0).rgb;
  }
  return roomRadiance(d);
}

float radicalInverse(int i) {
  uint b = uint(i);
  b = (b << 16u) | (b >> 16u);
  b = ((b & 0x55555555u) << 1u) | ((b & 0xAAAAAAAAu) >> 1u);
  b = ((b & 0x33333333u) << 2u) | ((b & 0xCCCCCCCCu) >> 2u);
  b = ((b & 0x0F0F0F0Fu) << 4u) | ((b & 0xF0F0F0F0u) >> 4u);
  b = ((b & 0x00FF00FFu) << 8u) | ((b & 0xFF00FF00u) >> 8u);
  return float(b) * 2.3283064365386963e-10;
}

void main() {
  vec2 st = gl_FragCoord.xy / uSize * 2.0 - 1.0;
  vec3 n = normalize(faceDirection(st));
  vec3 up = abs(n.y) < 0.999 ? vec3(0.0, 1.0, 0.0) : vec3(1.0, 0.0, 0.0);
  vec3 tx = normalize(cross(up, n));
  vec3 ty = cross(n, tx);
  float a = uRoughness * uRoughness;
  vec3 sum = vec3(0.0);
  float weight = 0.0;
  // GGX importance samples around the texel's direction, with view = normal.
  for (int i = 0; i < SAMPLES; ++i) {
    vec2 xi = vec2(float(i) / float(SAMPLES), radicalInverse(i));
    float phi = 2.0 * PI * xi.x;
    float cosT = sqrt((1.0 - xi.y) / (1.0 + (a * a - 1.0) * xi.y));
    float sinT = sqrt(1.0 - cosT * cosT);
    vec3 h = tx * (sinT * cos(phi)) + ty * (sinT * sin(phi)) + n * cosT;
    vec3 l = 2.0 * dot(n, h) * h - n;
    float nl = dot(n, l);
    if (nl > 0.0) {
      sum += radiance(l) * nl;
      weight += nl;
    }
  }
  outColor = vec4(sum / max(weight, 1e-4), 1.0);
}
)";

std::string bakeFragment() {
  return std::string("#version 300 es\nprecision highp float;\nprecision highp int;\n#define SAMPLES ") +
         std::to_string(ENV_SAMPLES) + "\n" + roomGlsl() + BAKE_FRAG;
}

// Averages each face of the roughest level (a few texels) into the six-axis ambient cube.
// Uses the bound framebuffer; a read the driver refuses leaves the cube unset.
void readAmbientCube(Environment& env) {
  const int level = env.levels - 1;
  const int size = std::max(1, env.size >> level);
  std::vector<float> px(static_cast<size_t>(size * size * 4));
  for (int face = 0; face < 6; ++face) {
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_CUBE_MAP_POSITIVE_X + face,
                           env.cubeTexture, level);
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

Environment::~Environment() { dispose(); }

void Environment::dispose() { deleteTexture(cubeTexture); }

EnvironmentPtr roomEnvironment(float blur) {
  // One bake per blur value for the whole process.
  static std::map<float, EnvironmentPtr> cache;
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

Vec3 roomRadiance(const Vec3& d) {
  const Vec3 lo{-5, -1.5f, -5}, hi{5, 4.5f, 5};
  const auto axisT = [](float dv, float l, float h) {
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
