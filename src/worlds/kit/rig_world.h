// A world under the journey atmosphere rig: the rig's sky, light, weather and day, with its
// own section tracker (which brings the drops the rig primes its lightning on), kept apart
// from the world's. Tests script both section sources.
#pragma once

#include <memory>

#include "worlds/journey_rig.h"
#include "worlds/three_world.h"

namespace velqa::worlds::kit {

class RigWorld : public ThreeWorldMode {
 public:
  // Scripted section sources for tests: the world's own and the rig's.
  void setSectionSources(SectionSource world, SectionSource rig) {
    setSectionSource(std::move(world));
    rigSections_ = std::move(rig);
  }
  JourneyRig* rig() { return rig_.get(); }
  // This frame's sky, as the rig last returned it.
  JourneyResult sky;

 protected:
  void buildRig(const JourneyConfig& config) {
    rig_ = std::make_unique<JourneyRig>(*scene, config, random(), rigSections_);
  }
  const JourneyResult& updateSky(const WorldContext& ctx, JourneyOptions options) {
    sky = rig_->update(ctx, options);
    return sky;
  }
  // A drop by the rig's section tracker this frame.
  bool rigDrop() const {
    return sky.section.change && sky.section.kind == analysis::SectionKind::Drop;
  }

 private:
  SectionSource rigSections_ = trackerSource();
  std::unique_ptr<JourneyRig> rig_;
};

}  // namespace velqa::worlds::kit
