#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <thread>

#include "tools.h"
#include "userdata_base64.h"
#include "userdata_text.h"

namespace vmtools::vm {

// The vm_userdata handler. Messages take their turns in arrival order, and every message ends
// in exactly one report, sent before its turn ends, so that reports leave in the order in which
// the messages came and a sentinel written by one run is on disk before the next message is
// looked at.
void Tools::processUserdata(const boost::json::value& data) {
  processUserdata(data, userdataTurns.Take());
}

void Tools::processUserdata(const boost::json::value& data, uint64_t arrival) {
  userdataTurns.Wait(arrival);
  // Ends the turn on every way out, after the run lock below has been released.
  struct turnEnd {
    arrivalTurns& turns;
    uint64_t ticket;
    ~turnEnd() { turns.Done(ticket); }
  } const ended{userdataTurns, arrival};
  std::lock_guard runLock(userdataRunMutex);
  const auto refused = [this](UserdataResult result) {
    reportUserdataResult(finishUserdata(UserdataExecution{}, std::move(result)));
  };

  const boost::json::object* payload = data.if_object();
  if (payload == nullptr) {
    return refused(UserdataResult{"failed", -1, "unexpected userdata payload", false});
  }
  std::string deploymentID;
  if (const auto* id = payload->if_contains("deployment_id"); id != nullptr && id->is_string()) {
    deploymentID = std::string(id->get_string());
  }
  const boost::json::value* script = payload->if_contains("script");
  if (script != nullptr && !script->is_string()) {
    return refused(UserdataResult{"failed", -1, "userdata script is not a string", false});
  }
  if (script == nullptr || script->get_string().empty()) {
    return refused(UserdataResult{"skipped", 0, "no userdata configured", false});
  }
  auto decoded = decodeBase64(stripWhitespace(script->get_string()));
  if (!decoded) {
    return refused(UserdataResult{"failed", -1,
                                  "failed to decode userdata: " + decoded.error().Text(), false});
  }
  UserdataResult result;
  try {
    result = executeUserdata(UserdataExecution{std::move(*decoded), "", std::move(deploymentID)});
  } catch (const std::exception& e) {
    // Out of memory or a hook that threw: the host still hears of it, once.
    result =
        UserdataResult{"failed", -1, std::string("failed to run userdata: ") + e.what(), false};
  }
  reportUserdataResult(result);
}

void Tools::StopUserdata(std::chrono::nanoseconds limit) {
  // The cancelled context has killed the script's process group; once the message in hand has
  // been finished, its report sent and its sentinel written, the lock is free. A message that
  // takes it after this starts no script and leaves no sentinel (executeUserdata).
  // Polled: it happens once, at exit, and keeps the run lock a plain mutex (GCC 12's
  // timed_mutex waits in pthread_mutex_clocklock, which ThreadSanitizer does not see, so it
  // reports the unlock that follows as a fault).
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!userdataRunMutex.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  userdataRunMutex.unlock();
}

}  // namespace vmtools::vm
