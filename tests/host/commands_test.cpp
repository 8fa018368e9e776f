/*
 * Drives the host's commands through submit, which takes a name and arguments as JSON text and
 * returns a future with either a JSON result or an error text. The tests compare refusals and
 * results word for word, queue commands without waiting, and start real captures and casts where
 * the machine allows it. State carries over between commands on one HostCommands object, so the
 * tables run from top to bottom and each test makes its own. The last two tests call the cast's
 * token and host name functions directly.
 */
#include "host/commands.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "host/lan_cast.h"
#include "platform/audio/capture.h"
#include "tests/support/private_network.h"

namespace velqa::host {
namespace {

// Waits for the answer, so commands sent this way run strictly one after another. Without
// arguments it passes an empty text, not an empty object.
CommandResult run(HostCommands& c, const std::string& name, const std::string& args = "") {
  return c.submit(name, args).get();
}

TEST(HostCommands, TheTableHasThirteenCommands) {
  const auto names = HostCommands::names();
  EXPECT_EQ(names.size(), 13u);
  // A set drops duplicates, so an equal size shows that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 13u);
}

TEST(HostCommands, BadArgumentsFailBeforeTheCommandRuns) {
  // One object serves the whole table, so the status read at the end would reveal a trace left by
  // any of the refused connects.
  HostCommands c;
  // Keys are case sensitive, and empty arguments count as an object without keys. Numbers in
  // quotes, fractions and values outside 0 to 65535 share one message for the port, and null does
  // not pass as text.
  const struct {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"audio_start", "{}", "command audio_start missing required key sourceId"},
      {"audio_start", "", "command audio_start missing required key sourceId"},
      {"audio_start", R"({"SourceId":"system"})",
       "command audio_start missing required key sourceId"},
      {"audio_start", R"({"sourceId":5})",
       "command audio_start: invalid value for key sourceId: expected text"},
      {"audio_cast_start", R"({"sourceId":"system"})",
       "command audio_cast_start missing required key secure"},
      {"audio_cast_start", R"({"secure":true})",
       "command audio_cast_start missing required key sourceId"},
      {"audio_cast_start", R"({"sourceId":"system","secure":"true"})",
       "command audio_cast_start: invalid value for key secure: expected a boolean"},
      {"tvcast_connect", R"({"name":"TV","host":"h"})",
       "command tvcast_connect missing required key port"},
      {"tvcast_connect", R"({"name":"TV","host":"h","port":70000})",
       "command tvcast_connect: invalid value for key port: expected an integer from 0 to 65535"},
      {"tvcast_connect", R"({"name":"TV","host":"h","port":-1})",
       "command tvcast_connect: invalid value for key port: expected an integer from 0 to 65535"},
      {"tvcast_connect", R"({"name":"TV","host":"h","port":"8080"})",
       "command tvcast_connect: invalid value for key port: expected an integer from 0 to 65535"},
      {"tvcast_connect", R"({"name":"TV","host":"h","port":80.5})",
       "command tvcast_connect: invalid value for key port: expected an integer from 0 to 65535"},
      {"tvcast_connect", R"({"name":null,"host":"h","port":80})",
       "command tvcast_connect: invalid value for key name: expected text"},
      {"audio_start", "{", "command audio_start: arguments are not valid JSON"},
      {"audio_start", "[1]", "command audio_start: arguments must be a JSON object"},
      {"audio_starts", "{}", "unknown command audio_starts"},
  };
  for (const auto& cs : cases) {
    const CommandResult r = run(c, cs.name, cs.args);
    EXPECT_FALSE(r.ok) << cs.name << " " << cs.args;
    // When ok is false, value holds the plain error message and not JSON.
    EXPECT_EQ(r.value, cs.error) << cs.name << " " << cs.args;
  }
  // The refused connect changed nothing.
  EXPECT_EQ(run(c, "tvcast_status").value, R"({"state":"idle","name":null,"error":null})");
}

TEST(HostCommands, CommandsThatNeverFailAnswerTheirRecords) {
  HostCommands c;
  // Empty text, an empty object and null all work for commands without arguments, and an unknown
  // key such as extra is ignored. Port 0 is the lowest value accepted. The connect answers null
  // and its outcome is not looked at; the disconnect after it has to bring the status back to
  // idle.
  const struct {
    const char* name;
    const char* args;
    const char* result;
  } cases[] = {
      // A binary in the build tree is no standalone installation (no marker in its root).
      {"app_flavor", "", R"("package")"},
      {"audio_permission", "{}", R"("n/a")"},
      {"audio_request_permission", "null", "true"},
      {"audio_stop", "", "null"},
      {"tvcast_devices", "", "[]"},
      {"tvcast_browse_start", "", "null"},
      {"tvcast_browse_stop", "", "null"},
      {"tvcast_devices", "", "[]"},
      {"tvcast_status", "", R"({"state":"idle","name":null,"error":null})"},
      {"tvcast_connect", R"({"name":"TV","host":"10.0.0.9","port":0,"extra":1})", "null"},
      {"tvcast_disconnect", "", "null"},
      {"tvcast_status", "", R"({"state":"idle","name":null,"error":null})"},
  };
  for (const auto& cs : cases) {
    const CommandResult r = run(c, cs.name, cs.args);
    EXPECT_TRUE(r.ok) << cs.name << ": " << r.value;
    EXPECT_EQ(r.value, cs.result) << cs.name;
  }
}

TEST(HostCommands, CommandsRunInOrderOnTheirOwnThread) {
  HostCommands c;
  // All twenty are queued before the first answer is read. Neighbours give different answers, so a
  // result handed to the wrong future would show.
  std::vector<std::future<CommandResult>> futures;
  for (int i = 0; i < 20; ++i)
    futures.push_back(c.submit(i % 2 ? "app_flavor" : "tvcast_devices", ""));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(futures[i].get().value, i % 2 ? R"("package")" : "[]");
}

TEST(HostCommands, TheListingStartsWithTheSystemMix) {
  HostCommands c;
  const CommandResult r = run(c, "audio_list_sources");
  ASSERT_TRUE(r.ok);
  // Searching backwards from position 0 matches only at the start of the text. The entries after
  // the first depend on the machine's devices and are not checked.
  EXPECT_EQ(r.value.rfind(R"([{"id":"system","name":"System Audio","is_default":true})", 0), 0u)
      << r.value;
}

TEST(HostCommands, CaptureCommandsAnswerStreamAndCastRecords) {
  if (!platform::audio::soundServerAvailable()) GTEST_SKIP() << "no sound server reachable";
  // The casts below announce themselves on the network, so the test runs only where that cannot
  // reach other machines.
  if (!test::privateNetwork()) GTEST_SKIP() << "a cast must not be advertised outside the test";
  HostCommands c;
  const CommandResult local = run(c, "audio_start", R"({"sourceId":"system"})");
  ASSERT_TRUE(local.ok) << local.value;
  EXPECT_TRUE(std::regex_match(
      local.value, std::regex(R"(\{"port":[1-9][0-9]*,"sampleRate":48000,"channels":2\})")))
      << local.value;
  // The error names the device without its cap: prefix.
  const CommandResult missing = run(c, "audio_start", R"({"sourceId":"cap:velqa-missing"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "capture device not found: velqa-missing");

  const CommandResult open = run(c, "audio_cast_start", R"({"sourceId":"system","secure":false})");
  ASSERT_TRUE(open.ok) << open.value;
  std::smatch m;
  // The groups are the port, the address, and the host and port inside the url. The pattern
  // contains a parenthesis followed by a quote, which would end a raw string without the re
  // delimiter.
  ASSERT_TRUE(std::regex_match(
      open.value, m,
      std::regex(
          R"re(\{"port":([0-9]+),"sampleRate":48000,"channels":2,"ip":"([0-9.]+)","token":"","url":"ws://([0-9.]+):([0-9]+)"\})re")))
      << open.value;
  // The url has to repeat the record's own address and port, or a receiver using it would connect
  // elsewhere.
  EXPECT_EQ(m[2], m[3]);
  EXPECT_EQ(m[1], m[4]);

  std::set<std::string> tokens;
  // The second cast is started without stopping the first, so starting has to work while one is
  // running.
  for (int i = 0; i < 2; ++i) {
    const CommandResult secure =
        run(c, "audio_cast_start", R"({"sourceId":"system","secure":true})");
    ASSERT_TRUE(secure.ok) << secure.value;
    ASSERT_TRUE(std::regex_match(
        secure.value, m, std::regex(R"re(.*"token":"([0-9]{6})","url":"ws://[0-9.]+:[0-9]+"\})re")))
        << secure.value;
    // The match only points into secure.value, so the token has to be copied out before that
    // string ends with the loop round.
    tokens.insert(m[1]);
  }
  EXPECT_EQ(tokens.size(), 2u);  // each cast draws its own
  EXPECT_EQ(run(c, "audio_stop").value, "null");
}

TEST(LanCast, TokensHaveSixDigitsAndLeadingZerosStay) {
  bool leadingZero = false;
  std::set<std::string> seen;
  // With uniform draws, 300 tokens without a leading zero have a chance of 0.9 to the power of
  // 300, about 2 in 10^14. Repeats among a million values are rare but possible, so the test asks
  // for more than 290 different ones and not for 300.
  for (int i = 0; i < 300; ++i) {
    const std::string t = drawPairingToken();
    ASSERT_TRUE(std::regex_match(t, std::regex("[0-9]{6}"))) << t;
    leadingZero = leadingZero || t[0] == '0';
    seen.insert(t);
  }
  EXPECT_TRUE(leadingZero);
  EXPECT_GT(seen.size(), 290u);
}

// The dots of the address become dashes, since dots would split the name into further labels. The
// whole address thus stays one label under local, and the final dot marks the name as complete.
TEST(LanCast, HostNamesFollowTheAddress) {
  const struct {
    const char* ip;
    const char* host;
  } cases[] = {
      {"10.0.0.5", "velqa-10-0-0-5.local."},
      {"192.168.1.20", "velqa-192-168-1-20.local."},
      {"127.0.0.1", "velqa-127-0-0-1.local."},
  };
  for (const auto& c : cases) EXPECT_EQ(castHostName(c.ip), c.host);
}

}  // namespace
}  // namespace velqa::host
