// Stems: naming, the slot plan, the stem analyser's shared reference and onsets, and the
// stem voicer's slots and plan rebuilds.
#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "engine/analysis/sources.h"
#include "engine/analysis/stems.h"

namespace velqa::analysis {
namespace {

// Follows stems from file names to voices: names become ids, ids share out the 16 slots, and
// spectra with a time stamp become per-stem frames and then per-slot voices. The inputs are flat
// synthetic spectra, so level, pan and width follow from simple arithmetic. StemAnalyzer and
// StemVoicer carry state from one update to the next, so most of their tests run a stretch of
// warm-up frames with rising times before the frame they check.
TEST(StemNaming, FileNamesDecideTheKinds) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> ids;
  } cases[] = {
      {"a second vocal file is other",
       {"Lead Vocals.wav", "vocal double.wav", "Drums.wav"},
       {"vocals", "other", "drums"}},
      {"the four separator stems",
       {"drums.wav", "bass.wav", "vocals.wav", "other.wav"},
       {"drums", "bass", "vocals", "other"}},
      {"first match wins",
       {"vox bass.flac", "Perc Loop.wav", "Keys.wav", "GUITAR-DI.wav"},
       {"vocals", "drums", "piano", "guitar"}},
      {"folders do not count", {"/music/drums/bass.wav", "/x/vocals/pad.wav"}, {"bass", "other"}},
      {"a taken kind becomes other",
       {"drum1.wav", "drum2.wav", "piano.wav", "piano2.wav"},
       {"drums", "other", "piano", "other"}},
  };
  // Ids are given out in file order, and a kind can be taken once. "vox bass.flac" matches two
  // kinds and becomes vocals, while upper case in "GUITAR-DI.wav" makes no difference.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameStems(c.files), c.ids);
  }
}

TEST(StemPlan, SlotCountsSplitSixteenSlots) {
  const struct {
    const char* name;
    std::vector<std::string> ids;
    std::vector<int> counts;
  } cases[] = {
      {"vocals and drums", {"vocals", "drums"}, {6, 10}},
      {"the separator's four", {"drums", "bass", "other", "vocals"}, {6, 3, 4, 3}},
      {"one stem takes all", {"bass"}, {16}},
      {"unknown ids weigh 3", {"synth", "drums"}, {6, 10}},
      {"six kinds", {"drums", "bass", "vocals", "guitar", "piano", "other"}, {4, 3, 2, 2, 2, 3}},
      {"eight stems, at least one each",
       {"piano", "piano", "piano", "piano", "piano", "piano", "piano", "drums"},
       {2, 2, 2, 2, 2, 1, 1, 4}},
      {"no stems", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Slots are shared in proportion to weight: an unknown id at 3 beside drums getting 10 of 16
    // means drums weigh 5, as 16 × 3/8 = 6 and 16 × 5/8 = 10.
    const std::vector<int> counts = slotCounts(c.ids);
    EXPECT_EQ(counts, c.counts);
    int sum = 0;
    for (int n : counts) sum += n;
    // With no stems there is nobody to give slots to, so the list is empty and the sum is 0
    // instead of N_SLOTS.
    if (!c.ids.empty()) {
      EXPECT_EQ(sum, N_SLOTS);
    }
  }
}

TEST(StemPlan, SlotsSortedByCentre) {
  const std::vector<StemSlot> slots = planSlots({"drums", "bass", "other", "vocals"});
  ASSERT_EQ(slots.size(), 16u);
  const std::vector<std::string> owners = {"bass",   "drums", "bass",  "other",  "vocals", "drums",
                                           "bass",   "other", "drums", "vocals", "drums",  "other",
                                           "vocals", "drums", "other", "drums"};
  for (size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slots[i].id, owners[i]);
    if (i) {
      // Comparing f0 + f1 orders the slots by centre, since halving both sides would change
      // nothing. Slots of different stems may overlap, so their edges alone would not give this
      // order.
      EXPECT_LE(slots[i - 1].f0 + slots[i - 1].f1, slots[i].f0 + slots[i].f1);
    }
  }
  // The bass's three slots split 0..0.18 on the 1.4 curve.
  EXPECT_DOUBLE_EQ(slots[0].f0, 0);
  // Edge k of the bass's three slots is 0.18 × (k/3)^1.4, which makes the low slots narrower; the
  // first ends at about 0.039.
  EXPECT_NEAR(slots[0].f1, 0.18 * std::pow(1.0 / 3, 1.4), 1e-12);
  // Index 6 is the third bass slot in the sorted list, after indices 0 and 2, so it ends at the
  // top of the bass range.
  EXPECT_NEAR(slots[6].f1, 0.18, 1e-12);
}

