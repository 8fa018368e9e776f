/*
 * Synthesizes drums, bass, chords and noise sample by sample and hands the audio back, for most
 * signals together with the ground truth it was built from. For the rhythmic pieces beatTimes()
 * turns a tempo plan into beat times, and the same times place the notes in a Mixer and fill the
 * truth lists. A Mixer sums without clipping, and finish() then scales the result down and moves
 * it out, so it has to be the last call. Noise comes from a seeded generator inside each Mixer,
 * which makes output repeatable but dependent on the order of the noise-using calls. standardSet()
 * chooses options and seeds, and writeWav() stores a signal.
 */
#include "signal_gen.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>

namespace velqa::tools {

namespace {

constexpr double PI = std::numbers::pi;
// Indexed by pitch class with C at 0; black keys are spelled as sharps only.
constexpr std::array<const char*, 12> NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                               "F#", "G",  "G#", "A",  "A#", "B"};

// The shift keeps the top 24 bits, 0 to 16777215, and the scaling maps them to -1 up to just below
// 1. Each call advances the state, so an added or removed draw changes all the noise that follows.
class Noise {
 public:
  explicit Noise(uint32_t seed) : gen_(seed) {}
  // Uniform in -1..1; built from the raw generator output so it repeats on every library.
  double next() { return static_cast<double>(gen_() >> 8) * (2.0 / 16777216.0) - 1.0; }

 private:
  std::mt19937 gen_;
};

// 69 gives 440 Hz and each 12 steps double it, so 81 gives 880. Fractions are allowed, which the
// detuned pad voices depend on.
double midiToHz(double midi) {
  return 440.0 * std::pow(2.0, (midi - 69) / 12);
}

// Constant-power panning, scaled so the centre leaves the level unchanged: pan 0 gives l = r = 1,
// pan -1 gives l = 1.414 and r = 0. The squares of the gains sum to 2 at every position, so a
// hard-panned part peaks higher in its channel than a centred one.
struct Panner {
  double l = 1, r = 1;
  explicit Panner(double pan) {
    const double a = (std::clamp(pan, -1.0, 1.0) + 1) * PI / 4;
    l = std::cos(a) * std::numbers::sqrt2;
    r = std::sin(a) * std::numbers::sqrt2;
  }
};

class Mixer {
 public:
  Mixer(double seconds, uint32_t seed)
      : n_(static_cast<size_t>(std::ceil(seconds * SIGGEN_RATE))), noise_(seed) {
    sig_.l.assign(n_, 0.0f);
    sig_.r.assign(n_, 0.0f);
  }

  // Samples past the end are dropped, so the instruments can let their tails run over without
  // checking the length.
  void add(size_t i, double v, const Panner& p) {
    if (i >= n_) return;
    sig_.l[i] += static_cast<float>(v * p.l);
    sig_.r[i] += static_cast<float>(v * p.r);
  }

  // Negative times land on sample 0; others round to the nearest sample.
  size_t at(double t) const {
    return static_cast<size_t>(std::llround(std::max(0.0, t) * SIGGEN_RATE));
  }

  // The pitch falls from 125 Hz towards 45 Hz with a 35 ms time constant. The phase is summed step
  // by step because the frequency changes: sin(2 * PI * f * t) with a moving f would not follow
  // the intended pitch.
  void kick(double t0, double amp, double pan = 0) {
    const Panner p(pan);
    double phase = 0;
    const size_t s = at(t0), len = static_cast<size_t>(0.35 * SIGGEN_RATE);
    for (size_t k = 0; k < len; ++k) {
      const double t = static_cast<double>(k) / SIGGEN_RATE;
      const double f = 45 + 80 * std::exp(-t / 0.035);
      phase += 2 * PI * f / SIGGEN_RATE;
      double v = std::sin(phase) * std::exp(-t / 0.16);
      // A noise click over the first 3 ms, fading linearly to zero, sharpens the onset.
      if (t < 0.003) v += 0.5 * noise_.next() * (1 - t / 0.003);
      add(s + k, amp * v, p);
    }
  }

