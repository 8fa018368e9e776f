// Spectrum: a visual equaliser and instrument isolator. Stable, colour-coded bars stand on a
// floor line and jump with violent dynamics: a fast attack, a quick release and a white flash
// on every onset. Each bar is split into a left and a right half, and the half on the side
// where the sound sits is brighter, so stereo placement reads at a glance. When the frame
// carries instrument sources (stems, or the detector's estimates) it shows one labelled
// channel per known source, centred and spaced by how many are present; otherwise the sixteen
// voices stand as sixteen bands from red to violet.
//
// Sections: bars, channels and their layout (plain logic, tested without a GPU); the world.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace spectrum {

inline constexpr int BANDS = 16;
inline constexpr double SPAN = 30;
inline constexpr double BASE_Y = -8;
inline constexpr double FULL_HEIGHT = 17;
inline constexpr double ATTACK_SEC = 0.012;
inline constexpr double RELEASE_SEC = 0.045;
inline constexpr double FLASH_SEC = 0.12;
inline constexpr double BAND_HALF_WIDTH = 0.75;
inline constexpr double CHANNEL_HALF_WIDTH = 1.7;
// The bars' faint reflection under the floor line: this share of a bar's height and opacity.
inline constexpr double REFLECTION_LENGTH = 0.35;
inline constexpr double REFLECTION_OPACITY = 0.22;
// A soft halo of the bar's colour behind it, rising with it: the light a bar throws on the
// dark behind it.
inline constexpr double HALO_OPACITY = 0.32;

struct Channel {
  const char* id;
  const char* label;
  double hue;
};
// The known channels, in display order.
inline constexpr std::array<Channel, 11> CHANNELS = {{
    {"drums", "DRUMS", 0},
    {"bass", "BASS", 0.62},
    {"vocals", "VOCALS", 0.12},
    {"guitar", "GUITAR", 0.38},
    {"piano", "PIANO", 0.52},
    {"other", "OTHER", 0.8},
    {"kick", "KICK", 0},
    {"snare", "SNARE", 0.06},
    {"hats", "HATS", 0.14},
    {"harmony", "HARMONY", 0.38},
    {"air", "AIR", 0.52},
}};

gfx::Color bandColour(int i);           // HSL(i / 15 x 0.82, 0.9, 0.55)
gfx::Color channelColour(int channel);  // HSL(hue, 0.85, 0.56)

// How one bar is drawn this frame.
struct BarLook {
  double height = 0;  // scene units, standing on the base line
  gfx::Color half;    // colour of both halves
  double leftOpacity = 0, rightOpacity = 0;
  double tipSize = 0;
  gfx::Color tip;
  double tipOpacity = 0;
};

// A bar's envelopes: its smoothed level and its onset flash.
struct Bar {
  double level = 0, flash = 0;
  // Steps the envelopes by dt and returns how the bar looks in `colour`.
  BarLook drive(const gfx::Color& colour, double amp, double pan, bool onset, double onsetStrength,
                double dt, double opacityScale);
};

// A known channel this frame: its place in CHANNELS and its source.
struct ActiveChannel {
  int channel;
  const analysis::SourceFrame* source;
};
// The known channels among `sources`, in CHANNELS order (the first source of an id counts).
std::vector<ActiveChannel> activeChannels(const std::vector<analysis::SourceFrame>& sources);
// Centre x of active channel k of n: width = min(30, 5 n), centres spread evenly across it.
double channelCentre(int k, int n);

}  // namespace spectrum

class SpectrumWorld : public ThreeWorldMode {
 public:
  SpectrumWorld();

  // ---- State, readable by tests ----
  const spectrum::Bar& band(int i) const { return bands_[i]; }
  const spectrum::Bar& channel(int k) const { return channels_[k]; }
  bool channelShown(int k) const { return channelShown_[k]; }
  double channelX(int k) const { return channelX_[k]; }
  // Bars: bands 0..15 then channels 0..10; halves 2 i (left) and 2 i + 1 (right).
  const kit::QuadBatch& halves() const { return *halves_; }
  const kit::QuadBatch& tips() const { return *tips_; }
  const kit::QuadBatch& reflections() const { return *reflections_; }
  const kit::QuadBatch& haloes() const { return *haloes_; }
  const kit::TextBatch& label(int k) const { return *labels_[k]; }
  double floorOpacity() const;

 protected:
  std::vector<std::function<void()>> buildStaged() override;
  void tick(const WorldContext& ctx) override;

 private:
  void drawBar(int bar, double centre, double leftX, double rightX, double halfWidth,
               const spectrum::BarLook& look);
  void hideBar(int bar);

  std::array<spectrum::Bar, spectrum::BANDS> bands_{};
  std::array<spectrum::Bar, spectrum::CHANNELS.size()> channels_{};
  std::array<bool, spectrum::CHANNELS.size()> channelShown_{};
  std::array<double, spectrum::CHANNELS.size()> channelX_{};
  std::unique_ptr<kit::QuadBatch> haloes_, halves_, tips_, reflections_;
  std::vector<std::unique_ptr<kit::TextBatch>> labels_;
  std::shared_ptr<gfx::Mesh> floor_;
};

}  // namespace velqa::worlds
