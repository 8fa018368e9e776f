#include "app/host_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/cli.h"
#include "host/commands.h"

namespace velqa::app {

namespace {

// Reads "NAME [JSON]" or "wait SECONDS" lines from standard input and runs them in order on
// one host, printing one JSON line per command: {"command", "ok", "value" or "error"}. The
// TV push and browsing keep their state between lines, so a test can browse, connect and
// poll the status as the player does.
int runScript() {
  host::HostCommands commands;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, stdin)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
    if (name == "wait") {
      std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(args)));
      continue;
    }
    const host::CommandResult r = commands.submit(name, args).get();
    nlohmann::ordered_json out;
    out["command"] = name;
    out["ok"] = r.ok;
    if (r.ok) {
      out["value"] = nlohmann::ordered_json::parse(r.value, nullptr, false);
    } else {
      out["error"] = r.value;
    }
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
  }
  std::fflush(stdout);
  _exit(checkedExit(0));
}

}  // namespace

int runHostCommand(const HostCommandOptions& options) {
  if (options.name == "-") return runScript();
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
