// Track maps and music videos through the real executable: `velqa analyze --map` writes a map
// that validates, and `velqa render --audio --out NAME.mp4` writes a video of the segment's
// length with the song as its sound, whose picture pulses on the map's beats.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "runtime/track_map_file.h"
#include "signal_gen.h"
#include "tests/support/run_velqa.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using velqa::testing::Outcome;
using velqa::testing::runVelqa;

struct DecodedVideo {
  int width = 0, height = 0;
  double fps = 0;
  bool hasAudio = false;
  double audioSec = 0;
  std::vector<double> brightness;  // mean luma 0..1 per frame
};

// Decodes every video frame of an MP4 with libavformat/libavcodec.
DecodedVideo decodeVideo(const std::string& path) {
  DecodedVideo v;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return v;
  avformat_find_stream_info(fmt, nullptr);
  int vi = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVStream* st = fmt->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && vi < 0) vi = static_cast<int>(i);
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      v.hasAudio = true;
      if (st->duration > 0) v.audioSec = static_cast<double>(st->duration) * av_q2d(st->time_base);
    }
  }
  if (vi < 0) {
    avformat_close_input(&fmt);
    return v;
  }
  AVStream* st = fmt->streams[vi];
  v.fps = av_q2d(st->r_frame_rate);
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, st->codecpar);
  avcodec_open2(ctx, codec, nullptr);
  v.width = ctx->width;
  v.height = ctx->height;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      double sum = 0;
      for (int y = 0; y < frame->height; ++y) {
        const uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < frame->width; ++x) sum += row[x];
      }
      v.brightness.push_back(sum / (frame->width * frame->height) / 255.0);
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == vi && avcodec_send_packet(ctx, pkt) >= 0) drain();
    av_packet_unref(pkt);
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return v;
}

TEST(MusicVideo, PicturePulsesOnTheSongsOwnBeats) {
  velqa::testing::TempDir tmp("velqa-video");
  const fs::path song = tmp.path() / "song.wav";
  velqa::tools::GrooveOptions go;
  go.tempo.bpm = 96;  // not the synthetic groove's 124 BPM
  go.seconds = 20;
  ASSERT_TRUE(velqa::tools::writeWav(song.string(), velqa::tools::makeGroove(go).signal));

  // The map beside the song, as `velqa analyze --map` writes it.
  const fs::path map = velqa::runtime::trackMapPathBeside(song.string());
  const Outcome a = runVelqa("analyze " + song.string() + " --map " + map.string());
  ASSERT_EQ(a.code, 0) << a.out;
  EXPECT_NE(a.out.find("map 100%"), std::string::npos) << a.out;
  const velqa::analysis::TrackMapResult m = velqa::runtime::readTrackMapFile(map.string());
  ASSERT_TRUE(m.ok()) << m.reason;
  ASSERT_TRUE(m.map->grid && m.map->grid->downbeats);
  EXPECT_NEAR(m.map->grid->bpm, 96, 1);

  const fs::path out = tmp.path() / "song.mp4";
  const Outcome r =
      runVelqa("render --audio " + song.string() +
               " --world spectrum --seconds 10 --fps 30 --size 160x90 --out " + out.string());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("track map " + map.string() + ": loaded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] 100% (300/300 frames)"), std::string::npos) << r.out;

  const DecodedVideo v = decodeVideo(out.string());
  EXPECT_EQ(v.width, 160);
  EXPECT_EQ(v.height, 90);
  EXPECT_NEAR(v.fps, 30, 0.01);
  ASSERT_EQ(v.brightness.size(), 300u);
  EXPECT_TRUE(v.hasAudio);
  EXPECT_NEAR(v.audioSec, 10, 0.1);

  // After the map drives (a few bass hits in), the 100 ms after a map beat is brighter than
  // the 100 ms before it on most beats.
  const auto mean = [&](double from, double to) {
    double sum = 0;
    int n = 0;
    for (int f = static_cast<int>(std::ceil(from * 30)); f < to * 30 && f < 300; ++f) {
      sum += v.brightness[static_cast<size_t>(f)];
      ++n;
    }
    return n ? sum / n : 0.0;
  };
  int beats = 0, brighter = 0;
  for (double b : m.map->grid->beats) {
    if (b < 3 || b > 9.8) continue;
    ++beats;
    brighter += mean(b, b + 0.1) > mean(b - 0.1, b);
  }
  ASSERT_GE(beats, 10);
  EXPECT_GE(brighter, beats * 8 / 10) << brighter << " of " << beats;
}

}  // namespace
