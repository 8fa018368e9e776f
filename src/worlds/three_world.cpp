/*
 * Carries a 3D world from attach through its frames to teardown, with the process-wide switches,
 * asset loading and small helpers that worlds share. Attaching and disposing are queues of steps
 * run under a time budget, so they can be spread over frames. An attach creates the renderer and
 * post chain, runs the world's build and then prepares shaders, which update() continues if they
 * are unfinished. update() advances the envelopes before the world's tick(), and render() draws
 * only when no attach, compile or teardown is in the way. The presence of a queue, even an empty
 * teardown queue, is the state these methods test.
 */
#include "worlds/three_world.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>

#include "engine/visual/canvas_modes.h"
#include "engine/visual/engine.h"
#include "engine/visual/envelopes.h"
#include "gfx/environment.h"
#include "gfx/loaders.h"
#include "platform/assets.h"

namespace velqa::worlds {

// ---- Process-wide switches ----

namespace {

// A base made only of slashes becomes empty, which assetUrlFrom() treats as no base.
std::string stripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Only s is lowered, so the prefix must be given in lower case. The cast is needed because
// tolower() is undefined for negative char values.
bool startsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool isOutsideAddress(const std::string& path) {
  return startsWithNoCase(path, "http:") || startsWithNoCase(path, "https:") ||
         startsWithNoCase(path, "data:") || startsWithNoCase(path, "blob:");
}

bool g_baked = false;

}  // namespace

void WorldSwitches::setDetail(double scale) {
  // NaN is caught first because clamp would pass it through. Other values are held within 0.2 to
  // 1, so 0.05 becomes 0.2.
  detail_ = std::isnan(scale) ? 1.0 : std::clamp(scale, 0.2, 1.0);
}

void WorldSwitches::setAssetBase(const std::string& url) {
  assetBase_ = stripTrailingSlashes(url);
  // Marking the base as read keeps the environment variable from replacing an explicit choice
  // later, even an empty one.
  assetBaseRead_ = true;
}

std::string WorldSwitches::assetBase() {
  if (!assetBaseRead_) {
    // The flag is set whether or not the variable exists, so the environment is consulted at most
    // once.
    assetBaseRead_ = true;
    // The run-time override, read once; anything odd about it leaves the base empty.
    if (const char* env = std::getenv("VELQA_ASSET_BASE")) assetBase_ = stripTrailingSlashes(env);
  }
  return assetBase_;
}

WorldSwitches& frameworkSwitches() {
  static WorldSwitches s;
  return s;
}

void setWorldDetail(double scale) {
  frameworkSwitches().setDetail(scale);
}
double worldDetail() {
  return frameworkSwitches().detail();
}
int scaleCount(int n) {
  return scaleCountAt(n, worldDetail());
}
int scaleCountAt(int n, double detail) {
  // Rounds half up and keeps at least one: 5 at 0.5 gives 3, and 0 gives 1.
  return std::max(1, static_cast<int>(std::floor(n * detail + 0.5)));
}
void setTilePreview(bool on) {
  frameworkSwitches().setTilePreview(on);
}
bool tilePreview() {
  return frameworkSwitches().tilePreview();
}
void setLowEnd(bool on) {
  frameworkSwitches().setLowEnd(on);
}
bool lowEnd() {
  return frameworkSwitches().lowEnd();
}
void setBakedTextures(bool on) {
  g_baked = on;
}
bool useBakedTextures() {
  return g_baked;
}
void setAssetBase(const std::string& url) {
  frameworkSwitches().setAssetBase(url);
}
std::string getAssetBase() {
  return frameworkSwitches().assetBase();
}

std::string assetUrl(const std::string& path) {
  return assetUrlFrom(getAssetBase(), path);
}

// Joins with exactly one slash: base "assets" turns both "m.glb" and "/m.glb" into "assets/m.glb".
// Full addresses and an empty base leave the path as given.
std::string assetUrlFrom(const std::string& base, const std::string& path) {
  if (isOutsideAddress(path)) return path;
  if (base.empty()) return path;
  if (!path.empty() && path.front() == '/') return base + path;
  return base + "/" + path;
}

std::optional<std::vector<uint8_t>> fetchAsset(const std::string& path, std::string* error) {
  const std::string url = assetUrl(path);
  // The test is on the joined address, so a base that points outside the bundle is refused as well
  // as such a path.
  if (isOutsideAddress(url)) {
    if (error) *error = "asset outside the bundle refused: " + url;
    return std::nullopt;
  }
  auto asset = platform::readAsset(url);
  if (!asset) {
    if (error) *error = "asset not in the bundle: " + url;
    return std::nullopt;
  }
  return std::move(asset->bytes);
}

gfx::ObjectPtr loadModel(const std::string& path) {
  struct Entry {
    gfx::ObjectPtr root;
    std::string error;
  };
  // Entries last for the whole process and are keyed by the path as given. Failures are stored
  // too, so a model that failed once throws the same message on later calls without being read
  // again.
  static std::map<std::string, Entry> cache;
  auto it = cache.find(path);
  if (it == cache.end()) {
    Entry e;
    std::string why;
    if (auto bytes = fetchAsset(path, &why)) {
      e.root = gfx::loadGlb(*bytes, &why);
    }
    if (!e.root) e.error = "model " + path + ": " + why;
    it = cache.emplace(path, std::move(e)).first;
  }
  if (!it->second.root) throw std::runtime_error(it->second.error);
  // Callers get a clone, so moving or adding to it leaves the cached root as loaded.
  return it->second.root->clone(true);
}

// ---- Helpers ----

gfx::Color palColor(const visual::RenderParams& render, double t) {
  // The second fmod brings negative hues into range: base 10 with range 60 at t 0 gives -20, which
  // becomes 340. At t 0.5 the hue is the base itself.
  const double hue =
      std::fmod(std::fmod(render.hueBase + (t - 0.5) * render.hueRange, 360.0) + 360.0, 360.0);
  return gfx::Color::hsl(static_cast<float>(hue / 360), static_cast<float>(render.saturation / 100),
                         static_cast<float>(render.lightness / 100));
}

int sourceSlot(const std::string& id) {
  int h = 0;
  // Masking at each step keeps h within 0 to 15 and gives the same result as masking once at the
  // end. "kick" comes to 6; different ids may share a slot, and an empty id gets 0.
  for (const unsigned char c : id) h = (31 * h + c) & 15;
  return h;
}

double spreadPan(double pan, int i) {
  // Nearly centred voices are fanned out by index, even ones to the left: i 0 gives -0.3 and i 15
  // gives 0.95. Other pans keep their side and are widened by the root, so 0.25 becomes 0.5.
  if (std::abs(pan) < 0.04) return (i % 2 == 0 ? -1.0 : 1.0) * (0.3 + i / 15.0 * 0.65);
  return (pan > 0 ? 1.0 : -1.0) * std::sqrt(std::abs(pan));
}

// Shifts vertices by a hash of their own position, so vertices at the same point move together and
// split seams stay closed. The result is the same on each run. The geometry is changed in place
// and returned; without positions it comes back untouched.
gfx::GeometryPtr jitterGeometry(gfx::GeometryPtr g, double amount) {
  gfx::BufferAttribute* pos = g->attribute("position");
  if (!pos) return g;
  for (int i = 0; i < pos->count(); ++i) {
    const gfx::Vec3 p = pos->vec3(i);
    const double s = std::sin(127.1 * p.x + 311.7 * p.y + 74.7 * p.z) * 43758.5453;
    const double h = s - std::floor(s);
    const double j = (h - 0.5) * 2;
    pos->setVec3(i,
                 {static_cast<float>(p.x + j * amount), static_cast<float>(p.y + j * amount * 0.4),
                  static_cast<float>(p.z - j * amount * 0.7)});
  }
  pos->needsUpdate();
  // Bounds and normals still describe the old shape here; stale ones would give wrong culling and
  // shading.
  g->invalidateBounds();
  g->computeVertexNormals();
  return g;
}

void enableShadow(gfx::DirectionalLight& light, double span) {
  light.castShadow = true;
  gfx::ShadowSettings& s = light.shadow;
  // The map covers a square of 2 x span, so a wider span gives coarser shadows: span 50 spends
  // 1024 texels on 100 units. The small negative bias keeps lit surfaces from shadowing
  // themselves.
  s.mapSize = 1024;
  s.left = static_cast<float>(-span);
  s.right = static_cast<float>(span);
  s.top = static_cast<float>(span);
  s.bottom = static_cast<float>(-span);
  s.nearZ = 1;
  s.farZ = 400;
  s.bias = -0.002f;
}

void applyDetailBudget(gfx::Object3D& root, double s) {
  if (s >= 0.999) return;
  const auto scaled = [&](double full) {
    return std::max(1, static_cast<int>(std::floor(full * s + 0.5)));
  };
  root.traverse([&](gfx::Object3D& o) {
    // An object carrying this flag is left at the count it has.
    if (o.userData.flag("velqaDetailApplied")) return;
    if (o.kind() == gfx::ObjectKind::InstancedMesh) {
      auto& im = static_cast<gfx::InstancedMesh&>(o);
      if (!o.userData.has("velqaFullCount")) o.userData.set("velqaFullCount", im.count);
      im.count = scaled(o.userData.getOr("velqaFullCount", im.count));
      return;
    }
    if (o.kind() != gfx::ObjectKind::Points && o.kind() != gfx::ObjectKind::LineSegments) return;
    auto& d = static_cast<gfx::Drawable&>(o);
    if (!d.geometry || d.geometry->indexed() || !d.geometry->hasAttribute("position")) return;
    gfx::Geometry& g = *d.geometry;
    // The count is stored on the geometry, not the object, so objects sharing one geometry scale
    // from the same number.
    if (!g.userData.has("velqaFullCount")) g.userData.set("velqaFullCount", g.vertexCount());
    int n = scaled(g.userData.getOr("velqaFullCount", g.vertexCount()));
    // Segments use vertices in pairs, so an odd count is rounded down: 10 at 0.5 gives 5, then 4.
    if (o.kind() == gfx::ObjectKind::LineSegments) n = std::max(2, n - n % 2);
    g.drawRange = {0, n};
  });
}

SectionSource trackerSource() {
  std::shared_ptr<analysis::SectionTracker> tracker = Engine().makeSectionTracker({});
  // The closure owns the tracker, which therefore lives as long as the returned source or a copy
  // of it.
  return [tracker](const analysis::MusicalFrame& f, double dt) { return tracker->update(f, dt); };
}

// ---- ThreeWorldMode ----

namespace {

using Clock = std::chrono::steady_clock;

double elapsedMs(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace

ThreeWorldMode::ThreeWorldMode()
    : scene(std::make_shared<gfx::Scene>()),
      camera(std::make_shared<gfx::PerspectiveCamera>(55, 16.0f / 9, 0.1f, 600)),
      random_(visual::nextVisualSeed("three")),
      sections_(trackerSource()) {}

ThreeWorldMode::~ThreeWorldMode() {
  // A world dropped without teardown still gives its GPU objects back.
  try {
    if (renderer || composer) dispose();
  } catch (...) {
  }
}

void ThreeWorldMode::build() {
  for (auto& segment : buildStaged()) segment();
}

// Wraps the staged segments into one attach step, so a long build can pause between segments. A
// world with no segments gets a single step that calls build() instead.
std::vector<ThreeWorldMode::Step> ThreeWorldMode::buildSteps() {
  auto segments = std::make_shared<std::vector<std::function<void()>>>(buildStaged());
  if (segments->empty()) {
    return {[this] {
      build();
      return true;
    }};
  }
  // One pump that runs one segment per call and stays at the head until all have run. A
  // failing segment is remembered and raised again on every later run.
  auto next = std::make_shared<size_t>(0);
  return {[this, segments, next] {
    if (pumpError_) std::rethrow_exception(pumpError_);
    try {
      (*segments)[*next]();
    } catch (...) {
      pumpError_ = std::current_exception();
      throw;
    }
    // The index moves on only after success. It is shared through a pointer because the step may
    // be copied.
    ++*next;
    return *next >= segments->size();
  }};
}

void ThreeWorldMode::buildScene() {
  build();
}

// Only lists the work. The world's segments are gathered here, before the renderer exists, but
// they run after the steps that create it and the post chain.
std::deque<ThreeWorldMode::Step> ThreeWorldMode::collectAttachSteps() {
  std::deque<Step> q;
  // 1. Renderer and environment.
  q.push_back([this] {
    // Clearing the teardown queue lets a disposed world attach again; while it stood, render()
    // would draw nothing.
    disposalQueue_.reset();
    renderer = std::make_unique<gfx::Renderer>();
    renderer->shadowsEnabled = !tilePreview() && !lowEnd();
    if (!tilePreview()) {
      try {
        scene->environment = gfx::roomEnvironment(0.04f);
        scene->environmentIntensity = static_cast<float>(look_.envIntensity);
      } catch (const std::exception&) {
        // A failed environment is dropped and the attach goes on without it.
        scene->environment.reset();
      }
    }
    return true;
  });
  // 2. The post chain, sized for 1280x720 until the first update.
  q.push_back([this] {
    composer = std::make_unique<gfx::PostChain>(1280, 720);
    composer->exposure = look_.exposure;
    // Anti-aliasing by multisampling where a GPU does it cheaply.
    composer->samples = tilePreview() || lowEnd() || gfx::isSoftwareRenderer() ? 1 : 4;
    if (look_.ao && !tilePreview() && !lowEnd()) composer->ao = gfx::AoSettings{};
    bloom_ = {0.6f, 0.5f, 0.35f};
    return true;
  });
  // 3. The world's own build.
  for (Step& s : buildSteps()) q.push_back(std::move(s));
  // 4. Environment strength, grade and detail budget.
  q.push_back([this] {
    // Set again so that a value the build changed in look_ takes effect. The detail budget has to
    // follow the build too, since it walks the finished scene.
    scene->environmentIntensity = static_cast<float>(look_.envIntensity);
    if (look_.grade && !tilePreview()) composer->grade = look_.gradeSettings;
    applyDetailBudget(*scene, worldDetail());
    return true;
  });
  // 5. The shader compile: at once within a full attach, otherwise over the next frames.
  q.push_back([this] {
    compileJob_ = startCompile();
    compiling = compileJob_ != nullptr;
    // An infinite budget means the caller wants the world ready on return, so the job is finished
    // here. Otherwise update() polls it and compiling holds drawing back.
    if (compileJob_ && std::isinf(attachBudgetMs_)) {
      try {
        // Bounded: every poll with an unbounded budget finishes the job.
        for (int i = 0; i < 1000 && !compileJob_->poll(attachBudgetMs_); ++i) {
        }
      } catch (...) {
        // Materials left uncompiled are built when first drawn.
      }
      compileJob_.reset();
      compiling = false;
    }
    return true;
  });
  return q;
}

namespace {

// Runs a renderer's preparation steps, as many per poll as the budget allows.
class PreparationJob : public CompileJob {
 public:
  explicit PreparationJob(std::vector<std::function<void()>> steps) : steps_(std::move(steps)) {}
  // Runs at least one step whatever the budget, so repeated polls always get further. The index
  // moves before the call, so a step that throws is not run again.
  bool poll(double budgetMs) override {
    const auto start = Clock::now();
    while (next_ < steps_.size()) {
      steps_[next_++]();
      if (elapsedMs(start) >= budgetMs) break;
    }
    return next_ >= steps_.size();
  }

 private:
  std::vector<std::function<void()>> steps_;
  size_t next_ = 0;
};

}  // namespace

// Null means there is nothing to wait for, and the attach then ends with compiling false.
std::unique_ptr<CompileJob> ThreeWorldMode::startCompile() {
  if (!renderer) return nullptr;
  auto steps = renderer->preparationSteps(*scene, *camera);
  if (steps.empty()) return nullptr;
  return std::make_unique<PreparationJob>(std::move(steps));
}

void ThreeWorldMode::attach(visual::Canvas& canvas) {
  // Bounded: a pump advances by at least one segment per call.
  for (int i = 0; i < 100000; ++i) {
    if (attachChunked(canvas, std::numeric_limits<double>::infinity())) return;
  }
  throw std::runtime_error("3D world: build never finished");
}

// Runs queued steps until the budget is spent and returns true once the queue is empty. The time
// is checked after each step, so one long step can overrun. The canvas is kept by pointer and has
// to outlive the drawing.
bool ThreeWorldMode::attachChunked(visual::Canvas& canvas, double budgetMs) {
  const auto start = Clock::now();
  // Refreshed on each call because the compile step looks at it to choose between finishing now
  // and spreading the work.
  attachBudgetMs_ = budgetMs;
  if (!attachQueue_) {
    if (renderer && composer && !disposalQueue_) return true;  // already attached
    canvas_ = &canvas;
    attachQueue_ = collectAttachSteps();
  }
  while (!attachQueue_->empty()) {
    // A step is removed only once it has returned done; one that throws stays at the head.
    if (attachQueue_->front()()) attachQueue_->pop_front();
    if (elapsedMs(start) >= budgetMs) break;
  }
  if (attachQueue_->empty()) {
    attachQueue_.reset();
    return true;
  }
  return false;
}

// Says only that no attach or compile is under way, so it is also true before the first attach.
bool ThreeWorldMode::isReady() const {
  return !attachQueue_ && !compiling;
}

void ThreeWorldMode::finishCompile(bool failed) {
  compileJob_.reset();
  if (!failed && !disposalQueue_) {
    // The warm-up frame; a failure here does not matter.
    try {
      // Cleared before the extra frame, and again at the end for the paths that skip it.
      compiling = false;
      renderFrame();
    } catch (...) {
    }
  }
  compiling = false;
}

// Runs also while shaders compile, so the envelopes and the world keep in time with the music
// before anything is drawn.
void ThreeWorldMode::update(const visual::ModeInput& in) {
  if (compiling && compileJob_) {
    try {
      if (compileJob_->poll(COMPILE_BUDGET_MS)) finishCompile(false);
    } catch (...) {
      // A failed job is dropped, not retried, so the world does not stay hidden behind it.
      finishCompile(true);
    }
  }
  const double dt = in.dt;
  // 1. Size: the first update always resizes.
  if (firstUpdate_ || in.width != w || in.height != h) {
    firstUpdate_ = false;
    // Sizes of at least 1 keep the aspect ratio from dividing by zero.
    w = std::max(1, in.width);
    h = std::max(1, in.height);
    camera->aspect = static_cast<float>(w) / static_cast<float>(h);
    camera->updateProjectionMatrix();
    if (composer) composer->setSize(w, h);
  }
  // 2. The shared envelopes and the world's section event.
  stepEnvelopes(in);
  const analysis::SectionEvent section = sections_(in.frame, dt);
  // 3. Bloom.
  bloom_.strength =
      static_cast<float>(look_.bloomStrength + env_.pulse * 0.45 + in.render.intensity * 0.25);
  bloom_.threshold = static_cast<float>(look_.bloomThreshold);
  // 4. The world.
  const WorldContext ctx{in,       in.frame, in.render, in.director,         dt, in.timeSec, env_,
                         reactor_, section,  bloom_,    look_.bloomThreshold};
  tick(ctx);
  // 5. Tension and the downbeat flare lift the bloom on top of whatever the world set.
  bloom_.strength +=
      static_cast<float>(env_.tension * look_.tensionBloom + env_.downbeatFlare * look_.flareBloom);
}

void ThreeWorldMode::stepEnvelopes(const visual::ModeInput& in) {
  const double dt = in.dt;
  const analysis::MusicalFrame& frame = in.frame;
  visual::stepVoiceFlashes(env_.vFlash, frame, dt);
  env_.pulse = visual::stepKickPulse(env_.pulse, frame, dt);
  env_.lowHit = std::max({env_.vFlash[0], env_.vFlash[1], env_.vFlash[2]});
  env_.tension = std::clamp(frame.buildArc, 0.0, 1.0);
  // The reactor must advance before the reads below, or the hits would lag a frame behind the
  // voices.
  reactor_.update(frame, dt);
  env_.sources = reactor_.hasSources();
  // Beat visuals need both a trusted beat and audible music, so beatGated stays 0 in near silence.
  env_.beatOn = reactor_.beatConfidence() > 0.4 && frame.energy > 0.02;
  env_.beatGated = env_.beatOn ? reactor_.beatPulse() : 0;
  if (env_.sources) {
    env_.kickHit = std::max(reactor_.flash("kick"), reactor_.flash("drums"));
    env_.bassGlow = reactor_.amp("bass") + reactor_.flash("bass") * 0.5;
    env_.airSparkle = reactor_.high();
    env_.midHit = reactor_.mid();
    env_.beatPump = reactor_.beatPulse() * reactor_.beatConfidence();
  } else {
    // Without sources the five values are zeroed, so none stays frozen at its last level.
    env_.kickHit = env_.bassGlow = env_.airSparkle = env_.midHit = env_.beatPump = 0;
  }
  // Created at the first update because a derived constructor fills in look_ after this base class
  // has been constructed.
  if (!flare_) flare_.emplace(look_.flareTau, look_.flareGate);
  env_.downbeatFlare = flare_->update(reactor_, frame, dt);
}

void ThreeWorldMode::renderFrame() {
  if (!renderer || !composer || !canvas_) return;
  // A second pass, just before the first drawn frame, catches objects added to the scene since the
  // attach.
  if (!detailBudgetApplied) {
    applyDetailBudget(*scene, worldDetail());
    detailBudgetApplied = true;
  }
  composer->bloom = bloom_;
  composer->exposure = look_.exposure;
  // The chain follows the canvas being drawn to, which can differ from the size last given to
  // update().
  if (composer->width() != canvas_->width() || composer->height() != canvas_->height()) {
    composer->setSize(canvas_->width(), canvas_->height());
  }
  composer->render(*renderer, *scene, *camera, canvas_->framebuffer());
}

void ThreeWorldMode::render() {
  if (compiling || attachQueue_ || disposalQueue_) return;
  renderFrame();
}

// Releases the world in budgeted steps and returns true when done. The first call fills the queue;
// later calls continue it. The emptied queue is kept as the sign of a disposed world, so further
// calls return true at once.
bool ThreeWorldMode::disposeChunked(double budgetMs) {
  const auto start = Clock::now();
  if (!disposalQueue_) {
    disposalQueue_.emplace();
    auto& q = *disposalQueue_;
    // Scene items first, one step per object.
    std::vector<gfx::ObjectPtr> objects;
    scene->traverse([&](gfx::Object3D& o) {
      // Objects are collected as owning pointers before any is released, so each stays alive until
      // its own step has run.
      if (&o != scene.get()) objects.push_back(o.shared_from_this());
    });
    for (auto& o : objects) {
      q.push_back([o] {
        if (auto* d = dynamic_cast<gfx::Drawable*>(o.get())) {
          if (d->geometry) d->geometry->dispose();
          if (d->material) d->material->disposeTextures();
          if (o->kind() == gfx::ObjectKind::InstancedMesh)
            static_cast<gfx::InstancedMesh*>(o.get())->dispose();
        }
      });
    }
    q.push_back([this] {
      // Shared textures are skipped because other worlds may still be using them.
      if (scene->backgroundTexture && !scene->backgroundTexture->shared)
        scene->backgroundTexture->dispose();
      if (scene->environment && !scene->environment->shared) scene->environment->dispose();
      scene->environment.reset();
    });
    q.push_back([this] {
      if (composer) composer->dispose();
    });
    q.push_back([this] {
      if (renderer) renderer->dispose();
    });
    // The last step drops everything that held GPU objects; the context itself is shared
    // by the whole program, so there is nothing to lose beyond that.
    q.push_back([this] {
      // Runs last, after the steps that release through these pointers. Dropping the attach queue
      // abandons an attach that was only partly done.
      composer.reset();
      renderer.reset();
      compileJob_.reset();
      compiling = false;
      attachQueue_.reset();
    });
  }
  auto& q = *disposalQueue_;
  while (!q.empty()) {
    auto step = std::move(q.front());
    // Removed before it runs, so a failing step is passed over, whereas a failing attach step
    // stays at the head.
    q.pop_front();
    try {
      step();
    } catch (...) {
      // Teardown goes on whatever one step does.
    }
    if (elapsedMs(start) >= budgetMs) break;
  }
  return q.empty();
}

void ThreeWorldMode::dispose() {
  // No elapsed time reaches an infinite budget, so one call empties the queue.
  disposeChunked(std::numeric_limits<double>::infinity());
}

}  // namespace velqa::worlds
