// The journey atmosphere: day and night, weather, lightning, sun, moon, stars and rain in one
// object that the outdoor worlds configure. Each part is a small class with plain state, so
// its timing is testable on its own; JourneyRig puts them together over a world's scene.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "engine/visual/visual_mode.h"
#include "gfx/post.h"
#include "gfx/scene.h"
#include "worlds/pools.h"
#include "worlds/three_world.h"

namespace velqa::worlds {

// ---- Day and night ----

struct SkyStops {
  gfx::Color sunrise = gfx::Color::hex(0xC8744C);
  gfx::Color morning = gfx::Color::hex(0x86B1E4);
  gfx::Color day = gfx::Color::hex(0xA5CBF0);
  gfx::Color evening = gfx::Color::hex(0x90A8D8);
  gfx::Color sunset = gfx::Color::hex(0xCF6A48);
};

class DayNight {
 public:
  DayNight(double dayLengthSec, double startPhase) : length_(dayLengthSec), phase_(startPhase) {
    refresh();
  }
  void advance(double dt, double intensity);
  void setPhase(double p) {
    phase_ = p;
    refresh();
  }
  double phase() const { return phase_; }
  double sunY() const { return sunY_; }
  double daylight() const { return daylight_; }
  double darkness() const { return 1 - daylight_; }
  gfx::Color sky(const gfx::Color& night, const SkyStops& stops) const;

 private:
  void refresh();
  double length_, phase_;
  double sunY_ = -1, daylight_ = 0;
};

// ---- Weather ----

struct WeatherConfig {
  double dwellSec = 18;
  double bias = 0;
  double rainStart = 0;
};

class Weather {
 public:
  explicit Weather(WeatherConfig c) : cfg_(c), rain_(c.rainStart), target_(c.rainStart) {}
  void update(double intensity, double density, double timeSec, double dt);
  // A new musical chapter re-opens the decision at once.
  void reopen() { lastChange_ = -1e18; }
  double rain() const { return rain_; }
  double rainTarget() const { return target_; }
  double storminess() const { return storminess_; }
  double storm() const { return std::max(0.0, (rain_ - 0.55) / 0.45); }
  double lastChange() const { return lastChange_; }

 private:
  WeatherConfig cfg_;
  double storminess_ = 0.5;
  double rain_, target_;
  double lastChange_ = -30;
};

// ---- Lightning timing ----

class LightningCycle {
 public:
  void update(double lowHit, double intensity, double storm, double timeSec);
  // After a drop the next qualifying hit strikes at once.
  void prime() {
    lastStrike_ = -1e18;
    started_ = true;
  }
  bool struck() const { return struck_; }
  double flash() const { return flash_; }

 private:
  // Counted from the world's first frame as if a strike had come LIGHTNING_QUIET_START
  // seconds before it: a world that opens in a storm is seen before the first flash.
  double lastStrike_ = -10;
  bool started_ = false;
  double flashStart_ = -1;
  bool struck_ = false;
  double flash_ = 0;
};

// How long a world shows before its first strike (unless a drop primes one): the gap between
// strikes is 9 s, and the world's first frame counts as 6 s after one.
inline constexpr double LIGHTNING_QUIET_START = 6;
// The flash `ft` seconds after a strike (0 outside 0..1 s).
double lightningFlashAt(double ft);

// ---- Celestial bodies and rain ----

struct CelestialConfig {
  double sunX = -85, moonX = 38, z = -185, sunScale = 1;
  int stars = 700;
  uint32_t starColor = 0x9FB4FF;
};

class CelestialRig {
 public:
  CelestialRig(gfx::Object3D& parent, const gfx::TexturePtr& glow, const CelestialConfig& c,
               WorldRandom& rnd);
  void update(const DayNight& day, double rain, double storm);
  std::shared_ptr<gfx::Sprite> sun, moon;
  std::shared_ptr<gfx::Points> stars;

 private:
  CelestialConfig cfg_;
};

struct RainConfig {
  int count = 900;
  double width = 36, depth = 50;
  uint32_t color = 0x7D93B8;
};

class RainRig {
 public:
  RainRig(gfx::Object3D& parent, const RainConfig& c, WorldRandom& rnd);
  void update(double dt, double move, double amount, double intensity, double storm,
              double opacityMul);
  std::shared_ptr<gfx::Line> lines;
  int drops() const { return drops_; }

 private:
  RainConfig cfg_;
  WorldRandom& rnd_;
  int drops_;
};

// ---- The rig ----

struct JourneyConfig {
  uint32_t night = 0;
  double bgMix = 0.25;
  double dayLengthSec = 220;
  double startPhase = 0;
  SkyStops stops;
  uint32_t ambientNight = 0;
  double ambientNightI = 1;
  uint32_t ambientDay = 0xCFD8E8;
  std::optional<double> ambientDayI;  // default ambientNightI x 1.8
  uint32_t dirNight = 0;
  double dirNightI = 1;
  uint32_t dirDay = 0xFFF0D6;
  std::optional<double> dirDayI;  // default dirNightI x 1.8
  gfx::Vec3 dirPos{30, 60, -40};
  bool shadows = false;
  double fogNight = 0.01;
  std::optional<double> fogDay;   // default fogNight x 0.6
  std::optional<double> fogRain;  // default fogNight x 0.5
  std::optional<WeatherConfig> weather = WeatherConfig{};
  std::optional<RainConfig> rain = RainConfig{};
  std::optional<CelestialConfig> celestial = CelestialConfig{};
  // Absent: no lightning. Present: sky flashes, and with `bolts` visible bolts too.
  struct Lightning {
    bool bolts = false;
    BoltConfig bolt;
  };
  std::optional<Lightning> lightning;
  double flashScale = 1;
  uint32_t stormGrey = 0x4A5160;
  uint32_t flashTint = 0xBDC6EC;
  bool bloomDayLift = true;
};

struct JourneyResult {
  double dayPhase = 0;
  double sunY = -1;
  double daylight = 0, darkness = 1;
  double rain = 0, storm = 0;
  double flash = 0;
  double wind = 0;
  gfx::Color sky;
  analysis::SectionEvent section;
};

struct JourneyOptions {
  double move = 0;
  double rainMul = 1;
};

class JourneyRig {
 public:
  JourneyRig(gfx::Scene& scene, JourneyConfig config, WorldRandom& random,
             SectionSource sections = trackerSource());
  JourneyResult update(const visual::ModeInput& in, double pulse,
                       const std::array<double, 16>& vFlash, gfx::BloomSettings& bloom,
                       double bloomThresholdBase, JourneyOptions options);
  // The same from a world's context: its input, pulse, voice flashes, bloom and look.
  JourneyResult update(const WorldContext& ctx, JourneyOptions options) {
    return update(ctx.input, ctx.env.pulse, ctx.env.vFlash, ctx.bloom, ctx.bloomThresholdBase,
                  options);
  }
  // A visible bolt at ground point (x, z), when the rig has bolts.
  void strikeAt(double x, double z);

  const JourneyConfig& config() const { return cfg_; }
  DayNight dayNight;
  std::optional<Weather> weather;
  std::optional<LightningCycle> lightning;
  std::unique_ptr<BoltPool> bolts;
  std::unique_ptr<CelestialRig> celestial;
  std::unique_ptr<RainRig> rainRig;
  std::shared_ptr<gfx::Light> ambient;
  std::shared_ptr<gfx::DirectionalLight> dirLight;
  gfx::TexturePtr glow;

 private:
  gfx::Scene& scene_;
  JourneyConfig cfg_;
  WorldRandom& rnd_;
  SectionSource sections_;
};

}  // namespace velqa::worlds
