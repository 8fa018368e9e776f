// The shape every journey under the atmosphere rig shares, so that each such world is only
// what makes it itself: travel at a + b x intensity toward the camera, the light wave, sixteen
// voice pieces that scroll, wrap to their voice's side of the path and glow with their voice,
// the drop set-pieces A and B, and the passer-by. The world describes its numbers in a
// JourneyShape, builds its pieces and scenery, and adds its own step each frame.
//
// Order of a frame: travel, the rig's sky, the light wave, the drops and the passer-by, the
// world's own step (which may set this frame's extra piece flash), then the voice pieces.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gfx/material.h"
#include "worlds/kit/rig_world.h"
#include "worlds/kit/scenery.h"

namespace velqa::worlds::kit {

struct Travel {
  double base, perIntensity;  // speed a + b x intensity
};
// The light wave: v / sigma / R, and the kick that starts a front.
struct WaveSpec {
  double speed, sigma, restart, kick;
};
// Bloom strength and threshold bases and the environment intensity.
struct LookSpec {
  double bloomStrength, bloomThreshold, env;
};
// The rig's own keys every journey gives: the night sky, the ambient and directional light at
// night, the fog, and the day.
struct SkySpec {
  uint32_t night, ambient;
  double ambientI;
  uint32_t dir;
  double dirI, fog;
  double dayLengthSec, startPhase;
  bool shadows;
};

// Where the voice pieces stand: W and M of the lane beside the path, and the depth they are
// spread over (they wrap past `limit`).
struct PieceSpec {
  double laneWidth, laneMargin, span;
  double limit = 12;
};
// The two drop set-pieces' time constants, and the wait after which one comes anyway.
struct DropSpec {
  double tauA, tauB;
  std::optional<Overdue> overdue = std::nullopt;
  double minGapSec = 0;  // a drop sooner than this after the last one brings no set-piece
};

// A sky of the world's own in place of the rig's: the base colour moved toward the palette
// background by `bgMix`, fog of the same colour, and the world's own ambient light and sun
// (shining from `sunFrom` toward the origin).
struct OwnSkySpec {
  uint32_t base;
  double bgMix, fog;
  uint32_t ambient;
  double ambientI;
  uint32_t sun;
  double sunI;
  gfx::Vec3 sunFrom{-60, 80, -40};
  bool shadows = false;
};

struct JourneyShape {
  Travel travel;
  WaveSpec wave;
  PieceSpec pieces;
  DropSpec drops;
  double passerSec;
  LookSpec look;
  SkySpec sky;
  uint32_t bodyTint;      // the base of the pieces' darkened body colour
  double pieceYaw = 0.5;  // how far a piece turns to face the path
  double flashCap = 1.2;
  std::optional<OwnSkySpec> own = std::nullopt;  // set: the world's own sky, no rig
};

// What a voice piece is made of: a body in a darkened voice colour and a glowing part in the
// voice colour, driven each frame.
struct PieceMaterials {
  std::shared_ptr<gfx::Material> body;
  std::shared_ptr<gfx::Material> glow;
};

class JourneyWorld : public RigWorld {
 public:
  // ---- State, readable by tests ----
  double dist = 0, speed = 0, move = 0;
  LightWave wave;
  DropSetPieces drops;
  PasserBy passer;
  DropSetPieces::Piece fired = DropSetPieces::Piece::None;  // this frame
  bool passerStarted = false;                               // this frame
  std::array<double, VOICE_PIECES> pieceLight{};            // how hard each piece is driven
  double pieceX(int i) const { return pieces_[i].x; }
  double pieceZ(int i) const { return pieces_[i].z; }
  const JourneyShape& shape() const { return shape_; }
  // The own sky's lights and this frame's sky colour (worlds with a sky of their own).
  std::shared_ptr<gfx::Light> ambientLight;
  std::shared_ptr<gfx::DirectionalLight> sunLight;
  gfx::Color skyColour;

 protected:
  explicit JourneyWorld(const JourneyShape& shape);
  JourneyWorld(Travel t, WaveSpec wv, PieceSpec p, DropSpec d, double passerSec, LookSpec l,
               SkySpec s, uint32_t bodyTint)
      : JourneyWorld(JourneyShape{t, wv, p, d, passerSec, l, s, bodyTint}) {}

  // The voice piece i, and the world's other build segments.
  virtual gfx::ObjectPtr makePiece(int i, const PieceMaterials& m) = 0;
  virtual std::vector<std::function<void()>> scenery() = 0;
  // The world's own step, after the shared part and before the pieces are placed.
  virtual void journey(const WorldContext& ctx) = 0;

  virtual double travelSpeed(const WorldContext& ctx) const {
    return shape_.travel.base + shape_.travel.perIntensity * ctx.intensity();
  }
  // Sideways shift of an item at depth z (a curving road); 0 for a straight path.
  virtual double bendAt(double) const { return 0; }
  // Height of piece i when it is placed, and where it stands across the path (by default the
  // shape's lane).
  virtual double pieceHeight(int) { return 0; }
  virtual double pieceAcross(int i, double pan, double draw) const {
    return VoiceLane{shape_.pieces.laneWidth, shape_.pieces.laneMargin}.place(pan, i, draw);
  }
  // Height added to a piece at (x, z) this frame (riding a wave, say).
  virtual double pieceBob(double, double) const { return 0; }
  virtual gfx::Color pieceColour(const WorldContext& ctx, int i) const;
  // A gain on every piece's glow (night glow, say).
  virtual double pieceGain(const WorldContext&) const { return 1; }
  virtual double rainMul() const { return 1; }
  // An own sky's colour this frame: the world moves the base colour by its set-pieces.
  virtual gfx::Color skyShift(const WorldContext&, const gfx::Color& c) const { return c; }
  // Puts piece i's group where its lane position (x across, y up, z along) says; tube and
  // planet worlds map the lane onto their own surface.
  virtual void posePiece(int i, gfx::Object3D& g, double x, double y, double z);
  // The own sky's fog density this frame (a tunnel thickens it).
  double fogDensity = 0;

  // Flash added to every piece this frame (set-pieces), and to one piece.
  double extraFlash = 0;
  std::array<double, VOICE_PIECES> pieceExtra{};
  gfx::Object3D& piece(int i) { return *pieces_[i].group; }
  // Scenery in this world's scene, drawn from its random numbers.
  std::unique_ptr<Scatter> scatter(std::vector<ScatterPart> parts, const ScatterConfig& config) {
    return std::make_unique<Scatter>(*scene, std::move(parts), config, random());
  }
  std::unique_ptr<Motes> motes(const MotesConfig& config) {
    return std::make_unique<Motes>(*scene, config, random());
  }

  // The rig's configuration, made from the shape's sky; a world sets its other keys in its
  // constructor.
  JourneyConfig rigConfig;
  std::vector<std::function<void()>> buildStaged() final;
  void tick(const WorldContext& ctx) final;

 private:
  struct Piece {
    double x = 0, y = 0, z = 0;
    gfx::ObjectPtr group;
    PieceMaterials m;
  };
  void placePieces(const WorldContext& ctx);

  JourneyShape shape_;
  gfx::Color bodyTint_;
  std::array<Piece, VOICE_PIECES> pieces_;
  double sinceDrop_ = 1e9;
};

}  // namespace velqa::worlds::kit
