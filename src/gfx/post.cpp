#include "gfx/post.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace velqa::gfx {

using platform::gpu::RenderTarget;
using platform::gpu::TargetFormat;

namespace {

constexpr int BLOOM_LEVELS = 5;
constexpr int MAX_KERNEL = 11;

// The #version and precision in front of the passes whose features are #defines (blur, output).
constexpr const char* PROLOGUE = "/shaders/gfx/post/prologue.glsl";

// The bright pass goes straight to quarter size: four bilinear taps, each the average of a 2x2
// block of the frame, are thresholded one by one and averaged, so small bright things (a
// one-pixel star) keep the share of light a half-size bright pass would give them.
constexpr const char* BRIGHT_FRAG = "/shaders/gfx/post/bright.frag";

// A separable Gaussian whose neighbouring taps are paired into one bilinear fetch each: the
// same weights for about half the texture reads.
// The loop bound is fixed per program (PAIRS), so the loop unrolls and a level does exactly
// its own taps.
constexpr const char* BLUR_FRAG = "/shaders/gfx/post/blur.frag";

// Sums the blurred levels at half size, so the output pass reads one bloom picture.
constexpr const char* COMBINE_FRAG = "/shaders/gfx/post/combine.frag";

constexpr const char* AO_FRAG = "/shaders/gfx/post/ao.frag";

// Occlusion and grade are compiled in only when the chain has them (USE_AO, USE_GRADE).
constexpr const char* FINAL_FRAG = "/shaders/gfx/post/final.frag";

// Shader files are read here, so a missing one fails the pass like a compile error does.
std::shared_ptr<platform::gpu::Program> build(const char* frag, const char* what) {
  std::string err;
  auto p = platform::gpu::ProgramCache::instance().get(platform::gpu::FULLSCREEN_VERT_300,
                                                       platform::gpu::shaderSource(frag), &err);
  if (!p) throw std::runtime_error(std::string("post chain ") + what + ": " + err);
  return p;
}

// Passes whose features are chosen by #defines: the prologue, the defines, then the body.
std::shared_ptr<platform::gpu::Program> build(const std::string& defines, const char* frag,
                                              const char* what) {
  std::string err;
  const std::string src =
      platform::gpu::shaderSource(PROLOGUE) + defines + platform::gpu::shaderSource(frag);
  auto p =
      platform::gpu::ProgramCache::instance().get(platform::gpu::FULLSCREEN_VERT_300, src, &err);
  if (!p) throw std::runtime_error(std::string("post chain ") + what + ": " + err);
  return p;
}

struct PairedKernel {
  float centre = 1;
  int pairs = 0;
  float offsets[6] = {};
  float weights[6] = {};
};

// Gaussian taps 0..radius (normalised over both sides), then taps 1+2, 3+4, ... merged into
// one fetch placed between them by their weights. `scale` is the size of the level's pixels
// relative to the nominal level's: the same blur measured in pixels of a finer level.
PairedKernel gaussianKernel(int nominalRadius, float scale) {
  const float sigma = (0.5f * static_cast<float>(nominalRadius) + 0.5f) * scale;
  const int radius =
      std::max(1, static_cast<int>(std::ceil(static_cast<float>(nominalRadius) * scale)));
  float w[12] = {};
  float sum = 0;
  for (int i = 0; i <= radius && i < 12; ++i) {
    w[i] = std::exp(-0.5f * i * i / (sigma * sigma));
    sum += i == 0 ? w[i] : 2 * w[i];
  }
  PairedKernel k;
  k.centre = w[0] / sum;
  for (int i = 1; i <= radius && k.pairs < 6; i += 2) {
    const float a = w[i] / sum, b = i + 1 <= radius ? w[i + 1] / sum : 0;
    k.weights[k.pairs] = a + b;
    k.offsets[k.pairs] = (i * a + (i + 1) * b) / (a + b);
    ++k.pairs;
  }
  return k;
}

// The bloom pyramid runs one octave below the nominal one (its first level at a quarter of
// the output size instead of a half), with each level's Gaussian scaled to the same width in
// output pixels. The glow keeps its shape; the blur reads a quarter of the texels.
constexpr float BLOOM_PIXEL_SCALE = 0.5f;

}  // namespace

