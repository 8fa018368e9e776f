// The base of every 3D world. ThreeWorldMode turns a world's scene graph into a visual mode
// the visual host can drive: it owns the renderer on the mode's canvas, the shared studio
// environment, the post chain (optional ambient occlusion, bloom, optional colour grade), the
// per-frame world context with its shared envelopes (voice flashes, kick pulse, the source and
// beat layer, the downbeat flare, tension, the world's section tracker), staged construction,
// chunked teardown and the generic level-of-detail budget.
//
// A world class sets its look in its constructor, adds its scene in build() (or in
// buildStaged() segments) and its per-frame behaviour in tick(context). Everything a world does
// to its scene is plain CPU work, so world logic runs and is tested without a GPU
// (buildScene() + update()).
//
// Sections: process-wide switches and helpers; the base class.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/analysis/section_tracker.h"
#include "engine/visual/visual_mode.h"
#include "gfx/post.h"
#include "gfx/renderer.h"
#include "gfx/scene.h"
#include "worlds/kit/context.h"
#include "worlds/kit/pieces.h"
#include "worlds/source_reactor.h"

namespace velqa::worlds {

// ---- Process-wide switches ----

// One set of the switches worlds read: the framework has one (the functions below), and the
// world SDK keeps its own for packages.
class WorldSwitches {
 public:
  void setDetail(double scale);  // clamped to [0.2, 1]
  double detail() const { return detail_; }
  void setTilePreview(bool on) { tilePreview_ = on; }
  bool tilePreview() const { return tilePreview_; }
  void setLowEnd(bool on) { lowEnd_ = on; }
  bool lowEnd() const { return lowEnd_; }
  // Trailing "/" removed; starts from VELQA_ASSET_BASE in the environment.
  void setAssetBase(const std::string& url);
  std::string assetBase();

 private:
  double detail_ = 1;
  bool tilePreview_ = false, lowEnd_ = false;
  std::string assetBase_;
  bool assetBaseRead_ = false;
};
WorldSwitches& frameworkSwitches();

void setWorldDetail(double scale);  // clamped to [0.2, 1]
double worldDetail();
// max(1, round(n x world detail)), halves rounding up.
int scaleCount(int n);
// The same rule for any detail value.
int scaleCountAt(int n, double detail);
void setTilePreview(bool on);
bool tilePreview();
void setLowEnd(bool on);
bool lowEnd();
void setBakedTextures(bool on);
bool useBakedTextures();
// Trailing "/" removed; the process starts with VELQA_ASSET_BASE from the environment.
void setAssetBase(const std::string& url);
std::string getAssetBase();

// Where a world asset lives: "http:", "https:", "data:" and "blob:" addresses (any letter
// case) come back unchanged, and so does every path while the base is empty; otherwise the
// base followed by the path, with one "/" between them.
std::string assetUrl(const std::string& path);
// The same rule against any base.
std::string assetUrlFrom(const std::string& base, const std::string& path);
// The bytes of a world asset, from the embedded bundle only: the address from assetUrl() must
// be a path inside the bundle. Outside addresses are refused with a reason.
std::optional<std::vector<uint8_t>> fetchAsset(const std::string& path, std::string* error);

// A deep copy of the model at `path` (through assetUrl), loaded once per process; copies share
// geometry and materials with the cached original. A failed load throws std::runtime_error,
// and the failure stays cached for that path.
gfx::ObjectPtr loadModel(const std::string& path);

// ---- Helpers shared by the worlds ----

// HSL colour across the world's palette for t in 0..1 (linear light, unconverted).
gfx::Color palColor(const visual::RenderParams& render, double t);
// Where voice i's element goes left or right of the path: centred voices fan out alternately,
// real pans are widened.
double spreadPan(double pan, int i);
// The 0..15 slot of a source id (h = (31 h + c) & 15 over its characters): the spreadPan index and
// cluster of a detected instrument, so one instrument keeps its place across frames and worlds.
int sourceSlot(const std::string& id);
// Moves every vertex by a hash of its position (coincident vertices move together), then
// recomputes the normals. Returns the same geometry.
gfx::GeometryPtr jitterGeometry(gfx::GeometryPtr g, double amount);
// The light casts shadows with a 1024 map over a square of +-span.
void enableShadow(gfx::DirectionalLight& light, double span = 80);

// The detail budget over a scene: instanced meshes draw round(full x s) instances, point
// clouds and line-segment sets a prefix of their vertices (line segments an even count, at
// least 2). Objects marked "velqaDetailApplied" are left alone. Idempotent.
void applyDetailBudget(gfx::Object3D& root, double s);

// The section source a world or rig reads: by default its own tracker; tests script one.
using SectionSource =
    std::function<analysis::SectionEvent(const analysis::MusicalFrame&, double dt)>;
SectionSource trackerSource();

// A world's random numbers: uniform in [0, 1), seeded per instance so renders repeat.
class WorldRandom {
 public:
  explicit WorldRandom(unsigned long long seed) : rng_(seed) {}
  double operator()() { return dist_(rng_); }
  unsigned long long seed() { return rng_(); }