  // Noise with an 80 ms decay over a 185 Hz body that dies away faster, at 50 ms.
  void snare(double t0, double amp, double pan = 0) {
    const Panner p(pan);
    const size_t s = at(t0), len = static_cast<size_t>(0.25 * SIGGEN_RATE);
    double prev = 0;
    for (size_t k = 0; k < len; ++k) {
      const double t = static_cast<double>(k) / SIGGEN_RATE;
      const double n = noise_.next();
      const double hp = n - 0.6 * prev;  // tilts the noise upward
      prev = n;
      const double v =
          0.7 * hp * std::exp(-t / 0.08) + 0.5 * std::sin(2 * PI * 185 * t) * std::exp(-t / 0.05);
      add(s + k, amp * v, p);
    }
  }

  void hat(double t0, double amp, double pan = 0) {
    const Panner p(pan);
    const size_t s = at(t0), len = static_cast<size_t>(0.09 * SIGGEN_RATE);
    // The last two noise samples start at zero for each hit, so no hit depends on the tail of
    // another. The difference below can reach 4 in size, which the factor 0.5 brings down to 2
    // before amp and the decay.
    double p1 = 0, p2 = 0;
    for (size_t k = 0; k < len; ++k) {
      const double t = static_cast<double>(k) / SIGGEN_RATE;
      const double n = noise_.next();
      const double hp = n - 2 * p1 + p2;  // second difference: mostly above 5 kHz
      p2 = p1;
      p1 = n;
      add(s + k, amp * 0.5 * hp * std::exp(-t / 0.025), p);
    }
  }

  // A note with a few harmonics, a short attack and release.
  void tone(double midi, double t0, double dur, double amp, double pan = 0, int harmonics = 4,
            double attack = 0.01, double release = 0.05) {
    const Panner p(pan);
    const double f = midiToHz(midi);
    // The release is added after dur, so a note sounds for dur + release seconds. Callers that
    // want a gap or a limited overlap must allow for it.
    const size_t s = at(t0), len = static_cast<size_t>((dur + release) * SIGGEN_RATE);
    for (size_t k = 0; k < len; ++k) {
      const double t = static_cast<double>(k) / SIGGEN_RATE;
      double env = std::min(1.0, t / attack);
      if (t > dur) env *= std::max(0.0, 1 - (t - dur) / release);
      double v = 0;
      for (int h = 1; h <= harmonics; ++h) {
        // Harmonics only rise, so the first one above 20 kHz ends the sum. Harmonic h has weight
        // 1/h, so several together can peak above amp.
        if (f * h > 20000) break;
        v += std::sin(2 * PI * f * h * t) / h;
      }
      add(s + k, amp * env * v, p);
    }
  }

  void noise(double rms) {
    // Uniform noise has an RMS of 1/sqrt(3).
    const double g = rms * std::sqrt(3.0);
    // Left and right take separate draws, so the noise is uncorrelated between the channels. An
    // rms of 0.04 gives samples within about 0.069.
    for (size_t i = 0; i < n_; ++i) {
      sig_.l[i] += static_cast<float>(g * noise_.next());
      sig_.r[i] += static_cast<float>(g * noise_.next());
    }
  }

  // Clears from up to but not including to, with no fade. It erases only what has been mixed so
  // far, so call it after everything that must be absent from the gap.
  void silence(double from, double to) {
    for (size_t i = at(from); i < std::min(n_, at(to)); ++i) sig_.l[i] = sig_.r[i] = 0;
  }

  // Gives access to the unscaled sum, for callers that apply one gain across several mixers.
  StereoSignal& raw() { return sig_; }

  // Only turns down: a peak of 1.8 is halved to 0.9, while a quieter signal keeps its level. The
  // buffers are moved out but n_ keeps its value, so nothing may be added afterwards.
  StereoSignal finish() {
    float peak = 0;
    for (size_t i = 0; i < n_; ++i)
      peak = std::max({peak, std::abs(sig_.l[i]), std::abs(sig_.r[i])});
    if (peak > 0.9f) {
      const float g = 0.9f / peak;
      for (size_t i = 0; i < n_; ++i) {
        sig_.l[i] *= g;
        sig_.r[i] *= g;
      }
    }
    return std::move(sig_);
  }