float bloomLevelWeight(int level, float radius) {
  static const float W[BLOOM_LEVELS] = {1.0f, 0.8f, 0.6f, 0.4f, 0.2f};
  const float w = W[std::clamp(level, 0, BLOOM_LEVELS - 1)];
  return w + ((1.2f - w) - w) * radius;
}

int bloomKernelRadius(int level) {
  return 3 + 2 * std::clamp(level, 0, BLOOM_LEVELS - 1);
}

Vec3 acesFilmic(const Vec3& in) {
  const auto mul = [](const float m[9], const Vec3& v) {
    return Vec3{m[0] * v.x + m[3] * v.y + m[6] * v.z, m[1] * v.x + m[4] * v.y + m[7] * v.z,
                m[2] * v.x + m[5] * v.y + m[8] * v.z};
  };
  static const float inputMat[9] = {0.59719f, 0.07600f, 0.02840f, 0.35458f, 0.90834f,
                                    0.13383f, 0.04823f, 0.01566f, 0.83777f};
  static const float outputMat[9] = {1.60475f,  -0.10208f, -0.00327f, -0.53108f, 1.10813f,
                                     -0.07276f, -0.07367f, -0.00605f, 1.07602f};
  const Vec3 c = mul(inputMat, in);
  const auto fit = [](float v) {
    return (v * (v + 0.0245786f) - 0.000090537f) / (v * (0.983729f * v + 0.4329510f) + 0.238081f);
  };
  const Vec3 o = mul(outputMat, {fit(c.x), fit(c.y), fit(c.z)});
  return {std::clamp(o.x, 0.0f, 1.0f), std::clamp(o.y, 0.0f, 1.0f), std::clamp(o.z, 0.0f, 1.0f)};
}

Vec3 displayColour(const Vec3& linear, float exposure) {
  const Vec3 m = acesFilmic(
      Vec3{std::max(0.0f, linear.x), std::max(0.0f, linear.y), std::max(0.0f, linear.z)} *
      (exposure / 0.6f));
  return {Color::linearToSrgb(m.x), Color::linearToSrgb(m.y), Color::linearToSrgb(m.z)};
}

Vec3 applyGrade(const Vec3& in, const GradeSettings& g, float u, float v) {
  Vec3 c = in + Vec3{g.lift, g.lift, g.lift};
  c = (c - Vec3{0.5f, 0.5f, 0.5f}) * g.contrast + Vec3{0.5f, 0.5f, 0.5f};
  const float l = 0.299f * c.x + 0.587f * c.y + 0.114f * c.z;
  c = Vec3{l, l, l} + (c - Vec3{l, l, l}) * g.saturation;
  c = {c.x * g.tint.r, c.y * g.tint.g, c.z * g.tint.b};
  const float dx = u - 0.5f, dy = v - 0.5f;
  c *= std::clamp(1 - (dx * dx + dy * dy) * g.vignette * 2, 0.0f, 1.0f);
  return {std::clamp(c.x, 0.0f, 1.0f), std::clamp(c.y, 0.0f, 1.0f), std::clamp(c.z, 0.0f, 1.0f)};
}

PostChain::PostChain(int width, int height)
    : width_(std::max(1, width)), height_(std::max(1, height)) {
  bright_ = build(BRIGHT_FRAG, "bright pass");
  for (int i = 0; i < BLOOM_LEVELS; ++i) {
    const PairedKernel k = gaussianKernel(bloomKernelRadius(i), BLOOM_PIXEL_SCALE);
    blur_.push_back(build("#define PAIRS " + std::to_string(k.pairs) + "\n", BLUR_FRAG, "blur"));
  }
  combine_ = build(COMBINE_FRAG, "bloom sum");
  finalProgram(false, true, false);
  tri_ = std::make_unique<platform::gpu::FullscreenTriangle>();
  ensureTargets();
}