// A flat spectrum of `level` on both channels (pan moves it right when positive).
StemInput flat(const std::string& id, float level, float pan = 0, size_t bins = 1024) {
  StemInput in;
  in.id = id;
  // The two factors keep the channel mean at level and make (r − l) / (r + l) equal pan: level 0.1
  // with pan 0.5 gives 0.05 and 0.15.
  in.l.assign(bins, level * (1 - pan));
  in.r.assign(bins, level * (1 + pan));
  return in;
}

TEST(StemAnalyzer, SharedReferenceKeepsQuietStemsQuiet) {
  StemAnalyzer a;
  std::vector<StemFrame> f;
  // Two seconds of constant input at 60 frames per second let the level reference settle before
  // the amplitudes are checked.
  for (int i = 0; i < 120; ++i)
    f = a.update({flat("drums", 0.4f), flat("bass", 0.1f, 0.5f)}, i / 60.0);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].id, "drums");
  EXPECT_GT(f[0].amp, 0.9);
  // One reference for both: the quiet stem is about (0.1/0.4)^0.75 of the loud one.
  EXPECT_NEAR(f[1].amp, std::pow(0.25, 0.75) * f[0].amp, 0.03);
  EXPECT_NEAR(f[1].pan, 0.5, 1e-6);
  EXPECT_NEAR(f[1].width, 0.5, 1e-6);
  EXPECT_NEAR(f[0].pan, 0, 1e-9);
}

TEST(StemAnalyzer, OnsetsKeepTheRefractoryAndTheGate) {
  const struct {
    const char* name;
    float quiet, loud;
    double gap;  // seconds between the two hits
    int onsets;  // expected onsets after the first frame
  } cases[] = {
      {"two hits far apart", 0.05f, 0.5f, 0.2, 2},
      {"second hit inside 0.07 s", 0.05f, 0.5f, 0.05, 1},
      {"below the gate no onset", 0.0f, 0.025f, 0.2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StemAnalyzer a;
    int onsets = 0;
    double t = 0;
    // The quiet frames give the detector a baseline, and their onsets are not counted. t is
    // advanced inside the call, so it ends on the time of the last frame, which the hits are
    // placed after.
    for (int i = 0; i < 60; ++i) a.update({flat("drums", c.quiet)}, t += 1.0 / 60);
    const auto hit = [&](double at) {
      // A jump at `at`, back down after one frame.
      std::vector<StemFrame> f = a.update({flat("drums", c.loud)}, at);
      onsets += f[0].onset;
      // Dropping back 1/240 s later makes the second hit a fresh rise even at the 0.05 s gap. The
      // onset flag of this frame is counted too, so a false onset on the way down would fail the
      // test.
      f = a.update({flat("drums", c.quiet)}, at + 1.0 / 240);
      onsets += f[0].onset;
    };
    // The first hit comes 0.1 s after the warm-up, longer than the 0.07 s refractory time, so an
    // onset in the last quiet frame could not block it.
    hit(t + 0.1);
    hit(t + 0.1 + c.gap);
    EXPECT_EQ(onsets, c.onsets);
  }
}

TEST(StemAnalyzer, ReadsAtMostEightStems) {
  StemAnalyzer a;
  std::vector<StemInput> in;
  for (int i = 0; i < 10; ++i) in.push_back(flat("other", 0.2f));
  // Ten stems go in and the surplus is dropped without an error; repeated ids are accepted as
  // separate stems.
  EXPECT_EQ(a.update(in, 0).size(), MAX_STEMS);
}

TEST(StemVoicer, RebuildsThePlanOnlyWhenTheIdsChange) {
  const struct {
    const char* name;
    std::vector<std::string> ids;
    int builds;  // after this step
  } steps[] = {
      {"first set", {"drums", "bass"}, 1},
      {"same set", {"drums", "bass"}, 1},
      {"same set again", {"drums", "bass"}, 1},
      {"other order", {"bass", "drums"}, 2},
      {"one more stem", {"bass", "drums", "vocals"}, 3},
      {"back", {"bass", "drums", "vocals"}, 3},
  };
  StemVoicer v;
  double t = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::vector<StemInput> in;
    for (const auto& id : s.ids) in.push_back(flat(id, 0.2f));
    const StemVoicesFrame f = v.update(in, t += 1.0 / 60);
    // The count is cumulative, so an unchanged id list must leave it as it was. Order matters:
    // swapping the same two ids costs a rebuild.
    EXPECT_EQ(v.planBuilds(), s.builds);
    EXPECT_EQ(f.voices.size(), 16u);
    // Voices and slotStem run in parallel, one entry per slot however many stems there are, while
    // stems has one entry per input.
    EXPECT_EQ(f.slotStem.size(), 16u);
    EXPECT_EQ(f.stems.size(), s.ids.size());
  }
}

