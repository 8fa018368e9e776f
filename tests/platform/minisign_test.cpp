// Hashes and encodings, and the minisign parsers with the regression corpus their fuzz target
// starts from (file names say valid-* or invalid-*).
#include "platform/crypto/minisign.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/crypto.h"
#include "tests/support/corpus.h"
#include "tests/support/minisign_input_checks.h"

namespace velqa::platform::crypto {
namespace {

TEST(Crypto, KnownDigestsAndEncodings) {
  // SHA-256("abc") in the Subresource Integrity form.
  EXPECT_EQ(sriSha256("abc"), "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // The algorithm label counts as well as the digest: the same digest under "sha384-" is refused
  // below.
  EXPECT_TRUE(sriMatches("abc", "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="));
  EXPECT_FALSE(sriMatches("abd", "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="));
  EXPECT_FALSE(sriMatches("abc", "sha384-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="));
  EXPECT_FALSE(sriMatches("abc", ""));
  const auto b = blake2b512("");
  EXPECT_EQ(hexEncode(b.data(), 4), "786a02f7");
  // Hex may carry a 0x prefix in either case, and the prefix alone is accepted. An odd number of
  // digits or a character that is not hex gives no value.
  const struct {
    const char* hex;
    bool ok;
  } hexCases[] = {{"00ff", true}, {"0X00FF", true}, {"0x", true}, {"abc", false}, {"zz", false}};
  for (const auto& c : hexCases) EXPECT_EQ(hexDecode(c.hex).has_value(), c.ok) << c.hex;
  EXPECT_EQ(base64Decode("aGk=").value(), (Bytes{'h', 'i'}));
  // Decoding is strict: missing padding and a trailing newline are both refused.
  EXPECT_FALSE(base64Decode("aGk"));
  EXPECT_FALSE(base64Decode("aGk=\n"));
}

TEST(Minisign, Corpus) {
  const auto corpus = velqa::test::readCorpus(std::string(VELQA_FUZZ_CORPUS) + "/minisign");
  ASSERT_GE(corpus.size(), 5u);
  for (const auto& [name, bytes] : corpus) {
    const std::string text(bytes.begin(), bytes.end());
    bool accepted = false;
    EXPECT_EQ(velqa::testing::checkMinisignInput(text, &accepted), "") << name;
    // rfind with position 0 is a prefix test, so a file whose name does not start with "valid-"
    // has to be rejected.
    EXPECT_EQ(accepted, name.rfind("valid-", 0) == 0) << name;
  }
  const auto legacy = parseMinisignSignature([&] {
    for (const auto& [name, bytes] : corpus) {
      if (name == "valid-legacy") return std::string(bytes.begin(), bytes.end());
    }
    return std::string();
  }());
  ASSERT_TRUE(legacy.ok);
  // A legacy minisign signature covers the file itself rather than its BLAKE2b hash.
  EXPECT_FALSE(legacy.value.prehashed);
}

TEST(Minisign, KeyForms) {
  const std::string keyLine = "RWQdGjQyMIpmNOYu+SEDu7AYCZanxaeFdtFKEPUDJ/cG/7GVeD/qtgqO";
  const std::string file =
      "untrusted comment: minisign public key 34668A3032341A1D\n" + keyLine + "\n";
  const std::string fileB64 =
      base64Encode(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  // The same key as a bare line, a whole key file, that file in base64 again, and a line with
  // whitespace around it.
  for (const std::string& form : {keyLine, file, fileB64, "  " + keyLine + "\n"}) {
    const auto k = parseMinisignKey(form);
    ASSERT_TRUE(k.ok) << form << k.reason;
    // The bare line has no comment to copy the id from, so it must come from the key bytes.
    EXPECT_EQ(minisignKeyIdText(k.value.keyId), "34668A3032341A1D");
  }
  EXPECT_FALSE(parseMinisignKey("RWQ").ok);
  EXPECT_FALSE(parseMinisignKey("").ok);
}

}  // namespace
}  // namespace velqa::platform::crypto
