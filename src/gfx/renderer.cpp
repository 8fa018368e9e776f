/*
 * Draws a scene through one camera into an offscreen half-float target, with an optional shadow
 * map from one directional light. Each frame, render() refreshes the matrices, counts the lights,
 * and has collect() sort visible objects into opaque and transparent lists. It then prepares
 * textures, draws shadows, background and both lists, and resolves the target. Programs are chosen
 * by a key built from material, object and light counts, so lightCounts_ must be set before
 * keyFor() runs. The lists, view_ and projection_ are members shared by these steps and hold good
 * for the current frame.
 */
#include "gfx/renderer.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

#include "gfx/environment.h"
#include "gfx/gpu_resources.h"
#include "platform/gpu/program.h"

namespace velqa::gfx {

namespace {
// From this roughness up the reflection reads the environment's six-axis average: the
// prefiltered level it would sample (at or past 4.3 of 5) is nearly as blurry.
constexpr float ROUGH_REFLECTION_FROM = 0.75f;
}  // namespace

// Matches known software driver names as case-sensitive substrings of the GL renderer string. With
// no current context glGetString gives null, and that counts as software too.
bool isSoftwareRenderer() {
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  if (!name) return true;
  const std::string r = name;
  for (const char* soft : {"llvmpipe", "softpipe", "swrast", "SwiftShader", "Software"}) {
    if (r.find(soft) != std::string::npos) return true;
  }
  return false;
}

// ---- SceneTarget ----

SceneTarget::~SceneTarget() {
  dispose();
}

// Also the first half of a rebuild: resize() calls it before it makes new objects. Zeroing the
// size makes the next resize() rebuild, since a requested size is clamped to at least 1 and can't
// equal 0.
void SceneTarget::dispose() {
  deleteFramebuffer(fbo_);
  deleteTexture(color_);
  deleteTexture(depth_);
  deleteFramebuffer(msFbo_);
  deleteRenderbuffer(msColor_);
  deleteRenderbuffer(msDepth_);
  width_ = height_ = 0;
}

void SceneTarget::resize(int width, int height, int samples) {
  // Clamping comes before the comparison below, so a minimised window asking for 0x600 becomes
  // 1x600 once and is not rebuilt at each call.
  width = std::max(1, width);
  height = std::max(1, height);
  samples = std::max(1, samples);
  if (width == width_ && height == height_ && samples == samples_ && fbo_) return;
  dispose();
  width_ = width;
  height_ = height;
  samples_ = samples;
  // The textures are made even when multisampling is on, because resolve() copies into them and
  // later passes can only sample these, not the renderbuffers.
  color_ = genStorageTexture(GL_RGBA16F, width, height, true);
  depth_ = genStorageTexture(GL_DEPTH24_STENCIL8, width, height, false);
  glBindTexture(GL_TEXTURE_2D, 0);
  fbo_ = genFramebuffer();
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color_, 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, depth_, 0);
  bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (ok && samples > 1) {
    msFbo_ = genFramebuffer();
    msColor_ = genRenderbuffer();
    msDepth_ = genRenderbuffer();
    glBindRenderbuffer(GL_RENDERBUFFER, msColor_);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA16F, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, msDepth_);
    // The formats match those of the textures: a multisample blit of depth and stencil needs
    // identical formats on both sides.
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH24_STENCIL8, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, msFbo_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, msColor_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                              msDepth_);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      // Multisampling unavailable: draw straight into the textures.
      deleteFramebuffer(msFbo_);
      deleteRenderbuffer(msColor_);
      deleteRenderbuffer(msDepth_);
      samples_ = 1;
    }
  }
  // After a rebuild the default framebuffer is bound, so a caller must use bindForDrawing() before
  // drawing here.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!ok) {
    // Releases the half-built objects before throwing, which leaves the target empty and lets a
    // later resize() try again.
    dispose();
    throw std::runtime_error("scene target: half-float colour with depth is not renderable here");
  }
}

// Picks the multisampled framebuffer when there is one. What is drawn there reaches the textures
// only through resolve().
void SceneTarget::bindForDrawing() const {
  glBindFramebuffer(GL_FRAMEBUFFER, msFbo_ ? msFbo_ : fbo_);
  glViewport(0, 0, width_, height_);
}

// Averages the samples into the textures. Without multisampling the draws already went there, so
// there is nothing to do. After a copy, fbo_ is left bound for both reading and drawing.
void SceneTarget::resolve() const {
  if (!msFbo_) return;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, msFbo_);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo_);
  // GL accepts only GL_NEAREST when depth or stencil is among the copied buffers, and a
  // multisampled source needs equal rectangles on both sides.
  glBlitFramebuffer(0, 0, width_, height_, 0, 0, width_, height_,
                    GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
}

// ---- Renderer ----

