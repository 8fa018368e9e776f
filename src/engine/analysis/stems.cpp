// Stems (see stems.h).
//
// Sections: the plan, naming, the slot plan, the shared reference and gate, StemAnalyzer,
// StemVoicer.
#include "engine/analysis/stems.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "engine/analysis/calibration.h"
#include "engine/analysis/numeric.h"

namespace velqa::analysis {

// ---- the plan ----

StemPlanEntry stemPlan(std::string_view id) {
  // Each entry is the slot weight, then the low and high ends of the range. Weights count only
  // against the sum for the stems present, so changing one shifts the slot shares of all the
  // others.
  if (id == "bass") return {3, 0, 0.18};
  if (id == "drums") return {5, 0, 0.95};
  if (id == "vocals") return {3, 0.05, 0.7};
  if (id == "guitar") return {3, 0.04, 0.6};
  if (id == "piano") return {2, 0.03, 0.65};
  if (id == "other") return {4, 0.02, 0.95};
  return {};
}

// ---- naming ----

StemId stemIdFromName(std::string_view fileName) {
  // Both separators are looked for, so Windows and POSIX paths give the same result; npos means
  // there is no folder to strip.
  const size_t slash = fileName.find_last_of("/\\");
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  std::string lower(fileName);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII names can be where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto has = [&](const char* part) { return lower.find(part) != std::string::npos; };
  // The order of the tests decides names that hold several words: "Bass Drum.wav" is drums because
  // "drum" is tested before "bass", and "bass keys.wav" is bass.
  if (has("vocal") || has("vox")) return "vocals";
  if (has("drum") || has("perc")) return "drums";
  if (has("bass")) return "bass";
  if (has("guitar")) return "guitar";
  if (has("piano") || has("keys")) return "piano";
  return "other";
}

std::vector<StemId> nameStems(const std::vector<std::string>& fileNames) {
  std::vector<StemId> ids;
  for (const std::string& name : fileNames) {
    StemId id = stemIdFromName(name);
    // The replacement is not checked again, so "other" may repeat: "vox1", "vox2" and "pad" give
    // vocals, other, other. Code that uses these ids must tell stems apart by position.
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) id = "other";
    ids.push_back(std::move(id));
  }
  return ids;
}

// ---- the slot plan ----

std::vector<int> slotCounts(const std::vector<StemId>& ids) {
  // Stems past MAX_STEMS get no entry, so the result can be shorter than ids. With at most 8 stems
  // for 16 slots, one slot each always fits.
  const size_t n = std::min(ids.size(), MAX_STEMS);
  std::vector<int> counts(n, 0);
  if (n == 0) return counts;
  std::vector<double> share(n);
  double total = 0;
  for (size_t i = 0; i < n; ++i) total += stemPlan(ids[i]).weight;
  int sum = 0;
  for (size_t i = 0; i < n; ++i) {
    // For bass, drums, vocals and other the weights 3, 5, 3 and 4 sum to 15. The shares are 3.2,
    // 5.33, 3.2 and 4.27, the floors add up to 15, and the one slot left goes to drums: 3, 6, 3,
    // 4.
    share[i] = N_SLOTS * stemPlan(ids[i]).weight / total;
    counts[i] = std::max(1, static_cast<int>(std::floor(share[i])));
    sum += counts[i];
  }
  // Short: one more to the largest remainders, each stem at most once.
  std::vector<bool> topped(n, false);
  // Flooring loses less than one slot per stem, so topping each stem once is enough. The strict
  // comparison gives equal remainders to the earlier stem.
  while (sum < N_SLOTS) {
    size_t best = n;
    for (size_t i = 0; i < n; ++i) {
      if (topped[i]) continue;
      if (best == n || share[i] - counts[i] > share[best] - counts[best]) best = i;
    }
    if (best == n) break;
    topped[best] = true;
    ++counts[best];
    ++sum;
  }
  // Over: one less from the largest counts (never below one slot).
  while (sum > N_SLOTS) {
    size_t best = n;
    for (size_t i = 0; i < n; ++i) {
      if (counts[i] > 1 && (best == n || counts[i] > counts[best])) best = i;
    }
    if (best == n) break;
    --counts[best];
    --sum;
  }
  return counts;
}

