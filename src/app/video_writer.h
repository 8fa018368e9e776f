// An MP4 file of rendered frames with a sound track: H.264 video (yuv420p) and AAC audio,
// encoded and muxed through libavcodec/libavformat. The heavy headers stay in the .cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velqa::app {

class VideoWriter {
 public:
  VideoWriter();
  ~VideoWriter();
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;

  // Opens `path` for width × height frames (even sizes) at `fps`, with the interleaved stereo
  // `audio` at `sampleRate` as its sound track (empty: no sound). False with an error text.
  bool open(const std::string& path, int width, int height, int fps, std::span<const float> audio,
            int sampleRate, std::string* error);
  // One frame of RGBA pixels, top row first.
  bool addFrame(std::span<const uint8_t> rgba, std::string* error);
  // Writes the sound track up to the video's length, flushes the encoders and closes the file.
  bool finish(std::string* error);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace velqa::app