namespace {

constexpr const char* BACKGROUND_FRAG = "/shaders/gfx/background.frag";

// A point x lies on the inner side when dot(n, x) + d is at least 0.
struct Plane {
  Vec3 n;
  float d;
};

// The six planes of a view-projection matrix, normals pointing inward.
std::array<Plane, 6> frustumPlanes(const Mat4& m) {
  std::array<Plane, 6> p;
  const auto row = [&](int r) { return Vec4{m.at(r, 0), m.at(r, 1), m.at(r, 2), m.at(r, 3)}; };
  const Vec4 r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
  // A clip-space point is inside when -w <= x <= w, and likewise for y and z. The first test is w
  // + x >= 0, so its plane is row 3 plus row 0. For an identity matrix that gives (1, 0, 0, 1),
  // meaning x >= -1.
  const Vec4 planes[6] = {{r3.x + r0.x, r3.y + r0.y, r3.z + r0.z, r3.w + r0.w},
                          {r3.x - r0.x, r3.y - r0.y, r3.z - r0.z, r3.w - r0.w},
                          {r3.x + r1.x, r3.y + r1.y, r3.z + r1.z, r3.w + r1.w},
                          {r3.x - r1.x, r3.y - r1.y, r3.z - r1.z, r3.w - r1.w},
                          {r3.x + r2.x, r3.y + r2.y, r3.z + r2.z, r3.w + r2.w},
                          {r3.x - r2.x, r3.y - r2.y, r3.z - r2.z, r3.w - r2.w}};
  for (int i = 0; i < 6; ++i) {
    const Vec3 n{planes[i].x, planes[i].y, planes[i].z};
    // Dividing by the normal's length turns dot(n, c) + d into a true distance, which
    // sphereVisible() compares with a radius.
    const float len = length(n);
    p[i] = {n / len, planes[i].w / len};
  }
  return p;
}

// A sphere is rejected when it lies wholly behind one plane: at distance -5 a radius of 4 is
// hidden and a radius of 6 is kept. Near a corner of the frustum a sphere can pass while being
// just outside, which costs a draw but loses no object.
bool sphereVisible(const std::array<Plane, 6>& planes, const Vec3& c, float r) {
  for (const Plane& p : planes) {
    if (dot(p.n, c) + p.d < -r) return false;
  }
  return true;
}

// The rotation part of a camera's world matrix: view-space directions to world space.
std::array<float, 9> viewToWorld(const Mat4& cw) {
  // The matrix is column major with four floats to a column, so indices 3, 7 and 11 are skipped
  // and the translation in 12 to 14 is dropped. Scale on the camera would stay in the result.
  return {cw.m[0], cw.m[1], cw.m[2], cw.m[4], cw.m[5], cw.m[6], cw.m[8], cw.m[9], cw.m[10]};
}

// Keeps normals perpendicular to their surface under uneven scale. A scale of (2, 1, 1) gives the
// diagonal (0.5, 1, 1), where the plain matrix would tilt normals the wrong way.
void normalMatrix(const Mat4& mv, float out[9]) {
  const Mat4 inv = mv.inverse();
  // Transpose of the inverse's upper 3x3, column major.
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) out[c * 3 + r] = inv.at(c, r);
  }
}

}  // namespace

// Light values gathered by render() and handed to drawItem() as uniforms. Vectors are packed three
// floats to a light, and only the first dirCount or pointCount entries are meaningful. Directions
// and point positions are in view space. A null shadowLight means the frame has no shadow pass,
// and the shadow fields then keep their defaults.
struct Renderer::FrameLights {
  Vec3 ambient;
  Vec3 hemiSky, hemiGround, hemiUp{0, 1, 0};
  int dirCount = 0;
  float dirColor[MAX_DIR_LIGHTS * 3] = {};
  float dirDir[MAX_DIR_LIGHTS * 3] = {};
  int pointCount = 0;
  float pointColor[MAX_POINT_LIGHTS * 3] = {};
  float pointPos[MAX_POINT_LIGHTS * 3] = {};
  float pointRange[MAX_POINT_LIGHTS * 2] = {};
  DirectionalLight* shadowLight = nullptr;
  Mat4 shadowMatrix;
  float shadowBias = 0;
  float shadowTexel = 0;
};

Renderer::Renderer() {
  // Comes first because everything after it makes GL calls, which need a current context.
  if (!platform::gpu::hasCurrentContext()) throw std::runtime_error("renderer: no GPU context");
  std::string err;
  backgroundProgram_ = platform::gpu::ProgramCache::instance().get(
      platform::gpu::FULLSCREEN_VERT_300, platform::gpu::shaderSource(BACKGROUND_FRAG), &err);
  if (!backgroundProgram_) throw std::runtime_error("renderer: " + err);
  triangle_ = std::make_unique<platform::gpu::FullscreenTriangle>();
}

Renderer::~Renderer() {
  dispose();
}

void Renderer::dispose() {
  // The flag lets the destructor run after an explicit dispose() without releasing anything twice,
  // and render() checks it to become a no-op. The GL deletions need the context to be current.
  if (disposed_) return;
  disposed_ = true;
  programs_.clear();
  for (auto& [k, w] : wire_) deleteBuffer(w.buffer);
  wire_.clear();
  deleteTexture(shadowTexture_);
  deleteFramebuffer(shadowFbo_);
  backgroundProgram_.reset();
  triangle_.reset();
  opaque_.clear();
  transparent_.clear();
  lights_.clear();
}

// Two objects share a program when their keys are equal, so anything that changes the generated
// source has to show up here. Flags that can't affect a material are left false, which keeps unlit
// materials from splitting into needless variants.
ProgramKey Renderer::keyFor(const Drawable& obj, const Material& m, DrawKind draw,
                            const Scene& scene, bool shadowsOn) const {
  ProgramKey k;
  k.draw = draw;
  k.material = m.kind;
  if (draw == DrawKind::Points || draw == DrawKind::Sprite || draw == DrawKind::Lines) {
    // These are never lit.
    if (k.material == MaterialKind::Standard || k.material == MaterialKind::Lambert) {
      k.material = MaterialKind::Basic;
    }
  }
  const bool lit = k.material == MaterialKind::Standard || k.material == MaterialKind::Lambert;
  k.map = m.map != nullptr;
  k.mapSrgb = k.map && m.map->colorSpace == ColorSpace::Srgb;
  k.alphaMap = m.alphaMap != nullptr;
  k.emissiveMap = lit && m.emissiveMap != nullptr;
  k.emissiveMapSrgb = k.emissiveMap && m.emissiveMap->colorSpace == ColorSpace::Srgb;
  k.bumpMap = lit && m.bumpMap != nullptr;
  k.roughnessMap = k.material == MaterialKind::Standard && m.roughnessMap != nullptr;
  k.vertexColors = m.vertexColors;
  // The cast is valid because drawKindOf() gives Instanced for InstancedMesh objects alone.
  if (draw == DrawKind::Instanced) {
    k.instanceColor = static_cast<const InstancedMesh&>(obj).hasInstanceColor();
  }
  k.flatShading = lit && m.flatShading;
  k.fog = m.fog && scene.fog.has_value() && scene.fog->density > 0;
  k.additive = m.blending == Blending::Additive;
  k.environment = lit && scene.environment && scene.environment->cubeTexture;
  k.shadows = lit && shadowsOn && obj.receiveShadow;
  k.doubleSided = m.side != Side::Front;
  k.sizeAttenuation = draw == DrawKind::Points && m.sizeAttenuation;
  k.mapPremultiplied = k.map && m.map->premultiplied;
  // The light counts are part of lit keys only. Adding a point light therefore gives each lit
  // material a new program, while unlit ones keep theirs.
  if (lit) {
    k.dirLights = lightCounts_.dir;
    k.pointLights = lightCounts_.point;
    k.hemisphere = lightCounts_.hemisphere;
    k.envAmbientCube = k.environment && scene.environment->hasAmbientCube;
    // The choice is made per program, so it needs one roughness for the whole surface; a roughness
    // map varies it per pixel and rules this out. A material whose roughness moves from 0.7 to 0.8
    // switches to another program.
    k.envRoughReflection = k.envAmbientCube && k.material == MaterialKind::Standard &&
                           !k.roughnessMap && m.roughness >= ROUGH_REFLECTION_FROM;
  }
  if (m.kind == MaterialKind::Shader) {
    // The separator keeps the boundary between the two sources in the id. Without it, "ab" with
    // "c" and "a" with "bc" would share a key.
    k.injectionId = m.vertexShader + "\x1f" + m.fragmentShader;
  } else if (!m.injection.empty()) {
    k.injectionId = m.injection.id();
  }
  return k;
}

