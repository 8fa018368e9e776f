/*
 * Drives the sky, light and weather that journey worlds share. JourneyRig::update advances the day
 * clock, reads the section, then runs weather, lightning, the sun, moon and stars, and rain, in
 * that order because later steps use the storm, rain and flash of earlier ones. It then mixes the
 * results into the lights, fog, background and bloom and returns them to the caller. Weather,
 * lightning, bolts, celestial bodies and rain exist only if the config asks for them, so each use
 * is guarded.
 */
#include "worlds/journey_rig.h"

#include <algorithm>
#include <cmath>

#include "worlds/textures.h"

namespace velqa::worlds {

using gfx::Color;

// ---- DayNight ----

void DayNight::advance(double dt, double intensity) {
  // The day runs at 0.7 speed in silence and 1.3 at full intensity, so it lasts exactly length_
  // seconds at intensity 0.5.
  phase_ = std::fmod(phase_ + dt / length_ * (0.7 + intensity * 0.6), 1.0);
  // fmod keeps the sign of its input, so a negative step could leave a phase below 0.
  if (phase_ < 0) phase_ += 1;
  refresh();
}

// The sun is lowest at phase 0, on the horizon at 0.25 and highest at 0.5. Daylight is already
// 0.08 on the horizon and reaches 1 at a sun height of about 0.61, well before noon.
void DayNight::refresh() {
  sunY_ = std::sin((phase_ - 0.25) * 2 * M_PI);
  daylight_ = std::clamp(sunY_ * 1.5 + 0.08, 0.0, 1.0);
}

// Finds the first stop at or after the phase and blends from the one before it, so the stops must
// stay in rising order. Phase 0.325 lies halfway from 0.27 to 0.38 and gives an even mix of
// sunrise and morning. Night at both ends lets the day wrap without a jump.
Color DayNight::sky(const Color& night, const SkyStops& s) const {
  const std::pair<double, Color> stops[] = {{0, night},        {0.18, night}, {0.27, s.sunrise},
                                            {0.38, s.morning}, {0.55, s.day}, {0.68, s.evening},
                                            {0.76, s.sunset},  {0.85, night}, {1, night}};
  for (size_t i = 0; i < std::size(stops); ++i) {
    if (stops[i].first >= phase_) {
      if (i == 0) return stops[0].second;
      const double span = stops[i].first - stops[i - 1].first;
      const double t = span > 0 ? (phase_ - stops[i - 1].first) / span : 1;
      return stops[i - 1].second.lerp(stops[i].second, static_cast<float>(t));
    }
  }
  return night;
}

// ---- Weather ----

void Weather::update(double intensity, double density, double timeSec, double dt) {
  // Intensity 0.8 and density 0.5 with no bias give 0.48 + 0.2 = 0.68, enough for full rain if it
  // lasts.
  const double signal = std::min(1.0, intensity * 0.6 + std::min(1.0, density) * 0.4 + cfg_.bias);
  // Eases over about 6 seconds, so a short loud passage does not bring a storm. The cap at 1 stops
  // a long frame from overshooting the signal.
  storminess_ += (signal - storminess_) * std::min(1.0, dt / 6);
  if (timeSec - lastChange_ > cfg_.dwellSec) {
    const double target = storminess_ > 0.6 ? 1 : (storminess_ > 0.38 ? 0.55 : 0);
    // The levels 0, 0.55 and 1 are at least 0.45 apart, so this passes only when the level really
    // changes. The dwell time restarts only then.
    if (std::abs(target - target_) > 0.2) {
      target_ = target;
      lastChange_ = timeSec;
    }
  }
  rain_ += (target_ - rain_) * std::min(1.0, dt / 3.5);
}

// ---- Lightning ----

// What a flash adds: the sky is also the fog's colour, so at full strength these lit the
// whole frame to white fog. A strike lights the clouds and the street, the picture stays.
constexpr double LIGHTNING_AMBIENT = 2.2;
constexpr double LIGHTNING_DIRECTIONAL = 1.6;
constexpr double LIGHTNING_SKY = 0.4;

// Two flickers: the first starts at 1 and has decayed to about 0.14 when the second adds 0.7 at
// 0.14 seconds. Times outside 0 to 1 give no light.
double lightningFlashAt(double ft) {
  if (ft < 0 || ft > 1) return 0;
  double f = std::exp(-ft / 0.07);
  if (ft > 0.14) f += 0.7 * std::exp(-(ft - 0.14) / 0.09);
  return std::min(1.0, f);
}

void LightningCycle::update(double lowHit, double intensity, double storm, double timeSec) {
  struck_ = false;
  if (!started_) {
    started_ = true;
    // Places an imaginary earlier strike so that the 9 second wait is over LIGHTNING_QUIET_START
    // seconds after the first update.
    lastStrike_ = timeSec - (9 - LIGHTNING_QUIET_START);
  }
  if (storm > 0.6) {
    const double since = timeSec - lastStrike_;
    // A strong hit in intense music may strike after 9 seconds. After 28 a moderate hit is enough,
    // so a calmer storm still gets lightning.
    if ((since >= 9 && lowHit > 0.88 && intensity > 0.55) || (since >= 28 && lowHit > 0.5)) {
      flashStart_ = lastStrike_ = timeSec;
      struck_ = true;
    }
  }
  // A negative start means that no flash is running. This stands outside the storm test so that a
  // flash already begun fades out even if the storm drops, and a new strike shows at full
  // brightness in its own frame.
  if (flashStart_ >= 0) {
    const double ft = timeSec - flashStart_;
    flash_ = lightningFlashAt(ft);
    if (ft > 1) flashStart_ = -1;
  } else {
    flash_ = 0;
  }
}

// ---- Celestial ----

CelestialRig::CelestialRig(gfx::Object3D& parent, const gfx::TexturePtr& glow,
                           const CelestialConfig& c, WorldRandom& rnd)
    : cfg_(c) {
  moon = gfx::makeSprite(gfx::Material::sprite(glow, Color::hex(0xEAE6FF), 0), 26, 26);
  sun = gfx::makeSprite(gfx::Material::sprite(glow, Color::hex(0xFFF0C4), 0), 40, 40);
  parent.add(moon);
  parent.add(sun);
  const int n = scaleCount(c.stars);
  std::vector<float> pos;
  pos.reserve(static_cast<size_t>(n) * 3);
  for (int i = 0; i < n; ++i) {
    pos.push_back(static_cast<float>((rnd() - 0.5) * 500));
    pos.push_back(static_cast<float>(25 + rnd() * 160));
    pos.push_back(static_cast<float>(-60 - rnd() * 380));
  }
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::move(pos));
  auto m = gfx::Material::points(Color::hex(c.starColor), 0.7f, false);
  m->transparent = true;
  // The stars fade by opacity and must not hide what is drawn behind them. Fog is off because at
  // 60 to 440 units away it would swallow them.
  m->depthWrite = false;
  m->fog = false;
  stars = std::make_shared<gfx::Points>(g, m);
  stars->userData.setFlag("velqaDetailApplied");
  parent.add(stars);
}

