// Cast-protocol messages: the validator's reasons in their order, hints to a track map, the
// receiver's snapshot queue and the sender's pacing; and the fuzz corpus as regression cases.
#include "engine/analysis/cast_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/cast_message_checks.h"

namespace velqa::analysis {
namespace {

// Exercises cast messages on both ends: raw JSON goes through the validator, hints become a track
// map, snapshots pass through the receiver's queue, and what the sender emits is fed back to the
// validator. The string builders make well-formed messages that a table row can spoil in one
// place, while frameOf and snapshot build the decoded form the receiver accepts. Receiver and
// sender keep state between calls, so the order of reads and steps within a case matters. The last
// test runs stored input files through a shared checker.
std::string source(const std::string& id, const std::string& extra = "") {
  std::string s = R"({"id":")" + id +
                  R"(","label":"L","kind":"drum","provenance":"estimated-band","confidence":0.5,)"
                  R"("active":true,"amp":0.5,"onset":false,"onsetStrength":0,"brightness":0.5,)"
                  R"("hue":0.5)";
  // The extra text replaces the pan field instead of following it, which is how a row can leave
  // pan out altogether. It must bring its own leading comma.
  s += extra.empty() ? R"(,"pan":0)" : extra;
  return s + "}";
}

// Both arguments are spliced in as raw JSON, so an empty list gives a valid empty array and the
// message still parses.
std::string sourcesMsg(const std::string& list, const std::string& at = "0") {
  return R"({"v":1,"k":"sources","atSample":)" + at + R"(,"sources":[)" + list + "]}";
}

// The ids s0, s1 and so on are distinct, so a list of 33 fails on its size and not on duplicate
// ids.
std::string many(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += (i ? "," : "") + source("s" + std::to_string(i));
  return list;
}