// Returns the program for a key, building it on first use, or null when it can't be built. The
// material supplies source text for generateSources(), so it must be one the key was made from.
// Items keep the returned pointer for the frame, so entries of programs_ must stay in place
// between collect() and the last draw.
ProgramInfo* Renderer::programFor(const ProgramKey& key, const Material& m) {
  const std::string id = key.toString();
  auto it = programs_.find(id);
  // An entry without a program records an earlier failure. It is not compiled again, and the
  // message is not printed again each frame.
  if (it != programs_.end()) return it->second.program ? &it->second : nullptr;
  std::string err;
  ProgramInfo info;
  try {
    const GeneratedSources src = generateSources(key, m);
    info.program = platform::gpu::ProgramCache::instance().get(src.vertex, src.fragment, &err);
  } catch (const std::runtime_error& e) {
    err = e.what();  // a shader file missing from the bundle
  }
  if (!info.program) {
    // A broken custom shader draws nothing rather than stopping the world.
    fprintf(stderr, "[velqa] 3D program failed: %s\n", err.c_str());
    programs_[id] = ProgramInfo{};
    return nullptr;
  }
  info.lookUp();
  auto& stored = programs_[id] = std::move(info);
  return &stored;
}

// Strips and separate segments share one kind, and so one program; drawItem() tells them apart by
// the object's own kind. Objects that draw nothing also fall to Mesh, so callers must check for a
// Drawable themselves.
DrawKind drawKindOf(ObjectKind k) {
  switch (k) {
    case ObjectKind::InstancedMesh:
      return DrawKind::Instanced;
    case ObjectKind::Points:
      return DrawKind::Points;
    case ObjectKind::Line:
    case ObjectKind::LineSegments:
      return DrawKind::Lines;
    case ObjectKind::Sprite:
      return DrawKind::Sprite;
    default:
      return DrawKind::Mesh;
  }
}

// Fills the three lists for one frame. It needs current world matrices, view_, projection_ and
// lightCounts_, since it both culls and picks programs. An object whose program failed is left out
// here, so drawItem() can rely on a program being present.
void Renderer::collect(Scene& scene, PerspectiveCamera& camera, bool shadowsOn, bool cull) {
  opaque_.clear();
  transparent_.clear();
  lights_.clear();
  const auto planes = frustumPlanes(projection_ * view_);
  scene.traverseVisible([&](Object3D& o) {
    switch (o.kind()) {
      case ObjectKind::AmbientLight:
      case ObjectKind::HemisphereLight:
      case ObjectKind::DirectionalLight:
      case ObjectKind::PointLight:
        lights_.push_back(static_cast<Light*>(&o));
        return;
      case ObjectKind::Mesh:
      case ObjectKind::InstancedMesh:
      case ObjectKind::Points:
      case ObjectKind::Line:
      case ObjectKind::LineSegments:
      case ObjectKind::Sprite:
        break;
      default:
        return;
    }
    auto& d = static_cast<Drawable&>(o);
    if (!d.geometry || !d.material || !d.material->visible) return;
    // A blended draw at opacity 0 that writes no depth changes no pixel: skip it (faded-out
    // snow, a nova at rest, hidden glows); custom and injected shaders may set their own alpha.
    const Material& mat = *d.material;
    if (mat.isTransparent() && mat.opacity <= 0 && !mat.depthWrite &&
        mat.kind != MaterialKind::Shader && mat.injection.empty()) {
      return;
    }
    if (o.kind() == ObjectKind::InstancedMesh && static_cast<InstancedMesh&>(o).count <= 0) return;
    const Mat4& world = o.matrixWorld();
    if (cull && o.frustumCulled) {
      Vec3 c;
      float r;
      // A sprite's radius comes from the longer of its first two axes, without its geometry's
      // bounds. Scaled 2 by 1 it gets 0.75 * 2 = 1.5. The sphere covers any rotation about the
      // centre.
      if (o.kind() == ObjectKind::Sprite) {
        c = world.translation();
        r = 0.75f * std::max(length(Vec3{world.m[0], world.m[1], world.m[2]}),
                             length(Vec3{world.m[4], world.m[5], world.m[6]}));
      } else {
        const BoundingSphere& b = d.geometry->boundingSphere();
        c = world.transformPoint(b.centre);
        // The largest axis scale is used so that the sphere still encloses the object under uneven
        // scale.
        r = b.radius * world.maxScaleOnAxis();
      }
      // A negative radius skips the test, and the object is drawn.
      if (r >= 0 && !sphereVisible(planes, c, r)) {
        ++stats_.culled;
        return;
      }
    }
    const DrawKind draw = drawKindOf(o.kind());
    ProgramInfo* prog = programFor(keyFor(d, *d.material, draw, scene, shadowsOn), *d.material);
    if (!prog) return;
    // The depth is that of the object's origin, not of its nearest point. The camera looks down
    // negative z, so -2 is nearer than -10.
    const float z = view_.transformPoint(world.translation()).z;
    Item item{&d, d.material.get(), draw, z, prog};
    (d.material->isTransparent() ? transparent_ : opaque_).push_back(item);
  });
  // Opaque draws go nearest first, so the depth test rejects hidden pixels before they are
  // shaded (what a software rasteriser spends most of its time on); a program change costs
  // far less than shading a covered floor.
  std::stable_sort(opaque_.begin(), opaque_.end(), [](const Item& a, const Item& b) {
    // renderOrder outranks distance in both lists, which lets a scene force an order. It can't
    // move an object across lists: all opaque items are drawn before the first transparent one.
    if (a.object->renderOrder != b.object->renderOrder)
      return a.object->renderOrder < b.object->renderOrder;
    if (a.viewZ != b.viewZ) return a.viewZ > b.viewZ;  // nearer first
    return a.program < b.program;
  });
  std::stable_sort(transparent_.begin(), transparent_.end(), [](const Item& a, const Item& b) {
    if (a.object->renderOrder != b.object->renderOrder)
      return a.object->renderOrder < b.object->renderOrder;
    // Blending depends on what is already in the target, so far surfaces must come first. Equal
    // depths keep their traversal order, as the sort is stable, and so don't flicker between
    // frames.
    return a.viewZ < b.viewZ;  // farther first
  });
  (void)camera;
}

