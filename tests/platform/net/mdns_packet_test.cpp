/*
 * Exercises the DNS message builder and parser used for mDNS service discovery. Messages built
 * from structs are parsed back and compared field by field, while hand-written byte arrays reach
 * what the builder would not produce: compression loops, wrong lengths and oversized counts.
 * Refusals are checked by their exact reason text, so a packet refused by a different check also
 * fails the test. A corpus directory then runs through the same two functions.
 */
#include "platform/net/mdns_packet.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace velqa::platform::net {
namespace {

// A full service announcement whose records chain by name: the PTR target names the SRV and TXT
// records, and the SRV target names the A record. The TXT record is left without strings on
// purpose, to test how an empty one is encoded.
DnsMessage sampleResponse() {
  DnsMessage m;
  m.flags = dns::FLAG_RESPONSE | dns::FLAG_AUTHORITATIVE;
  DnsRecord ptr;
  ptr.name = "_velqa-art._tcp.local.";
  ptr.type = dns::TYPE_PTR;
  ptr.ttl = 4500;
  ptr.target = "VELQA Cast._velqa-art._tcp.local.";
  DnsRecord srv;
  srv.name = ptr.target;
  srv.type = dns::TYPE_SRV;
  srv.cacheFlush = true;
  srv.ttl = 120;
  srv.port = 7780;
  srv.target = "velqa-10-0-0-5.local.";
  DnsRecord txt;
  txt.name = ptr.target;
  txt.type = dns::TYPE_TXT;
  txt.ttl = 4500;
  DnsRecord a;
  a.name = srv.target;
  a.type = dns::TYPE_A;
  a.ttl = 120;
  a.a = {10, 0, 0, 5};
  m.answers = {ptr, srv, txt};
  m.additionals = {a};
  return m;
}

TEST(MdnsPacket, BuiltMessagesParseBack) {
  const DnsMessage m = sampleResponse();
  const auto bytes = buildDnsMessage(m);
  std::string error;
  const auto back = parseDnsMessage(bytes.data(), bytes.size(), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_TRUE(back->isResponse());
  ASSERT_EQ(back->answers.size(), 3u);
  ASSERT_EQ(back->additionals.size(), 1u);
  EXPECT_EQ(back->answers[0].target, "VELQA Cast._velqa-art._tcp.local.");
  EXPECT_EQ(back->answers[1].port, 7780);
  EXPECT_TRUE(back->answers[1].cacheFlush);
  EXPECT_EQ(back->answers[1].target, "velqa-10-0-0-5.local.");
  // An empty TXT record goes out as one empty string, as DNS-SD asks.
  EXPECT_EQ(back->answers[2].txt, std::vector<std::string>{""});
  EXPECT_EQ(back->additionals[0].a, (std::array<uint8_t, 4>{10, 0, 0, 5}));
  EXPECT_EQ(back->additionals[0].ttl, 120u);
}

TEST(MdnsPacket, LabelsWithDotsSurviveTheRoundTrip) {
  DnsMessage m;
  DnsQuestion q;
  // The dot inside the first label must stay distinct from the dots between labels, or
  // firstLabel() would return just "Living".
  q.name = joinName("Living.Room TV", "_yvk-tv._tcp.local.");
  q.type = dns::TYPE_SRV;
  q.unicastResponse = true;
  m.questions.push_back(q);
  const auto bytes = buildDnsMessage(m);
  // Passing no error string is allowed.
  const auto back = parseDnsMessage(bytes.data(), bytes.size(), nullptr);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].name, q.name);
  EXPECT_TRUE(back->questions[0].unicastResponse);
  EXPECT_EQ(firstLabel(back->questions[0].name), "Living.Room TV");
  // DNS names compare without regard to ASCII case.
  EXPECT_TRUE(sameName("velqa-1-2-3-4.LOCAL.", "VELQA-1-2-3-4.local."));
  EXPECT_FALSE(sameName("a.local.", "b.local."));
}

TEST(MdnsPacket, CompressedNamesAreFollowed) {
  // Header, one answer: "a.local." PTR -> pointer to offset 12 prefixed by label "b".
  const std::vector<uint8_t> bytes = {
      0, 0,   0x84, 0, 0,   0,   0,   1,   0,   0, 0,
      0, 1,   'a',  5, 'l', 'o', 'c', 'a', 'l', 0,  // name at 12
      0, 12,  0,    1, 0,   0,   0,   10,  0,   4,  // PTR IN ttl 10, rdlength 4
      1, 'b', 0xC0, 12};
  std::string error;
  const auto m = parseDnsMessage(bytes.data(), bytes.size(), &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->answers[0].name, "a.local.");
  // The top two bits of 0xC0 mark a pointer and the other 14 bits give offset 12. The target is
  // therefore label "b" followed by the name at 12. The pointer ends the name within the record,
  // which is why rdlength is 4 although the full name is longer.
  EXPECT_EQ(m->answers[0].target, "b.a.local.");
}

