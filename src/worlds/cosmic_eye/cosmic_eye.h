// Cosmic Eye: a flight down a cosmic corridor toward a giant eye that comes round again every
// 430 units. Its painted iris takes the palette's hue, pulled toward the loudest tonal source;
// the pupil dilates with the music and glances toward the loudest source's side, and the eye
// blinks on section changes. Rings of points pulse with the bass, energy and brightness,
// sixteen pieces orbit the corridor with their voices, and drops bring a slam toward the eye
// or a nova.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "worlds/kit/sdk.h"

namespace velqa::worlds {

namespace cosmic_eye {
inline constexpr double EYE_EVERY = 430, FIRST_EYE = 170, BLINK_SEC = 0.9;
inline constexpr int IRIS_PX = 512, FIBRES = 260, RING_POINTS = 240;
// The iris picture: radial fibres on grey with a dark limbal ring and a clear pupil hole
// (RGBA, the colour multiplies it).
std::vector<uint8_t> paintIris();
// Depth of the next eye after travelling `dist`.
inline double eyeZ(double dist) {
  return -(EYE_EVERY - std::fmod(dist + EYE_EVERY - FIRST_EYE, EYE_EVERY));
}
// How wide the pupil opens, 0..1.
inline double dilation(double intensity, double tension, double slam, double pulse, double low,
                       double bass, double downbeat) {
  return std::clamp(0.5 * intensity + 0.45 * tension + 0.9 * slam + 0.12 * pulse + 0.5 * low +
                        0.25 * bass + 0.55 * downbeat,
                    0.0, 1.0);
}
// How far the lids are closed 0..1 at `sec` into a blink.
inline double lidClosure(double sec) {
  if (sec < 0 || sec >= BLINK_SEC) return 0;
  return std::sin(sec / BLINK_SEC * M_PI);
}
}  // namespace cosmic_eye

class CosmicEyeWorld : public kit::JourneyWorld {
 public:
  CosmicEyeWorld();
  double slam = 0, nova = 0, pupil = 0, glance = 0, blinkSec = -1;

 protected:
  gfx::ObjectPtr makePiece(int i, const kit::PieceMaterials& m) override;
  std::vector<std::function<void()>> scenery() override;
  void journey(const WorldContext& ctx) override;
  double travelSpeed(const WorldContext& ctx) const override;
  double pieceAcross(int i, double pan, double draw) const override {
    return kit::tubeAngle(pan, i, gfx::PI / 2, 0.3, draw);
  }
  void posePiece(int i, gfx::Object3D& g, double x, double y, double z) override;
  gfx::Color pieceColour(const WorldContext& ctx, int i) const override;

 private:
  gfx::ObjectPtr eye_, lidTop_, lidBottom_;
  std::shared_ptr<gfx::Mesh> iris_, pupil_;
  std::array<std::shared_ptr<gfx::Points>, 3> rings_;
  std::shared_ptr<gfx::Mesh> novaRing_;
  double t_ = 0;
};

}  // namespace velqa::worlds