// Counts the visible lights, capped at the sizes of the shader arrays, and picks the first
// shadow-casting directional light in traversal order. It runs before collect() because the counts
// and the presence of a shadow light are built into the program keys.
Renderer::LightCounts Renderer::scanLights(Scene& scene) const {
  LightCounts c;
  scene.traverseVisible([&](Object3D& o) {
    if (o.kind() == ObjectKind::DirectionalLight) {
      c.dir = std::min(MAX_DIR_LIGHTS, c.dir + 1);
      if (shadowsEnabled && o.castShadow && !c.shadowLight)
        c.shadowLight = static_cast<DirectionalLight*>(&o);
    }
    if (o.kind() == ObjectKind::PointLight) c.point = std::min(MAX_POINT_LIGHTS, c.point + 1);
    if (o.kind() == ObjectKind::HemisphereLight) c.hemisphere = true;
  });
  return c;
}

// Lists the slow work of a first frame as separate steps, one for each distinct program and
// texture, so a caller can run them all or a few at a time. The keys are fixed here from the
// present lights; if those change before render(), other programs will be needed.
std::vector<std::function<void()>> Renderer::preparationSteps(Scene& scene,
                                                              PerspectiveCamera& camera) {
  scene.updateMatrixWorld();
  camera.updateMatrixWorld();
  lightCounts_ = scanLights(scene);
  const bool shadowsOn = lightCounts_.shadowLight != nullptr;
  std::vector<std::function<void()>> steps;
  std::set<std::string> keys;
  std::set<const Texture*> textures;
  // Walks hidden objects too, unlike collect(), so that showing one later needs no compile under
  // the same lights.
  scene.traverse([&](Object3D& o) {
    const DrawKind draw = drawKindOf(o.kind());
    auto* d = dynamic_cast<Drawable*>(&o);
    if (!d || !d->material || !d->geometry) return;
    const ProgramKey key = keyFor(*d, *d->material, draw, scene, shadowsOn);
    if (keys.insert(key.toString()).second) {
      // The step holds its own copies of the key and the material pointer but a bare pointer to
      // the renderer, which must outlive the steps.
      MaterialPtr material = d->material;
      steps.push_back([this, key, material] { programFor(key, *material); });
    }
    for (TexturePtr* t : d->material->textureSlots()) {
      if (*t && textures.insert(t->get()).second) {
        TexturePtr tex = *t;
        steps.push_back([tex] { textureHandle(*tex); });
      }
    }
  });
  return steps;
}

// Does all the preparation at once. The result is the size of the whole program table, including
// earlier programs and entries for failed ones.
int Renderer::compile(Scene& scene, PerspectiveCamera& camera) {
  for (auto& step : preparationSteps(scene, camera)) step();
  return static_cast<int>(programs_.size());
}