void CelestialRig::update(const DayNight& day, double rain, double storm) {
  const double sunY = day.sunY();
  // The sun climbs from -120 at midnight through -10 at the horizon to 100 at noon. The moon takes
  // the opposite course, from 54 at midnight to -86 at noon.
  sun->position = {static_cast<float>(cfg_.sunX), static_cast<float>(-10 + sunY * 110),
                   static_cast<float>(cfg_.z)};
  // Reaches its limit of 0.8 at half height, and a full storm takes away 55% of that, leaving
  // 0.36.
  sun->material->opacity =
      static_cast<float>(std::clamp(sunY * 1.6, 0.0, 0.8) * (1 - storm * 0.55));
  sun->material->color = Color::hex(0xFF8A4A).lerp(
      Color::hex(0xFFF3CF), static_cast<float>(std::clamp(sunY * 1.6, 0.0, 1.0)));
  // The sun is larger when low: 34 on the horizon against 20 at noon, before sunScale.
  const float size = static_cast<float>((20 + 14 * std::max(0.0, 1 - sunY)) * cfg_.sunScale);
  sun->scale = {size, size, 1};
  moon->position = {static_cast<float>(cfg_.moonX), static_cast<float>(-16 - sunY * 70),
                    static_cast<float>(cfg_.z + 5)};
  moon->material->opacity = static_cast<float>(std::clamp(-sunY * 2, 0.0, 1.0) * 0.95);
  stars->material->opacity = static_cast<float>(day.darkness() * (1 - rain * 0.45));
}

// ---- Rain ----

