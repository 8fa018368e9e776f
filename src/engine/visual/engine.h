// The late-bound engine reference.
//
// Every part of the program reaches engine tables, functions and classes through Engine() at
// the moment of use and never keeps a copy taken earlier: world packages register into the
// world table at run time, and setEngine() swaps in a replacement engine core.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/analysis/map_maker.h"
#include "engine/analysis/section_tracker.h"
#include "engine/visual/director.h"
#include "engine/visual/synthetic_music.h"
#include "engine/visual/world.h"

namespace velqa {

inline constexpr const char* ENGINE_BUILD = "0.11.1";

struct EngineContract {
  std::string name;
  std::string version;
};

// The contract versions of the built-in engine.
std::vector<EngineContract> builtinEngineContracts();

struct EngineNamespace {
  std::string build;
  std::vector<EngineContract> contracts;
  // WORLDS: shared and mutable.
  std::vector<visual::World> worlds;

  visual::Classification (*classifyArchetype)(const analysis::CalibratedAxes&) = nullptr;
  std::string (*modeKey)(const visual::World&) = nullptr;
  visual::RenderParams (*resolve)(const visual::World&, const visual::World&, double, double,
                                  double, double) = nullptr;
  double (*worldEnergy)(const visual::World&) = nullptr;
  double (*richnessOf)(const analysis::CalibratedAxes&) = nullptr;
  std::function<std::unique_ptr<visual::SyntheticMusic>()> makeSyntheticMusic;
  std::function<std::unique_ptr<analysis::SectionTracker>(analysis::SectionTrackerOptions)>
      makeSectionTracker;
  std::function<std::unique_ptr<visual::Director>(visual::DirectorOptions)> makeDirector;
  // The offline track-map maker, for modules loaded over the air; no built-in view calls it.
  // Last in the table, so modules built before it see every other member where they were.
  std::optional<analysis::TrackMap> (*buildTrackMap)(
      std::span<const float> left, std::span<const float> right, double sampleRate,
      const analysis::BuildTrackMapOptions&) = nullptr;
};

// A fresh built-in engine namespace (its own world table).
std::shared_ptr<EngineNamespace> makeBuiltinEngine();

// The engine in use. Call on the thread that runs the frame loops.
EngineNamespace& Engine();
// Replaces the engine in use; the previous one stays alive so references handed out before
// the swap remain valid until the process ends.
void setEngine(std::shared_ptr<EngineNamespace> ns);

// WORLDS of the engine in use, read at the moment of use.
std::vector<visual::World>& WORLDS();
// Replaces a world with the same id in place, or appends it.
void registerWorld(visual::World world);
// The world with this id in the engine's table, or null.
const visual::World* findWorld(const std::string& id);

}  // namespace velqa
