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
                               std::span<const double> chroma) {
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
    hasPrevBeat_ = hasPrevBar_ = false;
    prevBeatIdx_ = prevBarIdx_ = -1;
    clearChroma();
    hasPrevChroma_ = false;
    return stateAt(timeSec);
  }
  lastT_ = timeSec;
  if (dt > 0) {
    const double h = std::exp(-dt / HIST_DECAY_SEC);
    for (double& v : hist_) v *= h;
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
  if (onset) {
    processOnset(timeSec, clamp01(strength));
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
    hist_[static_cast<size_t>(b)] += w;
    if (b > 0) hist_[static_cast<size_t>(b - 1)] += w / 2;
    if (b < N_BINS - 1) hist_[static_cast<size_t>(b + 1)] += w / 2;
  }
  onsets_[static_cast<size_t>((onsetHead_ + onsetCount_) % MAX_ONSETS)] = Onset{t, s};
  ++onsetCount_;

  int peak = 0;
  for (int b = 1; b < N_BINS; ++b) {
    if (hist_[static_cast<size_t>(b)] > hist_[static_cast<size_t>(peak)]) peak = b;
  }
  const double mass = hist_[static_cast<size_t>(peak)];
  const double candidate = MIN_PERIOD + (peak + 0.5) * BIN_SEC;

  if (period_ <= 0 || conf_ < CONF_RELOCK) {
    if (mass >= ADOPT_MASS) adopt(candidate, t, std::max(conf_, 0.2));
    return;
  }
  const double dev = std::abs(candidate - period_) / period_;
  disagree_ += ((dev > 0.12 ? 1.0 : 0.0) - disagree_) * 0.08;
  if (disagree_ > 0.65 && mass >= ADOPT_MASS) {
    adopt(candidate, t, 0.25);  // a tempo change
    return;
  }
  const double k = std::round((t - anchor_) / period_);
  const double err = t - (anchor_ + k * period_);
  if (std::abs(err) <= PHASE_TOL * period_) {
    anchor_ += 0.3 * err;
    period_ += 0.08 * (candidate - period_);
    conf_ += (1 - conf_) * 0.12 * s;
  } else {
    conf_ *= 0.92;
  }
}

void BeatGrid::adopt(double period, double t, double conf) {
  period_ = period;
  anchor_ = t;
  conf_ = conf;
  // Everything indexed from the old anchor is stale: slots would point the bar line at the
  // wrong beat for seconds after a tempo change or a re-lock.
  disagree_ = 0;
  hasPrevBeat_ = hasPrevBar_ = false;
  prevBeatIdx_ = prevBarIdx_ = -1;
  slot_.fill(0);
  barOffset_ = 0;
  clearChroma();
  hasPrevChroma_ = false;
}

void BeatGrid::clearChroma() {
  chromaSum_.fill(0);
  chromaFrames_ = 0;
}

void BeatGrid::finaliseBeat(int64_t beatIndex, double beatFloat) {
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
      const int endedSlot = static_cast<int>(((beatIndex - 1) % 4 + 4) % 4);
      slot_[static_cast<size_t>(endedSlot)] += std::sqrt(d);
      int choice = barOffset_;
      for (int s = 0; s < 4; ++s) {
        if (slot_[static_cast<size_t>(s)] > BAR_HYSTERESIS * slot_[static_cast<size_t>(choice)])
          choice = s;
      }
      if (choice != barOffset_) {
        barOffset_ = choice;
        // The switch itself must not produce a downbeat.
        prevBarIdx_ = floorIndex((beatFloat - barOffset_) / BEATS_PER_BAR);
        hasPrevBar_ = true;
      }
    }
    prevChroma_ = mean;
    hasPrevChroma_ = true;
  } else {
    hasPrevChroma_ = false;
  }
  clearChroma();
}

BeatGridState BeatGrid::stateAt(double t) {
  if (period_ <= 0) return IDLE_BEAT;
  const double beatFloat = (t - anchor_) / period_;
  const int64_t beatIdx = floorIndex(beatFloat);
  const double beatPhase = beatFloat - std::floor(beatFloat);
  if (hasPrevBeat_ && beatIdx > prevBeatIdx_) finaliseBeat(beatIdx, beatFloat);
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
