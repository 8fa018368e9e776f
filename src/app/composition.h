// The composition root: what the executables put together at start, before anything draws.
// Registration lives here, not in a constructor of the runtime or the player, so a program
// that draws (the window, `velqa render`, the benchmarks) says which world families it has.
#pragma once

namespace velqa::app {

// Registers every world family this build has with the visual registry, so a world record of
// any family gets its renderer. Safe to call more than once.
void registerWorldFamilies();

}  // namespace velqa::app
