/*
 * Hands argument lists to the command line parser and checks the command, the option values or the
 * exact error that comes back, without starting the program. A result holds a command when parsing
 * succeeds and an error text when it fails, so the tests look at one before they read fields of
 * the other. Help pages are searched for the options they must mention. The token test works on
 * the step after parsing, where a stream's source is completed from the window options and an
 * environment value.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velqa::app {
namespace {

// Puts the program name in front, so the rows list only what a user would type: argv({}) gives
// {"velqa"}. The strings are copies, so the pointers passed in need not outlive the call.
std::vector<std::string> argv(std::initializer_list<const char*> rest) {
  std::vector<std::string> a = {"velqa"};
  for (const char* r : rest) a.emplace_back(r);
  return a;
}

// Without a subcommand the result is the window, even when options are given. A help flag after
// "render" turns the kind from Render into Help.
TEST(CommandLine, ParsesEveryCommand) {
  const struct {
    std::vector<std::string> args;
    CommandKind kind;
  } cases[] = {
      {argv({}), CommandKind::Window},
      {argv({"--world", "hyperdrive"}), CommandKind::Window},
      {argv({"--version"}), CommandKind::Version},
      {argv({"-V"}), CommandKind::Version},
      {argv({"--help"}), CommandKind::Help},
      {argv({"render"}), CommandKind::Render},
      {argv({"render", "--help"}), CommandKind::Help},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseCommandLine(c.args);
    ASSERT_TRUE(r.command.has_value()) << r.error;
    EXPECT_EQ(r.command->kind, c.kind);
  }
  // The topic remembers which subcommand the flag followed, so that the matching help page can be
  // shown.
  EXPECT_EQ(parseCommandLine(argv({"render", "-h"})).command->helpTopic, "render");
}

// Both spellings are mixed on purpose in one line: "--fps=24" beside "--seconds 1.5". Each value
// differs from the others, so one stored in the wrong field shows up.
TEST(CommandLine, RenderOptions) {
  const ParseResult r =
      parseCommandLine(argv({"render", "--world", "neon-pulse", "--seconds", "1.5", "--fps=24",
                             "--size", "320x180", "--seed", "7", "--out", "dir", "--every", "3",
                             "--trace", "t.jsonl", "--img", "forest.png"}));
  ASSERT_TRUE(r.command.has_value()) << r.error;
  const RenderOptions& o = r.command->render;
  EXPECT_EQ(o.world, "neon-pulse");
  // Exact comparison works here because 1.5 has an exact binary form.
  EXPECT_EQ(o.seconds, 1.5);
  EXPECT_EQ(o.fps, 24);
  // One option fills two fields: "320x180" is split at the x into width and height.
  EXPECT_EQ(o.width, 320);
  EXPECT_EQ(o.height, 180);
  EXPECT_EQ(o.seed, 7u);
  EXPECT_EQ(o.outDir, "dir");
  EXPECT_EQ(o.every, 3);
  EXPECT_EQ(o.trace, "t.jsonl");
  EXPECT_EQ(o.picture, "forest.png");
}

// Values must be valid as a whole and in range: "30x" fails although it starts with a number,
// "nan" fails although it can be read as a floating-point value, and "4x4" has the right form but
// lies below 16. An empty value, as in "--img=", gets another message than a missing one.
TEST(CommandLine, BadInputGivesAClearError) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {argv({"--bogus"}), "unknown option '--bogus'"},
      {argv({"--world"}), "option '--world' needs a value"},
      {argv({"--img="}), "option '--img': a picture is needed"},
      {argv({"render", "--fps", "0"}), "option '--fps': a frame rate from 1 to 240 is needed"},
      {argv({"render", "--fps", "30x"}), "option '--fps': a frame rate from 1 to 240 is needed"},
      {argv({"render", "--size", "320"}),
       "option '--size': WIDTHxHEIGHT, each 16..8192, is needed"},
      {argv({"render", "--size", "4x4"}),
       "option '--size': WIDTHxHEIGHT, each 16..8192, is needed"},
      {argv({"render", "--seconds", "-1"}),
       "option '--seconds': a duration in seconds (up to 86400) is needed"},
      {argv({"render", "--seconds", "nan"}),
       "option '--seconds': a duration in seconds (up to 86400) is needed"},
      {argv({"render", "--every", "0"}),
       "option '--every': a whole number of at least 1 is needed"},
      {argv({"render", "--world="}), "option '--world': an id is needed"},
      {argv({"--version", "extra"}), "unexpected argument 'extra'"},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseCommandLine(c.args);
    // A failed parse must leave no command behind, so a caller cannot run one that was only partly
    // read.
    EXPECT_FALSE(r.command.has_value()) << c.error;
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(CommandLine, HelpListsCommandsAndOptions) {
  // The empty topic selects the general page.
  const std::string main = helpText("");
  for (const char* s : {"velqa render", "--world", "--version", "--help"}) {
    EXPECT_NE(main.find(s), std::string::npos) << s;
  }
  const std::string render = helpText("render");
  for (const char* s :
       {"--world", "--seconds", "--fps", "--size", "--seed", "--out", "--every", "--trace"}) {
    EXPECT_NE(render.find(s), std::string::npos) << s;
  }
}

TEST(CommandLine, DirectorFlagStartsTheJourney) {
  const struct {
    std::vector<std::string> args;
    // The window and render options have a director flag each. In the last row, which must fail,
    // neither column is read.
    bool window;  // where the flag lands
    bool render;
    const char* error;
  } cases[] = {
      {argv({"--director"}), true, false, ""},
      {argv({"--world", "abyss", "--director"}), true, false, ""},
      {argv({"render", "--director", "--seconds", "5"}), false, true, ""},
      {argv({"render", "--seed", "3", "--director"}), false, true, ""},
      {argv({"render"}), false, false, ""},
      {argv({"render", "--world", "abyss", "--director"}), false, false,
       "'--world' and '--director' exclude each other"},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseCommandLine(c.args);
    EXPECT_EQ(r.error, c.error);
    if (!r.command) continue;
    // Both flags are checked whatever the command is, so a flag that lands in the wrong options
    // fails as well as one that is lost.
    EXPECT_EQ(r.command->window.director, c.window);
    EXPECT_EQ(r.command->render.director, c.render);
  }
  EXPECT_NE(helpText("").find("--director"), std::string::npos);
  EXPECT_NE(helpText("").find("Space"), std::string::npos);
  EXPECT_NE(helpText("render").find("--director"), std::string::npos);
}

// The sound can be named by --source or by a bare argument, but not by both at once. Device,
// process, stream and file sources must all come through unchanged, including a query string or a
// space in a file name.
TEST(CommandLine, SourceChoosesTheSoundAtStart) {
  const struct {
    std::vector<std::string> args;
    const char* source;
    // Only the presence of an error is compared; its wording is left open here.
    bool ok;
  } cases[] = {
      {argv({}), "", true},
      {argv({"--source", "system"}), "system", true},
      {argv({"--source", "cap:alsa_input.mic"}), "cap:alsa_input.mic", true},
      {argv({"--source", "pid:42", "--world", "abyss"}), "pid:42", true},
      {argv({"--source", "ws://10.0.0.5:8080/?token=x"}), "ws://10.0.0.5:8080/?token=x", true},
      {argv({"--source", "/music/a.flac", "--director"}), "/music/a.flac", true},
      {argv({"--source"}), "", false},
      {argv({"--source", ""}), "", false},
      // A file manager opens files with `velqa FILE`.
      {argv({"/music/a.flac"}), "/music/a.flac", true},
      {argv({"--world", "abyss", "/music/a b.m4a", "--bare"}), "/music/a b.m4a", true},
      {argv({"/music/a.flac", "--source", "system"}), "", false},
  };
  for (const auto& c : cases) {
    const ParseResult r = parseCommandLine(c.args);
    EXPECT_EQ(r.error.empty(), c.ok) << r.error;
    if (!r.command) continue;
    EXPECT_EQ(r.command->kind, CommandKind::Window);
    EXPECT_EQ(r.command->window.source, c.source);
  }
  // Several files at once are a stem set; the view options are flags.
  const ParseResult stems = parseCommandLine(argv({"d.wav", "b.wav", "--gallery"}));
  ASSERT_TRUE(stems.command) << stems.error;
  // The stems keep the order in which they were typed, d.wav before b.wav, and are not sorted. The
  // single source then stays empty.
  EXPECT_EQ(stems.command->window.stems, (std::vector<std::string>{"d.wav", "b.wav"}));
  EXPECT_TRUE(stems.command->window.source.empty());
  EXPECT_TRUE(stems.command->window.gallery);
  EXPECT_FALSE(stems.command->window.bare);
  EXPECT_NE(helpText("").find("--source"), std::string::npos);
}

// The token of a LAN stream can come from a file or the environment instead of the command
// line (which every local user can read).
TEST(CommandLine, TheCastTokenComesFromAFileOrTheEnvironment) {
  const std::string dir = ::testing::TempDir();
  const std::string withToken = dir + "/velqa-token.txt", blank = dir + "/velqa-blank.txt";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything reads it. The spaces and the line ending must be trimmed away, while the
  // leading zero has to survive, so the token is text and not a number.
  std::ofstream(withToken) << "  042517\r\n";
  std::ofstream(blank) << "\n";
  const struct {
    const char* name;
    std::string source, tokenFile;
    // A null pointer stands for a variable that is not set and "" for one that is set but empty.
    // Both leave the source as it was.
    const char* env;
    const char* expect;  // the source to connect, or the start of the error
    bool ok;
  } cases[] = {
      {"file", "ws://h:7780", withToken, nullptr, "ws://h:7780?token=042517", true},
      {"file over env", "ws://h:7780/", withToken, "9", "ws://h:7780/?token=042517", true},
      {"env", "ws://h:7780/?a=1", "", "04 25", "ws://h:7780/?a=1&token=04%2025", true},
      {"URL keeps its own", "ws://h:7780/?token=1", "", "2", "ws://h:7780/?token=1", true},
      {"not a stream", "system", withToken, nullptr, "system", true},
      {"nothing given", "ws://h:7780", "", nullptr, "ws://h:7780", true},
      {"empty env", "ws://h:7780", "", "", "ws://h:7780", true},
      {"missing file", "ws://h:7780", dir + "/velqa-none.txt", nullptr, "cannot read", false},
      {"blank file", "ws://h:7780", blank, nullptr, "the token file", false},
  };
  for (const auto& c : cases) {
    WindowOptions o;
    o.source = c.source;
    o.tokenFile = c.tokenFile;
    // The environment value is an argument, so the test need not change its own environment. The
    // rows fix the precedence: a file beats the environment, and a token already in the URL beats
    // the environment too. The token is joined with "?" or, after an existing query, with "&", and
    // is escaped: "04 25" becomes "04%2025".
    const SourceResult r = sourceWithToken(o, c.env);
    EXPECT_EQ(r.error.empty(), c.ok) << c.name << ": " << r.error;
    if (c.ok) {
      EXPECT_EQ(r.source, c.expect) << c.name;
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The rest of the message may vary.
      EXPECT_EQ(r.error.rfind(c.expect, 0), 0u) << c.name << ": " << r.error;
    }
  }
  const ParseResult p =
      parseCommandLine(argv({"--source", "ws://h:1", "--token-file", withToken.c_str()}));
  ASSERT_TRUE(p.command.has_value()) << p.error;
  // Parsing hands on the path of the file, not the token inside it.
  EXPECT_EQ(p.command->window.tokenFile, withToken);
  EXPECT_NE(helpText("").find("--token-file"), std::string::npos);
  EXPECT_NE(helpText("").find(CAST_TOKEN_ENV), std::string::npos);
}

}  // namespace
}  // namespace velqa::app
