// The host command surface: thirteen named commands, each called with a JSON object of
// arguments and answering one JSON value or an error text.
//
// Commands run one at a time, in order, on the host's command thread, so that a long one
// (audio_start waits up to 25 s for its capture) never blocks the frame loop: submit()
// answers at once with a future. Arguments and results travel as JSON text, so no caller
// needs the JSON library.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace velqa::host {

struct CommandResult {
  bool ok = false;
  std::string value;  // the result as JSON text when ok, the error text otherwise
};

class HostCommands {
 public:
  HostCommands();   // starts the command thread
  ~HostCommands();  // runs what is queued, then ends the thread; stops any capture session
  HostCommands(const HostCommands&) = delete;
  HostCommands& operator=(const HostCommands&) = delete;

  // Queues a command; `argsJson` is a JSON object (empty text counts as no arguments).
  std::future<CommandResult> submit(const std::string& name, const std::string& argsJson);

  // The names of every command, in table order.
  static std::vector<std::string> names();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct CastInfo;
// CastInfo as the JSON object that audio_cast_start answers (keys in contract order).
std::string castInfoJson(const CastInfo& info);

}  // namespace velqa::host