std::vector<StemSlot> planSlots(const std::vector<StemId>& ids) {
  const std::vector<int> counts = slotCounts(ids);
  std::vector<StemSlot> slots;
  for (size_t s = 0; s < counts.size(); ++s) {
    const StemPlanEntry p = stemPlan(ids[s]);
    const int k = counts[s];
    for (int j = 0; j < k; ++j) {
      StemSlot slot;
      slot.stem = s;
      slot.id = ids[s];
      // The exponent above 1 makes the low slots narrower than the high ones. Bass with 3 slots
      // over 0..0.18 gets the edges 0, 0.039, 0.102 and 0.18. A slot's f1 uses the same formula as
      // the next slot's f0, so there are no gaps within a stem.
      slot.f0 = p.from + (p.to - p.from) * std::pow(static_cast<double>(j) / k, SUB_CURVE);
      slot.f1 = p.from + (p.to - p.from) * std::pow(static_cast<double>(j + 1) / k, SUB_CURVE);
      slots.push_back(std::move(slot));
    }
  }
  // Sorting mixes the slots of different stems, which is why each slot carries its stem's
  // position. Comparing sums orders by centre without halving.
  std::stable_sort(slots.begin(), slots.end(),
                   [](const StemSlot& a, const StemSlot& b) { return a.f0 + a.f1 < b.f0 + b.f1; });
  return slots;
}

// ---- the shared reference and gate ----

namespace {

// The first call has no earlier time and assumes 1/60 s. Later steps are clamped, so a two-second
// pause counts as 0.1 s and a clock that jumps back still gives a small positive step to the
// smoothing.
double stepDt(bool& started, double& prevTime, double timeSec) {
  const double dt = started ? clampRange(timeSec - prevTime, 1.0 / 240.0, 0.1) : 1.0 / 60.0;
  started = true;
  prevTime = timeSec;
  return dt;
}

// One loudness reference for every level of a frame (fast attack, slow release, floor 0.05)
// and the silence gate (opens at once, closes over about 0.3 s), as the musical analyzer
// keeps them.
void stepReference(double& ampRef, double& gateS, double largest, double dt) {
  if (largest > ampRef) {
    ampRef += (largest - ampRef) * clamp01(dt / 0.25);
  } else {
    ampRef += (std::max(0.05, largest) - ampRef) * clamp01(dt / 8);
  }
  ampRef = std::max(0.05, ampRef);
  // The target is 0 up to a level of 0.018 and 1 from 0.04; a level of 0.029 gives 0.5, the point
  // where onsets are let through.
  const double target = clamp01((largest - 0.018) / 0.022);
  gateS = target > gateS ? target : gateS + (target - gateS) * clamp01(dt / 0.3);
}

// The exponent lifts quiet levels: a quarter of the reference gives about 0.35 rather than 0.25.
// ampRef cannot be zero because stepReference holds it at 0.05 or more.
double normalised(double amp, double ampRef, double gate) {
  return std::pow(std::min(1.0, amp / ampRef), 0.75) * gate;
}

// The onset rule of the analysers: flux over the previous level against a decaying peak.
bool onsetStep(StemOnsetState& st, double raw, double sensitivity, double timeSec,
               double* strength) {
  // Only rises count. The level and the peak are updated on every call, whether or not an onset
  // follows, so this must run once per frame for each state.
  const double flux = std::max(0.0, raw - st.prevAmp);
  st.prevAmp = raw;
  st.peak = std::max(flux, STEM_PEAK_DECAY * st.peak);
  // The peak already includes this flux, so norm cannot exceed 1. At sensitivity 0.5 the flux must
  // pass half the decayed peak; at 0 nothing fires. strength is written only when an onset is
  // reported.
  const double norm = flux / std::max(0.0001, st.peak);
  if (norm > 1 - sensitivity && raw > STEM_AMP_FLOOR && flux > STEM_MIN_FLUX &&
      timeSec - st.lastOnset > STEM_REFRACTORY_SEC) {
    st.lastOnset = timeSec;
    *strength = std::min(1.0, norm);
    return true;
  }
  return false;
}

// At least 4, so that used - 3 is never zero as a divisor; 1024 bins give 614. With very short
// spectra the result can exceed bins, so the callers read zeros past the end.
size_t usedBins(size_t bins) {
  return std::max<size_t>(
      4, static_cast<size_t>(std::floor(static_cast<double>(bins) * STEM_SPECTRUM_USE)));
}

}  // namespace

