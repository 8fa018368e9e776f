/*
 * Checks how files packed into the program are found and read back. A requested path is first
 * brought into one form or refused, then looked up, unpacked and given a content type by its
 * extension. The first two tests use tables and need no bundle; the last two read the real one, so
 * they depend on the icon and the legal texts being packed.
 */
#include "platform/assets.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velqa::platform {
namespace {

// A missing leading slash is added, and a query or fragment is cut off. Dot segments, a double
// slash, backslashes and an empty path are refused, not repaired.
TEST(Assets, NormalisesPathsAndRefusesEscapes) {
  const struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"/icons/velqa-64.png", "/icons/velqa-64.png"},
      {"icons/velqa-64.png", "/icons/velqa-64.png"},
      {"/legal/terms.txt?x=1", "/legal/terms.txt"},
      {"/legal/terms.txt#top", "/legal/terms.txt"},
      {"/../etc/passwd", nullptr},
      {"/icons/../../x", nullptr},
      {"/icons/./velqa-64.png", nullptr},
      {"//icons", nullptr},
      {"\\icons\\a.png", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = normaliseAssetPath(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_FALSE(r.has_value()) << c.in;
    }
  }
}

// The extension is matched without regard to case and only in the last segment, so the dot in
// /dir.d/noext does not count.
TEST(Assets, ContentTypePerFileKind) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/a/worklet.js", "text/javascript"},
      {"/models/fish.glb", "model/gltf-binary"},
      {"/env/sky.hdr", "image/vnd.radiance"},
      {"/x.PNG", "image/png"},
      {"/scenes/m.webp", "image/webp"},
      {"/env/f.jpg", "image/jpeg"},
      {"/manifest.json", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.path), c.type) << c.path;
}

TEST(Assets, BundleDecompressesWhatWasPacked) {
  const auto icon = readAsset("/icons/velqa-64.png");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->contentType, "image/png");
  // Guards the comparison below, which reads eight bytes: the fixed signature at the start of
  // every PNG file.
  ASSERT_GT(icon->bytes.size(), 8u);
  const unsigned char sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(sig, sig + 8, icon->bytes.begin()));

  const auto terms = readAssetText("legal/terms.txt");
  ASSERT_TRUE(terms.has_value());
  EXPECT_NE(terms->find("Terms of use"), std::string::npos);

  EXPECT_FALSE(readAsset("/does/not/exist.png").has_value());
  // A directory is not an asset, even when files lie below it.
  EXPECT_FALSE(hasAsset("/legal"));
  EXPECT_TRUE(hasAsset("/legal/privacy.txt"));
}

TEST(Assets, ListIsSortedAndHoldsNoBuildFiles) {
  const auto all = listAssets();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_GE(all.size(), 5u);
  for (const auto& p : all) {
    EXPECT_EQ(p.find("CMakeLists"), std::string::npos) << p;
    // Each listed name must also be readable, so the list and the lookup cannot drift apart.
    EXPECT_TRUE(readAsset(p).has_value()) << p;
  }
}

}  // namespace
}  // namespace velqa::platform
