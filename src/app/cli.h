// The command line of `velqa`: the window (default) and the headless commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/cast_command.h"
#include "app/host_command.h"

namespace velqa::app {

enum class CommandKind { Window, Render, Help, Version, Analyze, Cast, Host, Separate };

struct WindowOptions {
  std::string world;  // empty: the default scene
  std::string trace;
  bool director = false;  // start the director's journey
  std::string source;     // the sound source connected at start; empty: the synthetic groove
  bool noFlashGuard = false;
  std::optional<double> nativeCushionMs;  // --native-cushion MS
  std::string tokenFile;                  // the cast token of a ws:// source, read from this file
  bool bare = false;                      // no widgets on screen
  bool gallery = false;                   // open the gallery view
  std::vector<std::string> stems;         // several files given at once: a stem set
  std::string picture;                    // --img: the picture Living Painting shows
};

// The environment variable that may hold the cast token of a ws:// source. A token there or
// in a file stays out of the command line, which every local user can read.
inline constexpr const char* CAST_TOKEN_ENV = "VELQA_CAST_TOKEN";

// The source to connect: a ws:// source gets the cast token of --token-file, or else of
// CAST_TOKEN_ENV (`envToken`, may be null), unless its URL carries one already. Any other
// source is answered as it is. An error text when the token file cannot be read or holds no
// token.
struct SourceResult {
  std::string source;
  std::string error;
};
SourceResult sourceWithToken(const WindowOptions& options, const char* envToken);

struct RenderOptions {
  std::string world;      // empty: the first world of the table
  bool director = false;  // the director's journey instead of one world
  double seconds = 10;
  bool secondsGiven = false;  // --seconds was given
  int fps = 30;
  int width = 640;
  int height = 360;
  unsigned long long seed = 1;
  std::string outDir;  // empty: frames are rendered but not written
  int every = 1;
  std::string trace;
  bool noFlashGuard = false;  // the post stage's flash guard is on unless this is set
  std::string audio;          // render in step with this song; empty: the synthetic groove
  std::string picture;        // --img: the picture Living Painting shows
};

struct AnalyzeOptions {
  std::string file;     // the audio file to analyse
  std::string frames;   // empty: no per-frame lines
  std::string map;      // empty: no track map written
  std::string playMap;  // a track map to analyse with, as the player would; empty: none
};

struct SeparateOptions {
  std::string file;    // the song to separate
  std::string outDir;  // where drums.wav, bass.wav, vocals.wav and other.wav go
  bool cache = true;   // read and fill the stem cache
};

struct Command {
  CommandKind kind = CommandKind::Window;
  WindowOptions window;
  RenderOptions render;
  AnalyzeOptions analyze;
  SeparateOptions separate;
  CastOptions cast;
  HostCommandOptions host;
  std::string helpTopic;  // the command of `velqa COMMAND --help`
};

struct ParseResult {
  std::optional<Command> command;
  std::string error;  // set when parsing failed
};

ParseResult parseCommandLine(const std::vector<std::string>& args);
std::string helpText(const std::string& topic);

// Flushes standard output and answers `code`, or 1 (after saying why on standard error) when
// anything written to it failed: a command whose output was lost must not report success.
int checkedExit(int code);

}  // namespace velqa::app
