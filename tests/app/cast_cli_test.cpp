// The command line of `velqa cast` and `velqa host`, and the host command's exit codes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>

#include "app/cli.h"
#include "tests/support/temp_dir.h"

namespace velqa::app {
namespace {

using Args = std::vector<std::string>;

// Every row goes through the same loop, so a new option needs only a new row. The rows cover both
// ways to give a value, as "--port 0" and "--port=9000", and both ends of the port range: 0 is
// accepted and 65536 is the first number refused.
TEST(CastCommandLine, OptionsAndErrors) {
  const struct {
    std::vector<std::string> args;
    const char* error;  // empty: parses
    std::string source;
    bool secure;
    int port;
  } cases[] = {
      {Args{"velqa", "cast"}, "", "system", false, 7780},
      {Args{"velqa", "cast", "--secure"}, "", "system", true, 7780},
      {Args{"velqa", "cast", "--source", "pid:42", "--port", "0"}, "", "pid:42", false, 0},
      {Args{"velqa", "cast", "--port=9000", "--secure", "--source=cap:mic"}, "", "cap:mic", true,
       9000},
      {Args{"velqa", "cast", "--port", "65536"},
       "option '--port': a port from 0 to 65535 is needed", "", false, 0},
      {Args{"velqa", "cast", "--port", "x"}, "option '--port': a port from 0 to 65535 is needed",
       "", false, 0},
      {Args{"velqa", "cast", "--source"}, "option '--source' needs a value", "", false, 0},
      {Args{"velqa", "cast", "--source", ""}, "option '--source': a source id is needed", "", false,
       0},
      {Args{"velqa", "cast", "--loud"}, "unknown option '--loud'", "", false, 0},
      {Args{"velqa", "cast", "extra"}, "unexpected argument 'extra'", "", false, 0},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseCommandLine(c.args);
    EXPECT_EQ(r.error, c.error) << c.args.back();
    // A non-empty first character marks a row that must fail. Its source, secure and port columns
    // are only fillers and are not compared.
    if (*c.error) continue;
    // ASSERT rather than EXPECT, because the lines below dereference the command.
    ASSERT_TRUE(r.command);
    EXPECT_EQ(r.command->kind, CommandKind::Cast);
    EXPECT_EQ(r.command->cast.source, c.source);
    EXPECT_EQ(r.command->cast.secure, c.secure);
    EXPECT_EQ(r.command->cast.port, c.port);
  }
  // Help wins over the cast command itself. The topic found by the parser is passed straight to
  // helpText, so the two must agree on its spelling.
  const ParseResult help = parseCommandLine(Args{"velqa", "cast", "--help"});
  ASSERT_TRUE(help.command);
  EXPECT_EQ(help.command->kind, CommandKind::Help);
  EXPECT_NE(helpText(help.command->helpTopic).find("usage: velqa cast"), std::string::npos);
}

TEST(HostCommandLine, NameAndArguments) {
  const struct {
    std::vector<std::string> args;
    const char* error;
    const char* name;
    const char* json;
  } cases[] = {
      {Args{"velqa", "host", "app_flavor"}, "", "app_flavor", ""},
      {Args{"velqa", "host", "audio_start", R"({"sourceId":"system"})"}, "", "audio_start",
       R"({"sourceId":"system"})"},
      {Args{"velqa", "host"}, "velqa host needs a command name", "", ""},
      {Args{"velqa", "host", "a", "{}", "more"}, "unexpected argument 'more'", "", ""},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseCommandLine(c.args);
    // The argument count labels the row in a failure message; it differs in each row (3, 4, 2 and
    // 5).
    EXPECT_EQ(r.error, c.error) << c.args.size();
    if (*c.error) continue;
    ASSERT_TRUE(r.command);
    EXPECT_EQ(r.command->kind, CommandKind::Host);
    EXPECT_EQ(r.command->host.name, c.name);
    // The JSON is compared as the raw text that was typed, and is empty when the argument is left
    // out.
    EXPECT_EQ(r.command->host.args, c.json);
  }
}

// Runs the program; answers its exit code, standard output and standard error.
struct ProgramRun {
  // The exit code, or -1 when the process did not end by exiting, for instance after a signal.
  int code;
  std::string out, err;
};
// The command goes through the shell, so args is shell text and JSON in it needs its own quotes. A
// pipe from popen carries standard output only, which is why standard error takes the way through
// a file in tmp.
ProgramRun runVelqa(const std::string& args) {
  const velqa::testing::TempDir tmp("velqa-host-command");
  const std::string errFile = (tmp.path() / "stderr.txt").string();
  const std::string cmd = std::string(VELQA_BINARY) + " " + args + " 2>" + errFile;
  ProgramRun r{};
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // pclose waits for the program and gives a wait status, not the exit code; on Linux an exit code
  // of 1 arrives as 256. The pipe is read to its end first, so the program cannot block on a full
  // pipe.
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Opened only after pclose, when the program has finished writing. If it cannot be opened, err
  // stays empty.
  if (FILE* f = std::fopen(errFile.c_str(), "r")) {
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) r.err.append(buf.data(), n);
    std::fclose(f);
  }
  return r;
}

// Both streams are compared whole, final newline included, so a result must leave standard error
// empty and an error must leave standard output empty.
TEST(HostCommandLine, ResultsOnStandardOutputErrorsOnStandardError) {
  const struct {
    const char* args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      // The build tree is no standalone installation.
      {"host app_flavor", 0, "\"package\"\n", ""},
      {"host tvcast_status '{}'", 0, "{\"state\":\"idle\",\"name\":null,\"error\":null}\n", ""},
      {"host audio_start '{}'", 1, "", "command audio_start missing required key sourceId\n"},
      {"host tvcast_connect '{\"name\":\"TV\",\"host\":\"h\",\"port\":70000}'", 1, "",
       "command tvcast_connect: invalid value for key port: expected an integer from 0 to 65535\n"},
      {"host no_such_command", 1, "", "unknown command no_such_command\n"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = runVelqa(c.args);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

}  // namespace
}  // namespace velqa::app
