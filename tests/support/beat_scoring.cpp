/*
 * Scores beat times, in seconds, against known true beats, and derives a tempo from beats alone.
 * The functions are independent and keep no state; where sorted estimates are needed for a binary
 * search, a local copy is sorted and the caller's list stays untouched.
 */
#include "tests/support/beat_scoring.h"

#include <algorithm>
#include <cmath>

namespace velqa::bench {

// Excluded spans are half-open: with {10, 12}, a beat at 10 is dropped and one at 12 is scored.
bool ScoreWindow::contains(double t) const {
  if (t < from) return false;
  for (const auto& [a, b] : excluded) {
    if (t >= a && t < b) return false;
  }
  return true;
}

double beatFMeasure(const std::vector<double>& truth, const std::vector<double>& estimate,
                    const ScoreWindow& window, double tolerance) {
  std::vector<double> tr, es;
  for (double t : truth)
    if (window.contains(t)) tr.push_back(t);
  for (double t : estimate)
    if (window.contains(t)) es.push_back(t);
  // Settles the empty cases first, since the precision and recall below divide by these sizes.
  if (tr.empty() && es.empty()) return 1;
  if (tr.empty() || es.empty()) return 0;
  std::sort(es.begin(), es.end());
  std::vector<bool> used(es.size(), false);
  size_t matched = 0;
  for (double t : tr) {
    // The closest unused estimate within the tolerance.
    size_t best = es.size();
    // Starting at the tolerance, with <= below, lets an estimate exactly that far away match.
    double bestD = tolerance;
    auto it = std::lower_bound(es.begin(), es.end(), t - tolerance);
    for (size_t i = static_cast<size_t>(it - es.begin()); i < es.size() && es[i] <= t + tolerance;
         ++i) {
      const double d = std::abs(es[i] - t);
      if (!used[i] && d <= bestD) {
        bestD = d;
        best = i;
      }
    }
    if (best < es.size()) {
      used[best] = true;
      ++matched;
    }
  }
  const double p = static_cast<double>(matched) / static_cast<double>(es.size());
  const double r = static_cast<double>(matched) / static_cast<double>(tr.size());
  return p + r > 0 ? 2 * p * r / (p + r) : 0;
}

std::optional<double> timeToLock(const std::vector<double>& truth,
                                 const std::vector<double>& estimate, double tolerance, int run) {
  std::vector<double> es = estimate;
  std::sort(es.begin(), es.end());
  // Estimates aren't used up here, so one may serve two close truth beats.
  const auto hit = [&](double t) {
    auto it = std::lower_bound(es.begin(), es.end(), t - tolerance);
    return it != es.end() && *it <= t + tolerance;
  };
  int streak = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    streak = hit(truth[i]) ? streak + 1 : 0;
    // With run = 8, a streak completed at i = 9 returns truth[2], its first beat.
    if (streak == run) return truth[i + 1 - static_cast<size_t>(run)];
  }
  return std::nullopt;
}

int estimatesAwayFromTruth(const std::vector<double>& truth, const std::vector<double>& estimate,
                           double from, double distance) {
  if (truth.empty()) return 0;
  // Half the mean truth interval is added: 11 beats from 0 to 10 s give 10.5. A single beat has no
  // interval and adds nothing.
  const double to = truth.back() + (truth.size() > 1 ? (truth.back() - truth.front()) /
                                                           static_cast<double>(truth.size() - 1) / 2
                                                     : 0);
  int away = 0;
  for (double e : estimate) {
    if (e < from || e > to) continue;
    double nearest = 1e300;
    for (double t : truth) nearest = std::min(nearest, std::abs(e - t));
    away += nearest > distance ? 1 : 0;
  }
  return away;
}

std::optional<double> tempoFromBeats(const std::vector<double>& beats, double end, double seconds) {
  std::vector<double> iv;
  for (size_t i = 1; i < beats.size(); ++i) {
    // An interval belongs to the window by its later beat, so the first may begin before it. Beats
    // must be ascending.
    if (beats[i] >= end - seconds && beats[i] <= end) iv.push_back(beats[i] - beats[i - 1]);
  }
  if (iv.size() < 3) return std::nullopt;
  std::nth_element(iv.begin(), iv.begin() + static_cast<std::ptrdiff_t>(iv.size() / 2), iv.end());
  // For an even count this is the upper middle value. Intervals 0.5, 0.5 and 1.0 give 0.5, hence
  // 120 BPM despite the missed beat.
  const double m = iv[iv.size() / 2];
  return m > 0 ? std::optional<double>(60 / m) : std::nullopt;
}

}  // namespace velqa::bench
