// `velqa cast`: a headless LAN cast of a capture source.
#pragma once

#include <cstdint>
#include <string>

namespace velqa::app {

struct CastOptions {
  std::string source = "system";
  bool secure = false;
  int port = 7780;  // 0: a system-chosen port
};

// Prints the CastInfo JSON as the first line of standard output and serves until SIGINT or
// SIGTERM. Answers the exit code.
int runCast(const CastOptions& options);

}  // namespace velqa::app
