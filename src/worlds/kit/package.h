// The entry point of a world package: a shared library built against the world SDK's headers
// (worlds/kit/sdk.h) that the program loads over the air. The library exports one C function,
// velqa_world_package(), returning its package object; write it with VELQA_WORLD_PACKAGE:
//
//   VELQA_WORLD_PACKAGE(([] {
//     velqa::worlds::sdk::WorldDefinition def;
//     def.meta.world = ...;                       // id, name, archetype, mode "three", palette
//     def.create = [] { return std::make_unique<MyWorld>(); };
//     def.requirements = {{{"worldProtocol", "^1.0.0"}}};
//     return def;
//   }()))
//
// The package carries no copy of the engine, the renderer or the framework: every SDK call
// resolves to the program's own code when the library is loaded.
#pragma once

#include "worlds/kit/sdk.h"

inline constexpr const char* VELQA_WORLD_PACKAGE_ENTRY = "velqa_world_package";

#define VELQA_WORLD_PACKAGE(definition)                                                       \
  extern "C" __attribute__((visibility("default"))) const ::velqa::worlds::sdk::WorldPackage* \
  velqa_world_package() {                                                                     \
    static const ::velqa::worlds::sdk::WorldPackage package =                                 \
        ::velqa::worlds::sdk::defineWorld(definition);                                        \
    return &package;                                                                          \
  }
