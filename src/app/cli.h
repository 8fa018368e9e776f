// The command line of `velqa`: the window (default) and the headless commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/cast_command.h"
#include "app/host_command.h"

namespace velqa::app {

enum class CommandKind { Window, Render, Help, Version, Analyze, Cast, Host };

struct WindowOptions {
  std::string world;  // empty: the default scene
  std::string trace;
  bool director = false;  // start the director's journey
  std::string source;     // the sound source connected at start; empty: the synthetic groove
  bool noFlashGuard = false;
  std::optional<double> nativeCushionMs;  // --native-cushion MS
};

struct RenderOptions {
  std::string world;      // empty: the first world of the table
  bool director = false;  // the director's journey instead of one world
  double seconds = 10;
  int fps = 30;
  int width = 640;
  int height = 360;
  unsigned long long seed = 1;
  std::string outDir;  // empty: frames are rendered but not written
  int every = 1;
  std::string trace;
  bool noFlashGuard = false;  // the post stage's flash guard is on unless this is set
};

struct AnalyzeOptions {
  std::string file;    // the audio file to analyse
  std::string frames;  // empty: no per-frame lines
};

struct Command {
  CommandKind kind = CommandKind::Window;
  WindowOptions window;
  RenderOptions render;
  AnalyzeOptions analyze;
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

}  // namespace velqa::app
