// The entry points of over-the-air packages. A world package exports velqa_world_package()
// (worlds/kit/package.h). An engine core exports velqa_engine_core(), returning a new engine
// namespace that the program takes ownership of:
//
//   VELQA_ENGINE_CORE([] { auto* ns = velqa::makeBuiltinEngine().release(); ...; return ns; }())
#pragma once

#include "engine/visual/engine.h"
#include "worlds/kit/package.h"

inline constexpr const char* VELQA_ENGINE_CORE_ENTRY = "velqa_engine_core";

#define VELQA_ENGINE_CORE(expression)                                         \
  extern "C" __attribute__((visibility("default"))) ::velqa::EngineNamespace* \
  velqa_engine_core() {                                                       \
    return (expression);                                                      \
  }
