// Work deferred to "the next turn of the event loop": the frame loop runs what was posted
// after it has presented a frame, so a slow teardown never lands on the frame that caused it.
#pragma once

#include <functional>
#include <vector>

namespace velqa::platform {

class TaskQueue {
 public:
  // The queue of the thread that runs the frame loops.
  static TaskQueue& main();
  void post(std::function<void()> task) { pending_.push_back(std::move(task)); }
  // Runs what was posted before this call; tasks posted meanwhile wait for the next call.
  // A task that throws is dropped. Returns how many ran.
  size_t runPending();
  size_t size() const { return pending_.size(); }

 private:
  std::vector<std::function<void()>> pending_;
};

}  // namespace velqa::platform