// Draws the depth of opaque, visible shadow casters as seen from the light, and fills in the
// shadow fields of the given lights. lights.shadowLight must not be null. Casters are not tested
// against the camera's view, since an object outside it can still throw a shadow into it.
void Renderer::renderShadows(Scene& scene, FrameLights& lights) {
  DirectionalLight* light = lights.shadowLight;
  const ShadowSettings& s = light->shadow;
  // The map is kept between frames and remade only when the light asks for another size.
  if (shadowSize_ != s.mapSize || !shadowTexture_) {
    deleteTexture(shadowTexture_);
    deleteFramebuffer(shadowFbo_);
    shadowSize_ = s.mapSize;
    // Linear filtering of a depth comparison gives each tap a 2x2 percentage-closer blend.
    shadowTexture_ = genStorageTexture(GL_DEPTH_COMPONENT24, shadowSize_, shadowSize_, true);
    // These settings apply to the bound texture, so they rely on genStorageTexture() leaving the
    // new one bound. Compare mode makes a lookup return the result of the depth test, not the
    // stored depth.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    glBindTexture(GL_TEXTURE_2D, 0);
    shadowFbo_ = genFramebuffer();
    glBindFramebuffer(GL_FRAMEBUFFER, shadowFbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, shadowTexture_, 0);
    // The framebuffer has depth only, so colour output is switched off. This setting belongs to
    // the framebuffer object and needs no repeating each frame.
    GLenum none = GL_NONE;
    glDrawBuffers(1, &none);
    glReadBuffer(GL_NONE);
  }
  const Vec3 from = light->worldPosition();
  // The target is given in the space of the light's parent, so it moves with the parent. render()
  // uses the same rule for the shading direction, and the two must agree or shadows would fall at
  // a different angle from the light.
  const Vec3 to = light->parent() ? light->parent()->matrixWorld().transformPoint(light->target)
                                  : light->target;
  const Mat4 lightWorld = Mat4::compose(from, Mat4::lookRotation(from, to, {0, 1, 0}), {1, 1, 1});
  const Mat4 lightView = lightWorld.inverse();
  const Mat4 lightProj = Mat4::orthographic(s.left, s.right, s.top, s.bottom, s.nearZ, s.farZ);
  Mat4 bias;
  // Maps clip coordinates from -1..1 to the 0..1 range of texture coordinates and stored depth: -1
  // becomes 0, and 1 becomes 0.5 + 0.5 = 1. It is applied last, so it stands leftmost in the
  // product.
  bias.at(0, 0) = bias.at(1, 1) = bias.at(2, 2) = 0.5f;
  bias.at(0, 3) = bias.at(1, 3) = bias.at(2, 3) = 0.5f;
  lights.shadowMatrix = bias * lightProj * lightView;
  lights.shadowBias = s.bias;
  // The filter radius is turned from texels into texture coordinates: a radius of 2 on a 1024 map
  // gives about 0.00195.
  lights.shadowTexel = s.radius / static_cast<float>(shadowSize_);

  glBindFramebuffer(GL_FRAMEBUFFER, shadowFbo_);
  glViewport(0, 0, shadowSize_, shadowSize_);
  glDisable(GL_BLEND);
  glEnable(GL_DEPTH_TEST);
  glDepthMask(GL_TRUE);
  glClear(GL_DEPTH_BUFFER_BIT);
  Material depthMaterial;
  scene.traverseVisible([&](Object3D& o) {
    if (!o.castShadow) return;
    if (o.kind() != ObjectKind::Mesh && o.kind() != ObjectKind::InstancedMesh) return;
    auto& d = static_cast<Drawable&>(o);
    if (!d.geometry || !d.material || !d.material->visible || d.material->isTransparent()) return;
    const bool inst = o.kind() == ObjectKind::InstancedMesh;
    ProgramKey key;
    key.draw = inst ? DrawKind::ShadowDepthInstanced : DrawKind::ShadowDepth;
    // The key carries nothing but the draw kind, so all casters share two programs at most,
    // whatever their own materials are.
    ProgramInfo* prog = programFor(key, depthMaterial);
    if (!prog) return;
    Geometry& g = *d.geometry;
    uploadGeometry(g);
    InstancedMesh* im = inst ? &static_cast<InstancedMesh&>(o) : nullptr;
    if (im) uploadInstances(*im);
    glUseProgram(prog->program->id());
    glUniformMatrix4fv(prog->uModel, 1, GL_FALSE, o.matrixWorld().m);
    glUniformMatrix4fv(prog->uView, 1, GL_FALSE, lightView.m);
    glUniformMatrix4fv(prog->uProjection, 1, GL_FALSE, lightProj.m);
    prog->frame = 0;  // the camera uniforms must be set again for the main pass
    if (d.material->side == Side::Double) {
      glDisable(GL_CULL_FACE);
    } else {
      glEnable(GL_CULL_FACE);
      glCullFace(d.material->side == Side::Back ? GL_FRONT : GL_BACK);
    }
    glBindVertexArray(vertexArrayFor(g, prog->program->id(), im));
    const int start = std::max(0, g.drawRange.start);
    // A range starting past the end gives a negative remainder, which the outer max turns into an
    // empty draw.
    const int count = std::max(0, std::min(g.elementCount() - start, g.drawRange.count));
    if (g.indexed()) {
      const void* off = reinterpret_cast<const void*>(static_cast<uintptr_t>(start) * 4);
      if (im) {
        glDrawElementsInstanced(GL_TRIANGLES, count, GL_UNSIGNED_INT, off, im->count);
      } else {
        glDrawElements(GL_TRIANGLES, count, GL_UNSIGNED_INT, off);
      }
    } else if (im) {
      glDrawArraysInstanced(GL_TRIANGLES, start, count, im->count);
    } else {
      glDrawArrays(GL_TRIANGLES, start, count);
    }
  });
  // Unbinding matters because a later element buffer binding would otherwise be recorded in the
  // last caster's vertex array.
  glBindVertexArray(0);
  glDisable(GL_CULL_FACE);
}

// Fills the target with the scene's background texture, if it has one; otherwise the clear colour
// stays. It must run right after the clear, because it ignores depth and would cover anything
// drawn before it.
void Renderer::drawBackground(Scene& scene) {
  if (!scene.backgroundTexture) return;
  const unsigned tex = textureHandle(*scene.backgroundTexture);
  if (!tex) return;
  glDisable(GL_DEPTH_TEST);
  // With depth writes off the buffer keeps its cleared value of 1, so all later geometry can pass
  // in front.
  glDepthMask(GL_FALSE);
  glDisable(GL_BLEND);
  glDisable(GL_CULL_FACE);
  glUseProgram(backgroundProgram_->id());
  glUniform1i(backgroundProgram_->uniform("uTex"), 0);
  glUniform1f(backgroundProgram_->uniform("uSrgb"),
              scene.backgroundTexture->colorSpace == ColorSpace::Srgb ? 1.0f : 0.0f);
  glUniform1f(backgroundProgram_->uniform("uEquirect"),
              scene.backgroundTexture->equirectangular ? 1.0f : 0.0f);
  const Mat4 invProjection = projection_.inverse();
  // The inverse projection and the camera rotation give the shader what it needs to turn a screen
  // position into a world direction. The translation is left out, so moving the camera does not
  // shift the background.
  glUniformMatrix4fv(backgroundProgram_->uniform("uInvProjection"), 1, GL_FALSE, invProjection.m);
  glUniformMatrix3fv(backgroundProgram_->uniform("uViewToWorld"), 1, GL_FALSE,
                     viewToWorld(view_.inverse()).data());
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex);
  triangle_->draw();
  ++stats_.drawCalls;
  glDepthMask(GL_TRUE);
}

// Sets blending, stencil, depth and culling from the material alone. Each branch sets its state
// both ways, so nothing left by the previous item carries over.
void Renderer::applyMaterialState(const Material& m) {
  if (m.isTransparent()) {
    glEnable(GL_BLEND);
    if (m.blending == Blending::Additive) {
      // Adds the colour weighted by its alpha and leaves the target's own alpha as it was.
      glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE, GL_ZERO, GL_ONE);
    } else {
      // Colour is weighted by source alpha, while alpha itself uses a factor of one. A half-opaque
      // layer over alpha 0 then gives 0.5; using source alpha for both would give 0.25.
      glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }
  } else {
    glDisable(GL_BLEND);
  }
  if (m.mirrored) {
    // Reflections show only on mirror surfaces, which lie in front of them by design.
    glEnable(GL_STENCIL_TEST);
    // Passes only where the stencil holds 1, so mirrored items must sort after the mirror surfaces
    // that write that value. The stencil is left unchanged for further reflections.
    glStencilFunc(GL_EQUAL, 1, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    glDisable(GL_DEPTH_TEST);
  } else if (!m.isTransparent()) {
    // Every opaque surface marks whether it is a mirror; the nearest one wins by depth.
    glEnable(GL_STENCIL_TEST);
    // Non-mirrors have to write 0 rather than skip the stencil. A table standing on a mirror floor
    // thus erases the floor's 1 where it is nearer, and no reflection shows through it. The value
    // is replaced only where the depth test passes.
    glStencilFunc(GL_ALWAYS, m.mirrorSurface ? 1 : 0, 0xFF);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  } else {
    glDisable(GL_STENCIL_TEST);
  }
  if (m.depthTest && !m.mirrored) {
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
  } else {
    glDisable(GL_DEPTH_TEST);
  }
  // GL writes no depth while the depth test is disabled, so this mask has an effect only when the
  // test above is on.
  glDepthMask(m.depthWrite ? GL_TRUE : GL_FALSE);
  if (m.side == Side::Double) {
    glDisable(GL_CULL_FACE);
  } else {
    glEnable(GL_CULL_FACE);
    // Showing the back side means culling the front faces.
    glCullFace(m.side == Side::Back ? GL_FRONT : GL_BACK);
  }
}

