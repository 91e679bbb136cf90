#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "common/cancel.h"
#include "common/steady_condition.h"

// How long a script may run, and the context that ends it.
namespace vmtools::userdata {

// The run's context: it ends when the process context ends or, with a time-out, when the
// time-out expires; Cause tells the two apart. Releasing it (destruction) stops its timer.
class userdataRunContext {
 public:
  // What ended the context first; a later cause does not replace it.
  enum class endCause { none, timeout, stopping };

  userdataRunContext(const vmcommon::CancelToken& parent, std::chrono::nanoseconds timeout);
  ~userdataRunContext();
  userdataRunContext(const userdataRunContext&) = delete;
  userdataRunContext& operator=(const userdataRunContext&) = delete;

  [[nodiscard]] vmcommon::CancelToken Token() const { return source.Token(); }
  // A deadline that has passed is the time-out, whether or not its timer has woken yet, unless
  // the process context ended before it. Once answered other than none, the answer stays.
  endCause Cause();

 private:
  void end(endCause why);
  bool settle(endCause why);

  vmcommon::CancelSource source;
  std::atomic<endCause> cause{endCause::none};  // before `link`, whose callback may run at once
  vmcommon::CancelCallback link;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::mutex timerMutex;
  vmcommon::SteadyCondition timerWake;
  bool released = false;  // Guarded by timerMutex: the context is going away.
  std::thread timer;
};

}  // namespace vmtools::userdata
