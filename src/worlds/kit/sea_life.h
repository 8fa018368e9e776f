// Sea creatures more than one sea world shows: a great whale and a dolphin. Their bodies are
// lathed spindles, so they read as whale and dolphin from any side and at a distance. Each is
// built at its given length facing -x (head toward -x), hidden until the world shows it, and
// beats its flukes up and down as it swims.
#pragma once

#include <memory>

#include "gfx/material.h"
#include "gfx/scene.h"

namespace velqa::worlds::kit {

struct Swimmer {
  gfx::ObjectPtr group;
  gfx::ObjectPtr tail;  // the flukes, pivoting where they meet the body
};

// A whale `length` long: a long heavy body, long pectoral fins, broad flukes.
Swimmer whale(gfx::Object3D& parent, std::shared_ptr<gfx::Material> skin, double length);
// A dolphin `length` long: a slim body with a beak, a swept dorsal fin, small flukes.
Swimmer dolphin(gfx::Object3D& parent, std::shared_ptr<gfx::Material> skin, double length);
// Puts a swimmer at `at`, heading along `heading` (radians about y, 0 = toward -x), its body
// pitched by `pitch` (nose up when positive) and its flukes beating at `rate`.
void swim(Swimmer& s, const gfx::Vec3& at, double heading, double pitch, double t,
          double rate = 1.5, double beat = 0.35);

}  // namespace velqa::worlds::kit
