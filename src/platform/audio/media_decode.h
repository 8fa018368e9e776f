// The sound track of media files libsndfile does not read (MP4/M4A with AAC, WebM and
// Matroska with Opus or Vorbis, and the like), decoded whole with libavformat/libavcodec.
#pragma once

#include <optional>
#include <string>

#include "platform/audio/file_player.h"

namespace velqa::platform::audio {

// The longest sound track decoded: a whole file is held in memory as float samples.
inline constexpr double MEDIA_MAX_SECONDS = 60 * 60;

// The file's best audio stream as interleaved float at the stream's own rate (more than two
// channels are mixed down to stereo). None, with the reason, when the file cannot be opened,
// has no audio stream, cannot be decoded, or is longer than MEDIA_MAX_SECONDS.
std::optional<DecodedAudio> decodeMedia(const std::string& path, std::string* error);

}  // namespace velqa::platform::audio