 private:
  size_t n_;
  Noise noise_;
  StereoSignal sig_;
};

// A ramp takes precedence over a step. Ramping from 100 to 130 over the whole length gives 115 at
// the halfway point.
double tempoAt(const TempoPlan& plan, double t, double seconds) {
  if (plan.rampTo) return plan.bpm + (*plan.rampTo - plan.bpm) * std::clamp(t / seconds, 0.0, 1.0);
  if (plan.stepTo && t >= plan.stepAt) return *plan.stepTo;
  return plan.bpm;
}

// Beat times from the tempo curve, starting at `start`; one beat past the end is kept so
// every beat has a successor.
std::vector<double> beatTimes(const TempoPlan& plan, double seconds, double start) {
  std::vector<double> beats;
  double t = start;
  // Running 2 s past the end gives each beat inside the signal a successor at 30 bpm or faster.
  // The interval uses the tempo at the beat it starts from, so a step takes effect from the first
  // beat at or after stepAt. The tempo must be positive, since a negative one would move t
  // backwards and the loop would not end.
  while (t < seconds + 2) {
    beats.push_back(t);
    t += 60.0 / tempoAt(plan, t, seconds);
  }
  return beats;
}

constexpr std::array<int, 7> MAJOR_SCALE = {0, 2, 4, 5, 7, 9, 11};
constexpr std::array<int, 7> MINOR_SCALE = {0, 2, 3, 5, 7, 8, 10};
constexpr std::array<int, 8> PROGRESSION = {0, 3, 4, 0, 5, 3, 4, 0};

// Semitones above the tonic of the triad on scale degree `degree`; the minor key's V chord
// takes the raised leading tone.
std::array<int, 3> triad(const KeyTruth& key, int degree) {
  const auto& s = key.minor ? MINOR_SCALE : MAJOR_SCALE;
  std::array<int, 3> out{};
  for (int k = 0; k < 3; ++k) {
    // Every second scale note is stacked, and indexes past 6 wrap into the next octave. Degree 5
    // in major uses indexes 5, 7 and 9, giving 9, 12 and 16; degree 4 in minor gives 7, 11 and 14
    // once the third is raised.
    const int idx = degree + 2 * k;
    int v = s[static_cast<size_t>(idx % 7)] + 12 * (idx / 7);
    if (key.minor && degree == 4 && k == 1) v += 1;
    out[static_cast<size_t>(k)] = v;
  }
  return out;
}

// Callers pass a dur 0.05 s short of the bar. With the 0.1 s release the chord fades out 0.05 s
// into the next bar, under the attack of the next chord.
void addChordBar(Mixer& m, const KeyTruth& key, int degree, double t0, double dur, double amp,
                 double pan) {
  const std::array<int, 3> notes = triad(key, degree);
  const double root = 55 + ((key.tonic + 5) % 12);  // tonic between G3 and F#4
  for (int n : notes) m.tone(root + n, t0, dur, amp, pan, 3, 0.04, 0.1);
}

}  // namespace

const char* noteName(int pc) {
  // % keeps the sign of a negative operand, so 12 is added and the remainder taken again: -1
  // becomes 11, "B".
  return NAMES[static_cast<size_t>(((pc % 12) + 12) % 12)];
}

