// Test helpers around the sound server: tone files, players (pacat) as child processes, and
// a check that a server is reachable.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace velqa::test {

// Writes `seconds` of raw float32 stereo at 48 kHz: a sine of `hz` on the left and either
// the same sine or, with `ramp`, a counter of 1/2^20 per frame on the right (it makes lost,
// repeated or reordered frames visible).
inline std::string writeToneFile(const std::string& path, double hz, double seconds,
                                 bool ramp = false) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "";
  const size_t frames = static_cast<size_t>(seconds * 48000);
  std::vector<float> buf;
  buf.reserve(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const float s =
        static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000.0));
    buf.push_back(s);
    buf.push_back(ramp ? static_cast<float>((i % 1000000) + 1) / 1048576.0f : s);
  }
  std::fwrite(buf.data(), sizeof(float), buf.size(), f);
  std::fclose(f);
  return path;
}

// Plays a raw tone file into the default output; answers the player's process id (0 on
// failure).
inline pid_t startPlayer(const std::string& file) {
  std::vector<std::string> args = {
      "pacat",        "--playback",         "--raw", "--format=float32le", "--rate=48000",
      "--channels=2", "--latency-msec=100", file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "pacat", nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

// Runs a shell command as the leader of a new process group (stopGroup ends it with all the
// processes it started).
inline pid_t startShellGroup(const std::string& command) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string sh = "sh", c = "-c", cmd = command;
  char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : 0;
}

inline void stopGroup(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

inline void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// The Goertzel power of `hz` in interleaved stereo samples (left channel), normalised by the
// number of samples.
inline double tonePower(const std::vector<float>& stereo, double hz) {
  const double w = 2 * M_PI * hz / 48000.0;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  const size_t n = stereo.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = stereo[i * 2] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
  return n ? p / (static_cast<double>(n) * static_cast<double>(n)) : 0;
}

}  // namespace velqa::test
