// Checks shared by the fuzz targets of track maps and student weights and by the tests that
// run their corpora: any bytes are validated or refused without a crash, and what is accepted
// keeps the promises of its format. Each returns an empty text, or what was broken.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/analysis/map_follower.h"
#include "engine/analysis/student_net.h"
#include "engine/analysis/track_map.h"

namespace velqa::testing {

// A map that validates writes out to JSON that validates to the same text, and every lookup
// and a short follower run on it stay finite.
inline std::string checkTrackMapInput(std::string_view text, bool* accepted = nullptr) {
  using namespace velqa::analysis;
  const TrackMapResult r = validateTrackMap(text);
  if (accepted) *accepted = r.ok();
  if (!r.ok()) return r.reason.empty() ? "refused without a reason" : "";
  const std::string once = trackMapToJson(*r.map);
  const TrackMapResult again = validateTrackMap(once);
  if (!again.ok()) return "the written map does not validate: " + again.reason;
  if (trackMapToJson(*again.map) != once) return "the written map does not read back the same";
  MapFollower f;
  if (!f.setMap(*r.map)) return "a valid map was not loaded";
  const double d = r.map->durationSec;
  for (int i = 0; i <= 40; ++i) {
    const double t = d * (i - 5) / 30.0;
    const FollowerUpdate u = f.update(t, t, i % 3 == 0, 0.5, i % 2 == 0, std::nullopt);
    if (!std::isfinite(u.reading.trust)) return "trust not finite";
    if (u.beat && !(std::isfinite(u.beat->beatPhase) && std::isfinite(u.beat->barPhase) &&
                    std::isfinite(u.beat->bpm))) {
      return "beat state not finite";
    }
    if (const auto e = energyAt(*r.map, t); e && !(*e >= 0 && *e <= 100))
      return "energy out of range";
    (void)sectionAt(*r.map, t);
  }
  return "";
}

// A parsed weights file has exactly the length of its shape, and a small run gives
// activations in 0..1.
inline std::string checkWeightsInput(std::span<const uint8_t> bytes, bool* accepted = nullptr) {
  using namespace velqa::analysis;
  const auto m = parseStudentWeights(bytes);
  if (accepted) *accepted = m.has_value();
  if (!m) return "";
  const uint64_t n = studentParamCount(static_cast<uint64_t>(m->ch),
                                       static_cast<uint64_t>(m->bands), m->dils.size());
  if (m->params.size() != n) return "parameter count differs from the shape";
  if (bytes.size() != 20 + 4 * m->dils.size() + 4 * n) return "length rule broken";
  const size_t frames = 6;
  std::vector<float> input(frames * static_cast<size_t>(m->bands), 0.25f);
  const auto act = runStudent(*m, input, frames);
  if (!act) return studentWorkAcceptable(*m, frames) ? "an acceptable network did not run" : "";
  for (size_t t = 0; t < frames; ++t) {
    if (!(act->beat[t] >= 0 && act->beat[t] <= 1 && act->down[t] >= 0 && act->down[t] <= 1)) {
      return "activation outside 0..1";
    }
  }
  return "";
}

}  // namespace velqa::testing
