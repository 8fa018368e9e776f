// The interface every visual mode implements (2D modes, shader scenes, 3D worlds, world
// packages), and the process-wide registry that maps a world's `mode` text to a factory.
//
// A mode draws into its own canvas: an offscreen render target that the visual host owns and
// composites. All GL work happens on the thread that runs the frame loop, with one context
// for the whole program; the host resets GL state before each mode renders.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/analysis/frame.h"
#include "engine/visual/world.h"
#include "platform/gpu/program.h"

namespace velqa::visual {

using Canvas = platform::gpu::RenderTarget;

struct ModeInput {
  const analysis::MusicalFrame& frame;
  const RenderParams& render;
  double dt;       // the caller's capped step, seconds
  double timeSec;  // the analysis clock
  int width;       // current size of the mode's canvas, pixels
  int height;
  // The director's state of this refresh, when a host drives the mode (null in tools and tests
  // that feed a mode directly).
  const DirectorState* director = nullptr;
};

class VisualMode {
 public:
  virtual ~VisualMode() = default;

  // The family: "starfield", "rings", "aurora", "nebula", "shader", "field", "three", ...
  virtual std::string id() const = 0;
  // Binds to the canvas and builds everything needed to draw. Called once per instance.
  // Throws (std::runtime_error) on failure; the host then falls back.
  virtual void attach(Canvas& canvas) = 0;
  // Advances by input.dt. At most once per frame, before render().
  virtual void update(const ModeInput& input) = 0;
  // Draws the current state into the canvas given at attach.
  virtual void render() = 0;
  // Releases everything. Errors are ignored by the host.
  virtual void dispose() = 0;

  // False while the mode cannot yet present a frame.
  virtual bool isReady() const { return true; }
  // How much the post stage lifts the exposure on a hit (times the hit pulse): modes whose
  // own drawing integrates over many frames (trails) cannot brighten within the 100 ms after
  // a kick by themselves. 0: the mode answers the beat itself.
  virtual double beatLift() const { return 0; }

  // Staged construction: about budgetMs of building per call; true when finished. The canvas
  // is bound on the first call. A failing stage throws on that call and every later one.
  // attach() while a staged build is in progress must finish it.
  virtual bool hasAttachChunked() const { return false; }
  virtual bool attachChunked(Canvas& canvas, double budgetMs) {
    attach(canvas);
    return true;
  }
  // Staged teardown: about budgetMs of teardown per call; true when finished. An infinite
  // budget finishes.
  virtual bool hasDisposeChunked() const { return false; }
  virtual bool disposeChunked(double budgetMs) {
    dispose();
    return true;
  }
};

using ModeFactory = std::function<std::unique_ptr<VisualMode>(const World&)>;

// Registers or replaces the factory for a mode text.
void registerVisualFactory(const std::string& mode, ModeFactory factory);
bool hasVisualFactory(const std::string& mode);
// The factory registered for world.mode, or a starfield when none is. (`createMode` is the
// same function.)
std::unique_ptr<VisualMode> createVisual(const World& world);
inline std::unique_ptr<VisualMode> createMode(const World& world) {
  return createVisual(world);
}

// The built-in families ("starfield", "rings", "aurora", "nebula", "field", "shader") are
// registered on first use of the registry.
void registerBuiltinVisuals();

}  // namespace velqa::visual
