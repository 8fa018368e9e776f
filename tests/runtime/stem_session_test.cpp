// Stems in the audio session: the muted stem session following the file player, stem sets
// played or refused, the stem cache, and background separation with its hot swap.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "runtime/audio/audio_session.h"
#include "runtime/audio/stem_separation.h"
#include "runtime/audio/stem_session.h"
#include "signal_gen.h"
#include "tests/support/temp_dir.h"

namespace velqa::runtime {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;

// A stereo tone of `hz` over a bed of noise (the analysers see a broad spectrum) for
// `seconds` at 48 kHz.
tools::StereoSignal tone(double hz, double seconds, float amp = 0.4f) {
  tools::StereoSignal s;
  const size_t n = static_cast<size_t>(seconds * s.sampleRate);
  s.l.resize(n);
  s.r.resize(n);
  std::mt19937 gen(static_cast<unsigned>(hz));
  std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
  for (size_t i = 0; i < n; ++i) {
    s.l[i] = amp * static_cast<float>(std::sin(2 * M_PI * hz * i / s.sampleRate)) + noise(gen);
    s.r[i] = s.l[i];
  }
  return s;
}

pa::DecodedAudio decoded(const tools::StereoSignal& s) {
  pa::DecodedAudio d;
  d.channels = 2;
  d.sampleRate = s.sampleRate;
  d.frames = static_cast<int64_t>(s.l.size());
  for (size_t i = 0; i < s.l.size(); ++i) {
    d.interleaved.push_back(s.l[i]);
    d.interleaved.push_back(s.r[i]);
  }
  return d;
}

TEST(StemSession, FollowsTheFilePlayer) {
  const tools::StereoSignal a = tone(110, 2), b = tone(1800, 2);
  pa::FilePlayer player(pa::ClockKind::Manual);
  ASSERT_TRUE(player.load(decoded(a), "mix", false, nullptr));
  player.play();
  StemSession stems({{"bass", a.l, a.r}, {"vocals", b.l, b.r}}, a.sampleRate, player,
                    pa::ClockKind::Manual, false);
  ASSERT_TRUE(stems.started());
  const auto render = [&](int quanta) {
    player.context()->renderQuanta(quanta);
    stems.context()->renderQuanta(quanta);
  };
  double now = 100;
  render(100);
  stems.pump(now);
  EXPECT_NEAR(stems.position(), player.currentTime(), 1e-9);
  auto f = stems.read(0.5);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->voices.size(), 16u);
  ASSERT_EQ(f->stems.size(), 2u);
  EXPECT_EQ(f->stems[0].id, "bass");
  EXPECT_GT(f->stems[0].amp, 0.1);

  // Pause: the graph stops and nothing is read (frozen analysers would report stale energy).
  player.pause();
  stems.pump(now += 0.1);
  EXPECT_TRUE(stems.paused());
  EXPECT_EQ(stems.context()->state(), pa::ContextState::Suspended);
  EXPECT_FALSE(stems.read(0.6));
  const int before = stems.resyncs();

  // Play: resumes and re-syncs.
  player.play();
  stems.pump(now += 0.1);
  EXPECT_FALSE(stems.paused());
  EXPECT_EQ(stems.resyncs(), before + 1);
  EXPECT_TRUE(stems.read(0.7));

  // A seek re-syncs at once.
  player.seek(1.25);
  stems.pump(now += 0.1);
  EXPECT_NEAR(stems.position(), 1.25, 1e-4);
  EXPECT_EQ(stems.resyncs(), before + 2);

  // Drift: the stems run ahead; only the check every 2 s pulls them back.
  stems.context()->renderQuanta(80);  // about 0.21 s ahead
  stems.pump(now += 1);
  EXPECT_GT(stems.position() - player.currentTime(), StemSession::MAX_DRIFT_SEC);
  stems.pump(now += 1.5);
  EXPECT_NEAR(stems.position(), player.currentTime(), 1e-4);
  EXPECT_EQ(stems.resyncs(), before + 3);
  // A small drift is left alone.
  stems.context()->renderQuanta(20);  // about 0.05 s
  stems.pump(now += 2.5);
  EXPECT_EQ(stems.resyncs(), before + 3);