RainRig::RainRig(gfx::Object3D& parent, const RainConfig& c, WorldRandom& rnd)
    : cfg_(c), rnd_(rnd), drops_(scaleCount(c.count)) {
  std::vector<float> pos;
  pos.reserve(static_cast<size_t>(drops_) * 6);
  for (int i = 0; i < drops_; ++i) {
    const float x = static_cast<float>((rnd() - 0.5) * c.width);
    const float z = static_cast<float>(6 - rnd() * c.depth);
    const float y = static_cast<float>(rnd() * 18);
    // Each drop is two points, six floats, with the tail at a fixed offset from the top. update
    // rebuilds the tail with the same offsets, so change both together.
    pos.insert(pos.end(), {x, y, z, x + 0.04f, y - 0.55f, z + 0.1f});
  }
  auto g = std::make_shared<gfx::Geometry>();
  g->setAttribute("position", 3, std::move(pos));
  auto m = gfx::Material::basic(Color::hex(c.color), 0);
  m->transparent = true;
  m->depthWrite = false;
  lines = std::make_shared<gfx::Line>(g, m, true);
  lines->frustumCulled = false;
  lines->userData.setFlag("velqaDetailApplied");
  parent.add(lines);
}

void RainRig::update(double dt, double move, double amount, double intensity, double storm,
                     double opacityMul) {
  if (amount < 0.01 && opacityMul < 0.01) {
    // The early return skips the opacity set at the end, so it has to be cleared here or the last
    // faint rain would remain.
    lines->material->opacity = 0;
    return;
  }
  gfx::BufferAttribute& p = *lines->geometry->attribute("position");
  const float fall = static_cast<float>((9 + 4 * intensity + storm * 5) * dt);
  const float towards = static_cast<float>(move * 0.6);
  for (int i = 0; i < drops_; ++i) {
    gfx::Vec3 top = p.vec3(2 * i);
    top.y -= fall;
    top.z += towards;
    // A drop that reaches the ground or passes behind the camera starts again at height 12 to 18,
    // near the top, so that it does not appear in mid-air. The constructor uses 0 to 18 instead,
    // to fill the whole column from the start.
    if (top.y < 0 || top.z > 8) {
      top = {static_cast<float>((rnd_() - 0.5) * cfg_.width), static_cast<float>(12 + rnd_() * 6),
             static_cast<float>(6 - rnd_() * cfg_.depth)};
    }
    p.setVec3(2 * i, top);
    p.setVec3(2 * i + 1, {top.x + 0.04f, top.y - 0.55f, top.z + 0.1f});
  }
  p.needsUpdate();
  lines->material->opacity = static_cast<float>(0.34 * amount * opacityMul);
}

// ---- JourneyRig ----

JourneyRig::JourneyRig(gfx::Scene& scene, JourneyConfig config, WorldRandom& random,
                       SectionSource sections)
    : dayNight(config.dayLengthSec, config.startPhase),
      scene_(scene),
      cfg_(std::move(config)),
      rnd_(random),
      sections_(std::move(sections)) {
  ambient = gfx::makeAmbient(Color::hex(cfg_.ambientNight), static_cast<float>(cfg_.ambientNightI));
  scene.add(ambient);
  dirLight = std::make_shared<gfx::DirectionalLight>(Color::hex(cfg_.dirNight),
                                                     static_cast<float>(cfg_.dirNightI));
  dirLight->position = cfg_.dirPos;
  if (cfg_.shadows) enableShadow(*dirLight, 80);
  scene.add(dirLight);
  const Color night = Color::hex(cfg_.night);
  scene.background = night;
  scene.fog = gfx::FogExp2{night, static_cast<float>(cfg_.fogNight)};
  glow = glowTexture();
  if (cfg_.weather) weather.emplace(*cfg_.weather);
  if (cfg_.celestial)
    celestial = std::make_unique<CelestialRig>(scene, glow, *cfg_.celestial, rnd_);
  if (cfg_.rain) rainRig = std::make_unique<RainRig>(scene, *cfg_.rain, rnd_);
  if (cfg_.lightning) {
    lightning.emplace();
    if (cfg_.lightning->bolts)
      bolts = std::make_unique<BoltPool>(scene, glow, cfg_.lightning->bolt, rnd_);
  }
}

// Does nothing when the config has no bolts, so callers need not check.
void JourneyRig::strikeAt(double x, double z) {
  if (bolts) bolts->strike(x, z);
}