// Audio and truth are filled in the same pass over the beats, so a beat is listed only if its hits
// were placed.
Generated makeGroove(const GrooveOptions& o) {
  Generated g;
  Mixer m(o.seconds, o.seed);
  const double start = 0.5;
  const std::vector<double> beats = beatTimes(o.tempo, o.seconds, start);
  const double hatPan = o.pannedParts ? 0.8 : 0;
  const double bassPan = o.pannedParts ? -0.7 : 0;
  const double snarePan = o.pannedParts ? -0.3 : 0;
  for (size_t n = 0; n + 1 < beats.size(); ++n) {
    const double t = beats[n], next = beats[n + 1], len = next - t;
    if (t >= o.seconds) break;
    const int pos = static_cast<int>(n % 4);
    const int bar = static_cast<int>(n / 4);
    // swing is the fraction of the beat at which the off-beat falls. At 116 bpm a beat lasts 0.517
    // s, so 0.64 puts it 0.331 s after the beat.
    const double off = t + o.swing * len;
    if (pos == 0 || pos == 2) m.kick(t, 0.9);
    // A syncopated kick on the last off-beat of every second bar.
    if (pos == 3 && bar % 2 == 1) m.kick(off, 0.6);
    if (pos == 1 || pos == 3) m.snare(t, 0.5, snarePan);
    m.hat(t, 0.22, hatPan);
    m.hat(off, 0.14, hatPan);
    const int degree = PROGRESSION[static_cast<size_t>(bar % 8)];
    const int rootPc = triad(o.key, degree)[0];
    if (pos == 0 || pos == 2)
      m.tone(33 + ((o.key.tonic + rootPc) % 12), t, 0.8 * len, 0.28, bassPan, 3);
    if (o.chords && pos == 0) {
      // The beat four places on marks the true end of the bar even while the tempo changes; near
      // the end of the list, where it may not exist, four times the current beat length stands in.
      const double barEnd = n + 4 < beats.size() ? beats[n + 4] : t + 4 * len;
      addChordBar(m, o.key, degree, t, barEnd - t - 0.05, 0.05, 0);
    }
    g.truth.beats.push_back(t);
    if (pos == 0) g.truth.downbeats.push_back(t);
  }
  // Noise goes in before the silence, so the gap is digitally empty, including any note tails that
  // reach into it. Beats inside the gap stay in the truth lists, and the range is reported through
  // excluded.
  if (o.noise > 0) m.noise(o.noise);
  if (o.silence) {
    m.silence(o.silence->first, o.silence->second);
    g.truth.note =
        "silence " + std::to_string(o.silence->first) + ".." + std::to_string(o.silence->second);
  }
  g.signal = m.finish();
  g.truth.name = o.name;
  g.truth.kind = o.tempo.rampTo ? "tempo-ramp" : o.tempo.stepTo ? "tempo-step" : "groove";
  // With a ramp or step the target tempo is reported, not the starting one: 130 for the step from
  // 110.
  g.truth.bpm = o.tempo.rampTo ? *o.tempo.rampTo : o.tempo.stepTo ? *o.tempo.stepTo : o.tempo.bpm;
  // The key is stated only when chords are present to establish it.
  if (o.chords) g.truth.key = o.key;
  g.truth.sources = {"kick", "snare", "hats", "bass"};
  if (o.silence) g.truth.excluded.push_back(*o.silence);
  return g;
}

// Each stem has its own Mixer so it can be returned separately, and the mix is formed from them at
// the end.
StemMix makeStemMix(double seconds, double bpm, uint32_t seed) {
  Mixer drums(seconds, seed), bass(seconds, seed + 1), pad(seconds, seed + 2);
  const KeyTruth key{9, true};
  const std::vector<double> beats = beatTimes(TempoPlan{bpm}, seconds, 0.25);
  for (size_t n = 0; n + 1 < beats.size(); ++n) {
    const double t = beats[n], len = beats[n + 1] - t;
    if (t >= seconds) break;
    const int pos = static_cast<int>(n % 4);
    const int bar = static_cast<int>(n / 4);
    if (pos == 0 || pos == 2) drums.kick(t, 0.8);
    if (pos == 1 || pos == 3) drums.snare(t, 0.5);
    drums.hat(t, 0.2);
    drums.hat(t + len / 2, 0.12);
    const int degree = PROGRESSION[static_cast<size_t>(bar % 8)];
    const int rootPc = triad(key, degree)[0];
    bass.tone(33 + ((key.tonic + rootPc) % 12), t + 0.02, 0.8 * len, 0.3, 0, 3);
    if (pos == 0) {
      const double dur = 4 * len - 0.05;
      const std::array<int, 3> notes = triad(key, degree);
      const double root = 55 + ((key.tonic + 5) % 12);
      // A wide pad: the left and right voices detuned against each other.
      for (int k : notes) {
        // A tenth of a semitone each way is about 0.58 percent: A3 at 220 Hz becomes 218.7 Hz on
        // the left and 221.3 Hz on the right. Hard panning keeps the two voices apart, so they
        // beat against each other only when the channels are summed.
        pad.tone(root + k - 0.1, t, dur, 0.06, -1, 3, 0.08, 0.1);
        pad.tone(root + k + 0.1, t, dur, 0.06, 1, 3, 0.08, 0.1);
      }
    }
  }
  StemMix out;
  // raw() is used because finish() would scale each stem by its own peak, and the stems would no
  // longer add up to the mix.
  out.drums = std::move(drums.raw());
  out.bass = std::move(bass.raw());
  out.pad = std::move(pad.raw());
  out.mix = out.drums;
  float peak = 0;
  for (size_t i = 0; i < out.mix.l.size(); ++i) {
    out.mix.l[i] += out.bass.l[i] + out.pad.l[i];
    out.mix.r[i] += out.bass.r[i] + out.pad.r[i];
    peak = std::max({peak, std::abs(out.mix.l[i]), std::abs(out.mix.r[i])});
  }
  if (peak > 0.9f) {
    const float g = 0.9f / peak;
    // The gain comes from the peak of the mix alone and applies to all four signals, so the mix
    // still equals the sum of its stems apart from float rounding.
    for (StereoSignal* s : {&out.mix, &out.drums, &out.bass, &out.pad}) {
      for (float& v : s->l) v *= g;
      for (float& v : s->r) v *= g;
    }
  }
  return out;
}