// ---- StemAnalyzer ----

void StemAnalyzer::setSensitivity(double v) {
  sensitivity_ = clamp01(v);
}

std::vector<StemFrame> StemAnalyzer::update(const std::vector<StemInput>& inputs, double timeSec) {
  const double dt = stepDt(started_, prevTime_, timeSec);
  const size_t n = std::min(inputs.size(), MAX_STEMS);
  // State belongs to the input position, not the id, and the list only grows, so a stem that drops
  // out finds its old state when it returns.
  if (state_.size() < n) state_.resize(n);
  std::vector<StemFrame> out(n);
  std::vector<double> raw(n, 0);
  double largest = 0;
  for (size_t s = 0; s < n; ++s) {
    const StemInput& in = inputs[s];
    const size_t bins = std::min(in.l.size(), in.r.size());
    const size_t used = usedBins(bins);
    double sum = 0, cw = 0, pw = 0, ww = 0;
    for (size_t i = 3; i < used; ++i) {
      const double l = i < bins ? in.l[i] : 0, r = i < bins ? in.r[i] : 0;
      const double m = (l + r) / 2;
      sum += m;
      cw += static_cast<double>(i) * m;
      // Nearly silent bins add no pan or width but stay in sum, which draws both results towards
      // 0. Equal sounds at hard left and hard right cancel to pan 0, while the absolute value
      // keeps width at 1.
      if (l + r > 0.004) {
        pw += (r - l) / (l + r) * m;
        ww += std::abs(r - l) / (l + r) * m;
      }
    }
    StemFrame& f = out[s];
    f.id = in.id;
    raw[s] = sum / static_cast<double>(used - 3);
    if (sum > 1e-6) {
      f.pan = pw / sum;
      f.width = ww / sum;
      f.brightness = std::min(1.0, cw / sum / static_cast<double>(used));
    }
    f.onset = onsetStep(state_[s], raw[s], sensitivity_, timeSec, &f.onsetStrength);
    largest = std::max(largest, raw[s]);
  }
  // The reference needs the largest level of all stems, so normalising waits for a second loop.
  stepReference(ampRef_, gateS_, largest, dt);
  for (size_t s = 0; s < n; ++s) {
    StemFrame& f = out[s];
    f.amp = normalised(raw[s], ampRef_, gateS_);
    f.onsetStrength *= gateS_;
    if (gateS_ < 0.5) {
      f.onset = false;
      f.onsetStrength = 0;
    }
  }
  return out;
}

// ---- StemVoicer ----

void StemVoicer::setSensitivity(double v) {
  sensitivity_ = clamp01(v);
  analyzer_.setSensitivity(sensitivity_);
}

