/*
 * Encodes RGBA pictures and a stereo track into one MP4, with all working data in a single State.
 * open() sets up the muxer and encoders and writes the header; each addFrame() converts and
 * encodes a picture, then encodes the sound that picture has reached; finish() sends the remaining
 * sound, flushes the encoders, writes the trailer and drops the State. Without a State, before a
 * successful open() or after finish(), addFrame() and finish() return false.
 */
#include "app/video_writer.h"

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace velqa::app {

namespace {

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Rounds first, then clamps, so a slight overshoot ends at 0 or 255 instead of wrapping around.
uint8_t clampByte(double v) {
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

// Owns the libav objects, except that the two streams belong to fmt and go with it. The pointers
// start null and the free calls accept null, so open() can give up at any step and just destroy
// the State.
struct VideoWriter::State {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* vStream = nullptr;
  AVStream* aStream = nullptr;
  AVFrame* vFrame = nullptr;
  AVFrame* aFrame = nullptr;
  AVPacket* pkt = nullptr;
  std::vector<float> sound;  // interleaved stereo
  int rate = 0, fps = 0, width = 0, height = 0;
  // Also the next picture's pts, as the video time base is 1/fps.
  int64_t frames = 0;        // video frames written
  // Grows by whole encoder frames, so after the padded last frame it can exceed the track's
  // length.
  int64_t audioSamples = 0;  // audio samples (per channel) encoded
  bool headerWritten = false;

  ~State() {
    av_packet_free(&pkt);
    av_frame_free(&vFrame);
    av_frame_free(&aFrame);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    if (fmt) {
      // The file handle hangs on fmt, so it is closed before fmt is freed.
      if (fmt->pb) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
  }

  // Sends a frame (null: flush) and writes every packet that comes out.
  bool encode(AVCodecContext* ctx, AVStream* stream, AVFrame* frame, std::string* error) {
    int r = avcodec_send_frame(ctx, frame);
    if (r < 0) {
      if (error) *error = "encoding failed: " + avError(r);
      return false;
    }
    for (;;) {
      r = avcodec_receive_packet(ctx, pkt);
      // The normal ends: EAGAIN means the encoder wants more input first, EOF that a flush is
      // complete. A frame may well yield no packet yet, since encoders hold pictures back.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        if (error) *error = "encoding failed: " + avError(r);
        return false;
      }
      // Writing the header may change the stream's time base, so encoder ticks cannot be used as
      // they are. If the muxer picked 1/15360, picture 30 at 30 fps becomes 15360, still one
      // second.
      av_packet_rescale_ts(pkt, ctx->time_base, stream->time_base);
      pkt->stream_index = stream->index;
      // The muxer takes over the packet's data and leaves pkt blank, which is why one packet
      // serves the whole loop.
      r = av_interleaved_write_frame(fmt, pkt);
      if (r < 0) {
        if (error) *error = "cannot write the video: " + avError(r);
        return false;
      }
    }
  }

  // Encodes the sound track up to `untilSamples` (per channel), padding the last frame with
  // silence when `final`.
  bool writeAudio(int64_t untilSamples, bool final, std::string* error) {
    if (!audio) return true;
    const int64_t total = static_cast<int64_t>(sound.size() / 2);
    untilSamples = std::min(untilSamples, total);
    // A frame_size of 0 means the encoder accepts any size. open() sizes aFrame by the same rule;
    // change both together or the loop writes past the buffer.
    const int n = audio->frame_size > 0 ? audio->frame_size : 1024;
    // Until the final call only full frames go out. With n = 1024 and 1470 samples due, one frame
    // is sent and 446 samples wait; a final call would send those 446 followed by 578 zeros.
    while (audioSamples < untilSamples && (final || audioSamples + n <= untilSamples)) {
      // The encoder may still hold the buffers of the previous frame; this gives the frame its own
      // copy before they are overwritten.
      if (av_frame_make_writable(aFrame) < 0) return false;
      auto* l = reinterpret_cast<float*>(aFrame->data[0]);
      auto* r = reinterpret_cast<float*>(aFrame->data[1]);
      for (int i = 0; i < n; ++i) {
        const int64_t at = audioSamples + i;
        const bool in = at < untilSamples;
        l[i] = in ? sound[static_cast<size_t>(2 * at)] : 0.0f;
        r[i] = in ? sound[static_cast<size_t>(2 * at + 1)] : 0.0f;
      }
      aFrame->nb_samples = n;
      aFrame->pts = audioSamples;
      audioSamples += n;
      if (!encode(audio, aStream, aFrame, error)) return false;
    }
    return true;
  }
};

VideoWriter::VideoWriter() = default;
VideoWriter::~VideoWriter() = default;

bool VideoWriter::open(const std::string& path, int width, int height, int fps,
                       std::span<const float> sound, int sampleRate, std::string* error) {
  // The encoders' statistics are not for our users; their errors come back as our texts.
  av_log_set_level(AV_LOG_ERROR);
  s_ = std::make_unique<State>();
  State& s = *s_;
  // Drops the half-built State, so a failed open() leaves the writer closed.
  const auto fail = [&](const std::string& why) {
    if (error) *error = why;
    s_.reset();
    return false;
  };
  // 4:2:0 chroma has one sample per 2 × 2 pixels, so an odd side would leave pixels without a
  // partner.
  if (width <= 0 || height <= 0 || width % 2 || height % 2 || fps <= 0) {
    return fail("the video needs an even width and height");
  }
  s.width = width;
  s.height = height;
  s.fps = fps;
  int r = avformat_alloc_output_context2(&s.fmt, nullptr, "mp4", path.c_str());
  if (r < 0 || !s.fmt) return fail("no MP4 muxer: " + avError(r));

  const AVCodec* h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!h264) return fail("no H.264 encoder in this libavcodec");
  s.video = avcodec_alloc_context3(h264);
  s.video->width = width;
  s.video->height = height;
  s.video->time_base = AVRational{1, fps};
  s.video->framerate = AVRational{fps, 1};
  s.video->pix_fmt = AV_PIX_FMT_YUV420P;
  // At most two seconds between key frames, 60 pictures at 30 fps, which keeps seeking quick.
  s.video->gop_size = 2 * fps;
  av_opt_set(s.video->priv_data, "preset", "veryfast", 0);
  av_opt_set(s.video->priv_data, "crf", "20", 0);
  // MP4 stores the codec headers once, in the file's own header. The flag only counts if set
  // before avcodec_open2.
  if (s.fmt->oformat->flags & AVFMT_GLOBALHEADER) s.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  r = avcodec_open2(s.video, h264, nullptr);
  if (r < 0) return fail("cannot open the H.264 encoder: " + avError(r));
  s.vStream = avformat_new_stream(s.fmt, nullptr);
  avcodec_parameters_from_context(s.vStream->codecpar, s.video);
  s.vStream->time_base = s.video->time_base;

  // Without sound, audio stays null and rate 0, which turns writeAudio() into a successful no-op.
  if (!sound.empty() && sampleRate > 0) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) return fail("no AAC encoder in this libavcodec");
    s.audio = avcodec_alloc_context3(aac);
    s.audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
    s.audio->sample_rate = sampleRate;
    s.audio->bit_rate = 192000;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&s.audio->ch_layout, &stereo);
    s.audio->time_base = AVRational{1, sampleRate};
    if (s.fmt->oformat->flags & AVFMT_GLOBALHEADER) s.audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    r = avcodec_open2(s.audio, aac, nullptr);
    if (r < 0) return fail("cannot open the AAC encoder: " + avError(r));
    s.aStream = avformat_new_stream(s.fmt, nullptr);
    avcodec_parameters_from_context(s.aStream->codecpar, s.audio);
    s.aStream->time_base = s.audio->time_base;
    s.aFrame = av_frame_alloc();
    s.aFrame->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&s.aFrame->ch_layout, &stereo);
    s.aFrame->sample_rate = sampleRate;
    s.aFrame->nb_samples = s.audio->frame_size > 0 ? s.audio->frame_size : 1024;
    if (av_frame_get_buffer(s.aFrame, 0) < 0) return fail("out of memory");
    // A copy, so the caller's samples need not outlive open().
    s.sound.assign(sound.begin(), sound.end());
    s.rate = sampleRate;
  }

  s.vFrame = av_frame_alloc();
  s.vFrame->format = AV_PIX_FMT_YUV420P;
  s.vFrame->width = width;
  s.vFrame->height = height;
  if (av_frame_get_buffer(s.vFrame, 0) < 0) return fail("out of memory");
  s.pkt = av_packet_alloc();
  r = avio_open(&s.fmt->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) return fail("cannot write " + path + ": " + avError(r));
  // Both streams must be complete by now, as the header describes them.
  r = avformat_write_header(s.fmt, nullptr);
  if (r < 0) return fail("cannot write " + path + ": " + avError(r));
  s.headerWritten = true;
  return true;
}