 private:
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> dist_{0.0, 1.0};
};

// ---- The base class ----

// A compile that may finish between frames.
class CompileJob {
 public:
  virtual ~CompileJob() = default;
  // Does about budgetMs of work; true once finished. Throws when the compile failed.
  virtual bool poll(double budgetMs) = 0;
};

// How a world looks: the post chain's settings and how strongly the shared envelopes lift the
// bloom. The bloom each frame starts at bloomStrength + 0.45 x pulse + 0.25 x intensity; after
// the world's tick, tension and the downbeat flare add their share.
struct WorldLook {
  double bloomStrength = 0.55;
  double bloomThreshold = 0.35;
  double envIntensity = 0.3;
  bool ao = false;
  bool grade = false;
  gfx::GradeSettings gradeSettings;
  float exposure = 1.3f;
  double tensionBloom = 0;  // bloom added at full tension
  double flareBloom = 0;    // bloom added at full downbeat flare
  double flareTau = 0.5;
  FlareGate flareGate = FlareGate::SourcesAndBeat;
  // The post stage's exposure lift on a hit (see VisualMode::beatLift); 0: the world's own
  // lights answer the beat.
  double beatLift = 0;
};

// Compile work done per frame while a world compiles in the background.
inline constexpr double COMPILE_BUDGET_MS = 4;

class ThreeWorldMode : public visual::VisualMode {
 public:
  ThreeWorldMode();
  ~ThreeWorldMode() override;

  std::string id() const override { return "three"; }
  double beatLift() const override { return look_.beatLift; }
  void attach(visual::Canvas& canvas) override;
  bool hasAttachChunked() const override { return true; }
  bool attachChunked(visual::Canvas& canvas, double budgetMs) override;
  bool isReady() const override;
  void update(const visual::ModeInput& input) override;
  void render() override;
  bool hasDisposeChunked() const override { return true; }
  bool disposeChunked(double budgetMs) override;
  void dispose() override;

  // Builds the scene without any GPU work (the world's own build only), for logic tests and
  // for tools that inspect a world.
  void buildScene();

  // The section source the world's context reads: by default its own tracker; tests script
  // one.
  void setSectionSource(SectionSource s) { sections_ = std::move(s); }

  // ---- State (read by tests and tools) ----
  bool compiling = false;
  std::unique_ptr<gfx::Renderer> renderer;
  std::unique_ptr<gfx::PostChain> composer;
  std::shared_ptr<gfx::Scene> scene;
  std::shared_ptr<gfx::PerspectiveCamera> camera;
  int w = 1, h = 1;
  bool detailBudgetApplied = false;
  const WorldLook& look() const { return look_; }
  const WorldEnvelopes& envelopes() const { return env_; }
  const gfx::BloomSettings& bloomSettings() const { return bloom_; }
  const SourceReactor& sources() const { return reactor_; }

  bool attachPending() const { return attachQueue_.has_value(); }
  bool disposing() const { return disposalQueue_.has_value(); }
  size_t attachStepsLeft() const { return attachQueue_ ? attachQueue_->size() : 0; }

 protected:
  // A step returns true when it is done, false to stay at the head of the queue (a pump with
  // segments left).
  using Step = std::function<bool()>;

  // The whole build. The default runs every segment of buildStaged() in order.
  virtual void build();
  // The build cut into segments; empty for a world that builds in one piece.
  virtual std::vector<std::function<void()>> buildStaged() { return {}; }
  // The build as attach steps. Default: one step running build(), or for a staged world one
  // self-repeating pump that runs one segment per step.
  virtual std::vector<Step> buildSteps();
  virtual void tick(const WorldContext& ctx) = 0;
  // Starts compiling the scene's programs and painting its textures. Null when there is
  // nothing to do. A full attach finishes the job at once; a staged one leaves it to run a few
  // milliseconds per update, and the world stays "compiling" until it is done.
  virtual std::unique_ptr<CompileJob> startCompile();

  // Random numbers for the build and the tick.
  double r() { return random_(); }
  WorldRandom& random() { return random_; }

  // Set in the constructor; read once at attach (environment, post chain) and every frame.
  WorldLook look_;

 private:
  void stepEnvelopes(const visual::ModeInput& in);

  std::deque<Step> collectAttachSteps();
  void finishCompile(bool failed);
  void renderFrame();

  WorldRandom random_;
  visual::Canvas* canvas_ = nullptr;
  std::optional<std::deque<Step>> attachQueue_;
  std::optional<std::deque<std::function<void()>>> disposalQueue_;
  std::unique_ptr<CompileJob> compileJob_;
  std::exception_ptr pumpError_;
  double attachBudgetMs_ = 0;
  bool firstUpdate_ = true;
  WorldEnvelopes env_;
  SourceReactor reactor_;
  gfx::BloomSettings bloom_;
  SectionSource sections_;
  std::optional<kit::DownbeatFlare> flare_;  // made at the first update, from the look
};

}  // namespace velqa::worlds
