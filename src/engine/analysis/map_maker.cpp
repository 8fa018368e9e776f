// Sections: small list helpers, the lattice fit and its gate, the fallback grid, the student's
// records, the replay and the map assembly.
#include "engine/analysis/map_maker.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/musical_analyzer.h"
#include "engine/analysis/section_tracker.h"
#include "engine/analysis/spectrum.h"

namespace velqa::analysis {

using namespace mapmaker;

namespace {

// In tempo terms, 300 down to 24 beats per minute; inPeriodRange excludes both ends.
constexpr double MIN_PERIOD = 0.2, MAX_PERIOD = 2.5;  // beat intervals that count
constexpr double DUPLICATE_SEC = 0.002;
constexpr double KEEP_CONF = 0.25;  // beats kept at all
// Below this many confident beats deriveGrid tries the weaker ones, and with too few of those it
// goes straight to the fallback grid.
constexpr size_t MIN_FIT = 12;      // fit-input beats needed for a lattice
constexpr double ANCHOR_HALF_SPAN = 7.5;
constexpr size_t MIN_STEP = 6, MIN_SPAN_TIMES = 8, MIN_GRID_BEATS = 8;
constexpr double SECTION_SNAP_SEC = 2;
constexpr double DOWNBEAT_SNAP_SEC = 0.12;

double round3(double v) {
  return std::round(v * 1000) / 1000;
}
double round2(double v) {
  return std::round(v * 100) / 100;
}

// Element floor(n/2) after sorting; 0 for an empty list.
double upperMedian(std::vector<double> v) {
  if (v.empty()) return 0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Both comparisons fail for NaN, so a broken period counts as out of range.
bool inPeriodRange(double x) {
  return x > MIN_PERIOD && x < MAX_PERIOD;
}

std::vector<double> spacings(const std::vector<double>& t) {
  std::vector<double> out;
  for (size_t i = 1; i < t.size(); ++i) out.push_back(t[i] - t[i - 1]);
  return out;
}

// Finite confidences at times within 0..duration, sorted, without near-duplicates.
std::vector<TimedConfidence> clean(std::vector<TimedConfidence> list, double duration) {
  // Non-finite times have to go before the sort: NaN breaks the strict ordering that
  // std::stable_sort requires.
  std::erase_if(list, [&](const TimedConfidence& r) {
    return !std::isfinite(r.conf) || !std::isfinite(r.t) || r.t < 0 || r.t > duration;
  });
  std::stable_sort(list.begin(), list.end(),
                   [](const TimedConfidence& a, const TimedConfidence& b) { return a.t < b.t; });
  std::vector<TimedConfidence> out;
  for (const TimedConfidence& r : list) {
    // The gap is measured from the last record kept, not the last one read: records at 0, 1.5 and
    // 3 ms leave 0 and 3 ms. The earlier record stays even when the later one is more confident.
    if (out.empty() || r.t - out.back().t >= DUPLICATE_SEC) out.push_back(r);
  }
  return out;
}

// Rounding is for times that go into a grid as they are; the fits take unrounded times so that
// millisecond steps don't add to their residuals.
std::vector<double> timesFrom(const std::vector<TimedConfidence>& list, double lock, double minConf,
                              bool rounded) {
  std::vector<double> out;
  for (const TimedConfidence& r : list) {
    if (r.t >= lock && r.conf >= minConf) out.push_back(rounded ? round3(r.t) : r.t);
  }
  return out;
}

// --- The lattice ---

struct Lattice {
  // Beat k lies at phi + k·period, and k may be negative because phi is just the time of slot 0,
  // not the start of the track.
  double phi = 0, period = 0;
  // Signed distance to the nearest slot, at most half a period either way. With phi 1.0 and period
  // 0.5, t = 2.6 is nearest to k = 3 and gives 0.1.
  double residual(double t) const {
    const double k = std::round((t - phi) / period);
    return t - (phi + k * period);
  }
};

// One least-squares step: the times within a quarter period of the lattice, refitted.
std::optional<Lattice> lsqStep(std::span<const double> times, Lattice l) {
  double n = 0, sk = 0, st = 0, skk = 0, skt = 0;
  for (double t : times) {
    const double k = std::round((t - l.phi) / l.period);
    const double r = t - (l.phi + k * l.period);
    // Beats far from the current lattice are left out so that strays can't drag the line. The
    // choice depends on the lattice passed in, which is why fitLattice repeats the step.
    if (std::abs(r) > INL_TOL * l.period) continue;
    n += 1;
    sk += k;
    st += t;
    skk += k * k;
    skt += k * t;
  }
  if (n < MIN_STEP) return std::nullopt;
  const double varK = skk / n - (sk / n) * (sk / n);
  // No spread in k means that the times share one slot and define no slope. The negated test also
  // refuses NaN.
  if (!(varK > 1e-12)) return std::nullopt;
  // Slope is covariance over variance. For k = 0..5 at 1.0, 1.5 .. 3.5 s the means are 2.5 and
  // 2.25, the variance 2.917 and the covariance 1.458, so the period is 0.5 and phi is 2.25 −
  // 0.5·2.5 = 1.0.
  const double slope = (skt / n - (sk / n) * (st / n)) / varK;
  return Lattice{st / n - slope * sk / n, slope};
}

// Finds one constant-tempo lattice for sorted beat times. The median spacing gives a first period,
// the densest neighbourhood gives the starting point, and least-squares steps over ever wider
// spans sharpen both. Returns nothing when there are too few usable spacings or the period leaves
// the accepted range.
std::optional<Lattice> fitLattice(const std::vector<double>& t) {
  std::vector<double> iv;
  for (double d : spacings(t)) {
    if (inPeriodRange(d)) iv.push_back(d);
  }
  if (iv.size() < MIN_STEP) return std::nullopt;
  double t0 = upperMedian(iv);
  std::vector<double> core;
  for (double d : iv) {
    // Drops the spacings left by missed or extra beats before the second median: around 0.5 s this
    // keeps 0.35 to 0.7 s, so a doubled spacing of 1.0 s is out.
    if (d > 0.7 * t0 && d < 1.4 * t0) core.push_back(d);
  }
  if (core.size() >= 4) t0 = upperMedian(core);
  if (!(t0 > MIN_PERIOD)) return std::nullopt;

  // The anchor: the beat with the most company within 7.5 s (the earliest such).
  size_t anchor = 0, best = 0, lo = 0, hi = 0;
  // Since t is sorted, lo and hi only move forward and the whole search is linear.
  for (size_t i = 0; i < t.size(); ++i) {
    while (t[i] - t[lo] > ANCHOR_HALF_SPAN) ++lo;
    while (hi < t.size() && t[hi] - t[i] <= ANCHOR_HALF_SPAN) ++hi;
    if (hi - lo > best) {
      best = hi - lo;
      anchor = i;
    }
  }
  Lattice l{t[anchor], t0};
  const double extent = std::max(t[anchor] - t.front(), t.back() - t[anchor]);
  std::vector<double> within;
  // The span has to grow gradually because a period error adds up with distance. An error of 2 ms
  // on 0.5 s is 40 ms after 20 beats, still near the right slot, but 400 ms after 200 beats, where
  // rounding picks the wrong one. Each pass makes the period exact enough for the next span.
  for (double span = 10;; span *= 2) {
    within.clear();
    for (double x : t) {
      if (std::abs(x - t[anchor]) <= span) within.push_back(x);
    }
    if (within.size() >= MIN_SPAN_TIMES) {
      // A step with too few inliers leaves the lattice as it was, and the next, wider span tries
      // again.
      if (const auto next = lsqStep(within, l)) {
        if (!inPeriodRange(next->period)) return std::nullopt;
        l = *next;
      }
    }
    // Tested after the fit, so the last pass has covered the beats on both sides out to the
    // farther end.
    if (span >= extent) break;
  }
  // Chooses the inliers once more over the whole list, now with the refined lattice.
  if (const auto final = lsqStep(t, l)) l = *final;
  if (!inPeriodRange(l.period)) return std::nullopt;
  return l;
}

// How well a lattice holds over the track: cover is the share of populated windows that sit on it,
// population the share of windows with enough beats to judge, and confCoverage the share of
// seconds since the lock with high confidence.
struct GateFigures {
  double cover = 0, population = 0, confCoverage = 0;
  bool accepted() const {
    // The sum is a separate condition, so a weak cover has to be made up by confidence, or the
    // other way round.
    return cover >= GATE_FLOOR && confCoverage >= GATE_FLOOR && cover + confCoverage >= GATE_SUM &&
           population >= POP_FLOOR;
  }
};

GateFigures gate(const Lattice& l, const std::vector<double>& fit, const MapRecords& rec) {
  GateFigures g;
  const size_t windows =
      std::max<size_t>(1, static_cast<size_t>(std::ceil(rec.durationSec / WIN_SEC)));
  std::vector<std::vector<double>> res(windows);
  for (double t : fit) {
    // The clamp matters for a beat exactly at the end of a track that is a whole number of windows
    // long, which would otherwise index one past the last window.
    const size_t w = std::min(windows - 1, static_cast<size_t>(std::max(0.0, t / WIN_SEC)));
    res[w].push_back(std::abs(l.residual(t)));
  }
  size_t populated = 0, on = 0;
  for (const auto& r : res) {
    // One or two beats say too little about a window; it then lowers population but not cover.
    if (r.size() < 3) continue;
    ++populated;
    // The median lets a window pass with a few strays, as long as at least half of its beats are
    // close.
    if (median(r) <= EXC_TOL * l.period) ++on;
  }
  g.cover = populated ? static_cast<double>(on) / static_cast<double>(populated) : 0;
  g.population = static_cast<double>(populated) / static_cast<double>(windows);
  size_t seconds = 0, confident = 0;
  for (const TimedConfidence& c : rec.confPerSecond) {
    // The seconds before the lock are left out, so a slow start doesn't count against the track.
    if (c.t < rec.lockTime) continue;
    ++seconds;
    confident += c.conf >= CONF_KEEP;
  }
  g.confCoverage = seconds ? static_cast<double>(confident) / static_cast<double>(seconds) : 0;
  return g;
}

// Lays the lattice over the whole track, including the part before the lock where no live beat was
// trusted, then finds the bar line and the class. Returns nothing when fewer than MIN_GRID_BEATS
// fit into the track.
std::optional<TrackMapGrid> latticeGrid(const Lattice& l, const GateFigures& g,
                                        const std::vector<double>& fit,
                                        const std::vector<TimedConfidence>& downs,
                                        const MapRecords& rec) {
  double sq = 0;
  size_t inliers = 0;
  for (double t : fit) {
    const double r = l.residual(t);
    if (std::abs(r) > INL_TOL * l.period) continue;
    sq += (r / l.period) * (r / l.period);
    ++inliers;
  }
  // Root mean square residual in periods. Without inliers it becomes 9, so that a missing
  // measurement doesn't read as a perfect 0.
  const double jitter = inliers ? std::sqrt(sq / static_cast<double>(inliers)) : 9;
  // The slots inside the track: with phi 1.2, period 0.5 and 10 s, k runs from ceil(−2.4) = −2, at
  // 0.2 s, to floor(17.6) = 17, at 9.7 s.
  const long long kFirst = static_cast<long long>(std::ceil((0 - l.phi) / l.period));
  const long long kLast = static_cast<long long>(std::floor((rec.durationSec - l.phi) / l.period));
  TrackMapGrid grid;
  std::vector<long long> ks;
  for (long long k = kFirst; k <= kLast; ++k) {
    const double t = round3(l.phi + static_cast<double>(k) * l.period);
    // Checked again after rounding, which can push the last beat past the end of the track.
    if (t < 0 || t > rec.durationSec || (!grid.beats.empty() && t <= grid.beats.back())) continue;
    grid.beats.push_back(t);
    // Kept parallel to grid.beats, so that the bar vote works with lattice numbers even if a slot
    // was skipped.
    ks.push_back(k);
  }
  if (grid.beats.size() < MIN_GRID_BEATS) return std::nullopt;

  // The bar line: the lattice slot (mod 4) most confident live downbeats fall on.
  std::array<int, 4> votes{};
  int total = 0;
  for (const TimedConfidence& d : downs) {
    if (d.t < rec.lockTime || d.conf < KEEP_CONF) continue;
    if (std::abs(l.residual(d.t)) > INL_TOL * l.period) continue;
    const long long k = std::llround((d.t - l.phi) / l.period);
    // In C++ the remainder takes the sign of k, so it is shifted to 0..3: k = −3 gives −3, then 1.
    ++votes[static_cast<size_t>(((k % 4) + 4) % 4)];
    ++total;
  }
  const auto bestSlot = static_cast<size_t>(std::max_element(votes.begin(), votes.end()) -
                                            votes.begin());  // the first on ties
  // Needs at least four votes and a large enough share for the winner; otherwise the grid goes out
  // without downbeats, because a wrong bar line is worse than a missing one.
  if (total >= 4 && votes[bestSlot] > VOTE_MIN * total) {
    std::vector<double> d;
    for (size_t i = 0; i < ks.size(); ++i) {
      if (static_cast<size_t>(((ks[i] % 4) + 4) % 4) == bestSlot) d.push_back(grid.beats[i]);
    }
    // A single downbeat gives no bar length; MapFollower also needs two before it supplies a beat
    // state.
    if (d.size() >= 2) grid.downbeats = std::move(d);
  }
  grid.bpm = round2(60 / l.period);
  grid.gridClass = g.cover >= TIGHT_COVER && g.population >= TIGHT_POP && jitter < TIGHT_JIT
                       ? "tight"
                       : "steady";
  return grid;
}

// --- Piecewise lattices: tempo steps and ramps ---
//
// A track whose tempo steps or ramps fits no single lattice, but each stretch between changes
// fits a smooth one: beat k at a + b·k + c·k² (c = 0 for a constant tempo). Stretches are grown
// beat by beat from a seed while the beats stay on their curve; a stretch ends after
// SEG_MISSES beats in a row fall off it, and the next one is seeded where it ended.

constexpr size_t SEG_SEED = 8;
constexpr double ONSET_NEAR_SEC = 0.04;
constexpr double ONSET_SWITCH_SPAN_SEC = 6;  // how far back from a stretch's end it may switch
constexpr size_t SEG_MISSES = 4;
// Measured against the seed's median spacing while seeding, and against the curve's own period
// while growing.
constexpr double SEG_TOL = 0.12;        // × local period: a beat on the stretch's curve
// With few beats a quadratic bends to follow timing noise, and its period then runs off when
// extended.
constexpr size_t SEG_QUADRATIC = 16;    // beats a stretch needs before it may bend
constexpr double SEG_EXPLAINED = 0.85;  // share of the fit input the stretches must hold
constexpr double GLOBAL_TIGHT = 0.1;    // × period: a beat the single lattice explains closely
constexpr double GLOBAL_EXPLAINED = 0.9;

// A run of beats on one smooth curve. t and k are parallel; k starts at 0 and strictly increases,
// with gaps where beats were missed.
struct Stretch {
  std::vector<double> t;
  std::vector<double> k;
  double a = 0, b = 0, c = 0;
  double at(double x) const { return a + b * x + c * x * x; }
  // The slope of the curve at x. On a ramp the actual step from beat x to x + 1 is this plus c.
  double periodAt(double x) const { return b + 2 * c * x; }
};

// Least squares of t over k, quadratic when the stretch is long enough; false when degenerate.
bool fitStretch(Stretch& s) {
  // Refitted after each beat added, so the sums are rebuilt from the whole stretch each time, and
  // a stretch turns quadratic by itself on its sixteenth beat.
  const size_t n = s.t.size();
  if (n < 2) return false;
  const bool quadratic = n >= SEG_QUADRATIC;
  // Normal equations on k centred at its mean, for conditioning.
  double km = 0;
  // Uncentred, beat 400 would put 2.56e10 into the fourth-power sum beside terms of order 1, and
  // the determinant would lose its digits to cancellation.
  for (double k : s.k) km += k;
  km /= static_cast<double>(n);
  double s0 = static_cast<double>(n), s1 = 0, s2 = 0, s3 = 0, s4 = 0, t0 = 0, t1 = 0, t2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = s.k[i] - km, y = s.t[i];
    s1 += x;
    s2 += x * x;
    s3 += x * x * x;
    s4 += x * x * x * x;
    t0 += y;
    t1 += x * y;
    t2 += x * x * y;
  }
  double A = 0, B = 0, C = 0;
  if (quadratic) {
    // Cramer's rule on [[s0 s1 s2][s1 s2 s3][s2 s3 s4]] · [A B C] = [t0 t1 t2].
    const double det =
        s0 * (s2 * s4 - s3 * s3) - s1 * (s1 * s4 - s3 * s2) + s2 * (s1 * s3 - s2 * s2);
    if (!(std::abs(det) > 1e-12)) return false;
    A = (t0 * (s2 * s4 - s3 * s3) - s1 * (t1 * s4 - s3 * t2) + s2 * (t1 * s3 - s2 * t2)) / det;
    B = (s0 * (t1 * s4 - t2 * s3) - t0 * (s1 * s4 - s3 * s2) + s2 * (s1 * t2 - t1 * s2)) / det;
    C = (s0 * (s2 * t2 - s3 * t1) - s1 * (s1 * t2 - s3 * t0) + t0 * (s1 * s3 - s2 * s2)) / det;
  } else {
    // The straight-line case, solved from the two-by-two system; C stays 0.
    const double det = s0 * s2 - s1 * s1;
    if (!(std::abs(det) > 1e-12)) return false;
    A = (t0 * s2 - s1 * t1) / det;
    B = (s0 * t1 - s1 * t0) / det;
  }
  // Back from the centred k.
  s.a = A - B * km + C * km * km;
  // Expanding A + B·(k − km) + C·(k − km)² moves −2·C·km into the linear term.
  s.b = B - 2 * C * km;
  s.c = C;
  return std::isfinite(s.a) && std::isfinite(s.b) && std::isfinite(s.c);
}

// Splits sorted beats into stretches, greedily from the left. Eight beats that lie on one line
// make a seed, which then takes in following beats for as long as they stay on its refitted curve.
// Beats that fit no seed are passed over, and stretchGrid judges later whether too many were.
std::vector<Stretch> growStretches(const std::vector<double>& t) {
  std::vector<Stretch> out;
  size_t i = 0;
  while (i + SEG_SEED <= t.size()) {
    std::vector<double> iv;
    for (size_t j = i + 1; j < i + SEG_SEED; ++j) iv.push_back(t[j] - t[j - 1]);
    const double p0 = upperMedian(iv);
    Stretch s;
    bool seeded = inPeriodRange(p0);
    for (size_t j = i; seeded && j < i + SEG_SEED; ++j) {
      s.t.push_back(t[j]);
      // The beat number advances by the spacing in whole periods: at p0 = 0.5 a spacing of 1.02 s
      // advances by 2 and leaves room for the missed beat. The minimum of 1 keeps two close beats
      // from sharing a number, which would flatten the fit.
      s.k.push_back(s.k.empty() ? 0
                                : s.k.back() + std::max(1.0, std::round((t[j] - t[j - 1]) / p0)));
    }
    seeded = seeded && fitStretch(s);
    for (size_t j = 0; seeded && j < s.t.size(); ++j) {
      // One beat off the line is enough to reject the seed; a seed across a tempo change would
      // otherwise start with a period that belongs to neither side.
      if (std::abs(s.t[j] - s.at(s.k[j])) > SEG_TOL * p0) seeded = false;
    }
    if (!seeded) {
      // Slides the seed window by a single beat, so the next stretch can begin as soon as the
      // tempo settles.
      ++i;
      continue;
    }
    size_t next = i + SEG_SEED, misses = 0;
    for (; next < t.size() && misses < SEG_MISSES; ++next) {
      const double kLast = s.k.back();
      const double period = s.periodAt(kLast);
      // A bending curve can reach an impossible period; dividing by it below would give
      // meaningless beat numbers.
      if (!inPeriodRange(period)) break;
      // Counted from the last beat on the curve, not from a missed one, so strays in between don't
      // disturb the numbering.
      const double k = kLast + std::max(1.0, std::round((t[next] - s.t.back()) / period));
      if (std::abs(t[next] - s.at(k)) <= SEG_TOL * s.periodAt(k)) {
        s.t.push_back(t[next]);
        s.k.push_back(k);
        if (!fitStretch(s)) break;
        // Only misses in a row end a stretch; a beat back on the curve clears the count.
        misses = 0;
      } else {
        ++misses;
      }
    }
    // The beats after the last one on the curve seed the next stretch.
    const size_t used = s.t.size();
    // Found by time rather than from the number of beats held, because strays skipped inside the
    // stretch are in t but not in s.t. The trailing misses lie after this index, so they get
    // another chance as part of the next seed.
    size_t lastOn = i;
    for (size_t j = i; j < t.size() && t[j] <= s.t.back(); ++j) lastOn = j;
    out.push_back(std::move(s));
    i = std::max(lastOn + 1, i + used > 0 ? lastOn + 1 : i + 1);
  }
  return out;
}

// Beats of stretches joined into one list: the first reaches back to 0 s and the last on to
// the end at their boundary periods; each later stretch reaches back to half a period after
// the one before it ended.
std::optional<TrackMapGrid> stretchGrid(const std::vector<Stretch>& parts, size_t fitCount,
                                        const std::vector<TimedConfidence>& downs,
                                        const MapRecords& rec) {
  size_t explained = 0;
  // Stretches shorter than 16 beats neither count as explanation nor reach the grid. Of 200 fit
  // beats, the longer ones must hold at least 170.
  for (const Stretch& s : parts) explained += s.t.size() >= SEG_SEED * 2 ? s.t.size() : 0;
  if (parts.empty() ||
      static_cast<double>(explained) < SEG_EXPLAINED * static_cast<double>(fitCount)) {
    return std::nullopt;
  }
  // Points into parts, which outlives this list.
  std::vector<const Stretch*> kept;
  for (const Stretch& s : parts) {
    if (s.t.size() >= SEG_SEED * 2) kept.push_back(&s);
  }
  TrackMapGrid grid;
  std::vector<double> beats;
  double prevEnd = -1;
  // How hard the music hit within ONSET_NEAR_SEC of t (0 for nothing).
  const auto hit = [&](double t) {
    double best = 0;
    // The binary search needs the onsets in time order, and the index taken from it is only valid
    // while onsetFlux is parallel; the size check before the scoring loop guards that.
    auto it = std::lower_bound(rec.onsets.begin(), rec.onsets.end(), t - ONSET_NEAR_SEC);
    for (; it != rec.onsets.end() && *it <= t + ONSET_NEAR_SEC; ++it) {
      best = std::max(best, rec.onsetFlux[static_cast<size_t>(it - rec.onsets.begin())]);
    }
    return best;
  };
  for (size_t n = 0; n < kept.size(); ++n) {
    const Stretch& s = *kept[n];
    const double k0 = s.k.front();
    // A live grid coasts on at the old tempo for a while after a change, so the end of a
    // stretch that another follows is uncertain: the switch to the next stretch's curve
    // (reaching back) goes where the joined beats land on the hardest onsets.
    size_t last = s.k.size() - 1;
    if (n + 1 < kept.size() && rec.onsets.size() == rec.onsetFlux.size() && !rec.onsets.empty()) {
      const Stretch& nx = *kept[n + 1];
      const double pn = nx.periodAt(nx.k.front());
      const double regionEnd = nx.t.front();
      double bestScore = -1;
      size_t bestLast = last;
      // Tries switch points from the stretch's last beat backwards. The decrement sits in the
      // condition, so the first candidate is last and the final one is index 8, which leaves the
      // stretch at least nine beats.
      for (size_t cand = last + 1; cand-- > SEG_SEED;) {
        const double switchAt = s.at(s.k[cand]);
        if (s.at(s.k.back()) - switchAt > ONSET_SWITCH_SPAN_SEC) break;
        double sum = 0;
        int count = 0;
        // Scores the old curve from the candidate back to a fixed time, 12 s before the next
        // stretch begins, so that the candidates are compared over the same region.
        for (size_t j = cand + 1;
             j-- > 0 && s.at(s.k[j]) >= regionEnd - 2 * ONSET_SWITCH_SPAN_SEC;) {
          sum += hit(s.at(s.k[j]));
          ++count;
        }
        // The rest of the region is scored on the next curve, extended backwards from its first
        // beat to half a period after the switch, the same limit the joined beats use below.
        for (double x = regionEnd - pn; x > switchAt + 0.5 * pn; x -= pn) {
          sum += hit(x);
          ++count;
        }
        // A mean, not a sum: otherwise the candidate that packs more beats into the region would
        // win on number alone.
        const double score = count ? sum / count : 0;
        // Strictly greater, so ties keep the later switch and give up as little of the measured
        // stretch as possible.
        if (score > bestScore) {
          bestScore = score;
          bestLast = cand;
        }
      }
      last = bestLast;
    }
    const double k1 = s.k[last];
    const double p0 = s.periodAt(k0), p1 = s.periodAt(k1);
    if (!inPeriodRange(p0) || !inPeriodRange(p1)) return std::nullopt;
    // Half a period keeps the reach-back from doubling the previous stretch's last beat. With that
    // beat at 60.0 s, p0 = 0.5 and this stretch starting at 61.0 s, 60.5 is added and 60.0 is not.
    const double from = n == 0 ? 0 : prevEnd + 0.5 * p0;
    std::vector<double> before;
    for (double x = s.at(k0) - p0; x >= from && x >= 0; x -= p0) before.push_back(x);
    for (auto it = before.rbegin(); it != before.rend(); ++it) beats.push_back(*it);
    // Steps through whole beat numbers rather than the stored ones, so beats missed by the
    // detector are filled in from the curve.
    for (double k = k0; k <= k1; k += 1) beats.push_back(s.at(k));
    if (n + 1 == kept.size()) {
      // Goes on at the constant period reached at the end; continuing a bend could run into an
      // impossible tempo.
      for (double x = s.at(k1) + p1; x <= rec.durationSec; x += p1) beats.push_back(x);
    }
    prevEnd = s.at(k1);
  }
  for (double b : beats) {
    const double r = round3(b);
    if (r < 0 || r > rec.durationSec) continue;
    // A gap too short at a seam loses its later beat, but one of 2.5 s or more means the stretches
    // don't join up, and the whole piecewise grid is refused.
    if (!grid.beats.empty() && !inPeriodRange(r - grid.beats.back())) {
      if (r - grid.beats.back() < MIN_PERIOD) continue;  // a seam too close: drop the extra
      return std::nullopt;
    }
    grid.beats.push_back(r);
  }
  if (grid.beats.size() < MIN_GRID_BEATS) return std::nullopt;
  // Bar lines: count beats from the confident live downbeats, the slot (mod 4) most of them
  // agree on wins, as on a single lattice.
  std::array<int, 4> votes{};
  int total = 0;
  for (const TimedConfidence& d : downs) {
    if (d.t < rec.lockTime || d.conf < KEEP_CONF) continue;
    // Looks 50 ms ahead, so a downbeat just before its beat starts from that beat; the step below
    // still moves on to the next beat if it is nearer.
    const long i = indexAtOrBefore(grid.beats, d.t + 0.25 * MIN_PERIOD);
    if (i < 0) continue;
    size_t j = static_cast<size_t>(i);
    if (j + 1 < grid.beats.size() &&
        std::abs(grid.beats[j + 1] - d.t) < std::abs(grid.beats[j] - d.t)) {
      ++j;
    }
    // The last beat has no following one, so the spacing before it serves as its period.
    const double span = j + 1 < grid.beats.size() ? grid.beats[j + 1] - grid.beats[j]
                                                  : grid.beats[j] - grid.beats[j - 1];
    if (std::abs(grid.beats[j] - d.t) > INL_TOL * span) continue;
    // Counts positions in the finished list, across the seams, so one bar count has to hold
    // through the tempo changes to win the vote.
    ++votes[j % 4];
    ++total;
  }
  const auto bestSlot =
      static_cast<size_t>(std::max_element(votes.begin(), votes.end()) - votes.begin());
  if (total >= 4 && votes[bestSlot] > VOTE_MIN * total) {
    std::vector<double> d;
    for (size_t j = bestSlot; j < grid.beats.size(); j += 4) d.push_back(grid.beats[j]);
    if (d.size() >= 2) grid.downbeats = std::move(d);
  }
  std::vector<double> iv = spacings(grid.beats);
  // There is no single period here, so the tempo is that of the middle spacing: 100 beats at 0.5 s
  // followed by 60 at 0.6 s give 120.
  grid.bpm = round2(60 / upperMedian(iv));
  // Never tight, which caps the confidence that MapFollower may claim from it at 0.9.
  grid.gridClass = "steady";
  return grid;
}

// The share of the fit input a single lattice explains closely.
double latticeExplains(const Lattice& l, const std::vector<double>& fit) {
  size_t close = 0;
  for (double t : fit) close += std::abs(l.residual(t)) <= GLOBAL_TIGHT * l.period;
  return fit.empty() ? 0 : static_cast<double>(close) / static_cast<double>(fit.size());
}

// --- The fallback: the confident live beats, back-filled to the start ---

std::vector<double> backFill(const std::vector<double>& list, double step) {
  // Extends a list back to 0 s at a fixed step. The list must not be empty and the step must be
  // positive, or the loop wouldn't end; fallbackGrid checks both before calling. A first beat at
  // 1.3 with step 0.5 gains 0.3 and 0.8.
  std::vector<double> before;
  for (double t = list.front() - step; t >= 0; t -= step) before.push_back(round3(t));
  std::reverse(before.begin(), before.end());
  std::vector<double> out;
  for (double t : before) {
    if (out.empty() || t > out.back()) out.push_back(t);
  }
  for (double t : list) {
    if (out.empty() || t > out.back()) out.push_back(t);
  }
  return out;
}

// Keeps the live beats themselves instead of a fitted curve, for music that follows no steady
// tempo, and fills in just the opening before the lock. Needs at least MIN_GRID_BEATS beats.
std::optional<TrackMapGrid> fallbackGrid(const std::vector<double>& kept,
                                         const std::vector<double>& keptDowns,
                                         const std::vector<double>& tempo) {
  if (kept.size() < MIN_GRID_BEATS) return std::nullopt;
  std::vector<double> opening;
  // Up to sixteen spacings from the opening, because the filled part lies before them and a later
  // tempo would not suit it.
  for (size_t i = 1; i < std::min<size_t>(17, kept.size()); ++i) {
    const double d = kept[i] - kept[i - 1];
    if (d >= MIN_PERIOD && d <= MAX_PERIOD) opening.push_back(d);
  }
  std::optional<double> step;
  if (!opening.empty()) {
    const double smallest = *std::min_element(opening.begin(), opening.end());
    // Removes spacings that span a missed beat: with 0.5 the smallest, 1.0 exceeds 0.75 and goes.
    // Fewer than three left means no back-fill.
    std::erase_if(opening, [&](double d) { return d > 1.5 * smallest; });
    if (opening.size() >= 3) step = upperMedian(opening);
  }
  std::vector<double> beats = kept, downs = keptDowns;
  if (step && *step > MIN_PERIOD) {
    beats = backFill(kept, *step);
    if (downs.size() >= 2) {
      std::vector<double> barSpacings;
      for (size_t i = 1; i < std::min<size_t>(9, downs.size()); ++i) {
        const double d = downs[i] - downs[i - 1];
        if (d >= 0.8 && d <= 10) barSpacings.push_back(d);
      }
      // With too few usable bar spacings, a bar is taken as four filled beats.
      const double bar = barSpacings.size() >= 2 ? upperMedian(barSpacings) : 4 * *step;
      downs = backFill(keptDowns, bar);
    }
    // A seam where the filled stretch meets the live beats that no music could have: keep the
    // live beats only.
    for (double d : spacings(beats)) {
      // Both lists go back together, so that the downbeats never refer to filled beats that were
      // dropped.
      if (d < 0.15 || d > 3) {
        beats = kept;
        downs = keptDowns;
        break;
      }
    }
  }
  // Each downbeat onto its nearest beat (the later on ties) when close enough.
  std::vector<double> snapped;
  for (double d : downs) {
    const long i = indexAtOrBefore(beats, d);
    std::optional<double> nearest;
    double bestGap = DOWNBEAT_SNAP_SEC;
    // Checks the beats on either side of the downbeat. Before the first beat i is −1, so just beat
    // 0 is tried.
    for (long j = std::max(0L, i); j <= i + 1 && j < static_cast<long>(beats.size()); ++j) {
      const double gap = std::abs(beats[static_cast<size_t>(j)] - d);
      if (gap <= bestGap) {
        bestGap = gap;
        nearest = beats[static_cast<size_t>(j)];
      }
    }
    // Two downbeats that snap to the same beat leave one, and the list stays strictly increasing.
    if (nearest && (snapped.empty() || *nearest > snapped.back())) snapped.push_back(*nearest);
  }
  std::vector<double> iv;
  // Measured on the live beats, not the filled list: the evenly spaced filled beats would make the
  // timing look steadier than it was.
  for (double d : spacings(kept)) {
    if (inPeriodRange(d)) iv.push_back(d);
  }
  double cv = 9;
  if (!iv.empty()) {
    const double m = upperMedian(iv);
    double sq = 0;
    for (double d : iv) sq += (d - m) * (d - m);
    // Spread relative to the median spacing: deviations of 0.05 s around 0.5 s give 0.1.
    cv = std::sqrt(sq / static_cast<double>(iv.size())) / m;
  }
  TrackMapGrid grid;
  grid.bpm = round2(upperMedian(tempo));
  grid.gridClass = cv < CLASS_CV ? "loose" : "rubato";
  grid.beats = std::move(beats);
  if (snapped.size() >= 2) grid.downbeats = std::move(snapped);
  return grid;
}

}  // namespace

// Chooses the best grid that the records support. A single lattice comes first if it passes the
// gate and explains 90 % of the beats closely, then joined stretches, then a lattice that merely
// passes the gate, and last the live beats themselves. Returns nothing without a lock, with fewer
// than five valid tempo readings, or when the fallback has too few beats.
std::optional<TrackMapGrid> deriveGrid(const MapRecords& rec) {
  std::vector<double> tempo;
  for (double b : rec.tempo) {
    if (std::isfinite(b) && b > 0) tempo.push_back(b);
  }
  if (rec.lockTime < 0 || tempo.size() < 5 || !(rec.durationSec > 0)) return std::nullopt;
  const std::vector<TimedConfidence> beats = clean(rec.beats, rec.durationSec);
  const std::vector<TimedConfidence> downs = clean(rec.downbeats, rec.durationSec);
  const std::vector<double> kept = timesFrom(beats, rec.lockTime, KEEP_CONF, true);
  const std::vector<double> keptDowns = timesFrom(downs, rec.lockTime, KEEP_CONF, true);
  std::vector<double> fit = timesFrom(beats, rec.lockTime, CONF_KEEP, false);
  // Too few confident beats: the fit accepts the weaker ones, the same set as kept but unrounded.
  if (fit.size() < MIN_FIT) fit = timesFrom(beats, rec.lockTime, KEEP_CONF, false);
  if (fit.size() >= MIN_FIT) {
    const auto l = fitLattice(fit);
    const bool explained = l && latticeExplains(*l, fit) >= GLOBAL_EXPLAINED;
    if (l) {
      const GateFigures g = gate(*l, fit, rec);
      // A lattice that passes the gate but leaves many beats off it may be two tempi (a step)
      // or a ramp: stretches that explain the beats win then.
      if (g.accepted() && explained) {
        if (auto grid = latticeGrid(*l, g, fit, downs, rec)) return grid;
      }
      // Tried even when the gate refused the lattice, since a tempo change is a common cause of
      // both.
      if (!explained) {
        if (auto grid = stretchGrid(growStretches(fit), fit.size(), downs, rec)) return grid;
      }
      // The stretches failed too, so an accepted lattice with strays is still better than raw
      // beats.
      if (g.accepted()) {
        if (auto grid = latticeGrid(*l, g, fit, downs, rec)) return grid;
      }
    } else if (auto grid = stretchGrid(growStretches(fit), fit.size(), downs, rec)) {
      return grid;
    }
  }
  return fallbackGrid(kept, keptDowns, tempo);
}

// Turns the network's activations into the same kind of records as the live replay, so that
// deriveGrid works on either. Onsets are not filled in here; buildTrackMap carries them over from
// the replay.
MapRecords studentRecords(const StudentActivations& act, double frameSec, double durationSec,
                          const std::vector<TimedConfidence>& liveDownbeats) {
  MapRecords rec;
  rec.durationSec = durationSec;
  if (!(frameSec > 0)) return rec;
  const size_t n = act.beat.size();
  const auto gap = [&](double sec) {
    return static_cast<size_t>(std::max(0.0, std::round(sec / frameSec)));
  };
  for (const ActivationPeak& p : pickPeaks(act.beat, 0.3f, gap(0.25))) {
    rec.beats.push_back({static_cast<double>(p.frame) * frameSec, p.value});
  }
  std::vector<TimedConfidence> netDowns;
  for (const ActivationPeak& p : pickPeaks(act.down, 0.12f, gap(0.9))) {
    netDowns.push_back({static_cast<double>(p.frame) * frameSec, p.value});
  }
  const size_t seconds = static_cast<size_t>(std::max(0.0, std::ceil(durationSec)));
  for (size_t s = 0; s < seconds; ++s) {
    // Rounding both ends up puts each frame into exactly one second, the one in which its start
    // time falls.
    const size_t from = static_cast<size_t>(std::ceil(static_cast<double>(s) / frameSec));
    const size_t to = static_cast<size_t>(std::ceil(static_cast<double>(s + 1) / frameSec));
    double best = 0;
    for (size_t f = from; f < to && f < n; ++f) best = std::max(best, double{act.beat[f]});
    rec.confPerSecond.push_back({static_cast<double>(s), best});
    // The start of the first confident second, so beats earlier in that second still count as
    // after the lock.
    if (rec.lockTime < 0 && best >= CONF_KEEP) rec.lockTime = static_cast<double>(s);
  }
  // One tempo reading per confident second, from the beat spacings within 4 s of it. Fewer than
  // four spacings give none, and deriveGrid needs five readings in all.
  for (const TimedConfidence& c : rec.confPerSecond) {
    if (c.conf < CONF_KEEP) continue;
    std::vector<double> iv;
    for (size_t i = 1; i < rec.beats.size(); ++i) {
      const double d = rec.beats[i].t - rec.beats[i - 1].t;
      if (inPeriodRange(d) && std::abs(rec.beats[i].t - c.t) <= 4) iv.push_back(d);
    }
    if (iv.size() >= 4) rec.tempo.push_back(60 / upperMedian(iv));
  }
  const auto confident = std::count_if(liveDownbeats.begin(), liveDownbeats.end(),
                                       [](const TimedConfidence& d) { return d.conf >= 0.25; });
  // Four confident live downbeats win over the network's own. The whole live list is passed on;
  // deriveGrid and its helpers drop the weak ones.
  rec.downbeats = confident >= 4 ? liveDownbeats : netDowns;
  return rec;
}

// Plays the track through the live analysis chain offline, records beats, onsets, sections and
// energy, and assembles a map from them. Gives nothing for an unusable sample rate, too short a
// track, a cancelled run or a map that fails validation.
std::optional<TrackMap> buildTrackMap(std::span<const float> left, std::span<const float> right,
                                      double sampleRate, const BuildTrackMapOptions& options) {
  if (!std::isfinite(sampleRate) || !(sampleRate > 0)) return std::nullopt;
  const size_t n = std::min(left.size(), right.size());
  const double duration = static_cast<double>(n) / sampleRate;
  if (duration < MAP_MIN_AUDIO_SEC) return std::nullopt;
  const auto cancelled = [&] {
    // Relaxed is enough because the flag announces no other data; a slightly late stop does no
    // harm.
    return options.cancel && options.cancel->load(std::memory_order_relaxed);
  };

  // --- Replay ---
  const size_t hop = std::max<size_t>(1, static_cast<size_t>(std::lround(sampleRate / FPS)));
  const size_t frames = n / hop;
  // Taken from the rounded hop, not from FPS, so frame times stay true to the samples and don't
  // drift over a long track.
  const double frameSec = static_cast<double>(hop) / sampleRate;
  SpectrumSim simL, simR;
  MusicalAnalyzer analyzer;
  SectionTracker tracker(SectionTrackerOptions{12});
  // A network of the wrong shape, or one asking for too much work, is not run at all.
  const bool withStudent = options.student && options.student->bands == STUDENT_BANDS &&
                           studentWorkAcceptable(*options.student, frames);
  SpectrumSim simMono(0);
  std::vector<float> filterbank, rows, mono;
  if (withStudent) {
    filterbank = melFilterbank(sampleRate);
    rows.reserve(frames * STUDENT_BANDS);
    mono.resize(FFT_SIZE);
  }
  std::vector<float> blockL(FFT_SIZE), blockR(FFT_SIZE);
  MapRecords rec;
  rec.durationSec = duration;
  std::vector<std::pair<double, std::string>> sectionEvents;
  std::vector<double> energyMeans;
  double energySum = 0;
  size_t energyCount = 0;
  double nextTempoAt = 0;
  double nextSecond = 1;
  double conf = 0;
  // Closes one second: stores its mean energy and the confidence as it stood at the last frame,
  // then starts a new sum.
  const auto pushSecond = [&](double t) {
    energyMeans.push_back(energyCount ? energySum / static_cast<double>(energyCount) : 0);
    energySum = 0;
    energyCount = 0;
    rec.confPerSecond.push_back({t, conf});
    if (options.onProgress) options.onProgress(std::min(1.0, t / duration));
  };
  for (size_t f = 0; f < frames; ++f) {
    if (f % 600 == 0 && cancelled()) return std::nullopt;
    // A frame stands at the end of its window: stamped at its start, every beat would come
    // out one frame step early.
    const double t = static_cast<double>(f + 1) * frameSec;
    const auto end = static_cast<long long>((f + 1) * hop);
    copyWindowEndingAt(left.first(n), end, blockL);
    copyWindowEndingAt(right.first(n), end, blockR);
    for (size_t i = 0; i < FFT_SIZE; ++i) {
      // A single NaN or infinite sample would spread through the transform into the whole spectrum
      // and from there into the analyzer's running state.
      if (!std::isfinite(blockL[i])) blockL[i] = 0;
      if (!std::isfinite(blockR[i])) blockR[i] = 0;
    }
    if (withStudent) {
      for (size_t i = 0; i < FFT_SIZE; ++i) {
        mono[i] = static_cast<float>((blockL[i] + blockR[i]) * 0.7071067811865476);
      }
      const std::vector<float>& spectrum = simMono.update(mono);
      // Grows the matrix by one row and fills just that row. The space was reserved up front, so
      // this doesn't reallocate.
      rows.resize(rows.size() + STUDENT_BANDS);
      melBands(filterbank, spectrum, std::span<float>(rows).last(STUDENT_BANDS));
    }
    const MusicalFrame frame =
        analyzer.update(simL.update(blockL), simR.update(blockR), sampleRate, t);
    if (frame.beat) {
      const BeatGridState& b = *frame.beat;
      conf = b.confidence;
      if (b.bpm > 0) {
        // Placed back by the phase already run, so the records are not late by a frame step.
        const double period = 60 / b.bpm;
        // At 120 beats per minute and phase 0.1, the beat is recorded 0.05 s before this frame.
        if (b.onBeat) rec.beats.push_back({t - b.beatPhase * period, b.confidence});
        if (b.onDownbeat) {
          rec.downbeats.push_back({t - b.barPhase * BEATS_PER_BAR * period, b.confidence});
        }
      }
      if (rec.lockTime < 0 && b.confidence >= CONF_KEEP) rec.lockTime = t;
      if (b.confidence >= CONF_KEEP && b.bpm > 0 && t >= nextTempoAt) {
        rec.tempo.push_back(b.bpm);
        // At most one reading per second of the track: after one at 3.4 s the next may come from 4
        // s on.
        nextTempoAt = std::floor(t) + 1;
      }
    }
    if (analyzer.lastGlobalOnset()) {
      // The analyzer reports an onset with a fixed lag; taking it off puts onsets on the same time
      // line as the beats, which the 40 ms matching in stretchGrid depends on.
      rec.onsets.push_back(t - MusicalAnalyzer::ONSET_LAG_SEC);
      rec.onsetFlux.push_back(analyzer.lastOnsetFlux());
    }
    const SectionEvent ev = tracker.update(frame, 1 / FPS);
    if (ev.change) sectionEvents.emplace_back(t, ev.kindName());
    energySum += frame.energy;
    ++energyCount;
    // The small tolerance absorbs floating-point error in t, without which a second could close
    // one frame late.
    if (t >= nextSecond - 1e-9) {
      pushSecond(nextSecond);
      nextSecond += 1;
    }
  }
  // The last, incomplete second is stamped with the track's end.
  if (energyCount) pushSecond(duration);
  if (options.onProgress) options.onProgress(1);

  // --- Assembly ---
  TrackMap map;
  map.durationSec = round3(duration);
  map.source = options.source ? *options.source : withStudent ? MAP_SOURCE_STUDENT : MAP_SOURCE;
  map.identity = options.identity;
  if (energyMeans.size() >= 4) {
    std::vector<double> sorted = energyMeans;
    std::sort(sorted.begin(), sorted.end());
    // Scales to the 95th percentile, so one loud burst doesn't flatten the rest. The floor of 0.05
    // keeps a nearly silent track from being blown up to full scale.
    const double p95 = std::max(
        sorted[static_cast<size_t>(std::floor(0.95 * static_cast<double>(sorted.size() - 1)))],
        0.05);
    TrackMapEnergy e;
    e.rateHz = 1;
    // With p95 at 0.6, a mean of 0.3 becomes 50; seconds above p95 are held at 100.
    for (double m : energyMeans) e.v.push_back(std::clamp(std::round(100 * m / p95), 0.0, 100.0));
    map.energy = std::move(e);
  }
  if (withStudent) {
    const auto act = runStudent(*options.student, rows, frames, options.cancel);
    if (!act) return std::nullopt;
    // Saved before rec is replaced, because the student's records carry no onsets and stretchGrid
    // places its tempo switches by them.
    std::vector<double> onsets = std::move(rec.onsets), flux = std::move(rec.onsetFlux);
    rec = studentRecords(*act, frameSec, duration, rec.downbeats);
    rec.onsets = std::move(onsets);
    rec.onsetFlux = std::move(flux);
  }
  map.grid = deriveGrid(rec);
  std::vector<TrackMapSection> sections;
  for (const auto& [t, kind] : sectionEvents) {
    double at = t;
    if (map.grid && map.grid->downbeats) {
      // The nearest downbeat within reach; the earliest on ties.
      double best = SECTION_SNAP_SEC;
      std::optional<double> snap;
      for (double d : *map.grid->downbeats) {
        const double gap = std::abs(d - t);
        // The second condition lets a first downbeat exactly 2 s away count; after that just a
        // strictly nearer one replaces it.
        if (gap < best || (!snap && gap == best)) {
          best = gap;
          snap = d;
        }
      }
      if (snap) at = *snap;
    }
    at = round3(at);
    // Changes that snap to the same downbeat leave the first one. The strict order also serves
    // MapFollower, which searches the sections by bisection.
    if (sections.empty() || at > sections.back().t) sections.push_back({at, kind});
  }
  if (!sections.empty()) map.sections = std::move(sections);
  if (!validateTrackMap(map).ok()) return std::nullopt;
  return map;
}

}  // namespace velqa::analysis
