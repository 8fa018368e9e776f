// Checks shared by the fuzz target of cast messages and the test that runs its corpus: any
// bytes are validated or refused with a reason, an accepted sources message writes back to
// JSON that validates to the same text, and a receiver fed with accepted messages keeps its
// bounds. Returns an empty text, or what was broken.
#pragma once

#include <string>
#include <string_view>

#include "engine/analysis/cast_protocol.h"

namespace velqa::testing {

inline std::string checkCastMessageInput(std::string_view text, bool* accepted = nullptr) {
  using namespace velqa::analysis;
  const CastValidation r = validateCastMessage(text);
  if (accepted) *accepted = r.ok();
  if (!r.ok()) return r.reason.empty() ? "refused without a reason" : "";
  const CastMessage& m = *r.message;
  if (m.kind == CastMessage::Kind::Sources) {
    const std::string once = castSourcesJson(m.sources.atSample, m.sources.sources);
    const CastValidation again = validateCastMessage(once);
    if (!again.ok()) return "the written snapshot does not validate: " + again.reason;
    if (castSourcesJson(again.message->sources.atSample, again.message->sources.sources) != once)
      return "the written snapshot does not read back the same";
  }
  if (m.kind == CastMessage::Kind::Hints) {
    CastMeta meta;
    (void)hintsToTrackMap(m.hints, meta);
  }
  CastReceiver receiver;
  for (int i = 0; i < 70; ++i) receiver.accept(m);
  if (receiver.queued() > CAST_QUEUE_LIMIT) return "the receiver queue grew beyond its limit";
  const double at =
      m.kind == CastMessage::Kind::Sources ? static_cast<double>(m.sources.atSample) : 0.0;
  const auto first = receiver.read(at);
  if (m.kind == CastMessage::Kind::Sources && !first) return "a due snapshot was not applied";
  const auto second = receiver.read(at);
  if (second) {
    for (const auto& s : *second)
      if (s.onset) return "an onset fired twice";
  }
  return "";
}

}  // namespace velqa::testing
