/*
 * Turns a file into interleaved float samples in memory, then plays them through an audio graph
 * running at the file's own rate. Loading wraps the decoded audio in a playback source, hands it
 * to a new context and replaces the previous pair once that context has started. From then on the
 * player forwards its controls to the source, while the render side copies frames out of it. The
 * two sides share just the atomic position and flags; the samples stay unchanged after loading.
 */
#include "platform/audio/file_player.h"

#include "platform/audio/media_decode.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace velqa::platform::audio {

std::optional<DecodedAudio> decodeFile(const std::string& path, std::string* error) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    // Not a sound file libsndfile knows: perhaps the sound track of a media file.
    const std::string soundError = sf_strerror(nullptr);
    std::string mediaError;
    if (auto media = decodeMedia(path, &mediaError)) return media;
    // A media error starting with "Invalid data" gives way to libsndfile's message; any other
    // media error is the one reported.
    if (error) *error = mediaError.find("Invalid data") == 0 ? soundError : mediaError;
    return std::nullopt;
  }
  DecodedAudio out;
  out.channels = info.channels;
  out.sampleRate = info.samplerate;
  if (info.channels < 1 || info.samplerate < 1 || info.frames < 1) {
    sf_close(f);
    if (error) *error = "the file holds no audio";
    return std::nullopt;
  }
  out.interleaved.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  // The read may deliver fewer frames than the header announced, so the buffer is cut to what
  // arrived, and a negative count becomes zero.
  const sf_count_t got = sf_readf_float(f, out.interleaved.data(), info.frames);
  sf_close(f);
  out.frames = std::max<sf_count_t>(got, 0);
  out.interleaved.resize(static_cast<size_t>(out.frames) * static_cast<size_t>(info.channels));
  for (float& s : out.interleaved)
    if (!std::isfinite(s)) s = 0;
  if (out.frames == 0) {
    if (error) *error = "the file holds no audio";
    return std::nullopt;
  }
  return out;
}

// ---- FilePlayback ----

FilePlayback::FilePlayback(DecodedAudio audio) : audio_(std::move(audio)) {}

void FilePlayback::render(float* left, float* right, int n, int64_t) {
  const int64_t start = position_.load(std::memory_order_relaxed);
  const bool playing = playing_.load(std::memory_order_relaxed);
  const int ch = audio_.channels;
  const bool loop = loop_.load(std::memory_order_relaxed);
  int64_t at = start;
  for (int i = 0; i < n; ++i) {
    // Wrapping inside the loop lets one block cross the end: with 3 frames, a start at 2 and n =
    // 4, it plays frames 2, 0, 1, 2.
    if (loop && at >= audio_.frames) at = 0;
    if (!playing || at >= audio_.frames) {
      left[i] = right[i] = 0;
      continue;
    }
    const float* f = audio_.interleaved.data() + at * ch;
    left[i] = f[0];
    right[i] = ch > 1 ? f[1] : f[0];
    ++at;
  }
  if (!playing) return;
  // A seek made on the main thread during this quantum wins over the advance.
  int64_t expected = start;
  // A block that stops exactly at the end stores 0, so a looping playback never meets the ended
  // condition below.
  if (loop && at >= audio_.frames) at = 0;
  if (position_.compare_exchange_strong(expected, at, std::memory_order_relaxed) &&
      at >= audio_.frames)
    ended_.store(true, std::memory_order_relaxed);
}

void FilePlayback::seek(double sec) {
  const double s = std::isfinite(sec) ? std::max(0.0, sec) : 0.0;
  // The clamp happens in double, before the cast, so a huge time cannot overflow the integer. At
  // 44100 Hz, 1.5 s gives frame 66150.
  const auto frame =
      static_cast<int64_t>(std::min(s * audio_.sampleRate, static_cast<double>(audio_.frames)));
  position_.store(frame, std::memory_order_relaxed);
  if (frame < audio_.frames) ended_.store(false, std::memory_order_relaxed);
}

double FilePlayback::currentTime() const {
  return static_cast<double>(position_.load(std::memory_order_relaxed)) / audio_.sampleRate;
}

double FilePlayback::duration() const {
  return static_cast<double>(audio_.frames) / audio_.sampleRate;
}

// ---- FilePlayer ----

FilePlayer::~FilePlayer() {
  if (context_) context_->close();
}

bool FilePlayer::load(const std::string& path, std::string* error) {
  auto decoded = decodeFile(path, error);
  if (!decoded) return false;
  return load(std::move(*decoded), path, false, error);
}

bool FilePlayer::load(DecodedAudio audio, const std::string& path, bool loop, std::string* error) {
  if (audio.frames < 1 || audio.channels < 1 || audio.sampleRate < 1) {
    if (error) *error = "the file holds no audio";
    return false;
  }
  // Read before the move below gives the audio away.
  const double rate = audio.sampleRate;
  auto playback = std::make_shared<FilePlayback>(std::move(audio));
  playback->setLoop(loop);
  auto context = std::make_unique<AudioContext>(rate, clock_);
  context->setSource(playback);
  context->setGain(1.0f);
  // Members change only after this succeeds, so a failure leaves the previous file in place.
  if (!context->resume(error)) return false;
  if (context_) context_->close();
  context_ = std::move(context);
  playback_ = std::move(playback);
  path_ = path;
  return true;
}

void FilePlayer::play() {
  if (playback_) playback_->play();
}
void FilePlayer::pause() {
  if (playback_) playback_->pause();
}
void FilePlayer::seek(double sec) {
  if (!playback_) return;
  playback_->seek(sec);
  // Counts only seeks made with a file loaded, and carries on across loads.
  ++seeks_;
}
bool FilePlayer::playing() const {
  // Reaching the end leaves the source's playing flag set, so ended is checked too; seeking back
  // then resumes without another play().
  return playback_ && playback_->playing() && !playback_->ended();
}
bool FilePlayer::ended() const {
  return playback_ && playback_->ended();
}
double FilePlayer::currentTime() const {
  return playback_ ? playback_->currentTime() : 0.0;
}
double FilePlayer::duration() const {
  return playback_ ? playback_->duration() : 0.0;
}

}  // namespace velqa::platform::audio
