// The allocator set up for a process that draws with the software rasteriser.
#pragma once

namespace velqa::platform::gpu {

// Keeps the memory of large, short-lived blocks mapped for reuse. The software rasteriser
// allocates its vertex and bin storage per draw and frees it at the end of the frame; with the
// allocator's defaults every such block is a fresh mapping whose pages fault in again each
// frame, which cost a third of a frame's time in the heaviest 3D scenes. Called by every GL
// context we create; only the first call does anything.
void keepRendererMemory();

}  // namespace velqa::platform::gpu