bool VideoWriter::addFrame(std::span<const uint8_t> rgba, std::string* error) {
  if (!s_) return false;
  State& s = *s_;
  const int w = s.width, h = s.height;
  // Extra bytes are tolerated and ignored. The cast makes the product size_t, so large pictures do
  // not overflow int.
  if (rgba.size() < static_cast<size_t>(w) * h * 4) {
    if (error) *error = "a frame of the wrong size";
    return false;
  }
  if (av_frame_make_writable(s.vFrame) < 0) return false;
  // RGB to limited-range BT.601 YUV, chroma averaged over 2 × 2 pixels.
  for (int y = 0; y < h; ++y) {
    // Rows are found through linesize, because libav may pad them beyond the width.
    uint8_t* row = s.vFrame->data[0] + static_cast<ptrdiff_t>(y) * s.vFrame->linesize[0];
    const uint8_t* px = rgba.data() + static_cast<size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x, px += 4) {
      // Black gives 16 and white 235, the ends of the limited range. Alpha is not used.
      row[x] = clampByte(16 + (65.738 * px[0] + 129.057 * px[1] + 25.064 * px[2]) / 256);
    }
  }
  for (int y = 0; y < h / 2; ++y) {
    uint8_t* u = s.vFrame->data[1] + static_cast<ptrdiff_t>(y) * s.vFrame->linesize[1];
    uint8_t* v = s.vFrame->data[2] + static_cast<ptrdiff_t>(y) * s.vFrame->linesize[2];
    for (int x = 0; x < w / 2; ++x) {
      double r = 0, g = 0, b = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const uint8_t* p = rgba.data() + (static_cast<size_t>(2 * y + dy) * w + 2 * x + dx) * 4;
          r += p[0];
          g += p[1];
          b += p[2];
        }
      }
      r /= 4;
      g /= 4;
      b /= 4;
      // Each chroma row's weights add up to zero, so any grey gives 128; pure blue gives u = 240.
      u[x] = clampByte(128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256);
      v[x] = clampByte(128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256);
    }
  }
  s.vFrame->pts = s.frames++;
  if (!s.encode(s.video, s.vStream, s.vFrame, error)) return false;
  // Keep the sound track level with the picture so the muxer can interleave.
  return s.writeAudio(s.frames * s.rate / s.fps, false, error);
}

bool VideoWriter::finish(std::string* error) {
  if (!s_) return false;
  State& s = *s_;
  // The picture count sets the sound's length: 90 pictures at 30 fps and 44100 Hz make 132300
  // samples, and a longer track is cut there. Multiplying before dividing avoids losing the
  // fraction of rate / fps.
  bool ok = s.writeAudio(s.frames * s.rate / s.fps, true, error) &&
            s.encode(s.video, s.vStream, nullptr, error) &&
            (!s.audio || s.encode(s.audio, s.aStream, nullptr, error));
  // Tried even when encoding failed above, but the first error text is the one kept.
  if (s.headerWritten) {
    const int r = av_write_trailer(s.fmt);
    if (ok && r < 0) {
      if (error) *error = "cannot finish the video: " + avError(r);
      ok = false;
    }
  }
  s_.reset();
  return ok;
}

}  // namespace velqa::app