Generated makeChordProgression(const ChordOptions& o) {
  Generated g;
  Mixer m(o.seconds, o.seed);
  const TempoPlan plan{o.bpm};
  const std::vector<double> beats = beatTimes(plan, o.seconds, 0.25);
  for (size_t n = 0; n + 1 < beats.size(); ++n) {
    const double t = beats[n], len = beats[n + 1] - t;
    if (t >= o.seconds) break;
    const int pos = static_cast<int>(n % 4);
    const int bar = static_cast<int>(n / 4);
    const int degree = PROGRESSION[static_cast<size_t>(bar % 8)];
    if (pos == 0) {
      addChordBar(m, o.key, degree, t, 4 * len - 0.05, 0.12, 0);
      const int rootPc = triad(o.key, degree)[0];
      // The bass root is folded into the octave from C2 to B2. In A minor, degree 3 has root 5,
      // and (9 + 5) % 12 = 2 gives note 38, D2.
      m.tone(36 + ((o.key.tonic + rootPc) % 12), t, 4 * len - 0.1, 0.25, 0, 3);
    }
    if (o.drums) {
      if (pos == 0 || pos == 2) m.kick(t, 0.7);
      if (pos == 1 || pos == 3) m.snare(t, 0.35);
      m.hat(t, 0.12);
    }
    g.truth.beats.push_back(t);
    if (pos == 0) g.truth.downbeats.push_back(t);
  }
  g.signal = m.finish();
  g.truth.name = o.name;
  g.truth.kind = "chords";
  g.truth.bpm = o.bpm;
  g.truth.key = o.key;
  g.truth.sources = {"bass", "harmony"};
  return g;
}

Generated makeInstrument(Instrument kind, double seconds, uint32_t seed) {
  Generated g;
  Mixer m(seconds, seed);
  g.truth.kind = "instrument";
  // The sustained tones start at 0.2 s and, with their release, end 0.1 s before the signal does,
  // so seconds has to be longer than 0.5. Only kind, name and sources are filled in the truth,
  // even for the cases that repeat at a steady interval.
  switch (kind) {
    case Instrument::BassTone:
      m.tone(31, 0.2, seconds - 0.5, 0.5, 0, 2, 0.05, 0.2);  // G1, about 49 Hz, and its octave
      g.truth.name = "bass-tone";
      g.truth.sources = {"bass"};
      break;
    case Instrument::PadTone:
      // Raised an octave, these are A4, C5 and E5, an A minor triad.
      for (int n : {57, 60, 64}) m.tone(n + 12, 0.2, seconds - 0.5, 0.2, 0, 3, 0.05, 0.2);
      g.truth.name = "pad-tone";
      g.truth.sources = {"harmony"};
      break;
    case Instrument::AirTone:
      // A bright sustained shimmer: partials spread over 3..12 kHz.
      for (int n : {103, 106, 109, 111, 114, 116, 119, 121, 124, 127}) {
        m.tone(n, 0.2, seconds - 0.5, 0.12, 0, 1, 0.05, 0.2);
      }
      g.truth.name = "air-tone";
      g.truth.sources = {"air"};
      break;
    case Instrument::Clicks: {
      const Panner centre(0);
      for (double t = 0.25; t < seconds; t += 0.5) {
        const size_t s = m.at(t);
        // A click is 24 samples of alternating sign that fade linearly: 0.9, -0.8625 and so on. It
        // uses no noise, so every click is identical whatever the seed.
        for (size_t k = 0; k < 24; ++k) m.add(s + k, (k % 2 ? -0.9 : 0.9) * (1 - k / 24.0), centre);
      }
      g.truth.name = "clicks";
      g.truth.sources = {"kick", "snare", "hats"};
      break;
    }
    case Instrument::KickOnly:
      for (double t = 0.25; t < seconds; t += 0.5) m.kick(t, 0.9);
      g.truth.name = "kick-only";
      g.truth.sources = {"kick"};
      break;
    case Instrument::HatsOnly:
      // Pan 0.9 puts the hats almost wholly on the right, with a gain of about 1.41 there against
      // 0.11 on the left.
      for (double t = 0.25; t < seconds; t += 0.25) m.hat(t, 0.5, 0.9);
      g.truth.name = "hats-only";
      g.truth.sources = {"hats"};
      break;
  }
  g.signal = m.finish();
  return g;
}

