// Source Code: Subway: a station of the glyph world on a fixed cycle. A four-car train slides
// in, its doors open and the camera boards; the code tunnel streams past while the car rocks;
// at the next stop the camera steps back onto the platform and the train leaves. Panels,
// signs, rails and the code rain answer the instruments; drops bring bullet time or a glitch,
// and a section change rings the station chime.
#pragma once

#include <memory>
#include <vector>

#include "worlds/kit/code_rain.h"
#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace subway {
enum class Phase { Arrive, Board, Ride, Alight, Depart };
inline constexpr double ARRIVE = 4, BOARD = 3.2, RIDE = 13, ALIGHT = 3.2, DEPART = 4;
inline constexpr double CYCLE = ARRIVE + BOARD + RIDE + ALIGHT + DEPART;  // 27.4 s
inline constexpr double CAR_LEN = 18, CAR_GAP = 1, HEAD_STOP = 26, TRACK_X = 0, PLATFORM_X = 5.5;
inline constexpr int CARS = 4;
struct PhaseAt {
  Phase phase;
  double k;  // 0..1 through the phase
};
// Where the cycle is at `sec` since the world started.
PhaseAt phaseAt(double sec);
// How far the doors are open (0..1) at k through a board or alight phase: opening over
// 0.1-0.4, closing over 0.9-1.
double doorOpen(double k);
// The ride's motion 0..1 at k: easing in and out over 22 % of the phase at each end.
double rideMotion(double k);
// Depth of the train's head for the phase.
double trainHead(const PhaseAt& p);
}  // namespace subway

class SubwayWorld : public kit::JourneyWorld {
 public:
  SubwayWorld();
  double age = 0, chime = 0, doors = 0, motion = 0;
  subway::PhaseAt phase{subway::Phase::Arrive, 0};

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double travelSpeed(const WorldContext& ctx) const override;
  double pieceAcross(int i, double pan, double) const override {
    return (spreadPan(pan, i) < 0 ? -1 : 1) * 9.6;
  }
  double pieceHeight(int i) override { return 1.5 + (i % 3) * 1.4; }
  gfx::Color pieceColour(const WorldContext& ctx, int i) const override;
  gfx::Color skyShift(const WorldContext& ctx, const gfx::Color& c) const override;

 private:
  gfx::ObjectPtr train_, tunnel_;
  std::vector<std::pair<gfx::ObjectPtr, gfx::ObjectPtr>> doors_;
  std::shared_ptr<gfx::Material> windowMat_, carMat_, doorLight_, floorMat_, railMat_, panelMat_;
  std::unique_ptr<kit::CodeRain> rain_;
  gfx::Vec3 eye_{8, 2.6f, 22}, lookAt_{0, 2, 0};
  gfx::Color kickTint_{1, 1, 1};
  double scroll_ = 0;
};

}  // namespace velqa::worlds
