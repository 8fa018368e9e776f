// The overlay's text mapping: emoji above U+FFFF move to the private-use code points the
// overlay's font atlas holds them under; everything else passes unchanged.
#include <gtest/gtest.h>

#include "platform/window/ui_overlay.h"

namespace velqa::platform {
namespace {

TEST(OverlayText, EmojiMoveToTheirAtlasSlots) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {"📁 Choose", "\xEE\x80\x80 Choose"},                   // U+1F4C1 -> U+E000
      {"🔊 Connect", "\xEE\x80\x81 Connect"},                 // U+1F50A -> U+E001
      {"📺 Play on…", "\xEE\x80\x82 Play on…"},               // U+1F4FA -> U+E002; … passes
      {"⚠ separation failed", "⚠ separation failed"},        // in the text face already
      {"⛶", "⛶"},                                            // drawn under its own code point
      {"🎼\xEF\xB8\x8F live", "\xEE\x80\x86 live"},           // the variation selector goes
      {"\xF0\x9F\x98\x80 smile", "\xF0\x9F\x98\x80 smile"},  // an emoji without a slot stays
      {"bad \xFF byte", "bad \xFF byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlayText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velqa::platform
