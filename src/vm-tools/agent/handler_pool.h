#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "common/steady_condition.h"

namespace vmtools::agent {

// Runs the handler tasks of host messages on a bounded number of threads, in the order in which
// they were submitted. Beyond the threads, tasks wait in a queue; beyond the queue, Submit
// blocks its caller (the reader), so a host that floods the agent slows down its own stream
// instead of growing the agent's threads and memory without bound. A thread that cannot be
// created is no failure: the task waits for a running thread or, when none runs, the caller
// runs the waiting tasks itself. Every submitted task runs exactly once.
class handlerPool {
 public:
  handlerPool(size_t maxThreads, size_t maxQueued);
  ~handlerPool();
  handlerPool(const handlerPool&) = delete;
  handlerPool& operator=(const handlerPool&) = delete;

  void Submit(std::function<void()> task);
  // Waits until every task submitted so far has ended.
  void WaitIdle();

 private:
  void work();
  // Starts one more thread for the queue; false when none could be created.
  bool startThread();
  void runQueueHere(std::unique_lock<std::mutex>& lock);

  const size_t maxThreads;
  const size_t maxQueued;
  std::mutex mutex;
  vmcommon::SteadyCondition changed;
  // Guarded by mutex.
  std::deque<std::function<void()>> queue;
  size_t threads = 0;      // threads that take tasks from the queue
  size_t runningHere = 0;  // tasks the submitter is running itself
};

// Runs one handler task, logging what it throws: nothing a host message causes ends the agent.
void runHandlerTask(const std::function<void()>& task);

}  // namespace vmtools::agent
