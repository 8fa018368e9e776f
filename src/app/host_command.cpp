#include "app/host_command.h"

#include <unistd.h>

#include <cstdio>

#include "app/cli.h"
#include "host/commands.h"

namespace velqa::app {

int runHostCommand(const HostCommandOptions& options) {
  int code = 0;
  {
    host::HostCommands commands;
    const host::CommandResult r = commands.submit(options.name, options.args).get();
    if (r.ok) {
      std::printf("%s\n", r.value.c_str());
    } else {
      std::fprintf(stderr, "%s\n", r.value.c_str());
      code = 1;
    }
    // The result is the command's output: when it cannot be written the command fails.
    code = checkedExit(code);
    std::fflush(stderr);
    // A session that a command started ends with the process: leave without waiting for
    // its thread to notice.
    _exit(code);
  }
}

}  // namespace velqa::app