TEST(StemVoicer, VoicesFollowTheirOwnStem) {
  // Drums hit while the bass holds: only drum slots fire, each with a pan event; the bass
  // slots keep their level and pan.
  StemVoicer v;
  double t = 0;
  const auto in = [](float drums) {
    return std::vector<StemInput>{flat("drums", drums), flat("bass", 0.3f, -0.5f)};
  };
  // A second of faint drums beside a steady bass sets the baseline, so the jump to 0.4 in the next
  // frame is a rise in the drums alone.
  for (int i = 0; i < 60; ++i) v.update(in(0.01f), t += 1.0 / 60);
  const StemVoicesFrame f = v.update(in(0.4f), t += 1.0 / 60);
  int drumOnsets = 0;
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    if (f.slotStem[i] == "bass") {
      EXPECT_FALSE(f.voices[i].onset);
      // The bass input has pan −0.5 throughout, so a shift here would mean that drum energy leaked
      // into a bass slot.
      EXPECT_NEAR(f.voices[i].pan, -0.5, 1e-6);
      EXPECT_GT(f.voices[i].amp, 0.3);
    } else {
      drumOnsets += f.voices[i].onset;
    }
    if (i) {
      // Voices come out in rising frequency whichever stem owns them; the 1e-9 only absorbs
      // rounding.
      EXPECT_GE(f.voices[i].freq, f.voices[i - 1].freq - 1e-9);
    }
  }
  // Drums own 10 of the 16 slots in this plan and each of them fires, leaving the 6 bass slots
  // silent as events.
  EXPECT_EQ(drumOnsets, 10);
  EXPECT_EQ(f.panEvents.size(), 10u);
  ASSERT_EQ(f.stems.size(), 2u);
  // Stem frames keep the input order, so index 0 is the drums and index 1 the bass.
  EXPECT_TRUE(f.stems[0].onset);
  EXPECT_FALSE(f.stems[1].onset);
  // The stems become real-stem sources.
  const auto sources = sourcesFromStems(f.stems);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].provenance, PROVENANCE_REAL_STEM);
}

TEST(StemVoicer, SilenceGatesVoicesAndEvents) {
  StemVoicer v;
  StemVoicesFrame f;
  // A single pulse of 0.015 arrives at frame 30 in otherwise silent input. f is overwritten on
  // each pass, so the checks below see the last frame, 29 frames after the pulse.
  for (int i = 0; i < 60; ++i) f = v.update({flat("drums", i == 30 ? 0.015f : 0.0f)}, i / 60.0);
  for (const Voice& voice : f.voices) {
    EXPECT_EQ(voice.amp, 0);
    EXPECT_FALSE(voice.onset);
  }
  EXPECT_TRUE(f.panEvents.empty());
}

TEST(StemVoicer, ShortSpectraReadZerosPastTheEnd) {
  StemVoicer v;
  // One spectrum has 5 bins and the other none, while slots reach far higher. Bins past the end
  // count as zero, and an empty stem must not turn a division into NaN or infinity.
  const StemVoicesFrame f = v.update({flat("drums", 0.3f, 0, 5), flat("bass", 0.3f, 0, 0)}, 0);
  ASSERT_EQ(f.voices.size(), 16u);
  for (const Voice& voice : f.voices) EXPECT_TRUE(std::isfinite(voice.amp));
}

}  // namespace
}  // namespace velqa::analysis