TEST(MdnsPacket, MalformedPacketsAreRefusedWithAReason) {
  // The count in bytes 4 and 5 announces one question. The header is 12 bytes long, so an appended
  // tail starts at offset 12, the number the pointer cases below rely on.
  const std::vector<uint8_t> header1q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Takes the head by value, so the shared headers stay unchanged from case to case.
  auto with = [&](std::vector<uint8_t> tail, std::vector<uint8_t> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The same with one answer, counted in bytes 6 and 7.
  const std::vector<uint8_t> header1a = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // In "pointer loop" the pointer sits at offset 14 and leads back to 12, the start of its own
  // name. It does point backwards, so comparing it with its own position would not stop the loop.
  // In the last case 65535 questions are announced and none follow; the reason is the count and
  // not "truncated name", so the count has to be checked before names are read.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"short header", {0, 0, 0}, "truncated packet"},
      {"question count without questions", header1q, "truncated name"},
      {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1}, header1q), "bad compression pointer"},
      {"pointer forwards", with({0xC0, 14, 0, 1, 0, 1}, header1q), "bad compression pointer"},
      {"pointer loop", with({1, 'a', 0xC0, 12, 0, 1, 0, 1}, header1q), "bad compression pointer"},
      {"reserved label type", with({0x80, 0, 1, 0, 1}, header1q), "bad label type"},
      {"label past the end", with({9, 'a', 'b'}, header1q), "truncated name"},
      {"question without type", with({0, 0}, header1q), "truncated packet"},
      {"A record of 3 bytes", with({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}, header1a),
       "bad A record"},
      {"record data past the end", with({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1}, header1a),
       "truncated packet"},
      {"TXT string past its record", with({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'x'}, header1a),
       "bad TXT record"},
      {"SRV too short", with({0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 1}, header1a),
       "bad SRV record"},
      {"PTR with trailing bytes", with({0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0, 9, 9}, header1a),
       "bad PTR record"},
      {"too many records", {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, "too many records"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parseDnsMessage(c.bytes.data(), c.bytes.size(), &error)) << c.name;
    EXPECT_EQ(error, c.reason) << c.name;
  }
}

TEST(MdnsPacket, OverlongNamesAreRefused) {
  std::vector<uint8_t> bytes = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label has the largest legal length, 63, but five of them take 5 * 64 = 320 bytes, beyond
  // the 255 DNS allows for a name.
  for (int i = 0; i < 5; ++i) {
    bytes.push_back(63);
    bytes.insert(bytes.end(), 63, 'x');
  }
  // Root label, type and class complete the question, leaving the length as its one fault.
  bytes.insert(bytes.end(), {0, 0, 1, 0, 1});
  std::string error;
  EXPECT_FALSE(parseDnsMessage(bytes.data(), bytes.size(), &error));
  EXPECT_EQ(error, "name too long");
}

// The fuzzing corpus, run as a regression test: every file parses or is refused cleanly,
// and the files named "valid-*" parse and build back to bytes that parse the same way.
TEST(MdnsPacket, RegressionCorpus) {
  const std::string dir = VELQA_FUZZ_CORPUS "/mdns";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  int files = 0, valid = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Skips "." and ".." as well as hidden files.
    if (name[0] == '.') continue;
    std::ifstream f(dir + "/" + name, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                     std::istreambuf_iterator<char>());
    ++files;
    std::string error;
    const auto m = parseDnsMessage(bytes.data(), bytes.size(), &error);
    if (name.rfind("valid-", 0) == 0) {
      ++valid;
      ASSERT_TRUE(m) << name << ": " << error;
      const auto again = buildDnsMessage(*m);
      const auto m2 = parseDnsMessage(again.data(), again.size(), &error);
      ASSERT_TRUE(m2) << name;
      // Compares record counts rather than bytes, since a rebuilt packet may compress names
      // differently.
      EXPECT_EQ(m2->answers.size(), m->answers.size()) << name;
      EXPECT_EQ(m2->questions.size(), m->questions.size()) << name;
    } else if (name.rfind("invalid-", 0) == 0) {
      // Files with neither prefix just have to get through the parser.
      EXPECT_FALSE(m) << name;
    }
  }
  closedir(d);
  // The minimum counts keep an empty or misplaced corpus directory from passing unnoticed.
  EXPECT_GE(files, 8);
  EXPECT_GE(valid, 3);
}

}  // namespace
}  // namespace velqa::platform::net
