/*
 * Plays one byte string through the whole receiving path and returns the first broken invariant.
 * Two leading bytes set up the assembler and the jitter buffer; each record is then assembled into
 * samples, posted to the port and drained by render, which checks the output and the buffer's
 * state after each quantum. All of it runs in one thread, in the order of the input.
 */
#include "tests/support/pcm_feed_harness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/audio/graph.h"
#include "runtime/audio/jitter_buffer.h"
#include "runtime/audio/pcm_assembler.h"

namespace velqa::fuzz {

std::string runPcmFeed(const uint8_t* data, size_t size) {
  // Input without both setup bytes counts as passed.
  if (size < 2) return {};
  const int channels = 1 + data[0] % 8;
  const uint8_t mode = data[1];
  const bool adaptive = mode & 1;
  const double cushions[] = {40, 180, 300, 20};
  // A mode of 5 is adaptive with index 2, a cushion of 300 ms.
  const double targetMs = cushions[(mode >> 1) & 3];
  const double rate = (mode & 8) ? 8000 : 48000;

  runtime::PcmAssembler assembler(channels);
  auto port = std::make_unique<platform::audio::PcmFeedPort>();
  runtime::NativePcmProcessor processor(rate, targetMs, adaptive);
  const size_t frameBytes = sizeof(float) * static_cast<size_t>(channels);
  // Inputs are clamped, and the interpolation overshoots them by at most a quarter (at half
  // phase between two equal samples flanked by opposite ones); a little more for rounding.
  const float bound = 1.25f * runtime::NativePcmProcessor::MAX_SAMPLE * 1.001f;

  std::vector<float> pcm;
  std::array<float, platform::audio::QUANTUM_FRAMES> left{}, right{};
  size_t bytesIn = 0, framesOut = 0;
  // Kept outside render, so the position may not go back between records either.
  double lastPosition = 0;

  // Empties the port before each quantum. A returned text ends only this lambda, so the caller has
  // to pass it on.
  const auto render = [&](int quanta) -> std::string {
    for (int q = 0; q < quanta; ++q) {
      while (const auto* c = port->next()) {
        if (c->channels != channels || c->length % static_cast<uint32_t>(channels) != 0)
          return "the port split a frame";
        processor.feed(c->data.data(), c->length, c->channels);
      }
      processor.process(left.data(), right.data(), platform::audio::QUANTUM_FRAMES);
      for (int i = 0; i < platform::audio::QUANTUM_FRAMES; ++i) {
        if (!std::isfinite(left[i]) || !std::isfinite(right[i]))
          return "a non-finite sample came out";
        if (std::abs(left[i]) > bound || std::abs(right[i]) > bound)
          return "a sample beyond the clamp came out";
      }
      if (processor.avail() < 0 || processor.avail() > processor.size())
        return "the buffered count left the ring";
      if (!(processor.frac() >= 0 && processor.frac() < 1)) return "the read phase left [0, 1)";
      if (processor.ratio() < 0.997 - 1e-12 || processor.ratio() > 1.003 + 1e-12)
        return "the rate left its 0.3 % range";
      if (processor.position() < lastPosition - 1e-9) return "the read position went back";
      lastPosition = processor.position();
      runtime::JitterReport r;
      while (processor.popReport(&r)) {
        if (r.kind == runtime::JitterReport::Kind::Pos && !std::isfinite(r.at))
          return "a non-finite position report";
      }
    }
    return {};
  };

  size_t at = 2;
  while (at + 2 <= size) {
    // L = 2 and C = 19 ask for 2 * 7 + 2 = 16 bytes and then 3 quanta.
    const size_t want = size_t{data[at]} * 7 + data[at + 1] / 8;
    const int quanta = data[at + 1] % 8;
    at += 2;
    const size_t n = std::min(want, size - at);
    assembler.push(data + at, n, pcm);
    at += n;
    bytesIn += n;
    if (pcm.size() % static_cast<size_t>(channels) != 0)
      return "the assembler gave a partial frame";
    // A message may end inside a frame; less than one frame may then wait for the next push.
    if (assembler.pendingBytes() >= frameBytes) return "the assembler held back a whole frame";
    framesOut += pcm.size() / static_cast<size_t>(channels);
    port->post(pcm.data(), pcm.size(), channels);
    if (std::string why = render(quanta); !why.empty()) return why;
  }
  // With 2 channels a frame is 8 bytes, so 20 bytes must have given 2 frames, with 4 bytes still
  // pending.
  if (framesOut != bytesIn / frameBytes) return "frames were lost or invented in assembly";
  return render(8);
}

}  // namespace velqa::fuzz
