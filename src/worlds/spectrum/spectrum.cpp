/*
 * Draws the row of bars from either the frame's known instrument sources or, when it has none, its
 * voices. tick chooses the mode, hides the other mode's bars, steps each visible bar's envelopes
 * through Bar::drive and hands the resulting look to drawBar. All bars share four quad batches
 * with fixed slots, bands first and channels after them, so a bar keeps its slots whatever else is
 * showing. The batches, labels and floor come from buildStaged, which must have run before the
 * first tick.
 */
#include "worlds/spectrum/spectrum.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/sources.h"

namespace velqa::worlds {

using gfx::Color;
using gfx::Vec3;
using kit::f32;
using namespace spectrum;

namespace spectrum {

// The hue stops at 0.82 because a full turn to 1 would bring the last band back to the red of the
// first.
Color bandColour(int i) {
  return Color::hsl(f32(i / 15.0 * 0.82), 0.9f, 0.55f);
}

Color channelColour(int channel) {
  return Color::hsl(f32(CHANNELS[channel].hue), 0.85f, 0.56f);
}

BarLook Bar::drive(const Color& colour, double amp, double pan, bool onset, double onsetStrength,
                   double dt, double opacityScale) {
  // A negative amplitude is cut to zero first, since pow with a fractional exponent would give
  // NaN. The exponent pushes quiet sounds down: 0.5 becomes about 0.44.
  const double target = std::pow(std::max(0.0, amp), 1.2);
  const double tau = target > level ? ATTACK_SEC : RELEASE_SEC;
  // At 60 ticks a second the attack factor is capped at 1, so a rise lands in one tick, while a
  // fall covers about 37% of the gap per tick.
  level += (target - level) * std::min(1.0, dt / tau);
  // The old flash fades and the stronger of it and the new onset is kept, so a soft hit cannot cut
  // a bright flash short.
  flash = std::max(onset ? std::max(0.5, onsetStrength) : 0.0, flash * std::exp(-dt / FLASH_SEC));
  BarLook look;
  look.height = std::max(0.0001, level * FULL_HEIGHT);
  const double brightness = std::min(1.0, 0.12 + level * 1.1 + flash * 0.8);
  look.half = colour * f32(brightness);
  if (flash > 0.01) look.half = look.half.lerp({1, 1, 1}, f32(flash * 0.6));
  // w is the side's share of the sound, and a centred sound gives both halves a factor of 1. At
  // level 0.5 panned fully right, the base is 0.7: the right half reaches the cap of 1 and the
  // left keeps a quarter, 0.175, so it stays visible. The scale is applied after the cap, so an
  // uncertain source looks fainter even when loud.
  const auto halfOpacity = [&](double w) {
    return std::min(1.0, (0.25 + level * 0.9) * std::max(0.25, 2 * w)) * opacityScale;
  };
  look.leftOpacity = halfOpacity(0.5 - pan * 0.5);
  look.rightOpacity = halfOpacity(0.5 + pan * 0.5);
  look.tipSize = 1.2 + level * 2.5 + flash * 3;
  look.tip = colour * f32(0.6 + flash);
  if (flash > 0.01) look.tip = look.tip.lerp({1, 1, 1}, f32(flash * 0.7));
  look.tipOpacity = std::min(1.0, level * 0.9 + flash) * opacityScale;
  return look;
}

// The results point into the caller's vector, so they are valid only while it lives and is not
// changed.
std::vector<ActiveChannel> activeChannels(const std::vector<analysis::SourceFrame>& sources) {
  std::vector<ActiveChannel> out;
  for (int c = 0; c < static_cast<int>(CHANNELS.size()); ++c) {
    const auto it =
        std::find_if(sources.begin(), sources.end(),
                     [&](const analysis::SourceFrame& s) { return s.id == CHANNELS[c].id; });
    if (it != sources.end()) out.push_back({c, &*it});
  }
  return out;
}

// Two channels span 10 units and stand at -2.5 and 2.5. From six channels on the width stays at 30
// and they move closer, about 2.7 apart for all eleven. Raising n to at least 1 avoids dividing by
// zero.
double channelCentre(int k, int n) {
  n = std::max(1, n);
  const double width = std::min(SPAN, n * 5.0);
  return -width / 2 + (k + 0.5) * width / n;
}

}  // namespace spectrum

namespace {

constexpr int CHANNEL_COUNT = static_cast<int>(CHANNELS.size());
constexpr int BARS = BANDS + CHANNEL_COUNT;
// The label: white text at 0.92, its cell 1.7 units tall, standing 1.4 below the base line;
// a label wider than its channel's share of the row is drawn smaller, so neighbours never run
// into each other.
constexpr double LABEL_CELL = 1.7;
constexpr double LABEL_FILL = 0.9;
constexpr double LABEL_BASELINE_Y = BASE_Y - 1.4 - 0.55;

}  // namespace

SpectrumWorld::SpectrumWorld() {
  look_.bloomStrength = 0.55;
  look_.bloomThreshold = 0.3;
  look_.envIntensity = 0;
  // Near enough that the row of bars spans most of the frame, with the labels in view.
  camera->position = {0, -0.5f, 22};
  camera->lookAt({0, -0.5f, 0});
}

std::vector<std::function<void()>> SpectrumWorld::buildStaged() {
  return {
      [this] { scene->background = Color::hex(0x04040A); },
      [this] {
        haloes_ = std::make_unique<kit::QuadBatch>(*scene, glowTexture(), BARS);
        // Two quads per bar, left at 2 x bar and right at 2 x bar + 1; drawBar and hideBar rely on
        // this numbering.
        halves_ = std::make_unique<kit::QuadBatch>(
            *scene, kit::verticalTexture(8, 128, {{0, 1}, {0.5, 0.65}, {1, 0.12}}), 2 * BARS);
        // Reflections hang from the floor line: solid at the top, fading downward.
        reflections_ = std::make_unique<kit::QuadBatch>(
            *scene, kit::verticalTexture(8, 128, {{0, 0}, {0.5, 0.3}, {1, 1}}), 2 * BARS);
        tips_ = std::make_unique<kit::QuadBatch>(
            *scene, kit::radialTexture(64, {{0, 1}, {0.4, 0.5}, {1, 0}}), BARS);
        for (const Channel& c : CHANNELS) {
          auto label = std::make_unique<kit::TextBatch>();
          label->add(c.label, {0, 0, 0}, LABEL_CELL);
          label->build(*scene);
          if (label->mesh()) {
            label->mesh()->position = {0, f32(LABEL_BASELINE_Y), 0.3f};
            label->mesh()->visible = false;
          }
          // Added even when it has no mesh, so that a label's index stays equal to its channel's
          // index.
          labels_.push_back(std::move(label));
        }
        auto floorMat = gfx::Material::basic(Color::hex(0x1A1E2C), 0.8f);
        floorMat->transparent = true;
        floorMat->fog = false;
        floor_ = gfx::makeMesh(gfx::geometry::plane(32, 0.12f), floorMat);
        floor_->position = {0, f32(BASE_Y), -0.5f};
        scene->add(floor_);
      },
  };
}

double SpectrumWorld::floorOpacity() const {
  return floor_ ? floor_->material->opacity : 0;
}

void SpectrumWorld::drawBar(int bar, double centre, double leftX, double rightX, double halfWidth,
                            const BarLook& look) {
  const float base = f32(BASE_Y);
  halves_->stand(2 * bar, {f32(leftX), base, 0}, halfWidth, look.height, look.half,
                 look.leftOpacity);
  halves_->stand(2 * bar + 1, {f32(rightX), base, 0}, halfWidth, look.height, look.half,
                 look.rightOpacity);
  // Depth sets the layers: the tip at 0.2 lies in front of the halves at 0, then the reflections
  // at -0.1 and the halo at -0.6.
  tips_->set(bar, {f32(centre), f32(BASE_Y + look.height), 0.2f}, look.tipSize, look.tipSize,
             look.tip, look.tipOpacity);
  const double glow = std::max(look.leftOpacity, look.rightOpacity) * HALO_OPACITY;
  haloes_->set(bar, {f32(centre), f32(BASE_Y + look.height * 0.45), -0.6f}, halfWidth * 6,
               look.height * 1.5 + 3, look.half, glow);
  const double drop = look.height * REFLECTION_LENGTH;
  // Placed by its centre, so half the drop brings its top edge to the floor line. A bar 10 high
  // gets a reflection 3.5 long, centred at -9.75 and running from -8 to -11.5.
  const float below = f32(BASE_Y - drop / 2);
  reflections_->set(2 * bar, {f32(leftX), below, -0.1f}, halfWidth, drop, look.half,
                    look.leftOpacity * REFLECTION_OPACITY);
  reflections_->set(2 * bar + 1, {f32(rightX), below, -0.1f}, halfWidth, drop, look.half,
                    look.rightOpacity * REFLECTION_OPACITY);
}

// Has to cover every quad that drawBar sets, or a leftover piece of the bar would stay on screen.
void SpectrumWorld::hideBar(int bar) {
  halves_->hide(2 * bar);
  halves_->hide(2 * bar + 1);
  haloes_->hide(bar);
  reflections_->hide(2 * bar);
  reflections_->hide(2 * bar + 1);
  tips_->hide(bar);
}

void SpectrumWorld::tick(const WorldContext& ctx) {
  const analysis::MusicalFrame& frame = ctx.frame;
  double highest = 0;
  if (frame.sources && !frame.sources->empty()) {
    for (int i = 0; i < BANDS; ++i) hideBar(i);
    const std::vector<ActiveChannel> active = activeChannels(*frame.sources);
    // Cleared first and set again for each channel drawn, so the loop below can hide those that
    // dropped out this tick.
    channelShown_.fill(false);
    const int n = static_cast<int>(active.size());
    for (int k = 0; k < n; ++k) {
      const int c = active[k].channel;
      const analysis::SourceFrame& s = *active[k].source;
      const double centre = channelCentre(k, n);
      const BarLook look = channels_[c].drive(channelColour(c), s.amp, s.pan, s.onset,
                                              s.onsetStrength, ctx.dt, analysis::sourceSolidity(s));
      drawBar(BANDS + c, centre, centre - 1, centre + 1, CHANNEL_HALF_WIDTH, look);
      highest = std::max(highest, channels_[c].level);
      channelShown_[c] = true;
      channelX_[c] = centre;
      kit::TextBatch& label = *labels_[c];
      if (label.mesh()) {
        label.mesh()->visible = true;
        label.mesh()->position.x = f32(centre);
        // The same spacing as channelCentre uses. With eleven channels the share is about 2.73, so
        // a label 4 units wide is scaled to about 0.61; a label that already fits is not enlarged.
        const double share = std::min(SPAN, n * 5.0) / n;
        const float fit = f32(std::min(1.0, LABEL_FILL * share / std::max(1e-6, label.width(0))));
        label.mesh()->scale = {fit, fit, 1};
      }
      // The constant part keeps the name of a silent channel readable at about 0.32.
      label.setColour(0, {1, 1, 1}, 0.92 * (0.35 + channels_[c].level * 0.6));
    }
    for (int c = 0; c < CHANNEL_COUNT; ++c) {
      if (channelShown_[c]) continue;
      hideBar(BANDS + c);
      if (labels_[c]->mesh()) labels_[c]->mesh()->visible = false;
    }
  } else {
    for (int c = 0; c < CHANNEL_COUNT; ++c) {
      hideBar(BANDS + c);
      channelShown_[c] = false;
      if (labels_[c]->mesh()) labels_[c]->mesh()->visible = false;
    }
    for (int i = 0; i < BANDS; ++i) {
      // A band without a voice is still driven, with silence, so its bar falls away and does not
      // freeze at its last height.
      const bool has = i < static_cast<int>(frame.voices.size());
      const analysis::Voice v = has ? frame.voices[i] : analysis::Voice{};
      const BarLook look = bands_[i].drive(bandColour(i), has ? v.amp : 0, has ? v.pan : 0,
                                           has && v.onset, has ? v.onsetStrength : 0, ctx.dt, 1);
      const double centre = -SPAN / 2 + (i + 0.5) * (SPAN / BANDS);
      const double off = 0.6 * BAND_HALF_WIDTH;
      drawBar(i, centre, centre - off, centre + off, BAND_HALF_WIDTH, look);
      highest = std::max(highest, bands_[i].level);
    }
  }
  // The floor line follows the tallest bar, from 0.35 in silence to 0.85 at full level.
  floor_->material->opacity = f32(0.35 + highest * 0.5);
}

}  // namespace velqa::worlds
