// The reef's small residents, each one merged geometry so it draws in one call: a seahorse in
// profile (curled tail, arched trunk, long snout, crown), a five-armed starfish lying flat, and
// a crab (a flat shell on six legs, two raised claws, eyes on stalks) facing +z.
#pragma once

#include "gfx/geometry.h"

namespace velqa::worlds::coral_reef {

gfx::GeometryPtr seahorseShape();  // about 1.6 tall, snout toward +x, in the x-y plane
gfx::GeometryPtr starfishShape();  // radius 1, lying on y = 0
gfx::GeometryPtr crabShape();      // shell about 1.2 wide, standing on y = 0

}  // namespace velqa::worlds::coral_reef
