// Storm Front: driving a prairie road toward a tornado storm, looking up at the sky. Three
// funnels drift, spin and grow with the rain, debris swirling round them; scrub sways, cars
// pass, and sixteen farmsteads glow with their voices (their windows dim in the flashes). The
// lightning is played as an instrument: the percussive sources strike bolts at their place in
// the stereo field, and confident downbeats strike too. A drop draws the funnels in and strikes
// three bolts at once; a combine harvester races for the barn on section changes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace storm_front {

inline constexpr int FUNNELS = 3;
inline constexpr double SPREAD = 55;  // strikes stand at spreadPan x this

struct Strike {
  double x, z;
};

// A strike's slot in the stereo spread is its source id's slot.
using worlds::sourceSlot;

// The lightning as an instrument. Strikes need intensity above 0.28 and rain above 0.3. With
// instrument sources, each onset of a percussive source ("kick", "snare", "hats", "drums",
// "bass") above amp 0.16 (hats 0.12) strikes at its pan, then that source rests 1.4 s (hats
// 0.5 s). Without sources, each voice onset above amp 0.22 strikes at its pan, and the voice
// rests 2.4 s. A confident downbeat (confidence above 0.4) with intensity above 0.3 strikes at
// random, whatever the rain.
class InstrumentLightning {
 public:
  // This frame's strikes; `random` draws the depths and the downbeat's place.
  const std::vector<Strike>& update(const analysis::MusicalFrame& frame, double intensity,
                                    double rain, double timeSec, WorldRandom& random);

 private:
  std::map<std::string, double> sourceRest_;  // id -> time it may strike again
  std::array<double, 16> voiceRest_{};
  std::vector<Strike> strikes_;
};

// The drop's three bolts: at the pans of voices 0, 5 and 10.
std::array<Strike, 3> dropStrikes(const analysis::MusicalFrame& frame, WorldRandom& random);

}  // namespace storm_front

class StormWorld : public kit::JourneyWorld {
 public:
  StormWorld();
  storm_front::InstrumentLightning instrument;
  double closeIn = 0;  // the funnels' approach, 0..1 (tau 6 s toward 1 after a drop)
  int strikes = 0;     // bolts struck so far

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double pieceGain(const WorldContext&) const override { return 1 - 0.7 * sky.flash; }

 private:
  void strike(double x, double z);
  std::array<gfx::ObjectPtr, storm_front::FUNNELS> funnels_;
  std::shared_ptr<gfx::InstancedMesh> debris_;
  std::unique_ptr<kit::Scatter> scrub_;
  std::unique_ptr<RainRig> rain_;
  std::unique_ptr<kit::StreetRoad> road_;
  std::unique_ptr<kit::Traffic> traffic_;
  std::vector<std::shared_ptr<gfx::Sprite>> clouds_;
  gfx::ObjectPtr combine_;
  double closeTarget_ = 0;
};

}  // namespace velqa::worlds
