#include "platform/audio/graph.h"

#include "platform/audio/file_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace velqa::platform::audio {
namespace {

// A ramp per channel: left counts up from 0, right from 1000, one step per frame.
class RampSource final : public RenderSource {
 public:
  void render(float* left, float* right, int n, int64_t frame) override {
    for (int i = 0; i < n; ++i) {
      left[i] = static_cast<float>(frame + i);
      right[i] = static_cast<float>(1000 + frame + i);
    }
  }
};

TEST(AudioGraph, ManualClockRendersWholeQuantaIntoTheTapAndTheOutput) {
  const struct {
    const char* name;
    int quanta;
    float gain;
  } cases[] = {
      {"one quantum, audible", 1, 1.0f},
      {"several quanta, silent output", 5, 0.0f},
      {"half gain", 3, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioContext ctx(48000, ClockKind::Manual);
    ctx.setSource(std::make_shared<RampSource>());
    ctx.setGain(c.gain);
    ctx.renderQuanta(1);  // not running yet: nothing happens
    EXPECT_EQ(ctx.currentFrame(), 0);
    ASSERT_TRUE(ctx.resume());
    ctx.renderQuanta(c.quanta);
    EXPECT_EQ(ctx.currentFrame(), int64_t{QUANTUM_FRAMES} * c.quanta);
    EXPECT_DOUBLE_EQ(ctx.currentTime(), QUANTUM_FRAMES * c.quanta / 48000.0);

    // The tap holds the source's signal before the gain, every frame in order.
    std::vector<float> tapped;
    ASSERT_EQ(ctx.tap().read(tapped), static_cast<size_t>(QUANTUM_FRAMES * c.quanta));
    for (int i = 0; i < QUANTUM_FRAMES * c.quanta; ++i) {
      ASSERT_EQ(tapped[2 * i], static_cast<float>(i));
      ASSERT_EQ(tapped[2 * i + 1], static_cast<float>(1000 + i));
    }
    // The output carries the last quantum after the gain.
    const int64_t last = int64_t{QUANTUM_FRAMES} * (c.quanta - 1);
    for (int i = 0; i < QUANTUM_FRAMES; ++i) {
      ASSERT_EQ(ctx.lastOutput()[2 * i], static_cast<float>(last + i) * c.gain);
      ASSERT_EQ(ctx.lastOutput()[2 * i + 1], static_cast<float>(1000 + last + i) * c.gain);
    }
    ctx.close();
    ctx.close();  // idempotent
    EXPECT_EQ(ctx.state(), ContextState::Closed);
    EXPECT_FALSE(ctx.resume());
  }
}

TEST(AudioGraph, WithoutASourceTheGraphRendersSilence) {
  AudioContext ctx(44100, ClockKind::Manual);
  ASSERT_TRUE(ctx.resume());
  ctx.renderQuanta(2);
  std::vector<float> tapped;
  ASSERT_EQ(ctx.tap().read(tapped), 256u);
  for (float s : tapped) ASSERT_EQ(s, 0.0f);
}

TEST(AudioGraph, TheTapDropsWhatItsReaderLeavesBehind) {
  const struct {
    size_t capacity;
    int quanta;
    size_t kept;
    uint64_t dropped;
  } cases[] = {
      {1024, 4, 512, 0},
      {1024, 8, 1024, 0},
      {1024, 10, 1024, 256},
      {128, 3, 128, 256},
  };
  for (const auto& c : cases) {
    AudioContext ctx(48000, ClockKind::Manual, c.capacity);
    ctx.setSource(std::make_shared<RampSource>());
    ASSERT_TRUE(ctx.resume());
    ctx.renderQuanta(c.quanta);
    EXPECT_EQ(ctx.tap().available(), c.kept) << c.capacity << " " << c.quanta;
    EXPECT_EQ(ctx.tap().dropped(), c.dropped) << c.capacity << " " << c.quanta;
    std::vector<float> tapped;
    ctx.tap().read(tapped);
    // What is kept is the oldest audio: the writer never overwrites unread frames.
    ASSERT_FALSE(tapped.empty());
    EXPECT_EQ(tapped[0], 0.0f);
  }
}

TEST(PcmFeedPort, PostsSplitIntoChunksOfWholeFrames) {
  const struct {
    const char* name;
    size_t length;
    int channels;
    size_t delivered;  // samples that reach the reader
  } cases[] = {
      {"short stereo", 10, 2, 10},
      {"odd stereo keeps whole frames", 11, 2, 10},
      {"mono", 5, 1, 5},
      {"several chunks", PcmFeedPort::CHUNK_SAMPLES * 2 + 6, 2, PcmFeedPort::CHUNK_SAMPLES * 2 + 6},
      {"three channels", PcmFeedPort::CHUNK_SAMPLES + 8, 3, PcmFeedPort::CHUNK_SAMPLES + 7},
      {"no channels", 10, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PcmFeedPort port;
    std::vector<float> in(c.length);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    port.post(in.data(), in.size(), c.channels);
    std::vector<float> out;
    for (int guard = 0; guard < 100; ++guard) {
      const PcmFeedPort::Chunk* chunk = port.next();
      if (!chunk) break;
      ASSERT_EQ(chunk->length % static_cast<uint32_t>(chunk->channels), 0u);
      ASSERT_EQ(chunk->channels, c.channels);
      out.insert(out.end(), chunk->data.begin(), chunk->data.begin() + chunk->length);
    }
    ASSERT_EQ(out.size(), c.delivered);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(i));
  }
}

TEST(PcmFeedPort, AFullPortDropsAndCounts) {
  PcmFeedPort port;
  std::vector<float> in(PcmFeedPort::CHUNK_SAMPLES, 1.0f);
  int accepted = 0;
  for (size_t i = 0; i < PcmFeedPort::CHUNKS + 4; ++i)
    accepted += port.post(in.data(), in.size(), 2);
  // The ring keeps one slot free to tell full from empty.
  EXPECT_EQ(accepted, static_cast<int>(PcmFeedPort::CHUNKS) - 1);
  EXPECT_EQ(port.droppedChunks(), 5u);
}

TEST(AudioGraph, TheDeviceClockRendersOnItsOwnThread) {
  // Runs on the sound server's stream when one answers, else on the timer; either way the
  // frame count must move. The wait is bounded; only progress is checked, never speed.
  AudioContext ctx(48000, ClockKind::Device);
  ctx.setSource(std::make_shared<RampSource>());
  ctx.setGain(0);
  ASSERT_TRUE(ctx.resume());
  for (int i = 0; i < 500 && ctx.currentFrame() < 4 * QUANTUM_FRAMES; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(ctx.currentFrame(), 4 * QUANTUM_FRAMES);
  ctx.close();
  const int64_t stopped = ctx.currentFrame();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ctx.currentFrame(), stopped);
  std::vector<float> tapped;
  ctx.tap().read(tapped, 4);
  ASSERT_EQ(tapped.size(), 8u);
  EXPECT_EQ(tapped[0], 0.0f);
  EXPECT_EQ(tapped[1], 1000.0f);
}

TEST(QuantumPacer, AThreadThatWakesLateRendersWhatFellDue) {
  // At 48 kHz a quantum lasts 2.667 ms. Each row wakes the thread at the given times after the
  // start; the quanta handed out at each wake-up must keep the audio clock on wall-clock time.
  using std::chrono::microseconds;
  const struct {
    const char* name;
    std::vector<int64_t> wakesUs;
    std::vector<int64_t> quanta;
    int64_t skipped;
  } cases[] = {
      {"on time", {0, 2667, 5334, 8000}, {1, 1, 1, 1}, 0},
      {"early wake-ups render nothing", {0, 1000, 2000, 2667}, {1, 0, 0, 1}, 0},
      {"a 100 ms stall is caught up", {0, 100000, 102667}, {1, 37, 1}, 0},
      {"a stall at the catch-up limit is still caught up", {0, 500000}, {1, 187}, 0},
      {"a longer stall restarts the grid", {0, 2000000, 2002667}, {1, 1, 1}, 749},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuantumPacer pacer(48000, std::chrono::milliseconds(500));
    const auto t0 = QuantumPacer::Clock::time_point{} + std::chrono::seconds(1000);
    pacer.start(t0);
    int64_t total = 0;
    for (size_t i = 0; i < c.wakesUs.size(); ++i) {
      const auto now = t0 + microseconds(c.wakesUs[i]);
      const int64_t n = pacer.due(now);
      EXPECT_EQ(n, c.quanta[i]) << "wake-up " << i;
      total += n;
      // After rendering, the next quantum is due in the future, at most one quantum away.
      EXPECT_GT(pacer.next(), now);
      EXPECT_LE(pacer.next() - now, microseconds(2667));
    }
    EXPECT_EQ(pacer.skipped(), c.skipped);
    EXPECT_GT(total, 0);
  }
}

TEST(AudioGraph, AStallOfTheAudibleRenderThreadIsCaughtUp) {
  // A 21.3 ms playback buffer at 48 kHz (1024 frames); one quantum is 2.667 ms.
  const double buffer = 1024.0 / 48000;
  const struct {
    const char* name;
    double gapSec;
    int64_t quanta;
  } Data[] = {
      {"an ordinary turn", 0.003, 0},
      {"a wait for the device's next block", 0.030, 0},
      {"just under the threshold", 0.0499, 0},
      {"a 100 ms stall loses what the buffer did not cover", 0.100, 29},
      {"a 2 s stall is capped at half a second", 2.0, 179},
  };
  for (const auto& c : Data)
    EXPECT_EQ(quantaLostInStall(c.gapSec, buffer, 48000), c.quanta) << c.name;
}

TEST(AudioGraph, TheTimerClockRendersOnItsOwnThreadAndPlaysNothing) {
  // Only progress is checked, never speed; the wait is bounded.
  AudioContext ctx(48000, ClockKind::Timer);
  ctx.setSource(std::make_shared<RampSource>());
  ASSERT_TRUE(ctx.resume());
  for (int i = 0; i < 500 && ctx.currentFrame() < 8 * QUANTUM_FRAMES; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(ctx.currentFrame(), 8 * QUANTUM_FRAMES);
  EXPECT_FALSE(ctx.onSoundServer());
  ctx.close();
  std::vector<float> tapped;
  ctx.tap().read(tapped, 2);
  ASSERT_EQ(tapped.size(), 4u);
  EXPECT_EQ(tapped[2], 1.0f);
  EXPECT_EQ(tapped[3], 1001.0f);
}

// A decoded file of `frames` frames whose left sample is its frame index and right its negative.
DecodedAudio countingFile(int64_t frames, int rate = 1000) {
  DecodedAudio a;
  a.channels = 2;
  a.sampleRate = rate;
  a.frames = frames;
  for (int64_t i = 0; i < frames; ++i) {
    a.interleaved.push_back(static_cast<float>(i));
    a.interleaved.push_back(-static_cast<float>(i));
  }
  return a;
}

TEST(FilePlayback, PlayPauseSeekAndEnded) {
  // Each step acts, then renders one quantum of 128 frames; the row gives the first left
  // sample of that quantum (-1: silence), the position after it, and whether it has ended.
  enum class Act { None, Play, Pause, Seek };
  struct Step {
    Act act;
    double seekSec;
    float first;
    int64_t position;
    bool ended;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } Data[] = {
      {"a new file is paused at the start", {{Act::None, 0, -1, 0, false}}},
      {"play advances one quantum at a time",
       {{Act::Play, 0, 0, 128, false}, {Act::None, 0, 128, 256, false}}},
      {"pause holds the position",
       {{Act::Play, 0, 0, 128, false},
        {Act::Pause, 0, -1, 128, false},
        {Act::Play, 0, 128, 256, false}}},
      {"seek moves the position (the file has 1000 frames per second)",
       {{Act::Seek, 0.5, -1, 500, false},
        {Act::Play, 0, 500, 628, false},
        {Act::Seek, 0.1, 100, 228, false}}},
      {"seek is clamped to the file",
       {{Act::Seek, -3, -1, 0, false}, {Act::Seek, 99, -1, 1000, false}}},
      {"the end is reached while playing",
       {{Act::Seek, 0.9, -1, 900, false},
        {Act::Play, 0, 900, 1000, true},
        {Act::None, 0, -1, 1000, true}}},
      {"a seek back clears ended",
       {{Act::Seek, 0.95, -1, 950, false},
        {Act::Play, 0, 950, 1000, true},
        {Act::Seek, 0, 0, 128, false}}},
  };
  for (const auto& c : Data) {
    SCOPED_TRACE(c.name);
    FilePlayback p(countingFile(1000));
    EXPECT_DOUBLE_EQ(p.duration(), 1.0);
    std::vector<float> l(QUANTUM_FRAMES), r(QUANTUM_FRAMES);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      if (s.act == Act::Play) p.play();
      if (s.act == Act::Pause) p.pause();
      if (s.act == Act::Seek) p.seek(s.seekSec);
      p.render(l.data(), r.data(), QUANTUM_FRAMES, 0);
      if (s.first < 0) {
        EXPECT_EQ(l[0], 0.0f);
        EXPECT_EQ(l[QUANTUM_FRAMES - 1], 0.0f);
      } else {
        EXPECT_EQ(l[0], s.first);
        EXPECT_EQ(r[0], -s.first);
      }
      EXPECT_EQ(p.currentTime(), static_cast<double>(s.position) / 1000);
      EXPECT_EQ(p.ended(), s.ended);
    }
  }
}

TEST(FilePlayback, MonoPlaysOnBothChannelsAndTheEndIsSilent) {
  DecodedAudio a;
  a.channels = 1;
  a.sampleRate = 8000;
  a.frames = 100;
  a.interleaved.assign(100, 0.25f);
  FilePlayback p(std::move(a));
  p.play();
  std::vector<float> l(QUANTUM_FRAMES), r(QUANTUM_FRAMES);
  p.render(l.data(), r.data(), QUANTUM_FRAMES, 0);
  for (int i = 0; i < QUANTUM_FRAMES; ++i) {
    ASSERT_EQ(l[i], i < 100 ? 0.25f : 0.0f) << i;
    ASSERT_EQ(r[i], l[i]) << i;
  }
  EXPECT_TRUE(p.ended());
}

TEST(FilePlayer, AMissingFileIsRefusedAndThePlayerStaysEmpty) {
  FilePlayer player(ClockKind::Manual);
  std::string error;
  EXPECT_FALSE(player.load("/nonexistent/velqa.wav", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(player.loaded());
  EXPECT_EQ(player.context(), nullptr);
  player.play();  // nothing to play: no effect, no crash
  EXPECT_FALSE(player.playing());
}

}  // namespace
}  // namespace velqa::platform::audio
