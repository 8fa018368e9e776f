// The cast protocol: JSON control messages that ride a PCM stream's WebSocket beside the
// audio, anchored to the stream's own sample clock. "meta" names the track and the sample at
// which it starts, "hints" carries beat and downbeat positions, and "sources" carries
// snapshots of the sender's source contract, which the receiver applies when its playout
// reaches them.
//
// Sections: constants and records; validation of outside messages; hints to a track map; the
// receiver's queue of source snapshots; the sender's emission pacing.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/frame.h"
#include "engine/analysis/track_map.h"

namespace velqa::analysis {

inline constexpr int CAST_PROTOCOL_VERSION = 1;
inline constexpr const char* CAST_PROTOCOL_CONTRACT = "1.1.0";
inline constexpr size_t MAX_HINTS = 100000;
inline constexpr size_t MAX_STR = 512;
inline constexpr size_t MAX_SOURCES = 32;
inline constexpr const char* PROVENANCES[] = {"real-stem", "estimated-band", "manual"};
// The largest stream sample index a message may carry (2^53 - 1).
inline constexpr int64_t MAX_STREAM_SAMPLE = 9007199254740991LL;

// Snapshots further behind playout than this are stale; those further ahead than the future
// limit come from a restarted sender or a bad clock.
inline constexpr double CAST_STALE_SEC = 0.3;
inline constexpr double CAST_FUTURE_SEC = 5;
inline constexpr size_t CAST_QUEUE_LIMIT = 64;
inline constexpr double CAST_DEFAULT_WIRE_RATE = 48000;
// The sender refreshes its snapshot at least this often while nothing fires.
inline constexpr double CAST_EMIT_INTERVAL_SEC = 0.1;

struct CastMeta {
  double sampleRate = 48000;
  int64_t startSample = 0;
  std::optional<double> durationSec;
  std::optional<TrackIdentity> identity;
};

struct CastHints {
  std::vector<int64_t> beats;
  std::optional<std::vector<int64_t>> downbeats;
};

struct CastSources {
  int64_t atSample = 0;
  std::vector<SourceFrame> sources;
};

struct CastMessage {
  enum class Kind { Meta, Hints, Sources } kind = Kind::Meta;
  CastMeta meta;        // Kind::Meta
  CastHints hints;      // Kind::Hints
  CastSources sources;  // Kind::Sources
};

// Ok with the message, or not ok with the reason.
struct CastValidation {
  std::optional<CastMessage> message;
  std::string reason;
  bool ok() const { return message.has_value(); }
};

// Validates one text message (JSON) from a cast. The checks run in a fixed order and the
// first that fails gives the reason; members the protocol does not name are not checked.
CastValidation validateCastMessage(std::string_view raw);

// (streamSample - startSample) / sampleRate.
double streamSampleToTrackSec(int64_t streamSample, const CastMeta& meta);

// A track map from a sender's beat hints; none when too few usable beats remain or the map
// does not pass the track-map validator.
std::optional<TrackMap> hintsToTrackMap(const CastHints& hints, const CastMeta& meta);

// A sources message as a sender emits it: {"k","v","atSample","sources"}.
std::string castSourcesJson(int64_t atSample, const std::vector<SourceFrame>& sources);

// The receiving side's state: the wire rate and the pending source snapshots. Playout
// positions are given by the caller (the audio session's cast clock).
class CastReceiver {
 public:
  // A socket opened: no snapshots, nothing applied, the default wire rate.
  void reset();
  // A valid message: meta sets the wire rate, sources are queued (the oldest beyond 64 go),
  // hints are accepted and not used here.
  void accept(const CastMessage& message);
  // Once per render frame: the sources to apply now, or none (local detection then holds).
  // A newly due snapshot is returned as it came, so its onsets fire exactly once; until a
  // newer one is due the same levels come back with the onsets cleared, and none once the
  // applied snapshot is stale.
  std::optional<std::vector<SourceFrame>> read(std::optional<double> playoutSample);

  double wireRate() const { return wireRate_; }
  size_t queued() const { return queue_.size(); }
  // The sample of the snapshot applied last (for traces), if any.
  std::optional<int64_t> appliedAt() const {
    return applied_ ? std::optional(applied_->atSample) : std::nullopt;
  }

 private:
  double wireRate_ = CAST_DEFAULT_WIRE_RATE;
  std::deque<CastSources> queue_;
  std::optional<CastSources> applied_;
  std::vector<SourceFrame> appliedQuiet_;  // the applied snapshot with every onset cleared
};

// The sender's pacing of source snapshots: whenever a source fired, otherwise at most every
// 0.1 s; never without a playout clock, without sources, or with sources that themselves
// came from the wire.
class CastSourceEmitter {
 public:
  enum class Origin { Local, Wire };
  // The message to send this frame, or none. `nowSec` is the caller's clock.
  std::optional<std::string> frame(double nowSec, std::optional<double> playoutSample,
                                   const std::vector<SourceFrame>& sources, Origin origin);

 private:
  std::optional<double> lastEmit_;
};

}  // namespace velqa::analysis
