// Whole-file decoding: sound files through libsndfile, and the sound track of media files
// (here a Matroska file with a float PCM track, which libsndfile does not read).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/audio/file_player.h"
#include "platform/audio/media_decode.h"

namespace velqa::platform::audio {
namespace {

namespace fs = std::filesystem;

// One second of a 440 Hz tone, left channel only, at `rate`.
std::vector<float> tone(int rate) {
  // Interleaved stereo, zero-filled: the loop writes even indices alone, so every right sample
  // stays 0. At 44100 Hz this is 88200 floats for 44100 frames.
  std::vector<float> pcm(static_cast<size_t>(rate) * 2, 0.0f);
  for (int i = 0; i < rate; ++i) pcm[2 * i] = 0.5f * std::sin(i * 2 * M_PI * 440 / rate);
  return pcm;
}

// Writes a Matroska file holding `pcm` as a stereo float track.
bool writeMatroska(const std::string& path, const std::vector<float>& pcm, int rate) {
  AVFormatContext* fmt = nullptr;
  if (avformat_alloc_output_context2(&fmt, nullptr, "matroska", path.c_str()) < 0) return false;
  AVStream* st = avformat_new_stream(fmt, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  st->codecpar->codec_id = AV_CODEC_ID_PCM_F32LE;
  st->codecpar->sample_rate = rate;
  av_channel_layout_default(&st->codecpar->ch_layout, 2);
  st->codecpar->bits_per_coded_sample = 32;
  // This is only a request: writing the header may replace it with the muxer's own time base,
  // which for Matroska is milliseconds. Packet times are therefore rescaled to st->time_base after
  // the header; frame 1024 at 44100 Hz becomes 23.
  st->time_base = AVRational{1, rate};
  bool ok = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
            avformat_write_header(fmt, nullptr) >= 0;
  const int chunk = 1024;
  // `at` counts frames, not floats, hence the factor 2 in the copy below. 44100 frames make 43
  // packets of 1024 and a last one of 68. A failed header or write ends the loop.
  for (size_t at = 0; ok && at < pcm.size() / 2; at += chunk) {
    const size_t n = std::min<size_t>(chunk, pcm.size() / 2 - at);
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, static_cast<int>(n * 2 * sizeof(float)));
    std::memcpy(pkt->data, pcm.data() + at * 2, n * 2 * sizeof(float));
    pkt->stream_index = st->index;
    pkt->pts = pkt->dts =
        av_rescale_q(static_cast<int64_t>(at), AVRational{1, rate}, st->time_base);
    pkt->duration = av_rescale_q(static_cast<int64_t>(n), AVRational{1, rate}, st->time_base);
    // This call takes over the packet's data even when it fails, so the free below releases just
    // the emptied packet struct.
    ok = av_interleaved_write_frame(fmt, pkt) >= 0;
    av_packet_free(&pkt);
  }
  ok = ok && av_write_trailer(fmt) >= 0;
  // Cleanup runs on success and failure alike. The file is closed first because freeing the
  // context does not close it.
  avio_closep(&fmt->pb);
  avformat_free_context(fmt);
  return ok;
}

class DecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's directory.
    dir_ = fs::temp_directory_path() /
           ("velqa-decode-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(DecodeTest, TheSoundTrackOfAMediaFileDecodesSampleForSample) {
  const int rate = 44100;
  const auto pcm = tone(rate);
  const std::string path = (dir_ / "clip.mkv").string();
  ASSERT_TRUE(writeMatroska(path, pcm, rate));
  std::string error;
  const auto decoded = decodeFile(path, &error);
  ASSERT_TRUE(decoded) << error;
  EXPECT_EQ(decoded->sampleRate, rate);
  EXPECT_EQ(decoded->channels, 2);
  // A wrong frame count stops the test here, because the loop below indexes the decoded samples by
  // the size of pcm.
  ASSERT_EQ(decoded->frames, rate);
  double maxDiff = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    maxDiff = std::max(maxDiff, std::abs(static_cast<double>(decoded->interleaved[i] - pcm[i])));
  }
  EXPECT_LT(maxDiff, 1e-6);  // left is the tone, right stays silent
}

TEST_F(DecodeTest, UnreadableFilesSayWhy) {
  // The wave row passes its length, 16, explicitly: the literal contains zero bytes, and without
  // the length the string would end after five characters.
  const struct {
    const char* name;
    std::string bytes;  // empty: the file does not exist
  } cases[] = {
      {"missing", ""},
      {"text", "just some text, neither sound nor media\n"},
      {"a truncated wave header", std::string("RIFF\x24\0\0\0WAVEfmt ", 16)},
  };
  for (const auto& c : cases) {
    const std::string path = (dir_ / (std::string(c.name) + ".wav")).string();
    if (!c.bytes.empty()) std::ofstream(path, std::ios::binary) << c.bytes;
    std::string error;
    EXPECT_FALSE(decodeFile(path, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace velqa::platform::audio