  // The end pauses the stems.
  player.context()->renderQuanta(400);
  ASSERT_TRUE(player.ended());
  stems.pump(now += 0.1);
  EXPECT_TRUE(stems.paused());
  EXPECT_FALSE(stems.read(3));
}

// Writes a signal as a WAV file named `name` in `dir`; returns its path.
std::string wav(const fs::path& dir, const std::string& name, const tools::StereoSignal& s) {
  const std::string path = (dir / name).string();
  EXPECT_TRUE(tools::writeWav(path, s));
  return path;
}

TEST(AudioSession, StemSetsPlayOrAreRefused) {
  testing::TempDir dir("velqa-stems");
  const std::string song = wav(dir.path(), "song.wav", tone(440, 3));
  const std::string drums = wav(dir.path(), "Drums.wav", tone(3000, 3));
  const std::string bass = wav(dir.path(), "bass.wav", tone(80, 3));
  const std::string shortBass = wav(dir.path(), "bass short.wav", tone(80, 1.5));
  std::ofstream(dir.path() / "broken.wav") << "RIFF and nothing else";
  const std::string broken = (dir.path() / "broken.wav").string();

  AudioSession s(nullptr, {pa::ClockKind::Manual, false});
  ASSERT_TRUE(s.loadFile(song));
  const struct {
    const char* name;
    std::vector<std::string> files;
    const char* reason;  // part of the refusal
  } refused[] = {
      {"lengths differ", {drums, shortBass}, "the stems differ in length (1.50 s to 3.00 s)"},
      {"a file cannot be read", {drums, broken}, "broken.wav: "},
      {"no files", {}, "no files"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(s.loadStems(c.files, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The current source keeps playing.
    EXPECT_EQ(s.sourceLabel(), "song.wav");
    EXPECT_TRUE(s.connected());
    EXPECT_TRUE(s.filePlayer()->playing());
    EXPECT_EQ(s.stemSession(), nullptr);
  }

  std::string error;
  ASSERT_TRUE(s.loadStems({drums, bass}, &error)) << error;
  EXPECT_EQ(s.sourceLabel(), "stems ×2");
  ASSERT_NE(s.stemSession(), nullptr);
  EXPECT_EQ(s.stemSession()->ids(), (std::vector<analysis::StemId>{"drums", "bass"}));
  s.context()->renderQuanta(60);
  s.stemSession()->context()->renderQuanta(60);
  EXPECT_TRUE(s.pump());
  auto f = s.readStems(1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->slotStem.size(), 16u);
  ASSERT_EQ(f->stems.size(), 2u);
  EXPECT_GT(f->stems[0].amp, 0.2);
  EXPECT_GT(f->stems[1].amp, 0.2);
  // The mix the player plays feeds the mix's analyser.
  EXPECT_TRUE(s.stereo().readChannels());
  // Paused: no stems, the frame falls back to the mix's voices.
  s.filePlayer()->pause();
  s.pump();
  EXPECT_FALSE(s.readStems(1.1));
  // Any source change ends the stem session.
  ASSERT_TRUE(s.loadFile(song));
  EXPECT_EQ(s.stemSession(), nullptr);
  EXPECT_FALSE(s.readStems(1.2));
}

TEST(StemCache, KeysHashTheWholeFile) {
  testing::TempDir dir("velqa-stem-key");
  // Equal size and an equal first MiB: only the last byte differs.
  std::vector<char> bytes((size_t{1} << 20) + 4096);
  std::mt19937 gen(5);
  for (char& c : bytes) c = static_cast<char>(gen());
  const auto write = [&](const std::string& name) {
    std::ofstream o(dir.path() / name, std::ios::binary);
    o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return (dir.path() / name).string();
  };
  const std::string a = write("a.bin");
  bytes.back() ^= 1;
  const std::string b = write("b.bin");
  const auto ka = stemCacheKey(a), kb = stemCacheKey(b);
  ASSERT_TRUE(ka && kb);
  EXPECT_NE(*ka, *kb);
  EXPECT_EQ(ka->size(), 64u + 1 + 7);  // hex digest, ":" and the size
  EXPECT_EQ(ka->substr(64), ":" + std::to_string(bytes.size()));
  EXPECT_EQ(*stemCacheKey(a), *ka);
  EXPECT_FALSE(stemCacheKey((dir.path() / "missing").string()));
}

analysis::SeparatedStems smallSet(float value) {
  analysis::SeparatedStems s;
  for (const char* id : analysis::STEM_ORDER) {
    s.ids.push_back(id);
    s.channels.push_back({std::vector<float>(100, value), std::vector<float>(100, -value)});
  }
  return s;
}

TEST(StemCache, KeepsTheThreeMostRecentAndNeverReadsAHalfEntry) {
  testing::TempDir dir("velqa-stem-cache");
  StemCache cache(dir.path().string());
  EXPECT_FALSE(cache.get("a:1"));
  ASSERT_TRUE(cache.put("a:1", smallSet(0.1f)));
  ASSERT_TRUE(cache.put("b:1", smallSet(0.2f)));
  ASSERT_TRUE(cache.put("c:1", smallSet(0.3f)));
  // Reading "a" makes it the most recent; the next store drops the least recently used, "b".
  const auto a = cache.get("a:1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ids, (std::vector<analysis::StemId>{"drums", "bass", "other", "vocals"}));
  EXPECT_EQ(a->channels[2][1][50], -0.1f);
  ASSERT_TRUE(cache.put("d:1", smallSet(0.4f)));
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"d:1", "a:1", "c:1"}));
  EXPECT_FALSE(cache.get("b:1"));

  // A cut-off entry (a crash mid-write without the rename) and a leftover temporary file
  // read as misses and are not entries.
  const fs::path entry = dir.path() / "c-1.stems";
  const auto size = fs::file_size(entry);
  fs::resize_file(entry, size - 10);
  EXPECT_FALSE(cache.get("c:1"));
  std::ofstream(dir.path() / "e-1.stems.tmp.1.2") << "half";
  EXPECT_EQ(cache.keys().size(), 3u);
  EXPECT_FALSE(cache.get("e:1"));
}

TEST(StemSeparation, ASecondSeparationIsServedFromTheCache) {
  testing::TempDir dir("velqa-stem-sep");
  const tools::StemMix m = tools::makeStemMix(3, 120, 2);
  const std::string song = wav(dir.path(), "song.wav", m.mix);
  SessionOptions o{pa::ClockKind::Manual, false};
  o.separate = true;
  o.stemCacheDir = (dir.path() / "cache").string();
  o.separationProcessors = 2;
  AudioSession s(nullptr, o);
  std::vector<analysis::SeparationStatus> seen;
  auto unsubscribe =
      s.onSeparation([&](const analysis::SeparationStatus& st) { seen.push_back(st); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].state, "idle");
  // Pumps until the separation is over (bounded: a slow machine fails, never hangs).
  const auto settle = [&] {
    for (int i = 0; i < 3000; ++i) {
      s.pump();
      const std::string& st = s.separationStatus().state;
      if (st == "live" || st == "failed") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(run);
    seen.clear();
    ASSERT_TRUE(s.loadFile(song));
    settle();
    ASSERT_EQ(s.separationStatus().state, "live");
    // The first file starts from idle; the second one's load resets the status to idle first.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[std::string(run) == "first" ? 0 : 1].state, "working");
    ASSERT_NE(s.stemSession(), nullptr);
    EXPECT_EQ(s.stemSession()->ids(),
              (std::vector<analysis::StemId>{"drums", "bass", "other", "vocals"}));
    std::vector<std::string> phases;
    for (const auto& st : seen) phases.push_back(st.phase.value_or(""));
    if (std::string(run) == "first") {
      EXPECT_EQ(phases.back(), "done · built-in spectral separator");
    } else {
      EXPECT_EQ(phases.back(), "cached");
    }
  }
  EXPECT_EQ(StemCache(o.stemCacheDir).keys().size(), 1u);
  // A source change drops the stems and the status goes back to idle.
  ASSERT_TRUE(s.loadStems({song, song}));
  EXPECT_EQ(s.separationStatus().state, "idle");
  unsubscribe();
}

}  // namespace
}  // namespace velqa::runtime
