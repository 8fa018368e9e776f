/*
 * Turns one media file into a single block of interleaved float samples with the FFmpeg libraries.
 * Packets of the chosen stream go to the decoder, decoded frames go through the resampler, and the
 * result is appended to the output until the file ends or the length limit is passed. The
 * resampler changes sample format and channel count but keeps the rate. Each FFmpeg object sits in
 * a unique_ptr, so an early return with an error text releases what was opened so far.
 */
#include "platform/audio/media_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <memory>

namespace velqa::platform::audio {

namespace {

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// FFmpeg's free functions take the address of a pointer and null it. The deleter's by-value
// parameter supplies that address.
struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

}  // namespace

std::optional<DecodedAudio> decodeMedia(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<DecodedAudio> {
    if (error) *error = why;
    return std::nullopt;
  };
  // The log level is global to the process, so this also affects other users of FFmpeg in it.
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* raw = nullptr;
  if (int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); rc < 0) {
    return fail(avError(rc));
  }
  // Ownership starts only after a successful open, because avformat_open_input frees the context
  // itself when it fails.
  std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw);
  if (int rc = avformat_find_stream_info(fmt.get(), nullptr); rc < 0) return fail(avError(rc));
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) return fail("the file has no sound track");
  const AVStream* st = fmt->streams[stream];
  std::unique_ptr<AVCodecContext, CodecFreer> dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) {
    return fail("the sound track cannot be decoded");
  }
  if (int rc = avcodec_open2(dec.get(), codec, nullptr); rc < 0) return fail(avError(rc));
  // Both values must be at least 1: the channel count is a divisor below, and the rate sets the
  // frame limit.
  if (dec->sample_rate < 1 || dec->ch_layout.nb_channels < 1) {
    return fail("the sound track has no sample rate or channels");
  }

  DecodedAudio out;
  out.sampleRate = dec->sample_rate;
  // Mono stays mono; a 6-channel track becomes 2 channels.
  out.channels = std::min(2, dec->ch_layout.nb_channels);
  // The limit counts frames, not samples: at 48000 Hz it is 3600 * 48000 = 172,800,000.
  const int64_t maxFrames = static_cast<int64_t>(MEDIA_MAX_SECONDS * out.sampleRate);

  AVChannelLayout outLayout;
  av_channel_layout_default(&outLayout, out.channels);
  AVChannelLayout inLayout;
  // A stream may state only a channel count. The resampler needs speaker positions to mix, so the
  // default layout for that count is used.
  if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&inLayout, dec->ch_layout.nb_channels);
  } else {
    av_channel_layout_copy(&inLayout, &dec->ch_layout);
  }
  SwrContext* swrRaw = nullptr;
  const int swrRc = swr_alloc_set_opts2(&swrRaw, &outLayout, AV_SAMPLE_FMT_FLT, out.sampleRate,
                                        &inLayout, dec->sample_fmt, dec->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  // Taken over before the checks, so a context whose setup fails is freed too.
  std::unique_ptr<SwrContext, SwrFreer> swr(swrRaw);
  if (swrRc < 0 || swr_init(swr.get()) < 0) return fail("the sound track cannot be converted");

  std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  if (!pkt || !frame) return fail("out of memory");
  bool tooLong = false;
  auto drain = [&]() -> bool {
    while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
      // This is an upper bound. The vector grows by that much, then shrinks to what the conversion
      // really produced.
      const int room = swr_get_out_samples(swr.get(), frame->nb_samples);
      if (room <= 0) continue;
      const size_t at = out.interleaved.size();
      out.interleaved.resize(at + static_cast<size_t>(room) * out.channels);
      // Taken after the resize, which may move the storage. Packed output needs just this one
      // plane pointer.
      uint8_t* dst = reinterpret_cast<uint8_t*>(out.interleaved.data() + at);
      const int got =
          swr_convert(swr.get(), &dst, room, const_cast<const uint8_t**>(frame->extended_data),
                      frame->nb_samples);
      // A failed conversion returns a negative number; counting it as 0 restores the old size and
      // drops only this frame.
      out.interleaved.resize(at + static_cast<size_t>(std::max(got, 0)) * out.channels);
      av_frame_unref(frame.get());
      if (static_cast<int64_t>(out.interleaved.size() / out.channels) > maxFrames) {
        tooLong = true;
        return false;
      }
    }
    return true;
  };
  // A read error ends the loop just as the end of the file does, so what was decoded before it is
  // kept.
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == stream) {
      // A damaged packet is skipped, as a player would; the rest of the track still plays.
      if (avcodec_send_packet(dec.get(), pkt.get()) == 0 && !drain()) {
        av_packet_unref(pkt.get());
        break;
      }
    }
    av_packet_unref(pkt.get());
  }
  if (!tooLong) {
    // A null packet tells the decoder that no more input comes, so it hands out frames it still
    // holds. These can also pass the limit, hence the check after this block.
    avcodec_send_packet(dec.get(), nullptr);
    drain();
  }
  if (tooLong) {
    return fail("the sound track is longer than " +
                std::to_string(static_cast<int>(MEDIA_MAX_SECONDS / 60)) + " minutes");
  }
  // Float codecs can yield NaN or infinity, which would spread through later arithmetic.
  for (float& s : out.interleaved) {
    if (!std::isfinite(s)) s = 0;
  }
  out.frames = static_cast<int64_t>(out.interleaved.size() / out.channels);
  if (out.frames == 0) return fail("the file holds no audio");
  return out;
}

}  // namespace velqa::platform::audio
