// Beat-tracking scores shared by the analysis benchmark and the analyzer tests: F-measure
// within a tolerance, tempo error, time to lock.
#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace velqa::bench {

struct ScoreWindow {
  double from = 5;                                  // beats before this are not scored
  std::vector<std::pair<double, double>> excluded;  // spans left out of scoring
  bool contains(double t) const;
};

// One-to-one matching of estimates to truth within ±tolerance; F = 2PR / (P + R).
double beatFMeasure(const std::vector<double>& truth, const std::vector<double>& estimate,
                    const ScoreWindow& window, double tolerance = 0.07);

// The first truth beat from which `run` consecutive truth beats all have an estimate within
// the tolerance; absent when that never happens.
std::optional<double> timeToLock(const std::vector<double>& truth,
                                 const std::vector<double>& estimate, double tolerance = 0.07,
                                 int run = 8);

// How many estimates from `from` to the last truth beat (and half a beat past it) lie more
// than `distance` from every truth beat: beats shown between the beats.
int estimatesAwayFromTruth(const std::vector<double>& truth, const std::vector<double>& estimate,
                           double from, double distance);

// Tempo from the median interval of the estimates in the last `seconds` before `end`.
std::optional<double> tempoFromBeats(const std::vector<double>& beats, double end,
                                     double seconds = 10);

}  // namespace velqa::bench
