/*
 * Keeps one process-wide map from mode text to factory, guarded by a mutex, and builds modes from
 * it. The entry points register the built-in families before touching the map, so a caller's
 * factory for the same text arrives after the built-in one and replaces it.
 */
#include <atomic>
#include <map>
#include <mutex>

#include "engine/visual/canvas_modes.h"
#include "engine/visual/shader_mode.h"
#include "engine/visual/visual_mode.h"

namespace velqa::visual {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, ModeFactory> factories;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Registration of the built-in families goes through registerVisualFactory itself, so the
// flag is set before they run.
void ensureBuiltins() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  registerCanvasModes();
  registerShaderModes();
}

}  // namespace

void registerBuiltinVisuals() {
  ensureBuiltins();
}

void registerVisualFactory(const std::string& mode, ModeFactory factory) {
  ensureBuiltins();
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().factories[mode] = std::move(factory);
}

bool hasVisualFactory(const std::string& mode) {
  ensureBuiltins();
  std::lock_guard<std::mutex> lock(registry().mutex);
  return registry().factories.count(mode) > 0;
}

std::unique_ptr<VisualMode> createVisual(const World& world) {
  ensureBuiltins();
  // The factory is copied out under the lock and called after its release, so it may use the
  // registry itself without deadlocking on the non-recursive mutex.
  ModeFactory factory;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().factories.find(world.mode);
    if (it != registry().factories.end()) factory = it->second;
  }
  if (factory) return factory(world);
  return makeStarfieldMode();
}

}  // namespace velqa::visual