// Rows with two faults pin the order of the checks. A missing version beside an unknown kind
// reports the version, and a zero rate beside a negative start reports the rate.
TEST(CastProtocol, ValidatorReasonsInOrder) {
  const struct {
    const char* name;
    std::string raw;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"not json", "{", "not an object"},
      {"array", "[1]", "not an object"},
      {"version 2", R"({"v":2,"k":"meta"})", "unknown cast version 2"},
      {"version missing, kind wrong too", R"({"k":"nope"})", "unknown cast version none"},
      {"rate as text", R"({"v":1,"k":"meta","sampleRate":"48000","startSample":0})",
       "bad sampleRate"},
      {"rate zero before bad start", R"({"v":1,"k":"meta","sampleRate":0,"startSample":-1})",
       "bad sampleRate"},
      {"start fractional", R"({"v":1,"k":"meta","sampleRate":48000,"startSample":1.5})",
       "bad startSample"},
      {"duration zero", R"({"v":1,"k":"meta","sampleRate":48000,"startSample":0,"durationSec":0})",
       "bad durationSec"},
      {"identity title number",
       R"({"v":1,"k":"meta","sampleRate":48000,"startSample":0,"identity":{"title":5}})",
       "bad identity"},
      {"identity too long",
       R"({"v":1,"k":"meta","sampleRate":48000,"startSample":0,"identity":{"isrc":")" +
           std::string(513, 'a') + "\"}}",
       "bad identity"},
      {"meta ok", R"({"v":1.0,"k":"meta","sampleRate":44100,"startSample":0,"other":[1]})", ""},
      {"one beat", R"({"v":1,"k":"hints","beats":[5]})", "hints.beats missing/short"},
      {"beats not list", R"({"v":1,"k":"hints","beats":"0,1"})", "hints.beats missing/short"},
      {"beat negative", R"({"v":1,"k":"hints","beats":[-1,5]})",
       "hints.beats has bad entries (want non-negative integer sample indices)"},
      {"beat beyond 2^53", R"({"v":1,"k":"hints","beats":[0,9007199254740992]})",
       "hints.beats has bad entries (want non-negative integer sample indices)"},
      {"beat at 2^53-1", R"({"v":1,"k":"hints","beats":[0,9007199254740991]})", ""},
      {"beats equal", R"({"v":1,"k":"hints","beats":[5,5]})",
       "hints.beats not strictly increasing"},
      {"downbeats not list", R"({"v":1,"k":"hints","beats":[0,5],"downbeats":5})",
       "hints.downbeats invalid"},
      {"downbeats decreasing", R"({"v":1,"k":"hints","beats":[0,5],"downbeats":[5,0]})",
       "hints.downbeats invalid"},
      {"downbeat off beat", R"({"v":1,"k":"hints","beats":[0,5],"downbeats":[3]})",
       "hints.downbeats not a subset of beats"},
      {"at missing", R"({"v":1,"k":"sources","sources":[]})", "bad atSample"},
      {"sources empty", sourcesMsg(""), "sources missing/empty"},
      {"33 sources", sourcesMsg(many(33)), "sources too large"},
      {"32 sources", sourcesMsg(many(32)), ""},
      {"pan 1.5", sourcesMsg(source("kick", R"(,"pan":1.5)")),
       "sources has invalid entries (want full SourceFrames, ranges checked)"},
      {"pan missing", sourcesMsg(source("kick", R"(,"x":1)")),
       "sources has invalid entries (want full SourceFrames, ranges checked)"},
      {"reserved id", sourcesMsg(source("toString")),
       "sources has invalid entries (want full SourceFrames, ranges checked)"},
      {"empty id", sourcesMsg(source("")),
       "sources has invalid entries (want full SourceFrames, ranges checked)"},
      {"id of 512 four-byte characters counts 1024 units", sourcesMsg(source([] {
         // Each of these characters is a surrogate pair in UTF-16, so 512 of them make 1024 units
         // and 2048 bytes, where a count of characters would give only 512.
         std::string s;
         for (int i = 0; i < 512; ++i) s += "\xF0\x9F\x8E\xB5";
         return s;
       }())),
       "sources has invalid entries (want full SourceFrames, ranges checked)"},
      {"two kicks", sourcesMsg(source("kick") + "," + source("kick")), "sources has duplicate ids"},
      {"bad entry before duplicate",
       sourcesMsg(source("kick") + "," + source("kick") + "," + source("x", R"(,"pan":2)")),
       "sources has invalid entries (want full SourceFrames, ranges checked)"},
      {"unknown kind", R"({"v":1,"k":"chat"})", "unknown message kind chat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CastValidation r = validateCastMessage(c.raw);
    // An accepted message must also carry an empty reason, so the flag and the text cannot
    // disagree.
    EXPECT_EQ(r.ok(), c.reason.empty());
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(CastProtocol, HintsToTrackMap) {
  // Positions are in samples. At 48000 per second a step of 24000 is half a second, or 120 BPM,
  // and sixteen such beats run from 0 to 7.5 s.
  const auto beatsEvery = [](int64_t step, int n, int64_t from = 0) {
    std::vector<int64_t> b;
    for (int i = 0; i < n; ++i) b.push_back(from + step * i);
    return b;
  };
  // The beat counts follow from the cut-offs. A start at 240000 drops the first ten of sixteen
  // beats and leaves 6. A duration of 3 s keeps 0, 0.5 and so on up to 3.0, which is 7, so a beat
  // exactly on the end stays. The rubato row has intervals of 24000 and 12000: their median gives
  // 120 BPM, whereas their mean of 20000 would give 144.
  const struct {
    const char* name;
    CastHints hints;
    CastMeta meta;
    std::optional<double> bpm;  // none: no map
    const char* gridClass;
    size_t beats;
  } cases[] = {
      {"120 bpm tight",
       {beatsEvery(24000, 16), std::nullopt},
       {48000, 0, {}, {}},
       120.0,
       "tight",
       16},
      {"before the start dropped",
       {beatsEvery(24000, 16), std::nullopt},
       {48000, 24000 * 10, {}, {}},
       120.0,
       "tight",
       6},
      {"beyond duration dropped",
       {beatsEvery(24000, 16), std::nullopt},
       {48000, 0, 3.0, {}},
       120.0,
       "tight",
       7},
      {"one beat left",
       {beatsEvery(24000, 16), std::nullopt},
       {48000, 24000 * 15, {}, {}},
       std::nullopt,
       "",
       0},
      {"intervals too long",
       {beatsEvery(48000 * 3, 4), std::nullopt},
       {48000, 0, {}, {}},
       std::nullopt,
       "",
       0},
      {"alternating intervals are rubato",
       {{0, 24000, 36000, 60000, 84000, 96000, 120000}, std::nullopt},
       {48000, 0, {}, {}},
       120.0,
       "rubato",
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto map = hintsToTrackMap(c.hints, c.meta);
    ASSERT_EQ(map.has_value(), c.bpm.has_value());
    if (!map) continue;
    ASSERT_TRUE(map->grid);
    EXPECT_DOUBLE_EQ(map->grid->bpm, *c.bpm);
    EXPECT_EQ(map->grid->gridClass, c.gridClass);
    EXPECT_EQ(map->grid->beats.size(), c.beats);
    EXPECT_EQ(map->source, "cast/1");
    // Without a stated duration the map ends half a second after its last beat, which is also one
    // beat at the tempo of these rows. The first row ends at 7.5 + 0.5 = 8 s.
    if (!c.meta.durationSec) {
      EXPECT_DOUBLE_EQ(map->durationSec, map->grid->beats.back() + 0.5);
    }
  }
  // Downbeats that are beats are kept; two or more make it into the grid.
  CastHints h{beatsEvery(24000, 16), std::vector<int64_t>{0, 96000, 192000}};
  const auto map = hintsToTrackMap(h, {48000, 0, {}, {}});
  ASSERT_TRUE(map && map->grid->downbeats);
  // The grid holds seconds, not samples: 96000 / 48000 = 2 and 192000 / 48000 = 4.
  EXPECT_EQ(*map->grid->downbeats, (std::vector<double>{0, 2, 4}));
}

// The strength is nonzero only with an onset, so a receiver test can tell whether both were
// cleared. Fields not set here keep their defaults, and the sender test needs those to pass the
// validator.
SourceFrame frameOf(const std::string& id, double amp, bool onset) {
  SourceFrame s;
  s.id = id;
  s.provenance = "manual";
  s.amp = amp;
  s.onset = onset;
  s.onsetStrength = onset ? 0.8 : 0;
  return s;
}

// The amplitude doubles as a tag: the tests recognise by it which snapshot a read returned.
CastMessage snapshot(int64_t at, double amp, bool onset = true) {
  CastMessage m;
  m.kind = CastMessage::Kind::Sources;
  m.sources.atSample = at;
  m.sources.sources = {frameOf("kick", amp, onset)};
  return m;
}

TEST(CastProtocol, ReceiverQueue) {
  constexpr double R = 48000;
  // Each row places reads around the limits. A snapshot 0.5 s old is refused, one 0.29 s old is
  // still returned and one 0.31 s old is not. One 4 s ahead waits in the queue, while one 10 s
  // ahead is thrown away.
  const struct {
    const char* name;
    std::vector<int64_t> queued;  // snapshots at these samples, amp = index + 1
    std::vector<double> reads;    // playout positions of successive reads
    std::vector<double> wantAmp;  // amp returned per read, -1 for none
    std::vector<bool> wantOnset;  // the onset flag returned per read
    size_t leftQueued;
  } cases[] = {
      {"no clock", {0}, {}, {}, {}, 1},
      {"stale snapshot never applied",
       {static_cast<int64_t>(10 * R)},
       {10.5 * R},
       {-1},
       {false},
       0},
      {"ten seconds ahead dropped on the next read",
       {static_cast<int64_t>(11 * R)},
       {1 * R},
       {-1},
       {false},
       0},
      {"four seconds ahead waits",
       {static_cast<int64_t>(5 * R)},
       {1 * R, 5 * R},
       {-1, 1},
       {false, true},
       0},
      {"two due: the newer wins",
       {static_cast<int64_t>(R), static_cast<int64_t>(1.1 * R)},
       {1.2 * R, 1.25 * R},
       {2, 2},
       {true, false},
       0},
      {"out of order: a far-future head does not block",
       {static_cast<int64_t>(100 * R), static_cast<int64_t>(R)},
       {1.05 * R},
       {2},
       {true},
       0},
      {"onsets fire once, then expire after 0.3 s",
       {static_cast<int64_t>(R)},
       {1.0 * R, 1.1 * R, 1.29 * R, 1.31 * R},
       {1, 1, 1, -1},
       {true, false, false, false},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CastReceiver r;
    for (size_t i = 0; i < c.queued.size(); ++i)
      r.accept(snapshot(c.queued[i], static_cast<double>(i + 1)));
    if (c.reads.empty()) {
      // A read without a playout position returns nothing and must not consume the queue; the row
      // expects its snapshot still to be there.
      EXPECT_FALSE(r.read(std::nullopt));
    }
    for (size_t i = 0; i < c.reads.size(); ++i) {
      SCOPED_TRACE(i);
      // The reads of a row share one receiver, so a later result depends on the earlier reads: the
      // onset flag is true on the first read of a snapshot and false on the next.
      const auto got = r.read(c.reads[i]);
      ASSERT_EQ(got.has_value(), c.wantAmp[i] >= 0);
      if (!got) continue;
      EXPECT_DOUBLE_EQ(got->at(0).amp, c.wantAmp[i]);
      EXPECT_EQ(got->at(0).onset, c.wantOnset[i]);
      if (!c.wantOnset[i]) {
        EXPECT_EQ(got->at(0).onsetStrength, 0);
      }
    }
    EXPECT_EQ(r.queued(), c.leftQueued);
  }
}

TEST(CastProtocol, ReceiverBoundsAndRate) {
  CastReceiver r;
  // Nothing is read in between, so only the queue limit can hold the size down. Position and
  // amplitude rise together, which makes 99 the mark of the newest snapshot.
  for (int i = 0; i < 100; ++i) r.accept(snapshot(1000 + i, i));
  EXPECT_EQ(r.queued(), CAST_QUEUE_LIMIT);
  // The oldest went: the newest due one is the last accepted.
  const auto got = r.read(1200);
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->at(0).amp, 99);
  // A meta message sets the wire rate, which scales the stale window; a reset restores it.
  CastMessage meta;
  meta.kind = CastMessage::Kind::Meta;
  meta.meta.sampleRate = 1000;
  r.accept(meta);
  EXPECT_EQ(r.wireRate(), 1000);
  // At 1000 samples per second the 0.3 s window is 300 samples, so 301 after the last snapshot is
  // just too late. At 48000 the same distance would be about 6 ms and the snapshot would still
  // count.
  EXPECT_FALSE(r.read(1099 + 301));
  r.reset();
  EXPECT_EQ(r.wireRate(), CAST_DEFAULT_WIRE_RATE);
  EXPECT_EQ(r.queued(), 0u);
  // This position returned a snapshot earlier in the test, so the reset must leave neither a
  // queued nor an already applied one behind.
  EXPECT_FALSE(r.read(1200));
}

TEST(CastProtocol, SenderPacing) {
  const std::vector<SourceFrame> quiet = {frameOf("kick", 0.5, false)};
  const std::vector<SourceFrame> fired = {frameOf("kick", 0.5, true)};
  // The steps run through one emitter, with t in seconds and the playout position in samples. A
  // quiet frame 0.04 s after the last message is held back, but a fired onset goes out without
  // waiting for the 0.1 s. The two refused steps at 0.50 must not count as sent: the final step at
  // 0.161 is measured from 0.06, and would be held back if 0.50 had been recorded.
  const struct {
    const char* name;
    double t;
    std::optional<double> playout;
    const std::vector<SourceFrame>* sources;
    CastSourceEmitter::Origin origin;
    bool emits;
  } steps[] = {
      {"no clock", 0.00, std::nullopt, &quiet, CastSourceEmitter::Origin::Local, false},
      {"first", 0.01, 480.4, &quiet, CastSourceEmitter::Origin::Local, true},
      {"too soon", 0.05, 2400, &quiet, CastSourceEmitter::Origin::Local, false},
      {"fired", 0.06, 2880, &fired, CastSourceEmitter::Origin::Local, true},
      {"from the wire", 0.50, 24000, &fired, CastSourceEmitter::Origin::Wire, false},
      {"none", 0.50, 24000, nullptr, CastSourceEmitter::Origin::Local, false},
      {"0.1 s later", 0.161, 7728, &quiet, CastSourceEmitter::Origin::Local, true},
  };
  CastSourceEmitter e;
  // Stands in for the null pointer in the steps, since the emitter is handed a list in every case.
  const std::vector<SourceFrame> none;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto msg = e.frame(s.t, s.playout, s.sources ? *s.sources : none, s.origin);
    ASSERT_EQ(msg.has_value(), s.emits);
    if (!msg) continue;
    const CastValidation v = validateCastMessage(*msg);
    ASSERT_TRUE(v.ok()) << v.reason;
    // The position is rounded to a whole sample, as the validator wants integers: 480.4 becomes
    // 480.
    EXPECT_EQ(v.message->sources.atSample, std::llround(*s.playout));
    // Parsing would accept the keys in any order, so the start of the text itself is compared to
    // fix the order.
    EXPECT_EQ(msg->rfind(R"({"k":"sources","v":1,"atSample":)", 0), 0u);
  }
}

// The directory iterator gives no fixed order, so callers must not rely on one. It throws if the
// directory does not exist.
std::vector<std::filesystem::path> corpus(const std::string& name) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(VELQA_FUZZ_CORPUS "/" + name))
    if (e.is_regular_file()) files.push_back(e.path());
  return files;
}

TEST(CastProtocol, FuzzCorpus) {
  for (const char* dir : {"cast_message", "cast_text"}) {
    const auto files = corpus(dir);
    // An empty or nearly empty directory would otherwise let the loop below pass without testing
    // anything.
    ASSERT_GE(files.size(), 10u);
    for (const auto& f : files) {
      SCOPED_TRACE(f.filename().string());
      // Binary mode keeps line endings and odd bytes exactly as stored.
      std::ifstream in(f, std::ios::binary);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      bool accepted = false;
      EXPECT_EQ(velqa::testing::checkCastMessageInput(text, &accepted), "");
      // In this directory the file name carries the expected verdict: a name starting with valid-
      // must be accepted and any other refused. For cast_text only the checker's own result
      // counts.
      if (std::string(dir) == "cast_message") {
        EXPECT_EQ(accepted, f.filename().string().rfind("valid-", 0) == 0);
      }
    }
  }
}

}  // namespace
}  // namespace velqa::analysis
