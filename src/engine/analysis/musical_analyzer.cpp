/*
 * Turns each stereo magnitude spectrum into a frame of musical readings: voices with pan and
 * onsets, energy, key, beat, calibrated values and, when a track map is active, the map's reading.
 * update splits the spectrum into voice bands, sums their level rises into one aggregate onset,
 * and passes that to the beat grid and then to the map follower. Nearly every stage smooths
 * against state kept from earlier frames, so calls need rising times. A frame without input goes
 * through silentFrame, which still advances the grid and the follower. Playback positions arrive
 * separately and take their time from the next frame that applies the map.
 */
#include "engine/analysis/musical_analyzer.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/numeric.h"
#include "engine/analysis/sources.h"
#include "engine/analysis/spectrum.h"

namespace velqa::analysis {

// Band edges follow a power curve over the used part of the spectrum. The lowest three bins are
// skipped and a band spans at least three bins, so the first voice starts at 3 and ends at 6 or
// above. Where the curve is flat, this minimum can make neighbouring bands overlap.
VoiceBins voiceBins(int v, int nVoices, size_t bins) {
  const auto binAt = [&](int k) {
    return static_cast<size_t>(
        std::floor(std::pow(static_cast<double>(k) / nVoices, MusicalAnalyzer::VOICE_CURVE) *
                   static_cast<double>(bins) * MusicalAnalyzer::SPECTRUM_USE));
  };
  VoiceBins r;
  r.lo = std::max<size_t>(3, binAt(v));
  r.hi = std::max(r.lo + 3, binAt(v + 1));
  return r;
}

MusicalAnalyzer::MusicalAnalyzer(MusicalAnalyzerOptions options)
    : nVoices_(std::isfinite(options.voices)
                   ? std::max(4, static_cast<int>(std::min(options.voices, 4096.0)))
                   : DEFAULT_VOICES),
      sensitivity_(clamp01(options.sensitivity)),
      calibrationRate_(options.calibrationRate) {
  // A count that is not finite gives DEFAULT_VOICES; otherwise it is held between 4 and 4096, with
  // the cap applied before the cast so a huge request cannot overflow int.
  voiceState_.resize(static_cast<size_t>(nVoices_));
  const CorpusAnchors& c = CORPUS;
  // One normaliser per calibrated axis, in the order of the Axis enum.
  for (const PercentileAnchors& a : {c.energy, c.panSpread, c.onsetDensity, c.tonality, c.dynamics,
                                     c.brightness, c.bass, c.width, c.voices}) {
    norms_.emplace_back(a, calibrationRate_);
  }
  if (options.detectSources) setDetectSources(true);
  grid_.setOnsetLag(ONSET_LAG_SEC);
}

MusicalAnalyzer::~MusicalAnalyzer() = default;

void MusicalAnalyzer::setSensitivity(double v) {
  sensitivity_ = clamp01(v);
  if (detector_) detector_->setSensitivity(sensitivity_);
}

// Turning detection on twice keeps the running detector; turning it off destroys it along with
// what it has gathered.
void MusicalAnalyzer::setDetectSources(bool on) {
  if (on && !detector_) {
    detector_ = std::make_unique<SourceDetector>(SourceDetectorOptions{sensitivity_});
  } else if (!on) {
    detector_.reset();
  }
}

// Runs again whenever the bin count changes. Clearing mono_ makes the next frame's whole spectrum
// count as a rise in the bass share of the hit.
void MusicalAnalyzer::layout(size_t bins) {
  layoutBins_ = bins;
  voiceBins_.resize(static_cast<size_t>(nVoices_));
  for (int v = 0; v < nVoices_; ++v) {
    VoiceBins r = voiceBins(v, nVoices_, bins);
    // Short spectra cannot hold the minimum voice width; keep every band inside them.
    r.hi = std::min(r.hi, bins);
    // With 2 bins a band starting at 3 becomes the empty range 2 to 2, which update's loops
    // accept.
    r.lo = std::min(r.lo, r.hi);
    voiceBins_[static_cast<size_t>(v)] = r;
  }
  mono_.assign(bins, 0.0f);
}

MusicalFrame MusicalAnalyzer::updateFromAnalyser(StereoAnalyser& analyser, double timeSec) {
  const std::optional<ChannelSpectra> ch = analyser.readChannels();
  if (!ch) return silentFrame(timeSec);
  return update(ch->l, ch->r, ch->sampleRate, timeSec);
}

// The gate, voice peaks and calibration stay untouched, so missing input does not drag them down.
// The key is held from the accumulated chroma.
MusicalFrame MusicalAnalyzer::silentFrame(double timeSec) {
  MusicalFrame f = analysis::silentFrame(timeSec);
  f.beat = grid_.update(false, 0, timeSec);
  f.key = estimateKey(chromaAccum_);
  lastGlobalOnset_ = false;
  applyMap(f, false, 0);
  return f;
}

// Forgets the last position, so a new map stays idle until setPlaybackPosition is called again.
bool MusicalAnalyzer::setTrackMap(std::optional<TrackMap> map,
                                  std::optional<double> audioDurationSec) {
  fedPos_.reset();
  stampPending_ = false;
  feedAdvancing_ = false;
  return follower_.setMap(std::move(map), audioDurationSec);
}

void MusicalAnalyzer::setPlaybackPosition(double positionSec, bool playing) {
  // A position repeated within a microsecond counts as standing still even while playing, so it is
  // not extrapolated.
  feedAdvancing_ = playing && (!fedPos_ || std::abs(positionSec - *fedPos_) > 1e-6);
  fedPos_ = positionSec;
  stampPending_ = true;
}

// Needs f.beat filled beforehand: the live beat is an input to the follower, which may replace it.
void MusicalAnalyzer::applyMap(MusicalFrame& f, bool onset, double bass) {
  if (!follower_.active() || !fedPos_) return;
  if (stampPending_) {
    fedAt_ = f.timeSec;
    stampPending_ = false;
  }
  const double age = f.timeSec - fedAt_;
  // A stale feed (the host stopped reporting) leaves the map dormant.
  if (!(age <= MAP_FEED_FRESH_SEC)) return;
  // A position of 30.0 stamped at 12.00 reads as 30.02 in the frame at 12.02, as long as
  // MAP_EXTRAPOLATE_SEC allows that much.
  const double pos =
      feedAdvancing_ ? *fedPos_ + std::min(MAP_EXTRAPOLATE_SEC, std::max(0.0, age)) : *fedPos_;
  const bool liveActive =
      lastGlobalOnsetT_ >= 0 && f.timeSec - lastGlobalOnsetT_ <= LIVE_ACTIVE_SEC;
  FollowerUpdate u = follower_.update(pos, f.timeSec, onset, bass, liveActive, f.beat, *fedPos_);
  f.map = u.reading;
  if (u.beat) f.beat = u.beat;
}

MusicalFrame MusicalAnalyzer::update(std::span<const float> binsL, std::span<const float> binsR,
                                     double sampleRate, double timeSec) {
  const size_t bins = std::min(binsL.size(), binsR.size());
  if (bins == 0) return silentFrame(timeSec);
  // The clamp keeps a long pause or a clock stepping back from upsetting the smoothers below,
  // which all scale with dt.
  const double dt = started_ ? clampRange(timeSec - prevTime_, 1.0 / 240.0, 0.1) : 1.0 / 60.0;
  started_ = true;
  prevTime_ = timeSec;
  if (bins != layoutBins_) layout(bins);

  MusicalFrame f;
  f.timeSec = timeSec;

  // 1. Mono spectrum and the share of bass.
  const size_t bassBin =
      sampleRate > 0 ? std::min(bins, static_cast<size_t>(std::floor(BASS_HZ / (sampleRate / 2) *
                                                                     static_cast<double>(bins))))
                     : 0;
  double total = 0, below = 0, fluxLow = 0, fluxHigh = 0;
  for (size_t i = 0; i < bins; ++i) {
    const float m = (binsL[i] + binsR[i]) / 2;
    // Compares with the previous frame's mono_, so it must come before the overwrite.
    const double rise = std::max(0.0f, m - mono_[i]);
    (i < bassBin ? fluxLow : fluxHigh) += rise;
    mono_[i] = m;
    total += m;
    if (i < bassBin) below += m;
  }
  f.bass = total > 1e-6 ? below / total : 0;
  // How much of this frame's rise is in the bass, per bin: a kick or a bass note rises there
  // most, a hat or a snare's rattle above. The share of the whole spectrum's level is no
  // measure of a hit: on the analyser's decibel scale the many upper bins always outweigh
  // the few below 250 Hz.
  const double lowMean = bassBin ? fluxLow / static_cast<double>(bassBin) : 0;
  const double highMean = bins > bassBin ? fluxHigh / static_cast<double>(bins - bassBin) : 0;
  // Mean rises of 0.03 in the bass and 0.01 above give 0.75.
  const double onsetBass = lowMean + highMean > 1e-9 ? lowMean / (lowMean + highMean) : 0;
  const double used = static_cast<double>(
      std::max<size_t>(2, static_cast<size_t>(std::floor(static_cast<double>(bins) * 0.6))));

  // 2.–4. Voices, their onsets and the running sums.
  f.voices.resize(static_cast<size_t>(nVoices_));
  double aggFlux = 0, lowFlux = 0, maxRaw = 0, energySum = 0, ampSum = 0, pan2Amp = 0;
  int active = 0;
  double activeAmp = 0, crestAmp = 0, widthSum = 0;
  int widthCount = 0;
  for (int v = 0; v < nVoices_; ++v) {
    const VoiceBins r = voiceBins_[static_cast<size_t>(v)];
    double sL = 0, sR = 0, sM = 0, maxM = 0, cw = 0;
    for (size_t i = r.lo; i < r.hi; ++i) {
      sL += binsL[i];
      sR += binsR[i];
      sM += mono_[i];
      maxM = std::max(maxM, static_cast<double>(mono_[i]));
      cw += static_cast<double>(i) * mono_[i];
    }
    const size_t count = r.hi - r.lo;
    const double n = count ? static_cast<double>(count) : 1;
    const double meanL = sL / n, meanR = sR / n, meanM = sM / n;
    Voice& voice = f.voices[static_cast<size_t>(v)];
    voice.index = v;
    const double raw = (meanL + meanR) / 2;
    // Means of 0.1 left and 0.3 right give 0.5; near silence the voice is centred, since the ratio
    // would be noise.
    voice.pan = meanL + meanR > 0.004 ? (meanR - meanL) / (meanL + meanR) : 0;
    // Natural log of peak over mean: a peak of 0.4 over a mean of 0.1 gives about 1.39, while a
    // flat band gives 0.
    voice.logCrest =
        count >= 3 && meanM > 1e-6 ? std::log(std::max(1.0, maxM / meanM)) : LOG_CREST_NEUTRAL;
    voice.tonal =
        mapPercentile(voice.logCrest, CORPUS.tonality.p5, CORPUS.tonality.p50, CORPUS.tonality.p95);
    voice.freq = clamp01((sM > 1e-6 ? cw / sM : static_cast<double>(r.lo + r.hi) / 2) / used);

    VoiceState& st = voiceState_[static_cast<size_t>(v)];
    // The rise is judged against the voice's own decaying peak, so quiet voices can trigger too.
    // With sensitivity 0.6 it must exceed 0.4 of that peak; at 0 no voice triggers, because the
    // ratio never passes 1.
    const double flux = std::max(0.0, raw - st.prevAmp);
    st.prevAmp = raw;
    st.peak = std::max(flux, PEAK_DECAY * st.peak);
    const double norm = flux / std::max(0.0001, st.peak);
    if (norm > 1 - sensitivity_ && raw > AMP_FLOOR && flux > MIN_FLUX &&
        timeSec - st.lastOnset > 0.07) {
      st.lastOnset = timeSec;
      voice.onset = true;
      voice.onsetStrength = clamp01(norm);
      f.panEvents.push_back(PanEvent{v, voice.pan, voice.freq, raw, voice.tonal, timeSec});
    }
    voice.amp = raw;

    aggFlux += flux;
    if (v < LOW_VOICES) lowFlux += flux;
    maxRaw = std::max(maxRaw, raw);
    energySum += raw;
    ampSum += raw;
    pan2Amp += voice.pan * voice.pan * raw;
    if (raw > AMP_FLOOR) {
      ++active;
      activeAmp += raw;
      crestAmp += voice.logCrest * raw;
    }
    if (meanL + meanR > 0.02) {
      widthSum += std::abs(meanR - meanL) / (meanL + meanR);
      ++widthCount;
    }
  }

  // 5. Loudness normalisation against one shared reference.
  if (maxRaw > ampRef_) {
    ampRef_ += (maxRaw - ampRef_) * clamp01(dt / 0.25);
  } else {
    ampRef_ += (std::max(0.05, maxRaw) - ampRef_) * clamp01(dt / 8);
  }
  // The reference rises within about 0.25 s but falls over about 8 s, so a short quiet passage
  // stays quiet. The floor keeps faint noise from being scaled to full level.
  ampRef_ = std::max(0.05, ampRef_);
  const auto normalise = [&](double a) { return std::pow(clamp01(a / ampRef_), 0.75); };
  for (Voice& v : f.voices) v.amp = normalise(v.amp);
  for (PanEvent& e : f.panEvents) e.amp = normalise(e.amp);

  // 6. Silence gate: opens at once, closes over about 0.3 s.
  const double target = clamp01((maxRaw - 0.018) / 0.022);
  // A loudest voice of 0.029 gives a target of 0.5; 0.018 or less closes the gate and 0.04 opens
  // it fully.
  gateS_ = target > gateS_ ? target : gateS_ + (target - gateS_) * clamp01(dt / 0.3);
  const double gate = gateS_;
  if (gate < 0.999) {
    for (Voice& v : f.voices) {
      v.amp *= gate;
      v.onsetStrength *= gate;
      if (gate < 0.5) {
        v.onset = false;
        v.onsetStrength = 0;
      }
    }
    energySum *= gate;
    if (gate < 0.5) f.panEvents.clear();
  }

  // 7. Aggregates.
  f.energy = energySum / nVoices_;
  // Amplitude-weighted RMS of pan. Both sums are ungated, so the gate is applied once here.
  f.panSpread = ampSum > 1e-6 ? std::sqrt(pan2Amp / ampSum) * gate : 0;
  f.tonality = activeAmp > 1e-6 ? crestAmp / activeAmp : LOG_CREST_NEUTRAL;
  f.width = widthCount ? widthSum / widthCount : 0;
  f.activeVoices = active;

  // 8. Spectral features, chroma and the slowly accumulated key.
  const SpectralFeatures feat = computeFeatures(mono_, sampleRate);
  f.brightness = feat.centroid;
  f.chroma = feat.chroma;
  for (size_t i = 0; i < 12; ++i) chromaAccum_[i] = 0.97 * chromaAccum_[i] + 0.03 * feat.chroma[i];
  f.key = estimateKey(chromaAccum_);

  // 9. Aggregate onset and its smoothed rate.
  fluxMean_ += (aggFlux - fluxMean_) * clamp01(dt / FLUX_MEAN_SEC);
  gPeak_ = std::max(aggFlux, PEAK_DECAY * gPeak_);
  if (aggFlux >= 0.6 * gPeak_) {
    peakReachT_ = timeSec;
  } else if (timeSec - peakReachT_ > PEAK_HOLD_SEC) {
    // When no rise has reached 60% of the peak for PEAK_HOLD_SEC, the peak falls faster so that
    // softer hits after a loud passage register again. The inner min stops the floor from raising
    // the peak.
    gPeak_ =
        std::max(gPeak_ * std::exp(-dt / PEAK_FALL_SEC), std::min(gPeak_, PEAK_FLOOR * fluxMean_));
  }
  const double gNorm = aggFlux / std::max(0.0001, gPeak_);
  const bool globalOnset = gNorm > 0.6 && timeSec - lastGlobalOnsetT_ > 0.12;
  if (globalOnset) lastGlobalOnsetT_ = timeSec;
  lastGlobalOnset_ = globalOnset;
  lastOnsetFlux_ = aggFlux;
  // An impulse of 1/dt makes the average read in onsets per second: at 60 frames per second one
  // onset adds about 0.67 to a rate near zero, which then fades over 1.5 s.
  const double inst = globalOnset ? 1 / dt : 0;
  onsetRate_ += (inst - onsetRate_) * clamp01(dt / 1.5);
  f.onsetDensity = onsetRate_ * gate;

  // 10. Beat grid. Sound after START_GAP of quiet (or the first sound) starts the music.
  const bool open = gate >= 0.5;
  // A pause no longer than START_GAP keeps the current start. The mark precedes the grid update so
  // that this frame's onset already belongs to the new start.
  if (open && !gateOpen_ && (gateClosedAt_ < 0 || timeSec - gateClosedAt_ > BeatGrid::START_GAP)) {
    grid_.markStart(timeSec - ONSET_LAG_SEC);
  }
  if (!open && gateOpen_) gateClosedAt_ = timeSec;
  gateOpen_ = open;
  f.beat = grid_.update(globalOnset && gate >= 0.5, clamp01(gNorm) * gate, timeSec, f.chroma,
                        lowFlux * gate);

  // 11. Energy envelopes.
  eShort_ += (f.energy - eShort_) * clamp01(dt / 2);
  eLong_ += (f.energy - eLong_) * clamp01(dt / 12);
  ePeak_ = std::max(f.energy, 0.999 * ePeak_);
  // A short average of 0.3 over a long one of 0.2 gives 0.1 / 0.13, about 0.77. The added 0.03
  // keeps the divisor above zero in silence.
  f.buildArc = std::clamp((eShort_ - eLong_) / (0.5 * eLong_ + 0.03), -1.0, 1.0);
  f.dynamics = ePeak_ > 1e-6 ? clamp01((ePeak_ - eLong_) / ePeak_) : 0;

  // 12. Calibration.
  f.cal.energy = norms_[kEnergy].update(f.energy);
  f.cal.panSpread = norms_[kPanSpread].update(f.panSpread);
  f.cal.onsetDensity = norms_[kOnsetDensity].update(f.onsetDensity);
  f.cal.tonality = norms_[kTonality].update(f.tonality);
  f.cal.dynamics = norms_[kDynamics].update(f.dynamics);
  f.cal.brightness = norms_[kBrightness].update(f.brightness);
  f.cal.bass = norms_[kBass].update(f.bass);
  f.cal.width = norms_[kWidth].update(f.width);
  f.cal.voices = norms_[kVoices].update(f.activeVoices);

  // 13. Instrument sources.
  if (detector_) {
    f.detected = detector_->update(binsL, binsR, sampleRate, timeSec);
    f.sources = sourcesFromDetected(*f.detected);
  }

  // 14. The track map, with the gated aggregate onset.
  applyMap(f, globalOnset && gate >= 0.5, onsetBass);
  return f;
}

}  // namespace velqa::analysis
