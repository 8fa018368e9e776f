// Runs the real `velqa` binary the way a user would, collecting its exit code and its standard
// output and error together.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace velqa::testing {

struct Outcome {
  int code = -1;
  std::string out;
};

// `args` is a shell command line built only from fixed test strings and temporary paths.
inline Outcome runVelqa(const std::string& args) {
  Outcome r;
  const std::string cmd = std::string(VELQA_BINARY) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace velqa::testing
