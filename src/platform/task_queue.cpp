/*
 * Runs deferred tasks in posting order, swapping them out first so that a task may post more.
 */
#include "platform/task_queue.h"

namespace velqa::platform {

TaskQueue& TaskQueue::main() {
  static TaskQueue q;
  return q;
}

size_t TaskQueue::runPending() {
  std::vector<std::function<void()>> now;
  now.swap(pending_);
  for (auto& task : now) {
    try {
      task();
    } catch (...) {
    }
  }
  return now.size();
}

}  // namespace velqa::platform