// Returns a cached buffer of line indices for a geometry's triangles and sets count to the number
// of indices. The buffer is keyed by the geometry's serial and rebuilt when the version sum
// differs. A rebuild changes the element buffer binding, and with it the vertex array bound at the
// time.
unsigned Renderer::wireframeIndex(Geometry& g, int& count) {
  WireIndex& w = wire_[g.serial()];
  const uint32_t version =
      g.indexVersion + (g.attribute("position") ? g.attribute("position")->version : 0);
  if (!w.buffer || w.version != version) {
    std::vector<uint32_t> edges;
    const int n = g.elementCount();
    // Each full triangle gives three lines, and leftover indices are ignored. The quad 0 1 2, 0 2
    // 3 yields 12 indices, or 6 lines, with the shared edge 0-2 drawn twice.
    for (int t = 0; t + 2 < n; t += 3) {
      uint32_t v[3];
      for (int k = 0; k < 3; ++k)
        v[k] = g.indexed() ? g.index[t + k] : static_cast<uint32_t>(t + k);
      edges.insert(edges.end(), {v[0], v[1], v[1], v[2], v[2], v[0]});
    }
    if (!w.buffer) w.buffer = genBuffer();
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, w.buffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(edges.size() * 4), edges.data(),
                 GL_STATIC_DRAW);
    w.count = static_cast<int>(edges.size());
    w.version = version;
  }
  count = w.count;
  return w.buffer;
}

