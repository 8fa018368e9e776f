// The director's per-frame decision.
//
// Sections: grid tests, construction, update (classify, live values, section and beat
// authority, then exactly one of fade / armed cut / manual trigger / hold rules), the hold
// rules, arming and firing a cut, world selection.
#include "engine/visual/director.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "engine/analysis/numeric.h"
#include "engine/visual/engine.h"

namespace velqa::visual {

using analysis::BeatGridState;
using analysis::MusicalFrame;
using analysis::SectionEvent;
using analysis::SectionKind;

const char* gridLevelName(GridLevel level) {
  return level == GridLevel::Bar ? "bar" : "beat";
}

const char* cutCauseName(CutCause cause) {
  switch (cause) {
    case CutCause::Section:
      return "section";
    case CutCause::Booking:
      return "booking";
    case CutCause::Timer:
      return "timer";
    case CutCause::Archetype:
      return "archetype";
    case CutCause::Manual:
      return "manual";
  }
  return "timer";
}

namespace {

using Grid = std::optional<BeatGridState>;

// The grid is present, its tempo is within the usable range and its confidence reaches `c`.
bool usable(const Grid& g, double c) {
  return g && std::isfinite(g->bpm) && g->bpm >= QUANT_BPM_MIN && g->bpm <= QUANT_BPM_MAX &&
         std::isfinite(g->confidence) && g->confidence >= c;
}

bool onLine(const Grid& g, GridLevel level) {
  return g && (level == GridLevel::Bar ? g->onDownbeat : g->onBeat);
}

double beatsOf(GridLevel level) {
  return level == GridLevel::Bar ? analysis::BEATS_PER_BAR : 1;
}

// The latest time a cut armed now may wait for its line; only called with a usable grid.
double capTime(const BeatGridState& g, GridLevel level, double now) {
  return now + std::min(QUANT_MAX_WAIT, 60.0 / g.bpm * beatsOf(level) + QUANT_LINE_GRACE);
}

// The kind a track map's announced section is cut as.
SectionKind bookedKind(const std::string& kind) {
  if (kind == "drop") return SectionKind::Drop;
  if (kind == "breakdown") return SectionKind::Breakdown;
  return SectionKind::Shift;
}

double finiteOr(double v, double fallback) {
  return std::isfinite(v) ? v : fallback;
}

int dominantIndex(const Membership& m) {
  int best = 0;
  for (int a = 1; a < ARCHETYPE_COUNT; ++a) {
    if (m.w[a] > m.w[best]) best = a;
  }
  return best;
}

}  // namespace

// ---- Construction ----

Director::Director(DirectorOptions o)
    : minHold_(std::max(0.0, finiteOr(o.minHoldSec, 22))),
      maxHold_(std::max(minHold_ + 5, finiteOr(o.maxHoldSec, 75))),
      baseFade_(std::max(0.1, finiteOr(o.transitionSec, 3))),
      switchMargin_(finiteOr(o.switchMargin, 0.12)),
      firstHold_(std::max(2.0, finiteOr(o.firstHoldSec, 10))),
      pool_(std::move(o.pool)),
      phraseLock_(o.phraseLock),
      buildHold_(o.buildHold),
      rng_(std::move(o.rng)),
      quantize_(o.quantize),
      phraseBars_(std::max(0, o.phraseBars)),
      fade_(baseFade_),
      holdDeadline_(1.5 * firstHold_),
      tracker_(Engine().makeSectionTracker({})) {
  if (o.prewarmLeadSec && std::isfinite(*o.prewarmLeadSec) && *o.prewarmLeadSec > 0) {
    prewarmLead_ = std::max(2.0, *o.prewarmLeadSec);
  }
  if (!rng_) {
    const std::uint64_t seed = o.seed ? *o.seed : std::random_device{}();
    auto gen = std::make_shared<std::mt19937_64>(seed);
    // 53 random bits scaled into [0, 1): never 1, and the same on every platform.
    rng_ = [gen] { return static_cast<double>((*gen)() >> 11) * 0x1.0p-53; };
  }
  if (!pool().empty()) current_ = pool().front();
}

const std::vector<World>& Director::pool() const {
  return pool_.empty() ? WORLDS() : pool_;
}

size_t Director::maxRecent() const {
  return std::max<size_t>(1, std::min<size_t>(6, pool().size() / 2));
}

double Director::random() {
  const double r = rng_();
  // An injected source outside [0, 1) must not index past the candidates.
  if (!(r >= 0)) return 0;
  return r < 1 ? r : std::nextafter(1.0, 0.0);
}

// ---- Update ----

DirectorState Director::update(const MusicalFrame& frame, std::optional<double> dtSec) {
  events_ = {};
  const EngineNamespace& eng = Engine();
  const double dt = clampRange(dtSec.value_or(1.0 / 60), 1.0 / 240, 0.1);
  const double now = frame.timeSec;

  // Classify, and smooth the membership so one odd frame does not swing the journey.
  const Classification cls = eng.classifyArchetype(frame.cal);
  const double a = clamp01(dt / 0.6);
  for (int i = 0; i < ARCHETYPE_COUNT; ++i) {
    smoothed_.w[i] += (cls.membership.w[i] - smoothed_.w[i]) * a;
  }
  const std::string dominant = ARCHETYPES[dominantIndex(smoothed_)].id;

  if (!started_) {
    started_ = true;
    current_ = select(SectionKind::None, intensity_, dominant, holdDeadline_);
    lastTransition_ = now;
  }

  // Live values.
  const double target = clamp01(0.8 * frame.cal.energy + 0.3 * std::max(0.0, frame.buildArc));
  intensity_ += (target - intensity_) * clamp01(dt / 0.4);
  density_ += (clamp01(frame.cal.onsetDensity) - density_) * clamp01(dt / 0.6);
  richness_ += (eng.richnessOf(frame.cal) - richness_) * clamp01(dt / 0.8);

  // Sections re-anchor the phrase count.
  const SectionEvent section = tracker_->update(frame, dt);
  if (section.change && usable(frame.beat, QUANT_HOLD_CONF)) {
    phraseAnchorBar_ = frame.beat->barIndex;
  }
  // A handover between the live grid and a track map renumbers the bars: count phrases from
  // the first usable bar after it.
  const bool mapDriving = frame.map && frame.map->driving;
  if (mapDriving != prevMapDriving_) {
    prevMapDriving_ = mapDriving;
    pendingReanchor_ = true;
  }
  if (pendingReanchor_ && usable(frame.beat, QUANT_HOLD_CONF)) {
    phraseAnchorBar_ = frame.beat->barIndex;
    pendingReanchor_ = false;
  }

  if (next_) {
    // Fading: triggers during a fade are dropped.
    blend_ += dt / fade_;
    if (blend_ >= 1) {
      current_ = *next_;
      next_.reset();
      blend_ = 0;
    }
    forceNext_ = false;
    armed_.reset();
  } else if (armed_) {
    if (section.change && section.kind != armed_->kind) {
      // The prewarm world was chosen for the old kind.
      armed_->kind = section.kind;
      prewarm_.reset();
    }
    if (forceNext_) {
      forceNext_ = false;
      armed_->level = GridLevel::Beat;
      if (usable(frame.beat, QUANT_HOLD_CONF)) {
        armed_->capAt = std::min(armed_->capAt, capTime(*frame.beat, GridLevel::Beat, now));
      }
    }
    const bool lost = !usable(frame.beat, QUANT_HOLD_CONF);
    if (lost || onLine(frame.beat, armed_->level) || now >= armed_->capAt ||
        now < armed_->armedAt) {
      const ArmedCut c = *armed_;
      fire(c.kind, c.cause, c.level, c.armedAt, c.capAt, dominant, frame);
    }
  } else if (forceNext_) {
    forceNext_ = false;
    arm(section.kind, GridLevel::Beat, CutCause::Manual, dominant, frame);
  } else {
    holdRules(frame, section, dominant);
  }

  DirectorState s;
  s.archetype = dominant;
  s.membership = cls.membership;
  s.world = current_;
  s.nextWorld = next_;
  s.prewarmWorld = prewarm_;
  s.blend = blend_;
  s.intensity = intensity_;
  s.density = density_;
  s.richness = richness_;
  s.buildArc = frame.buildArc;
  s.cutPending = armed_.has_value();
  s.render =
      eng.resolve(current_, next_ ? *next_ : current_, blend_, intensity_, density_, richness_);
  return s;
}

// ---- Hold rules ----

void Director::holdRules(const MusicalFrame& frame, const SectionEvent& section,
                         const std::string& dominant) {
  const double now = frame.timeSec;
  const double elapsed = now - lastTransition_;
  const Grid& g = frame.beat;

  // Minimum holds; a world that needs time to reach its look gets part of it before a
  // musical cut and all of it before a timer cut.
  const double effMinHold = transitionCount_ == 0 ? std::min(firstHold_, minHold_) : minHold_;
  const double ramp = clampRange(current_.rampSec.value_or(0), 0, maxHold_);
  const double minMusical = std::max(effMinHold, ramp / 2);
  const double minTimer = std::max(effMinHold, ramp);

  const bool archLeads = dominant != current_.archetype &&
                         smoothed_.of(dominant) - smoothed_.of(current_.archetype) > switchMargin_;

  const bool onSection = section.change && elapsed > minMusical;
  const bool archShift = archLeads && elapsed > minMusical && (!phraseLock_ || section.change);
  const bool building = buildHold_ && frame.buildArc > BUILD_HOLD_ARC && elapsed < maxHold_;

  // Phrase gate: timer cuts wait for the first downbeat of a phrase, for at most one phrase
  // past the deadline, and never past the longest hold.
  const bool phrased = phraseBars_ > 0 && quantize_ != Quantize::Off && usable(g, QUANT_MIN_CONF);
  bool onPhrase = true;
  if (phrased) {
    const long long d = static_cast<long long>(g->barIndex) - phraseAnchorBar_;
    const long long inPhrase = ((d % phraseBars_) + phraseBars_) % phraseBars_;
    const double phraseSec = 60.0 / g->bpm * analysis::BEATS_PER_BAR * phraseBars_;
    onPhrase = (g->onDownbeat && inPhrase == 0) || elapsed > holdDeadline_ + phraseSec ||
               elapsed >= maxHold_;
  }

  // A boundary that a driving track map announced ahead.
  std::optional<analysis::NextSection> booking;
  if (quantize_ != Quantize::Off && frame.map && frame.map->driving && frame.map->nextSection &&
      std::isfinite(frame.map->nextSection->in) && frame.map->nextSection->in >= 0) {
    booking = frame.map->nextSection;
  }
  const SectionKind bookKind = booking ? bookedKind(booking->kind) : SectionKind::Shift;
  const double nextDownIn = usable(g, QUANT_MIN_CONF)
                                ? (1 - g->barPhase) * 60.0 / g->bpm * analysis::BEATS_PER_BAR
                                : std::numeric_limits<double>::infinity();
  const bool onDownbeat = g && g->onDownbeat;
  const bool boundaryImminent = booking &&
                                std::abs(booking->in - nextDownIn) <= BOUNDARY_MATCH_SEC &&
                                elapsed > minMusical && !onDownbeat;
  const bool bookable = booking && booking->in <= BOOK_HORIZON_SEC &&
                        elapsed + booking->in <= maxHold_ && usable(g, QUANT_MIN_CONF);

  const bool overstayed = elapsed > holdDeadline_ && elapsed > minTimer && !building && onPhrase;

  if (onSection || boundaryImminent || ((overstayed || archShift) && !bookable)) {
    // A near booked boundary suppresses timer and archetype cuts so the cut lands on it.
    CutCause cause = CutCause::Archetype;
    if (onSection) {
      cause = CutCause::Section;
    } else if (boundaryImminent) {
      cause = CutCause::Booking;
    } else if (overstayed) {
      cause = CutCause::Timer;
    }
    const bool booked = cause == CutCause::Booking;
    const SectionKind kind = booked && !section.change ? bookKind : section.kind;
    const GridLevel level =
        booked || quantize_ != Quantize::Beat ? GridLevel::Bar : GridLevel::Beat;
    arm(kind, level, cause, dominant, frame);
    return;
  }

  if (prewarm_) return;
  const bool bookingNear = booking && booking->in <= BOOK_PREWARM_SEC;
  const bool moment = prewarmLead_ ? elapsed >= std::min(holdDeadline_, minMusical) - *prewarmLead_
                                   : elapsed > EAGER_PREWARM_SEC;
  if (moment || bookingNear) {
    const SectionKind kind = bookingNear ? bookKind : section.kind;
    prewarm_ = select(kind, intensity_, dominant, holdDeadline_);
  }
}

// ---- Arming and firing ----

void Director::arm(SectionKind kind, GridLevel level, CutCause cause, const std::string& dominant,
                   const MusicalFrame& frame) {
  const double now = frame.timeSec;
  const Grid& g = frame.beat;
  if (quantize_ == Quantize::Off || !usable(g, QUANT_MIN_CONF) || onLine(g, level)) {
    fire(kind, cause, level, now, std::nullopt, dominant, frame);
    return;
  }
  armed_ = ArmedCut{kind, cause, level, now, capTime(*g, level, now)};
}

void Director::fire(SectionKind kind, CutCause cause, GridLevel level, double armedAt,
                    std::optional<double> capAt, const std::string& dominant,
                    const MusicalFrame& frame) {
  const double now = frame.timeSec;
  ++transitionCount_;
  std::optional<double> barDur;
  if (frame.beat && std::isfinite(frame.beat->bpm) && frame.beat->bpm > 0) {
    barDur = 60.0 / frame.beat->bpm * analysis::BEATS_PER_BAR;
  }
  // Short on a drop, long on a breakdown.
  double fade = baseFade_;
  if (kind == SectionKind::Drop) {
    fade = std::max(0.35, std::min(baseFade_, barDur ? *barDur / 2 : 1.0));
  } else if (kind == SectionKind::Breakdown) {
    fade = std::min(6.0, std::max(baseFade_, barDur ? 2 * *barDur : 1.8 * baseFade_));
  }
  fade_ = fade;

  // Busy music rotates sooner; sparse music holds toward the longest hold.
  const double activity = clamp01(0.7 * density_ + 0.3 * intensity_);
  const double span = lerp(maxHold_, std::max(1.5 * minHold_, 0.45 * maxHold_), activity);
  holdDeadline_ = std::min(maxHold_, span * (0.85 + 0.3 * random()));

  next_ = prewarm_ ? *prewarm_ : select(kind, intensity_, dominant, holdDeadline_);
  prewarm_.reset();
  armed_.reset();
  blend_ = 0;
  lastTransition_ = now;
  events_.cut = FiredCut{kind, cause, level, armedAt, capAt, fade, holdDeadline_};
}

// ---- Selection ----

World Director::select(SectionKind kind, double intensity, const std::string& dominant,
                       double expectedHold) {
  const std::vector<World>& candidates = pool();
  if (candidates.empty()) return current_;
  const EngineNamespace& eng = Engine();

  double target = 0.4 + 0.6 * intensity;
  if (kind == SectionKind::Drop) target = clamp01(target + 0.3);
  if (kind == SectionKind::Breakdown) target = clamp01(target - 0.4);

  std::vector<std::pair<double, size_t>> scored;
  scored.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const World& w = candidates[i];
    double s = -2 * std::abs(eng.worldEnergy(w) - target);
    if (w.archetype == dominant) s += 0.25;
    if (w.id == current_.id) s -= 5;
    if (std::find(recent_.begin(), recent_.end(), w.id) != recent_.end()) s -= 1.5;
    if (w.rampSec.value_or(0) > 0.65 * expectedHold) s -= 1.2;
    if (!std::isfinite(s)) s = -1e9;  // keeps the ordering strict
    scored.emplace_back(s, i);
  }
  // Stable, so equal scores keep pool order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  size_t ties = 0;
  while (ties < scored.size() && scored[ties].first >= scored.front().first - SELECT_TIE_BAND) {
    ++ties;
  }
  const size_t pick =
      std::min(ties - 1, static_cast<size_t>(std::floor(random() * static_cast<double>(ties))));
  World chosen = candidates[scored[pick].second];

  recent_.push_back(chosen.id);
  const size_t keep = maxRecent();
  if (recent_.size() > keep) recent_.erase(recent_.begin(), recent_.end() - keep);
  events_.picks.push_back(chosen.id);
  return chosen;
}

}  // namespace velqa::visual
