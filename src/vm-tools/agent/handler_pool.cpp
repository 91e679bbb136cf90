#include "agent/handler_pool.h"

#include <exception>
#include <system_error>
#include <thread>

#include "utils/log.h"

namespace vmtools::agent {

void runHandlerTask(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    utils::Logf("handler failed: {}", e.what());
  } catch (...) {
    utils::Log("handler failed");
  }
}

handlerPool::handlerPool(size_t threadLimit, size_t queueLimit)
    : maxThreads(threadLimit > 0 ? threadLimit : 1), maxQueued(queueLimit) {}

handlerPool::~handlerPool() { WaitIdle(); }

void handlerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mutex);
  changed.Wait(lock, [&] { return queue.size() < maxQueued || threads == 0; });
  queue.push_back(std::move(task));
  if (threads < maxThreads && startThread()) {
    return;
  }
  if (threads == 0) {
    // No thread could be made and none runs that would take the queue: run it here. The
    // queue's front is the oldest task, so no task waits here for one behind it.
    runQueueHere(lock);
  }
}

bool handlerPool::startThread() {
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error& e) {
    utils::Logf("cannot start a handler task: {}", e.what());
    return false;
  }
  ++threads;
  return true;
}

void handlerPool::runQueueHere(std::unique_lock<std::mutex>& lock) {
  ++runningHere;
  while (!queue.empty()) {
    std::function<void()> task = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    runHandlerTask(task);
    lock.lock();
  }
  --runningHere;
  changed.NotifyAll();
}

void handlerPool::work() {
  std::unique_lock lock(mutex);
  while (!queue.empty()) {
    std::function<void()> task = std::move(queue.front());
    queue.pop_front();
    changed.NotifyAll();  // room in the queue
    lock.unlock();
    runHandlerTask(task);
    task = nullptr;  // the message's payload goes now, not when the next task is taken
    lock.lock();
  }
  --threads;
  changed.NotifyAll();
}

void handlerPool::WaitIdle() {
  std::unique_lock lock(mutex);
  changed.Wait(lock, [&] { return threads == 0 && runningHere == 0 && queue.empty(); });
}

}  // namespace vmtools::agent
