// Entry point of `velqa`: the player window, or a headless command.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/analyze_command.h"
#include "app/cast_command.h"
#include "app/cli.h"
#include "app/composition.h"
#include "app/host_command.h"
#include "app/render_command.h"
#include "app/separate_command.h"
#include "host/lib.h"
#include "ui/shell.h"
#include "worlds/living_painting/living_painting.h"

// Headless commands return from inside the switch; only Window breaks out of it and reaches the
// player setup below. Status 2 means the input was refused: a bad command line, an unusable token
// file or a missing sound file.
int main(int argc, char** argv) {
  using namespace velqa;
  std::vector<std::string> args(argv, argv + argc);
  const app::ParseResult parsed = app::parseCommandLine(args);
  if (!parsed.command) {
    std::cerr << "velqa: " << parsed.error << " (see velqa --help)\n";
    return 2;
  }
  const app::Command& cmd = *parsed.command;
  switch (cmd.kind) {
    case app::CommandKind::Version:
      std::cout << host::APP_VERSION << "\n";
      return app::checkedExit(0);
    case app::CommandKind::Help:
      std::cout << app::helpText(cmd.helpTopic);
      return app::checkedExit(0);
    case app::CommandKind::Render:
      // The picture has to be set before runRender, which draws every frame before it returns.
      if (!cmd.render.picture.empty()) worlds::painting::setPicture(cmd.render.picture);
      return app::checkedExit(app::runRender(cmd.render, std::cerr));
    case app::CommandKind::Analyze:
      return app::checkedExit(app::runAnalyze(cmd.analyze, std::cout, std::cerr));
    case app::CommandKind::Separate:
      return app::checkedExit(app::runSeparate(cmd.separate, std::cerr));
    case app::CommandKind::Cast:
      return app::checkedExit(app::runCast(cmd.cast));
    case app::CommandKind::Host:
      // No checkedExit here: runHostCommand calls it itself, then ends the process with _exit.
      return app::runHostCommand(cmd.host);
    case app::CommandKind::Window:
      break;
  }
  // The player draws worlds of every family this build has.
  app::registerWorldFamilies();
  if (!cmd.window.picture.empty()) worlds::painting::setPicture(cmd.window.picture);
  host::RunOptions run;
  run.args = args;
  ui::PlayerOptions player;
  // An empty name leaves the default world of PlayerOptions in place.
  if (!cmd.window.world.empty()) player.world = cmd.window.world;
  player.bare = cmd.window.bare;
  player.stems = cmd.window.stems;
  player.gallery = cmd.window.gallery;
  player.tracePath = cmd.window.trace;
  player.directed = cmd.window.director;
  const app::SourceResult source =
      app::sourceWithToken(cmd.window, std::getenv(app::CAST_TOKEN_ENV));
  if (!source.error.empty()) {
    std::cerr << "velqa: " << source.error << "\n";
    return 2;
  }
  player.source = source.source;
  // A file that is not there is a typing error: say so before a window opens.
  for (const std::string& f :
       cmd.window.stems.empty() ? std::vector<std::string>{player.source} : cmd.window.stems) {
    // These forms name live sources, and empty means the synthetic groove, so none is looked up on
    // disk: "pid:412" passes, while "song.wav" must exist.
    const bool named = f == "system" || f.rfind("cap:", 0) == 0 || f.rfind("pid:", 0) == 0 ||
                       f.rfind("ws://", 0) == 0 || f.empty();
    // With an error code the check does not throw; a path that cannot be examined counts as
    // missing, and so does a folder.
    std::error_code ec;
    if (!named && !std::filesystem::is_regular_file(f, ec)) {
      std::cerr << "velqa: no such file: " << f << "\n";
      return 2;
    }
  }
  player.flashGuard = !cmd.window.noFlashGuard;
  // The optional keeps a given 0 apart from no option at all, which leaves the player's default.
  if (cmd.window.nativeCushionMs) player.nativeCushionMs = *cmd.window.nativeCushionMs;
  // The lambda copies player here, so every field must be set before this line; later changes
  // would not reach the UI.
  run.makeUi = [player] { return std::make_unique<ui::AppUi>(player); };
  return host::run(run);
}