std::vector<Generated> standardSet() {
  std::vector<Generated> out;
  // One counter seeds the whole set in order: the plain grooves take 11 to 18, the variations 19
  // to 24, the chords 25 to 30 and the instruments 31 to 36. Inserting a signal in the middle
  // shifts the later seeds and changes their noise, so append new ones at the end.
  uint32_t seed = 11;
  const std::array<int, 8> tempi = {90, 100, 110, 120, 128, 140, 150, 165};
  for (size_t i = 0; i < tempi.size(); ++i) {
    GrooveOptions o;
    o.name = "groove-" + std::to_string(tempi[i]);
    o.tempo.bpm = tempi[i];
    // Steps of five semitones give eight different tonics: 0, 5, 10, 3, 8, 1, 6, 11. Major and
    // minor alternate.
    o.key = KeyTruth{static_cast<int>((i * 5) % 12), i % 2 == 1};
    o.seed = seed++;
    out.push_back(makeGroove(o));
  }
  // Variations, each changing one thing about a plain groove.
  const auto variant = [&](const std::string& name, double bpm, auto&& tweak) {
    GrooveOptions o;
    o.name = name;
    o.tempo.bpm = bpm;
    o.seed = seed++;
    // The tweak runs after the common settings, so it can override any of them.
    tweak(o);
    out.push_back(makeGroove(o));
  };
  variant("groove-swing-116", 116, [](GrooveOptions& o) { o.swing = 0.64; });
  variant("groove-noise-124", 124, [](GrooveOptions& o) { o.noise = 0.04; });
  variant("groove-panned-132", 132, [](GrooveOptions& o) { o.pannedParts = true; });
  variant("groove-gap-118", 118, [](GrooveOptions& o) { o.silence = std::make_pair(14.0, 18.0); });
  variant("step-110-130", 110, [](GrooveOptions& o) {
    o.tempo.stepTo = 130;
    o.tempo.stepAt = 15;
  });
  variant("ramp-100-130", 100, [](GrooveOptions& o) { o.tempo.rampTo = 130; });
  const std::array<KeyTruth, 6> keys = {KeyTruth{0, false}, KeyTruth{9, true},  KeyTruth{3, false},
                                        KeyTruth{6, true},  KeyTruth{7, false}, KeyTruth{2, true}};
  for (size_t i = 0; i < keys.size(); ++i) {
    ChordOptions o;
    o.key = keys[i];
    // Gives names such as chords-C and chords-Am. Names must stay unique across the set, because
    // they become the output file names.
    o.name = std::string("chords-") + noteName(keys[i].tonic) + (keys[i].minor ? "m" : "");
    // Odd positions hold the minor keys in this list, so the minor pieces have drums and the major
    // ones do not.
    o.drums = i % 2 == 1;
    o.seed = seed++;
    out.push_back(makeChordProgression(o));
  }
  for (Instrument k : {Instrument::BassTone, Instrument::PadTone, Instrument::AirTone,
                       Instrument::Clicks, Instrument::KickOnly, Instrument::HatsOnly}) {
    out.push_back(makeInstrument(k, 6, seed++));
  }
  return out;
}

// Returns false if the file cannot be opened or fewer frames are written than the signal has. Both
// channels must have the same length, as the left one sets the frame count.
bool writeWav(const std::string& path, const StereoSignal& s) {
  SF_INFO info{};
  info.samplerate = s.sampleRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  // libsndfile takes the channels interleaved, left then right for each frame, and converts the
  // floats to 16-bit samples itself.
  std::vector<float> inter(s.l.size() * 2);
  for (size_t i = 0; i < s.l.size(); ++i) {
    inter[2 * i] = s.l[i];
    inter[2 * i + 1] = s.r[i];
  }
  // sf_writef_float counts frames, not single values, so the result is compared with the length of
  // one channel.
  const sf_count_t written = sf_writef_float(f, inter.data(), static_cast<sf_count_t>(s.l.size()));
  sf_close(f);
  return written == static_cast<sf_count_t>(s.l.size());
}

}  // namespace velqa::tools