// Draws one entry of the lists: uploads its data, sets uniforms and textures, applies the material
// state and issues the call. Many uniforms are set without a check because GL ignores location -1.
// The checks that exist mostly save work or guard texture units.
void Renderer::drawItem(const Item& item, const Scene& scene, const FrameLights& L,
                        PerspectiveCamera& camera, const SceneTarget& target) {
  Drawable& o = *item.object;
  const Material& m = *item.material;
  ProgramInfo& p = *item.program;
  Geometry& g = *o.geometry;
  uploadGeometry(g);
  InstancedMesh* im = item.draw == DrawKind::Instanced ? &static_cast<InstancedMesh&>(o) : nullptr;
  if (im) uploadInstances(*im);
  const unsigned prog = p.program->id();
  glUseProgram(prog);
  // Items come sorted by depth, so programs alternate. The stored frame number still limits this
  // block to the first use of each program, as uniform values stay with a program when another is
  // in use.
  if (p.frame != frame_) {
    // Per-frame uniforms, once per program.
    p.frame = frame_;
    glUniformMatrix4fv(p.uView, 1, GL_FALSE, view_.m);
    glUniformMatrix4fv(p.uProjection, 1, GL_FALSE, projection_.m);
    if (p.uViewToWorld >= 0)
      glUniformMatrix3fv(p.uViewToWorld, 1, GL_FALSE, viewToWorld(camera.matrixWorld()).data());
    glUniform3f(p.uAmbient, L.ambient.x, L.ambient.y, L.ambient.z);
    glUniform3f(p.uHemiSky, L.hemiSky.x, L.hemiSky.y, L.hemiSky.z);
    glUniform3f(p.uHemiGround, L.hemiGround.x, L.hemiGround.y, L.hemiGround.z);
    glUniform3f(p.uHemiUp, L.hemiUp.x, L.hemiUp.y, L.hemiUp.z);
    // Each program's arrays are sized to the lights it was made for, which are these.
    if (p.uDirColor >= 0) glUniform3fv(p.uDirColor, L.dirCount, L.dirColor);
    if (p.uDirDirection >= 0) glUniform3fv(p.uDirDirection, L.dirCount, L.dirDir);
    if (p.uPointColor >= 0) glUniform3fv(p.uPointColor, L.pointCount, L.pointColor);
    if (p.uPointPosition >= 0) glUniform3fv(p.uPointPosition, L.pointCount, L.pointPos);
    if (p.uPointRange >= 0) glUniform2fv(p.uPointRange, L.pointCount, L.pointRange);
    if (p.uEnvAmbient >= 0 && scene.environment)
      glUniform3fv(p.uEnvAmbient, 6, scene.environment->ambientCube);
    if (scene.fog) {
      glUniform3f(p.uFogColor, scene.fog->color.r, scene.fog->color.g, scene.fog->color.b);
      glUniform1f(p.uFogDensity, scene.fog->density);
    }
    if (p.uShadowMatrix >= 0) glUniformMatrix4fv(p.uShadowMatrix, 1, GL_FALSE, L.shadowMatrix.m);
    glUniform1f(p.uShadowBias, L.shadowBias);
    glUniform2f(p.uShadowTexel, L.shadowTexel, L.shadowTexel);
    // Half the target height in pixels, 540 for a height of 1080, so point sizes follow the
    // resolution of the target.
    glUniform1f(p.uPointScale, static_cast<float>(target.height()) * 0.5f);
    if (scene.environment) {
      // Levels count from 0, so 6 levels give a highest level of 5.
      glUniform1f(p.uEnvMaxLod, static_cast<float>(scene.environment->levels - 1));
    }
  }
  const Mat4& model = o.matrixWorld();
  glUniformMatrix4fv(p.uModel, 1, GL_FALSE, model.m);
  if (p.uNormalMatrix >= 0) {
    float nm[9];
    normalMatrix(view_ * model, nm);
    glUniformMatrix3fv(p.uNormalMatrix, 1, GL_FALSE, nm);
  }
  glUniform3f(p.uColor, m.color.r, m.color.g, m.color.b);
  glUniform1f(p.uOpacity, m.opacity);
  const Color e = m.emissive * m.emissiveIntensity;
  glUniform3f(p.uEmissive, e.r, e.g, e.b);
  glUniform1f(p.uRoughness, m.roughness);
  glUniform1f(p.uMetalness, m.metalness);
  glUniform1f(p.uBumpScale, m.bumpScale);
  glUniform1f(p.uPointSize, m.size);
  glUniform1f(p.uSpriteRotation, m.rotation);
  if (p.uEnvIntensity >= 0)
    glUniform1f(p.uEnvIntensity, scene.environmentIntensity * m.envMapIntensity);
  // One transform serves the material: the colour map's if there is one, else the emissive map's.
  // With neither, a repeat of 1 and an offset of 0 leave the coordinates unchanged.
  const Texture* transformSource =
      m.map ? m.map.get() : (m.emissiveMap ? m.emissiveMap.get() : nullptr);
  if (transformSource) {
    glUniform4f(p.uMapTransform, transformSource->repeat.x, transformSource->repeat.y,
                transformSource->offset.x, transformSource->offset.y);
  } else {
    glUniform4f(p.uMapTransform, 1, 1, 0, 0);
  }
  const auto bindTex = [](int unit, const TexturePtr& t) {
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, t ? textureHandle(*t) : 0);
  };
  if (p.uMap >= 0) {
    bindTex(UNIT_MAP, m.map);
    glUniform1f(p.uMapPremultiplied, m.map && m.map->premultiplied ? 1.0f : 0.0f);
  }
  if (p.uAlphaMap >= 0) bindTex(UNIT_ALPHA, m.alphaMap);
  if (p.uEmissiveMap >= 0) bindTex(UNIT_EMISSIVE, m.emissiveMap);
  if (p.uBumpMap >= 0) bindTex(UNIT_BUMP, m.bumpMap);
  if (p.uRoughnessMap >= 0) bindTex(UNIT_ROUGHNESS, m.roughnessMap);
  if (p.uEnv >= 0 && scene.environment) {
    glActiveTexture(GL_TEXTURE0 + UNIT_ENV);
    glBindTexture(GL_TEXTURE_CUBE_MAP, scene.environment->cubeTexture);
  }
  if (p.uShadowMap >= 0) {
    glActiveTexture(GL_TEXTURE0 + UNIT_SHADOW);
    glBindTexture(GL_TEXTURE_2D, shadowTexture_);
  }
  if (m.kind == MaterialKind::Shader) {
    // Custom textures take units in order from here, above the fixed ones. A name the linked
    // program doesn't use has location -1 and takes up no unit.
    int unit = UNIT_CUSTOM_FIRST;
    for (const auto& [name, t] : m.textures) {
      const int loc = glGetUniformLocation(prog, name.c_str());
      if (loc < 0) continue;
      bindTex(unit, t);
      glUniform1i(loc, unit);
      ++unit;
    }
    for (const auto& [name, u] : m.uniforms) {
      const int loc = glGetUniformLocation(prog, name.c_str());
      if (loc < 0) continue;
      switch (u.size) {
        case 1:
          glUniform1f(loc, u.v[0]);
          break;
        case 2:
          glUniform2f(loc, u.v[0], u.v[1]);
          break;
        case 3:
          glUniform3f(loc, u.v[0], u.v[1], u.v[2]);
          break;
        case 4:
          glUniform4f(loc, u.v[0], u.v[1], u.v[2], u.v[3]);
          break;
        case 16:
          glUniformMatrix4fv(loc, 1, GL_FALSE, u.v);
          break;
        default:
          break;
      }
    }
  } else if (!m.uniforms.empty()) {
    for (const auto& [name, u] : m.uniforms) {
      const int loc = glGetUniformLocation(prog, name.c_str());
      if (loc < 0) continue;
      if (u.size == 1) glUniform1f(loc, u.v[0]);
      if (u.size == 3) glUniform3f(loc, u.v[0], u.v[1], u.v[2]);
      if (u.size == 4) glUniform4f(loc, u.v[0], u.v[1], u.v[2], u.v[3]);
    }
  }
  applyMaterialState(m);
  glBindVertexArray(vertexArrayFor(g, prog, im));

  const int total = g.elementCount();
  // Keeps the range inside the geometry. With 36 elements, a start of 30 and a requested count of
  // 100, 6 elements are drawn.
  const int start = std::clamp(g.drawRange.start, 0, total);
  const int count = std::max(0, std::min(total - start, g.drawRange.count));
  if (count <= 0) return;
  GLenum mode = GL_TRIANGLES;
  if (item.draw == DrawKind::Points) mode = GL_POINTS;
  if (o.kind() == ObjectKind::Line) mode = GL_LINE_STRIP;
  if (o.kind() == ObjectKind::LineSegments) mode = GL_LINES;
  const bool wire = m.wireframe && mode == GL_TRIANGLES;
  if (wire) {
    int wireCount = 0;
    const unsigned ibo = wireframeIndex(g, wireCount);
    // The vertex array must already be bound, since this replaces the element buffer recorded in
    // it. The explicit bind is needed because wireframeIndex() binds nothing when its cached
    // buffer is still current.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo);
    if (im) {
      glDrawElementsInstanced(GL_LINES, wireCount, GL_UNSIGNED_INT, nullptr, im->count);
    } else {
      glDrawElements(GL_LINES, wireCount, GL_UNSIGNED_INT, nullptr);
    }
    // The vertex array records the element buffer: put the triangle index back.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, g.indexed() ? g.glIndexBuffer : 0);
    stats_.lines += wireCount / 2;
  } else if (g.indexed()) {
    // The offset is in bytes and an index takes four: a start of 30 becomes 120.
    const void* off = reinterpret_cast<const void*>(static_cast<uintptr_t>(start) * 4);
    if (im) {
      glDrawElementsInstanced(mode, count, GL_UNSIGNED_INT, off, im->count);
    } else {
      glDrawElements(mode, count, GL_UNSIGNED_INT, off);
    }
  } else if (im) {
    glDrawArraysInstanced(mode, start, count, im->count);
  } else {
    glDrawArrays(mode, start, count);
  }
  ++stats_.drawCalls;
  const int instances = im ? im->count : 1;
  if (mode == GL_TRIANGLES) stats_.triangles += count / 3 * instances;
  if (mode == GL_POINTS) stats_.points += count;
  if (mode == GL_LINES) stats_.lines += count / 2;
  // A strip of 5 points has 4 segments.
  if (mode == GL_LINE_STRIP) stats_.lines += count - 1;
}