StemVoicesFrame StemVoicer::update(const std::vector<StemInput>& inputs, double timeSec) {
  const double dt = stepDt(started_, prevTime_, timeSec);
  // The plan follows the ids in order; the same set in the same order keeps it (and the
  // slots' onset state).
  std::string signature;
  std::vector<StemId> ids;
  for (size_t s = 0; s < std::min(inputs.size(), MAX_STEMS); ++s) {
    // The separator keeps the ids "a", "bc" distinct from "ab", "c".
    if (s) signature += ',';
    signature += inputs[s].id;
    ids.push_back(inputs[s].id);
  }
  if (!planned_ || signature != signature_) {
    planned_ = true;
    signature_ = std::move(signature);
    slots_ = planSlots(ids);
    // After a new plan a slot may read another stem or range, so its old levels would raise false
    // onsets. The loudness reference and gate are kept.
    slotState_.assign(slots_.size(), StemOnsetState{});
    ++planBuilds_;
  }

  StemVoicesFrame out;
  out.voices.resize(N_SLOTS);
  for (int v = 0; v < N_SLOTS; ++v) out.voices[static_cast<size_t>(v)].index = v;
  std::vector<double> raw(slots_.size(), 0);
  double largest = 0;
  for (size_t v = 0; v < slots_.size() && v < static_cast<size_t>(N_SLOTS); ++v) {
    const StemSlot& slot = slots_[v];
    const StemInput& in = inputs[slot.stem];
    const size_t bins = std::min(in.l.size(), in.r.size());
    const size_t used = usedBins(bins);
    const double span = static_cast<double>(used - 3);
    const size_t lo = std::max<size_t>(3, 3 + static_cast<size_t>(std::floor(slot.f0 * span)));
    // At least three bins, enough for a crest value. In short spectra this can make a slot overlap
    // the next one.
    const size_t hi = std::max<size_t>(lo + 3, 3 + static_cast<size_t>(std::floor(slot.f1 * span)));
    double sL = 0, sR = 0, sM = 0, maxM = 0, cw = 0;
    for (size_t i = lo; i < hi; ++i) {
      const double l = i < bins ? in.l[i] : 0, r = i < bins ? in.r[i] : 0;
      const double m = (l + r) / 2;
      sL += l;
      sR += r;
      sM += m;
      maxM = std::max(maxM, m);
      cw += static_cast<double>(i) * m;
    }
    const size_t count = hi - lo;
    const double n = static_cast<double>(count);
    const double meanL = sL / n, meanR = sR / n, meanM = sM / n;
    Voice& voice = out.voices[v];
    raw[v] = (meanL + meanR) / 2;
    voice.pan = meanL + meanR > 0.004 ? (meanR - meanL) / (meanL + meanR) : 0;
    voice.logCrest =
        count >= 3 && meanM > 1e-6 ? std::log(std::max(1.0, maxM / meanM)) : LOG_CREST_NEUTRAL;
    voice.tonal =
        mapPercentile(voice.logCrest, CORPUS.tonality.p5, CORPUS.tonality.p50, CORPUS.tonality.p95);
    // A silent slice has no centroid, so its middle bin stands in and freq stays within the slot's
    // range.
    const double centroid = sM > 1e-6 ? cw / sM : static_cast<double>(lo + hi) / 2;
    voice.freq = clamp01(centroid / static_cast<double>(used));
    voice.onset = onsetStep(slotState_[v], raw[v], sensitivity_, timeSec, &voice.onsetStrength);
    if (voice.onset) {
      // The event takes the raw level for now, because the reference is not known until every slot
      // has been measured; it is normalised after stepReference.
      out.panEvents.push_back(
          PanEvent{static_cast<int>(v), voice.pan, voice.freq, raw[v], voice.tonal, timeSec});
    }
    largest = std::max(largest, raw[v]);
  }
  stepReference(ampRef_, gateS_, largest, dt);
  for (size_t v = 0; v < raw.size() && v < static_cast<size_t>(N_SLOTS); ++v) {
    Voice& voice = out.voices[v];
    voice.amp = normalised(raw[v], ampRef_, gateS_);
    voice.onsetStrength *= gateS_;
    if (gateS_ < 0.5) {
      voice.onset = false;
      voice.onsetStrength = 0;
    }
  }
  for (PanEvent& e : out.panEvents) e.amp = normalised(e.amp, ampRef_, gateS_);
  if (gateS_ < 0.5) out.panEvents.clear();

  // The stem analyser keeps its own clock, reference and gate, fed with whole-stem levels, so
  // voice and stem amps are scaled separately.
  out.stems = analyzer_.update(inputs, timeSec);
  for (const StemSlot& slot : slots_) out.slotStem.push_back(slot.id);
  return out;
}

}  // namespace velqa::analysis