PostChain::~PostChain() {
  dispose();
}

void PostChain::dispose() {
  if (disposed_) return;
  disposed_ = true;
  scene_.dispose();
  bloomA_.clear();
  bloomB_.clear();
  aoTarget_.reset();
  bright_.reset();
  blur_.clear();
  combine_.reset();
  ao_.reset();
  for (auto& f : final_) f.reset();
  tri_.reset();
}

void PostChain::setSize(int width, int height) {
  width_ = std::max(1, width);
  height_ = std::max(1, height);
  ensureTargets();
}

void PostChain::ensureTargets() {
  scene_.resize(width_, height_, samples);
  if (bloomA_.empty()) {
    for (int i = 0; i < BLOOM_LEVELS; ++i) {
      bloomA_.push_back(std::make_unique<RenderTarget>(1, 1, TargetFormat::Rgba16F));
      bloomB_.push_back(std::make_unique<RenderTarget>(1, 1, TargetFormat::Rgba16F));
    }
  }
  int w = std::max(1, width_ / 2), h = std::max(1, height_ / 2);
  for (int i = 0; i < BLOOM_LEVELS; ++i) {
    w = std::max(1, w / 2);
    h = std::max(1, h / 2);
    bloomA_[i]->resize(w, h);
    bloomB_[i]->resize(w, h);
  }
  if (ao && !ao_) {
    // Without its program the chain runs without occlusion rather than failing.
    try {
      ao_ = build(AO_FRAG, "ambient occlusion");
    } catch (const std::exception&) {
      ao.reset();
    }
  }
  if (ao) {
    if (!aoTarget_) aoTarget_ = std::make_unique<RenderTarget>(1, 1);
    aoTarget_->resize(std::max(1, width_ / 2), std::max(1, height_ / 2));
  }
}

std::shared_ptr<platform::gpu::Program>& PostChain::finalProgram(bool useAo, bool useBloom,
                                                                 bool useGrade) {
  auto& p = final_[(useAo ? 4 : 0) + (useBloom ? 2 : 0) + (useGrade ? 1 : 0)];
  if (!p) {
    std::string defines;
    if (useAo) defines += "#define USE_AO\n";
    if (useBloom) defines += "#define USE_BLOOM\n";
    if (useGrade) defines += "#define USE_GRADE\n";
    p = build(defines, FINAL_FRAG, "output");
  }
  return p;
}

void PostChain::renderBloom() {
  // Bright pass straight into the first level at a quarter of the size.
  bloomA_[0]->bind();
  glUseProgram(bright_->id());
  glUniform1i(bright_->uniform("uTex"), 0);
  glUniform1f(bright_->uniform("uThreshold"), bloom.threshold);
  glUniform2f(bright_->uniform("uTexel"), 1.0f / static_cast<float>(scene_.width()),
              1.0f / static_cast<float>(scene_.height()));
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, scene_.colorTexture());
  tri_->draw();

  for (int i = 0; i < BLOOM_LEVELS; ++i) {
    const platform::gpu::Program& blur = *blur_[static_cast<size_t>(i)];
    glUseProgram(blur.id());
    glUniform1i(blur.uniform("uTex"), 0);
    const int uStep = blur.uniform("uStep");
    const PairedKernel k = gaussianKernel(bloomKernelRadius(i), BLOOM_PIXEL_SCALE);
    glUniform1f(blur.uniform("uCentre"), k.centre);
    glUniform1fv(blur.uniformArray("uOffsets"), k.pairs, k.offsets);
    glUniform1fv(blur.uniformArray("uWeights"), k.pairs, k.weights);
    RenderTarget& a = *bloomA_[i];
    RenderTarget& b = *bloomB_[i];
    // Horizontal: from the previous level (downsampling on the way) or this level's bright pass.
    const RenderTarget& src = i == 0 ? a : *bloomA_[i - 1];
    b.bind();
    glBindTexture(GL_TEXTURE_2D, src.texture());
    glUniform2f(uStep, 1.0f / static_cast<float>(b.width()), 0);
    tri_->draw();
    a.bind();
    glBindTexture(GL_TEXTURE_2D, b.texture());
    glUniform2f(uStep, 0, 1.0f / static_cast<float>(a.height()));
    tri_->draw();
  }
  // The weighted sum of the levels goes into the first level's spare target.
  bloomB_[0]->bind();
  glUseProgram(combine_->id());
  const char* names[BLOOM_LEVELS] = {"uBloom0", "uBloom1", "uBloom2", "uBloom3", "uBloom4"};
  float weights[BLOOM_LEVELS];
  for (int i = 0; i < BLOOM_LEVELS; ++i) {
    weights[i] = bloomLevelWeight(i, bloom.radius);
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, bloomA_[i]->texture());
    glUniform1i(combine_->uniform(names[i]), i);
  }
  glUniform1fv(combine_->uniformArray("uBloomWeights"), BLOOM_LEVELS, weights);
  tri_->draw();
  for (int i = 0; i < BLOOM_LEVELS; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  glActiveTexture(GL_TEXTURE0);
}