// Draws one frame and leaves the result in the target's textures. The target must have been sized
// with resize() beforehand. The order of steps matters throughout, since later ones read members
// set by earlier ones.
void Renderer::render(Scene& scene, PerspectiveCamera& camera, SceneTarget& target) {
  if (disposed_) return;
  // A new number makes the frame stored in each program stale, so its camera and light uniforms
  // are sent again at its first draw.
  ++frame_;
  stats_ = {};
  // World matrices come before anything that reads them: the view matrix, culling, light positions
  // and sort depths.
  scene.updateMatrixWorld();
  camera.updateMatrixWorld();
  view_ = camera.viewMatrix();
  projection_ = camera.projectionMatrix();

  // Lights first: whether a shadow map is drawn decides the programs.
  FrameLights L;
  lightCounts_ = scanLights(scene);
  L.shadowLight = lightCounts_.shadowLight;
  const bool shadowsOn = L.shadowLight != nullptr;
  // Must follow scanLights(), because the keys made inside use lightCounts_. The two walk the same
  // visible lights, so the arrays filled below match the sizes compiled into the programs.
  collect(scene, camera, shadowsOn, true);
  for (Light* l : lights_) {
    const Vec3 c = Vec3{l->color.r, l->color.g, l->color.b} * l->intensity;
    switch (l->kind()) {
      case ObjectKind::AmbientLight:
        L.ambient += c;
        break;
      case ObjectKind::HemisphereLight: {
        const auto* h = static_cast<HemisphereLight*>(l);
        L.hemiSky += c;
        L.hemiGround += Vec3{h->groundColor.r, h->groundColor.g, h->groundColor.b} * l->intensity;
        // The light's position is read as a direction from the world origin, then turned into view
        // space. With several hemisphere lights the colours add up, but the direction of the last
        // one is used.
        L.hemiUp = normalize(view_.transformDirection(normalize(l->worldPosition())));
        break;
      }
      case ObjectKind::DirectionalLight: {
        if (L.dirCount >= MAX_DIR_LIGHTS) break;
        auto* d = static_cast<DirectionalLight*>(l);
        // The shadow-casting light takes slot 0, where the shader applies the shadow.
        int slot = L.dirCount;
        // The light in slot 0 moves to the free slot and the caster takes its place. If the caster
        // comes third, slot is 2: the first light is copied to 2, the caster is written to 0, and
        // the count becomes 3.
        if (d == L.shadowLight && slot > 0) {
          for (int k = 0; k < 3; ++k) {
            L.dirColor[slot * 3 + k] = L.dirColor[k];
            L.dirDir[slot * 3 + k] = L.dirDir[k];
          }
          slot = 0;
        }
        const Vec3 aim =
            l->parent() ? l->parent()->matrixWorld().transformPoint(d->target) : d->target;
        // Points from the target towards the light, so a light at (0, 10, 0) aimed at the origin
        // gives (0, 1, 0) in the world before the turn into view space.
        const Vec3 dir = normalize(view_.transformDirection(l->worldPosition() - aim));
        L.dirColor[slot * 3] = c.x;
        L.dirColor[slot * 3 + 1] = c.y;
        L.dirColor[slot * 3 + 2] = c.z;
        L.dirDir[slot * 3] = dir.x;
        L.dirDir[slot * 3 + 1] = dir.y;
        L.dirDir[slot * 3 + 2] = dir.z;
        ++L.dirCount;
        break;
      }
      case ObjectKind::PointLight: {
        if (L.pointCount >= MAX_POINT_LIGHTS) break;
        auto* p = static_cast<PointLight*>(l);
        const Vec3 pos = view_.transformPoint(l->worldPosition());
        const int i = L.pointCount++;
        L.pointColor[i * 3] = c.x;
        L.pointColor[i * 3 + 1] = c.y;
        L.pointColor[i * 3 + 2] = c.z;
        L.pointPos[i * 3] = pos.x;
        L.pointPos[i * 3 + 1] = pos.y;
        L.pointPos[i * 3 + 2] = pos.z;
        L.pointRange[i * 2] = p->distance;
        L.pointRange[i * 2 + 1] = p->decay;
        break;
      }
      default:
        break;
    }
  }
  // Paint or upload textures before any target is bound: painting uses the 2D canvas.
  for (auto* list : {&opaque_, &transparent_}) {
    for (const Item& it : *list) {
      for (TexturePtr* t : it.material->textureSlots()) {
        if (*t) textureHandle(**t);
      }
    }
  }
  if (scene.backgroundTexture) textureHandle(*scene.backgroundTexture);

  // Uploads and canvas painting may have changed GL state, so drawing starts from a known one.
  platform::gpu::resetGlState();
  if (shadowsOn) renderShadows(scene, L);

  target.bindForDrawing();
  const Color bg = scene.background.value_or(Color{0, 0, 0});
  glClearColor(bg.r, bg.g, bg.b, 1);
  // glClear obeys the write masks, so depth and stencil writes must be on or old values would
  // survive. Stencil starts at 0, which means no mirror anywhere.
  glDepthMask(GL_TRUE);
  glClearDepthf(1);
  glClearStencil(0);
  glStencilMask(0xFF);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  drawBackground(scene);
  for (const Item& it : opaque_) drawItem(it, scene, L, camera, target);
  for (const Item& it : transparent_) drawItem(it, scene, L, camera, target);
  glBindVertexArray(0);
  glDisable(GL_STENCIL_TEST);
  // Copies the samples only after the last draw, while the target's size and framebuffers are
  // unchanged.
  target.resolve();
  platform::gpu::resetGlState();
  // The last item may have turned depth writes off. Leaving them on keeps a later depth clear from
  // being ignored.
  glDepthMask(GL_TRUE);
}

}  // namespace velqa::gfx
