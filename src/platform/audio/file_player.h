// Local files: whole-file decoding, and the hidden media player that plays a file to the
// speakers through an audio graph of its own, with play, pause, seek and ended.
//
// Threads: the player's methods are called from one thread (the main thread); the render
// thread reads its position and flags through atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/graph.h"

namespace velqa::platform::audio {

struct DecodedAudio {
  std::vector<float> interleaved;  // non-finite samples decoded as silence
  int channels = 0;
  int sampleRate = 0;
  int64_t frames = 0;
};

// Decodes a whole file: what libsndfile reads (WAV, FLAC, OGG, MP3), else the sound track of
// a media file (see media_decode.h). None, with an error text, when it cannot be read or
// holds no audio.
std::optional<DecodedAudio> decodeFile(const std::string& path, std::string* error);

// A decoded file as a render source: stereo out (a mono file on both channels, more than two
// channels: the first two), silence while paused or past the end.
class FilePlayback final : public RenderSource {
 public:
  explicit FilePlayback(DecodedAudio audio);
  void render(float* left, float* right, int n, int64_t frame) override;

  void play() { playing_.store(true, std::memory_order_relaxed); }
  void pause() { playing_.store(false, std::memory_order_relaxed); }
  bool playing() const { return playing_.load(std::memory_order_relaxed); }
  // Moves the play position to `sec`, clamped to the file; a seek before the end clears ended.
  void seek(double sec);
  // The end was reached while playing (stays set until a seek back).
  bool ended() const { return ended_.load(std::memory_order_relaxed); }
  // A looping playback starts again at its end and never ends.
  void setLoop(bool on) { loop_.store(on, std::memory_order_relaxed); }
  double currentTime() const;
  double duration() const;

 private:
  DecodedAudio audio_;
  std::atomic<int64_t> position_{0};
  std::atomic<bool> playing_{false}, ended_{false}, loop_{false};
};

// The one hidden media player of the audio session: created on first use and reused for later
// files. Each file gets a context at its own rate, audible; loading a file closes the previous
// file's context.
class FilePlayer {
 public:
  explicit FilePlayer(ClockKind clock = ClockKind::Device) : clock_(clock) {}
  ~FilePlayer();
  FilePlayer(const FilePlayer&) = delete;
  FilePlayer& operator=(const FilePlayer&) = delete;

  // Decodes `path` and points the player at it, paused at the start. False with an error
  // text when the file cannot be decoded or the context cannot start (the previous file then
  // keeps playing).
  bool load(const std::string& path, std::string* error);
  // Points the player at audio decoded elsewhere (a mix made of stems), named `path`;
  // `loop` plays it round and round.
  bool load(DecodedAudio audio, const std::string& path, bool loop, std::string* error);
  bool loaded() const { return playback_ != nullptr; }
  const std::string& path() const { return path_; }

  void play();
  void pause();
  void seek(double sec);
  // Seeks so far: a follower compares it with what it saw to notice a seek.
  uint64_t seeks() const { return seeks_; }
  bool playing() const;
  bool ended() const;
  double currentTime() const;
  double duration() const;

  // The file's graph (its tap carries what plays); null before the first load.
  AudioContext* context() { return context_.get(); }

 private:
  ClockKind clock_;
  std::string path_;
  uint64_t seeks_ = 0;
  std::shared_ptr<FilePlayback> playback_;
  std::unique_ptr<AudioContext> context_;
};

}  // namespace velqa::platform::audio