void PostChain::renderAo(PerspectiveCamera& camera) {
  aoTarget_->bind();
  glUseProgram(ao_->id());
  glUniform1i(ao_->uniform("uDepth"), 0);
  const Mat4 inv = camera.projectionMatrix().inverse();
  glUniformMatrix4fv(ao_->uniform("uInvProjection"), 1, GL_FALSE, inv.m);
  glUniform1f(ao_->uniform("uProjScale"), camera.projectionMatrix().at(1, 1) * 0.5f);
  glUniform2f(ao_->uniform("uTexel"), 1.0f / static_cast<float>(width_),
              1.0f / static_cast<float>(height_));
  glUniform1f(ao_->uniform("uRadius"), ao->radius);
  glUniform1f(ao_->uniform("uIntensity"), ao->intensity);
  glUniform1i(ao_->uniform("uSamples"), std::clamp(ao->samples, 1, 32));
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, scene_.depthTexture());
  tri_->draw();
}

void PostChain::render(Renderer& renderer, Scene& scene, PerspectiveCamera& camera,
                       unsigned outFbo) {
  if (disposed_) return;
  ensureTargets();
  renderer.render(scene, camera, scene_);
  platform::gpu::resetGlState();
  const bool useBloom = bloomEnabled && bloom.strength > 0;
  if (useBloom) renderBloom();
  const bool useAo = ao.has_value() && ao_ && aoTarget_;
  if (useAo) renderAo(camera);

  glBindFramebuffer(GL_FRAMEBUFFER, outFbo);
  glViewport(0, 0, width_, height_);
  const platform::gpu::Program& fin = *finalProgram(useAo, useBloom, grade.has_value());
  glUseProgram(fin.id());
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, useBloom ? bloomB_[0]->texture() : 0);
  glUniform1i(fin.uniform("uBloom"), 2);
  glUniform1f(fin.uniform("uBloomStrength"), useBloom ? bloom.strength : 0.0f);
  glUniform1f(fin.uniform("uExposure"), exposure);
  if (grade) {
    glUniform4f(fin.uniform("uGrade"), grade->contrast, grade->saturation, grade->vignette,
                grade->lift);
    glUniform3f(fin.uniform("uTint"), grade->tint.r, grade->tint.g, grade->tint.b);
  }
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, useAo ? aoTarget_->texture() : 0);
  glUniform1i(fin.uniform("uAo"), 1);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, scene_.colorTexture());
  glUniform1i(fin.uniform("uScene"), 0);
  tri_->draw();
  for (int i = 0; i < 3; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  platform::gpu::resetGlState();
}

}  // namespace velqa::gfx
