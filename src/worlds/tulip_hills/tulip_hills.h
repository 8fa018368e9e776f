// Tulip Hills: the camera circles slowly around a valley of rolling hills planted with tulips in
// eight colour bands, with grass and a few trees. Each band belongs to a pair of voices: when
// they play, the band glows in its colour and sways harder. A kick sends a glowing ring across
// the field, bending the flowers as it passes. The valley has its own 95-second day with dusks
// and nights, in which the tulips glow softly and fireflies rise, and passing showers. All
// per-flower motion and glow runs on the GPU, in code injected into the physically based
// materials, from one set of uniforms and each instance's band.
//
// Four worlds share the valley and differ only in sky, lighting environment and grade: the
// stylised one (a painted sky dome, flat-shaded hills, mountain ranges), the HDR sky
// ("pipeline", and "splat" which looks the same here), and the meadow panorama ("hybrid").
//
// Sections: the valley's plain rules (terrain, bands, day, ring; tested without a GPU); the
// base world; the four variants.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "worlds/kit/field_cells.h"
#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace tulips {

inline constexpr double FIELD_RADIUS = 150;
inline constexpr int TULIPS = 11000;
inline constexpr int GRASS = 13000;
inline constexpr double BAND_WIDTH = 13;
inline constexpr int BANDS = 8;
inline constexpr double DAY_SEC = 95;
inline constexpr double CAMERA_RADIUS = 70;
inline constexpr double RING_COOLDOWN = 0.5;
inline constexpr uint32_t BAND_COLOURS[BANDS] = {0xE23B2E, 0xF26D9C, 0xF4C531, 0xF2EFE6,
                                                 0x8A4FD0, 0xF07D23, 0xD6357F, 0xB01030};

enum class Variant { Stylized, Pipeline, Hybrid, Splat };

// The valley floor's height.
double hill(double x, double z);
// The colour band of a flower at x.
int bandAt(double x);

// The valley's own day: phase 0..1 from 0.1; the sun's elevation, night and dusk warmth.
struct Day {
  double phase = 0.1;
  void advance(double dt) { phase = std::fmod(phase + dt / DAY_SEC, 1.0); }
  double sun() const { return std::sin(2 * M_PI * phase); }
  double night() const { return std::clamp((0.08 - sun()) / 0.3, 0.0, 1.0); }
  double warm() const { return std::clamp(1 - 2.4 * std::abs(sun()), 0.0, 1.0); }
};

// The eight band levels: each follows its pair of voices.
struct Bands {
  std::array<double, BANDS> level{};
  static double target(double amp0, double amp1, double flash0, double flash1) {
    return std::min(1.0, 1.2 * std::max(amp0, amp1) + 0.7 * std::max(flash0, flash1));
  }
  void update(const WorldContext& ctx, double dt);
};

// The kick ring: restarted at most every 0.5 s, from the camera's ground position.
struct KickRing {
  double radius = 1e6, strength = 0, cooldown = 0;
  double cx = 0, cz = 0;
  // True when a ring starts this frame.
  bool update(double pulse, double kickHit, double camX, double camZ, double dt);
};

}  // namespace tulips

class TulipBase : public ThreeWorldMode {
 public:
  explicit TulipBase(tulips::Variant variant);

  // ---- State, readable by tests ----
  tulips::Variant variant() const { return variant_; }
  tulips::Day day;
  tulips::Bands bands;
  tulips::KickRing ring;
  double dist = 0, fieldFlare = 0;
  int tulipCount() const;
  int grassCount() const;
  // How often the near field was packed and sent since the scene was built.
  int fieldPacks() const { return fieldPacks_; }
  bool hasBackgroundImage() const { return scene->backgroundTexture != nullptr; }
  float uniform(const std::string& name) const;

 protected:
  std::vector<std::function<void()>> buildStaged() override;
  void tick(const WorldContext& ctx) override;

 private:
  void buildSky();
  void buildTerrain();
  void buildMountains();
  void buildFlowers();
  void buildTrees();
  void buildParticles();
  void setShared(const std::string& name, const gfx::UniformValue& v);
  void cullField();

  // Every instance of a field set, kept aside: each frame only those the camera can see are
  // packed into the instanced meshes, so the GPU shades a third of the valley, not all of it.
  // Each mesh of a set draws the instances seen within its own range of distances. Only the
  // near blooms and stems are instanced; the far blooms are points, and the grass blades are
  // merged into patches (`field_`), which a software rasteriser draws many times faster.
  struct FieldSet {
    std::vector<std::shared_ptr<gfx::InstancedMesh>> meshes;  // sharing one placement
    std::vector<std::pair<double, double>> ranges;            // per mesh: near, far
    std::vector<std::vector<float>> colours;                  // per mesh; empty: none
    std::vector<float> matrices, bands;
    int limit = -1;  // instances the detail budget allows, read at the first cull
    // Where the last packing looked from: the camera glides, so the packed set is kept (and not
    // sent again) until the eye has moved or turned past what the cone's margin hides.
    gfx::Vec3 packedEye, packedForward;
    bool packed = false;
  };
  void keepAside(FieldSet& set);
  // Packs the instances near enough and inside the widened view cone into the set's meshes.
  // Returns false (and sends nothing) while the eye stays within 0.3 m and 0.02 rad of the last
  // packing.
  bool pack(FieldSet& set, const gfx::Vec3& eye, const gfx::Vec3& forward, double cosLimit);
  FieldSet flowerSet_;
  int fieldPacks_ = 0;
  kit::FieldCells field_{tulips::FIELD_RADIUS, 25};
  int grassLayer_ = -1;

  tulips::Variant variant_;
  std::vector<std::shared_ptr<gfx::Material>> fieldMaterials_;
  std::shared_ptr<gfx::InstancedMesh> blooms_, midBlooms_, stems_;
  std::shared_ptr<gfx::Points> farBlooms_;
  std::shared_ptr<gfx::DirectionalLight> sun_;
  std::shared_ptr<gfx::HemisphereLight> hemi_;
  std::shared_ptr<gfx::Light> ambient_;
  std::shared_ptr<gfx::Mesh> dome_;
  std::vector<std::shared_ptr<gfx::Sprite>> shafts_;
  struct Tree {
    gfx::ObjectPtr group;
    double phase;
  };
  std::vector<Tree> trees_;
  std::shared_ptr<gfx::Points> fireflies_, rain_;
  std::vector<double> fireflyPhase_;
};

class TulipStylizedWorld : public TulipBase {
 public:
  TulipStylizedWorld() : TulipBase(tulips::Variant::Stylized) {}
};
class TulipPipelineWorld : public TulipBase {
 public:
  TulipPipelineWorld() : TulipBase(tulips::Variant::Pipeline) {}
};
class TulipHybridWorld : public TulipBase {
 public:
  TulipHybridWorld() : TulipBase(tulips::Variant::Hybrid) {}
};
class TulipSplatWorld : public TulipBase {
 public:
  TulipSplatWorld() : TulipBase(tulips::Variant::Splat) {}
};

}  // namespace velqa::worlds
