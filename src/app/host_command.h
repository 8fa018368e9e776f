// `velqa host NAME [JSON-ARGS]`: runs one host command and prints its JSON result.
#pragma once

#include <string>

namespace velqa::app {

struct HostCommandOptions {
  std::string name;
  std::string args;  // a JSON object, or empty
};

// Prints the result on standard output (exit 0) or the command's error text on standard
// error (exit 1).
int runHostCommand(const HostCommandOptions& options);

}  // namespace velqa::app
