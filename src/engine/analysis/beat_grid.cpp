#include "engine/analysis/beat_grid.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/numeric.h"

namespace velqa::analysis {

namespace {

int64_t floorIndex(double x) {
  return static_cast<int64_t>(std::floor(x));
}

}  // namespace

BeatGridState BeatGrid::update(bool onset, double strength, double timeSec,
                               std::span<const double> chroma, double low) {
  if (!std::isfinite(timeSec)) {
    if (period_ <= 0) return IDLE_BEAT;
    return stateAt(lastT_);
  }
  const double dt = started_ ? timeSec - lastT_ : 0;
  started_ = true;
  if (dt < 0) {
    // The clock went backwards: keep tempo and phase, but forget what was counted from the
    // old clock so no spurious beat or downbeat fires.
    lastT_ = timeSec;
    hasPrevBeat_ = hasPrevBar_ = hasChromaBeat_ = false;
    prevBeatIdx_ = prevBarIdx_ = -1;
    clearChroma();
    hasPrevChroma_ = false;
    return stateAt(timeSec);
  }
  lastT_ = timeSec;
  if (dt > 0) {
    const double h = std::exp(-dt / HIST_DECAY_SEC);
    for (double& v : hist_) v *= h;
    const double hf = std::exp(-dt / FAST_DECAY_SEC);
    for (double& v : fastHist_) v *= hf;
    const double s = std::exp(-dt / SLOT_DECAY_SEC);
    for (double& v : slot_) v *= s;
    if (!onset && period_ > 0 && timeSec - lastOnsetT_ > 2 * period_) {
      conf_ *= std::exp(-dt / CONF_COAST_SEC);
    }
  }
  if (period_ > 0 && chroma.size() >= 12 &&
      std::all_of(chroma.begin(), chroma.begin() + 12, [](double v) { return std::isfinite(v); })) {
    for (size_t i = 0; i < 12; ++i) chromaSum_[i] += chroma[i];
    ++chromaFrames_;
  }
  if (period_ > 0 && std::isfinite(low) && low > 0) {
    // The beat whose accent window holds this frame's sound, against the beat being gathered
    // (the one stateAt closes next, perhaps in this very frame).
    const double at = (timeSec - onsetLag_ - anchor_) / period_ + ACCENT_EARLY;
    const int64_t gathering =
        hasChromaBeat_ ? chromaBeatIdx_ : floorIndex((timeSec - anchor_) / period_);
    if (at - std::floor(at) < ACCENT_EARLY + ACCENT_SPAN) {
      const int64_t beat = floorIndex(at);
      if (beat == gathering) accent_ = std::max(accent_, low);
      if (beat == gathering + 1) accentNext_ = std::max(accentNext_, low);
    }
  }
  if (onset) {
    processOnset(timeSec - onsetLag_, clamp01(strength));
    lastOnsetT_ = timeSec;
  }
  return stateAt(timeSec);
}

void BeatGrid::processOnset(double t, double s) {
  while (onsetCount_ > 0 && (t - onsets_[static_cast<size_t>(onsetHead_)].t > ONSET_WINDOW ||
                             onsetCount_ >= MAX_ONSETS)) {
    onsetHead_ = (onsetHead_ + 1) % MAX_ONSETS;
    --onsetCount_;
  }
  for (int k = 0; k < onsetCount_; ++k) {
    const Onset& p = onsets_[static_cast<size_t>((onsetHead_ + k) % MAX_ONSETS)];
    double interval = t - p.t;
    if (interval < 0.02) continue;
    // Octave folding into the period range.
    while (interval < MIN_PERIOD) interval *= 2;
    while (interval >= MAX_PERIOD) interval /= 2;
    const int b =
        std::clamp(static_cast<int>(std::floor((interval - MIN_PERIOD) / BIN_SEC)), 0, N_BINS - 1);
    const double w = s * p.s;
    for (std::array<double, N_BINS>* h : {&hist_, &fastHist_}) {
      (*h)[static_cast<size_t>(b)] += w;
      if (b > 0) (*h)[static_cast<size_t>(b - 1)] += w / 2;
      if (b < N_BINS - 1) (*h)[static_cast<size_t>(b + 1)] += w / 2;
    }
  }
  onsets_[static_cast<size_t>((onsetHead_ + onsetCount_) % MAX_ONSETS)] = Onset{t, s};
  ++onsetCount_;
  while (fitCount_ > 0 && (t - fitOnsets_[static_cast<size_t>(fitHead_)].t > FIT_WINDOW ||
                           fitCount_ >= FIT_ONSETS)) {
    fitHead_ = (fitHead_ + 1) % FIT_ONSETS;
    --fitCount_;
  }
  fitOnsets_[static_cast<size_t>((fitHead_ + fitCount_) % FIT_ONSETS)] = Onset{t, s};
  ++fitCount_;

  int peak = 0;
  for (int b = 1; b < N_BINS; ++b) {
    if (hist_[static_cast<size_t>(b)] > hist_[static_cast<size_t>(peak)]) peak = b;
  }
  const double mass = hist_[static_cast<size_t>(peak)];
  if (mass < ADOPT_MASS && (period_ <= 0 || conf_ < CONF_RELOCK) && !earlyLock(peak, mass)) return;
  const double candidate = resolveCandidate(hist_, peak);

  if (period_ <= 0 || conf_ < CONF_RELOCK) {
    adopt(candidate, gridFit(candidate).second, std::max(conf_, 0.2), downbeatReference(t));
    return;
  }
  const double dev = std::abs(candidate - period_) / period_;
  disagree_ += ((dev > 0.12 ? 1.0 : 0.0) - disagree_) * 0.08;
  if (disagree_ > 0.65 && mass >= ADOPT_MASS) {
    adopt(candidate, gridFit(candidate).second, 0.25, downbeatReference(t));  // a tempo change
    return;
  }
  double err = t - (anchor_ + std::round((t - anchor_) / period_) * period_);
  onEvidence_ *= HALF_DECAY;
  halfEvidence_ *= HALF_DECAY;
  if (std::abs(err) > PHASE_TOL * period_) {
    if (const std::optional<double> shift = agreedPhase(t)) {
      // The music moved against the grid and stays there (a gap the capture filled with
      // silence, or a small tempo error built up while onsets were few): follow it rather
      // than let the lock run off and the half rule take the off-beat.
      anchor_ += *shift * period_;
      err = t - (anchor_ + std::round((t - anchor_) / period_) * period_);
      errMean_ = errSpread_ = 0;
      halfEvidence_ = 0;
    }
  }
  if (std::abs(err) <= PHASE_TOL * period_) {
    lastGridOnset_ = t;
    anchor_ += 0.3 * err;
    // Only a candidate that agrees with the lock steers its period: a rival tempo (one the
    // histogram favours for a while) would otherwise drag a correct lock toward itself.
    if (dev <= 0.12) period_ += 0.08 * (candidate - period_);
    // A phase error that keeps one sign is a drifting tempo (a ramp); the period follows it.
    // Small errors are the bin's quantisation and jitter, which the anchor absorbs alone.
    errMean_ += (err - errMean_) * 0.25;
    errSpread_ += (std::abs(err - errMean_) - errSpread_) * 0.25;
    // Jittery timing (a LAN stream's audio comes in bursts) scatters the errors around their
    // mean; a drift moves them together. Only a drift steers.
    if (std::abs(errMean_) > DRIFT_DEADBAND * period_ &&
        std::abs(errMean_) > DRIFT_CLARITY * errSpread_) {
      period_ = std::clamp(period_ + PERIOD_GAIN * errMean_, MIN_PERIOD, MAX_PERIOD - 1e-9);
    }
    conf_ += (1 - conf_) * 0.12 * s;
    onEvidence_ += s;
  } else {
    conf_ *= 0.92;
    if (std::abs(std::abs(err) - period_ / 2) <= PHASE_TOL * period_) halfEvidence_ += s;
  }
  if (halfEvidence_ > HALF_SWITCH * onEvidence_ && halfEvidence_ > 2) {
    // The onsets keep landing between the beats: the lock is half a beat off.
    anchor_ += period_ / 2;
    std::swap(onEvidence_, halfEvidence_);
  }
  int fastPeak = 0;
  for (int b = 1; b < N_BINS; ++b) {
    if (fastHist_[static_cast<size_t>(b)] > fastHist_[static_cast<size_t>(fastPeak)]) fastPeak = b;
  }
  if (fastHist_[static_cast<size_t>(fastPeak)] >= ADOPT_MASS) {
    const double fast = resolveCandidate(fastHist_, fastPeak);
    if (std::abs(fast - period_) / period_ > 0.12) {
      const double since = t - SWITCH_WINDOW;
      const auto [fit, at] = gridFit(fast, since);
      if (fit >= SWITCH_MIN_FIT && fit > SWITCH_MARGIN * currentFit(since)) {
        if (++switchVotes_ >= SWITCH_VOTES) adopt(fast, at, 0.25, downbeatReference(t));
        return;  // a tempo step
      }
    }
  }
  switchVotes_ = 0;
}

bool BeatGrid::earlyLock(int peakBin, double mass) const {
  if (period_ > 0 || mass < EARLY_MASS || fitCount_ < EARLY_ONSETS) return false;
  double total = 0;
  for (int j = 0; j < fitCount_; ++j) {
    total += fitOnsets_[static_cast<size_t>((fitHead_ + j) % FIT_ONSETS)].s;
  }
  return gridFit(MIN_PERIOD + (peakBin + 0.5) * BIN_SEC).first >= EARLY_FIT * total;
}

double BeatGrid::currentFit(double since) const {
  double sum = 0;
  for (int j = 0; j < fitCount_; ++j) {
    const Onset& o = fitOnsets_[static_cast<size_t>((fitHead_ + j) % FIT_ONSETS)];
    if (o.t < since) continue;
    const double x = (o.t - anchor_) / period_;
    if (std::abs(x - std::round(x)) <= PHASE_TOL) sum += o.s;
  }
  return sum;
}

std::optional<double> BeatGrid::agreedPhase(double t) const {
  constexpr double TWO_PI = 2 * 3.14159265358979323846;
  // Only the onsets since the last one on the grid: those before it would hold the mean back.
  const double since = std::max(t - REACQ_BEATS * period_, lastGridOnset_ + 1e-9);
  // Strength-weighted phase vectors over the whole beat and over the half beat (the angle
  // doubled, so beats and off-beats point the same way).
  double c1 = 0, s1 = 0, c2 = 0, s2 = 0, mass = 0;
  int n = 0;
  for (int j = 0; j < fitCount_; ++j) {
    const Onset& o = fitOnsets_[static_cast<size_t>((fitHead_ + j) % FIT_ONSETS)];
    if (o.t < since) continue;
    const double a = TWO_PI * (o.t - anchor_) / period_;
    c1 += o.s * std::cos(a);
    s1 += o.s * std::sin(a);
    c2 += o.s * std::cos(2 * a);
    s2 += o.s * std::sin(2 * a);
    mass += o.s;
    ++n;
  }
  if (n < REACQ_ONSETS || mass < REACQ_MASS) return std::nullopt;
  const double whole = std::atan2(s1, c1) / TWO_PI;
  if (std::hypot(c1, s1) >= REACQ_AGREE * mass && std::abs(whole) > PHASE_TOL &&
      std::abs(whole) < 0.5 - PHASE_TOL) {
    return whole;
  }
  const double half = std::atan2(s2, c2) / (2 * TWO_PI);
  // Near a quarter beat the half-beat reading is ambiguous (sixteenths pushing ahead read the
  // same as a grid a quarter off): only a move clearly short of it is taken.
  if (std::hypot(c2, s2) >= REACQ_AGREE * mass && std::abs(half) > PHASE_TOL &&
      std::abs(half) < REACQ_HALF_MAX) {
    return half;
  }
  return std::nullopt;
}

std::pair<double, double> BeatGrid::gridFit(double period, double since) const {
  double best = -1, at = 0;
  for (int i = 0; i < fitCount_; ++i) {
    const Onset& a = fitOnsets_[static_cast<size_t>((fitHead_ + i) % FIT_ONSETS)];
    if (a.t < since) continue;
    double sum = 0;
    for (int j = 0; j < fitCount_; ++j) {
      const Onset& o = fitOnsets_[static_cast<size_t>((fitHead_ + j) % FIT_ONSETS)];
      if (o.t < since) continue;
      const double x = (o.t - a.t) / period;
      if (std::abs(x - std::round(x)) <= PHASE_TOL) sum += o.s;
    }
    // Ties keep the latest onset, so a grid adopted on a steady pulse is anchored now.
    if (sum >= best) {
      best = sum;
      at = a.t;
    }
  }
  return {std::max(0.0, best), at};
}

double BeatGrid::resolveCandidate(const std::array<double, N_BINS>& hist, int peakBin) const {
  const double peakMass = hist[static_cast<size_t>(peakBin)];
  double base = MIN_PERIOD + (peakBin + 0.5) * BIN_SEC;
  if (peakBin <= EDGE_BINS) {
    // A peak on the fast edge of the range is often the octave fold splitting one interval
    // that jitters across MIN_PERIOD: half of it lands here, half doubled. When the doubled
    // period holds a good share of the mass too, the slower reading is the tempo.
    const int db =
        std::clamp(static_cast<int>(std::floor((2 * base - MIN_PERIOD) / BIN_SEC)), 0, N_BINS - 1);
    int bb = db;
    for (int d = -2; d <= 2; ++d) {
      const int c = db + d;
      if (c >= 0 && c < N_BINS && hist[static_cast<size_t>(c)] > hist[static_cast<size_t>(bb)])
        bb = c;
    }
    if (hist[static_cast<size_t>(bb)] >= EDGE_SHARE * peakMass) {
      base = MIN_PERIOD + (bb + 0.5) * BIN_SEC;
    }
  }
  if (fitCount_ < 6) return base;
  double best = base;
  double bestFit = gridFit(base).first * FIT_MARGIN;
  for (const double ratio : {4.0 / 3.0, 3.0 / 4.0, 3.0 / 2.0, 2.0 / 3.0}) {
    double q = base * ratio;
    while (q < MIN_PERIOD) q *= 2;
    while (q >= MAX_PERIOD) q /= 2;
    const int b =
        std::clamp(static_cast<int>(std::floor((q - MIN_PERIOD) / BIN_SEC)), 0, N_BINS - 1);
    int bb = b;
    for (int d = -2; d <= 2; ++d) {
      const int c = b + d;
      if (c >= 0 && c < N_BINS && hist[static_cast<size_t>(c)] > hist[static_cast<size_t>(bb)])
        bb = c;
    }
    if (hist[static_cast<size_t>(bb)] < FIT_MIN_MASS * peakMass) continue;
    const double rival = MIN_PERIOD + (bb + 0.5) * BIN_SEC;
    const double fit = gridFit(rival).first;
    if (fit > bestFit) {
      bestFit = fit;
      best = rival;
    }
  }
  return best;
}

std::optional<double> BeatGrid::downbeatReference(double t) const {
  // Music that started after the current grid was adopted is a new piece: count from there.
  if (musicStart_ && (period_ <= 0 || *musicStart_ > adoptedAt_)) return musicStart_;
  if (period_ > 0) {
    // The current grid's downbeat nearest to t.
    const double first = anchor_ + barOffset_ * period_;
    const double bar = BEATS_PER_BAR * period_;
    return first + std::round((t - first) / bar) * bar;
  }
  return std::nullopt;
}

void BeatGrid::adopt(double period, double t, double conf, std::optional<double> downbeat) {
  period_ = period;
  anchor_ = t;
  conf_ = conf;
  adoptedAt_ = t;
  lastGridOnset_ = t;
  // Everything indexed from the old anchor is stale: slots would point the bar line at the
  // wrong beat for seconds after a tempo change or a re-lock.
  disagree_ = 0;
  hasPrevBeat_ = hasPrevBar_ = hasChromaBeat_ = false;
  prevBeatIdx_ = prevBarIdx_ = -1;
  slot_.fill(0);
  barOffset_ = 0;
  onEvidence_ = halfEvidence_ = 0;
  errMean_ = errSpread_ = 0;
  switchVotes_ = 0;
  accent_ = accentNext_ = 0;
  clearChroma();
  hasPrevChroma_ = false;
  if (downbeat) {
    // Start the count on the expected downbeat: the anchor moves back to the beat of the new
    // grid nearest it, and that slot gets a head start in the bar-line vote.
    const auto n = static_cast<int64_t>(std::llround((t - *downbeat) / period));
    anchor_ =
        t - static_cast<double>(((n % BEATS_PER_BAR) + BEATS_PER_BAR) % BEATS_PER_BAR) * period;
    slot_[0] = BAR_PRIOR;
  }
}

void BeatGrid::clearChroma() {
  chromaSum_.fill(0);
  chromaFrames_ = 0;
}

bool BeatGrid::finaliseBeat(int64_t beatIndex) {
  bool switched = false;
  const int endedSlot = static_cast<int>(((beatIndex - 1) % 4 + 4) % 4);
  accentRef_ = std::max(accent_, ACCENT_REF_DECAY * accentRef_);
  if (accentRef_ > 0) slot_[static_cast<size_t>(endedSlot)] += ACCENT_WEIGHT * accent_ / accentRef_;
  accent_ = accentNext_;
  accentNext_ = 0;
  if (chromaFrames_ > 0) {
    std::array<double, 12> mean{};
    double norm = 0;
    for (size_t i = 0; i < 12; ++i) {
      mean[i] = chromaSum_[i] / chromaFrames_;
      norm += mean[i] * mean[i];
    }
    norm = std::sqrt(norm);
    if (norm > 0) {
      for (double& v : mean) v /= norm;
    }
    if (hasPrevChroma_) {
      double d = 0;
      for (size_t i = 0; i < 12; ++i) d += (mean[i] - prevChroma_[i]) * (mean[i] - prevChroma_[i]);
      slot_[static_cast<size_t>(endedSlot)] += std::sqrt(d);
    }
    prevChroma_ = mean;
    hasPrevChroma_ = true;
  } else {
    hasPrevChroma_ = false;
  }
  clearChroma();
  int choice = barOffset_;
  for (int s = 0; s < 4; ++s) {
    if (slot_[static_cast<size_t>(s)] > BAR_HYSTERESIS * slot_[static_cast<size_t>(choice)])
      choice = s;
  }
  if (choice != barOffset_) {
    barOffset_ = choice;
    switched = true;
  }
  return switched;
}

BeatGridState BeatGrid::stateAt(double t) {
  if (period_ <= 0) return IDLE_BEAT;
  // The harmonic evidence is gathered per beat of the sound itself (t)...
  const int64_t soundIdx = floorIndex((t - anchor_) / period_);
  bool switched = false;
  if (hasChromaBeat_ && soundIdx > chromaBeatIdx_) switched = finaliseBeat(soundIdx);
  if (!hasChromaBeat_ || soundIdx > chromaBeatIdx_) chromaBeatIdx_ = soundIdx;
  hasChromaBeat_ = true;
  // ...while the state reported is the one `lead_` ahead, where the picture will be seen.
  const double beatFloat = (t + lead_ - anchor_) / period_;
  const int64_t beatIdx = floorIndex(beatFloat);
  const double beatPhase = beatFloat - std::floor(beatFloat);
  if (switched) {
    // The switch itself must not produce a downbeat.
    prevBarIdx_ = floorIndex((beatFloat - barOffset_) / BEATS_PER_BAR);
    hasPrevBar_ = true;
  }
  const double barFloat = (beatFloat - barOffset_) / BEATS_PER_BAR;
  const int64_t barIdx = floorIndex(barFloat);
  const double barPhase = barFloat - std::floor(barFloat);

  BeatGridState s;
  s.onBeat = hasPrevBeat_ && beatIdx > prevBeatIdx_;
  s.onDownbeat = hasPrevBar_ && barIdx > prevBarIdx_;
  // The previous indices only move up, so a phase correction that pulls the grid back by a
  // fraction of a beat never fires a beat twice.
  if (!hasPrevBeat_ || beatIdx > prevBeatIdx_) prevBeatIdx_ = beatIdx;
  if (!hasPrevBar_ || barIdx > prevBarIdx_) prevBarIdx_ = barIdx;
  hasPrevBeat_ = hasPrevBar_ = true;
  s.bpm = 60 / period_;
  s.confidence = clamp01(conf_);
  s.beatPhase = beatPhase;
  s.barPhase = barPhase;
  s.barIndex = static_cast<int>(barIdx);
  return s;
}

}  // namespace velqa::analysis