JourneyResult JourneyRig::update(const visual::ModeInput& in, double pulse,
                                 const std::array<double, 16>& vFlash, gfx::BloomSettings& bloom,
                                 double bloomThresholdBase, JourneyOptions o) {
  const auto& render = in.render;
  JourneyResult res;
  dayNight.advance(in.dt, render.intensity);
  res.section = sections_(in.frame, in.dt);
  // Handled before weather and lightning update, so that reopen and prime already count in the
  // same frame.
  if (res.section.change) {
    if (weather) weather->reopen();
    if (res.section.kind == analysis::SectionKind::Drop && lightning) lightning->prime();
  }
  if (weather) {
    weather->update(render.intensity, render.density, in.timeSec, in.dt);
    res.rain = weather->rain();
    res.storm = weather->storm();
  }
  if (lightning) {
    // The strongest flash among the first three voices acts as the low hit.
    const double lowHit = std::max({vFlash[0], vFlash[1], vFlash[2]});
    lightning->update(lowHit, render.intensity, res.storm, in.timeSec);
    res.flash = lightning->flash();
    if (bolts) {
      // Struck before the pool's update, within 55 to either side and 60 to 140 ahead.
      if (lightning->struck()) strikeAt((rnd_() - 0.5) * 110, -60 - rnd_() * 80);
      bolts->update(in.dt);
      // Taking the larger value lets a bolt started through strikeAt light the scene even when the
      // cycle itself has no flash.
      res.flash = std::max(res.flash, bolts->skyFlash);
    }
    res.flash *= cfg_.flashScale;
  }
  if (celestial) celestial->update(dayNight, res.rain, res.storm);
  if (rainRig) rainRig->update(in.dt, o.move, res.rain, render.intensity, res.storm, o.rainMul);

  const double daylight = dayNight.daylight(), darkness = dayNight.darkness();
  const float dl = static_cast<float>(daylight);
  ambient->color = Color::hex(cfg_.ambientNight).lerp(Color::hex(cfg_.ambientDay), dl);
  const double ambientDayI = cfg_.ambientDayI.value_or(cfg_.ambientNightI * 1.8);
  // A storm dims only the daylight share, by up to 45%, so nights do not get darker. The flash is
  // added last and is not dimmed.
  ambient->intensity = static_cast<float>(cfg_.ambientNightI * darkness +
                                          ambientDayI * daylight * (1 - res.storm * 0.45) +
                                          res.flash * LIGHTNING_AMBIENT);
  dirLight->color = Color::hex(cfg_.dirNight).lerp(Color::hex(cfg_.dirDay), dl);
  const double dirDayI = cfg_.dirDayI.value_or(cfg_.dirNightI * 1.8);
  dirLight->intensity =
      static_cast<float>(cfg_.dirNightI * darkness + dirDayI * daylight * (1 - res.storm * 0.4) +
                         res.flash * LIGHTNING_DIRECTIONAL);

  const Color bg{static_cast<float>(render.bg.r / 255), static_cast<float>(render.bg.g / 255),
                 static_cast<float>(render.bg.b / 255)};
  const Color night = Color::hex(cfg_.night).lerp(bg, static_cast<float>(cfg_.bgMix));
  Color sky = dayNight.sky(night, cfg_.stops);
  // Storm grey covers 55% of a day sky but only 16.5% of a night one, which is dark already. The
  // flash tint is blended after it so that the clouds do not mute it.
  sky = sky.lerp(Color::hex(cfg_.stormGrey),
                 static_cast<float>(res.storm * 0.55 * (0.3 + daylight * 0.7)));
  sky = sky.lerp(Color::hex(cfg_.flashTint),
                 static_cast<float>(std::min(1.0, res.flash * LIGHTNING_SKY)));
  // By default, fog by day is 0.6 of the night value and full rain adds another 0.5, so a dark wet
  // night has 1.5 times the clear night's fog.
  const double fogDay = cfg_.fogDay.value_or(cfg_.fogNight * 0.6);
  const double fogRain = cfg_.fogRain.value_or(cfg_.fogNight * 0.5);
  scene_.fog = gfx::FogExp2{
      sky, static_cast<float>(fogDay + darkness * (cfg_.fogNight - fogDay) + res.rain * fogRain)};
  // Fog and background share one colour, so distant objects fade into the sky without an outline.
  scene_.background = sky;
  if (cfg_.bloomDayLift) {
    bloom.threshold = static_cast<float>(bloomThresholdBase + daylight * 0.8);
    // The threshold is rebuilt from its base, but the strength is scaled in place, down to half in
    // full daylight. The caller must set it afresh before each update, or it would shrink frame
    // after frame.
    bloom.strength *= static_cast<float>(1 - daylight * 0.5);
  }
  res.dayPhase = dayNight.phase();
  res.sunY = dayNight.sunY();
  res.daylight = daylight;
  res.darkness = darkness;
  res.sky = sky;
  res.wind = 0.35 + render.intensity * 0.7 + pulse * 1.4;
  return res;
}

}  // namespace velqa::worlds
