#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/format.h"
#include "host_link/actions.h"
#include "userdata/base64.h"
#include "userdata/report.h"
#include "userdata/text.h"
#include "userdata/userdata_handler.h"
#include "utils/log.h"

namespace vmtools::userdata {

userdataHandler::userdataHandler(host_link::hostSender& link, vmcommon::CancelToken processContext,
                                 userdataSettings given, utils::StateChanged stateChanged)
    : sender(link),
      ctx(std::move(processContext)),
      settings(std::move(given)),
      state(settings.sentinelPath, std::move(stateChanged)) {
  registerBuiltinUserdataHooks();
}

// Whatever fails on the way, the result has been through the post-execution hooks exactly once:
// executeUserdata and finishUserdata never throw, and a throw before them (out of memory while
// reading a huge script) has not reached any hook.
UserdataResult userdataHandler::handleUserdata(const boost::json::value& data) {
  const auto refused = [this](UserdataResult result) {
    return finishUserdata(UserdataExecution{}, std::move(result));
  };
  std::string deploymentID;
  std::string script;
  try {
    const boost::json::object* payload = data.if_object();
    if (payload == nullptr) {
      return refused(
          UserdataResult{UserdataStatus::Failed, -1, "unexpected userdata payload", false});
    }
    if (const auto* id = payload->if_contains("deployment_id"); id != nullptr && id->is_string()) {
      deploymentID = std::string(id->get_string());
    }
    const boost::json::value* text = payload->if_contains("script");
    if (text != nullptr && !text->is_string()) {
      return refused(
          UserdataResult{UserdataStatus::Failed, -1, "userdata script is not a string", false});
    }
    if (text == nullptr || text->get_string().empty()) {
      return refused(UserdataResult{UserdataStatus::Skipped, 0, "no userdata configured", false});
    }
    auto decoded = decodeBase64(stripWhitespace(text->get_string()));
    if (!decoded) {
      return refused(UserdataResult{UserdataStatus::Failed, -1,
                                    "failed to decode userdata: " + decoded.error().Text(), false});
    }
    script = std::move(*decoded);
  } catch (const std::exception& e) {
    return refused(UserdataResult{UserdataStatus::Failed, -1,
                                  std::string("failed to decode userdata: ") + e.what(), false});
  }
  return executeUserdata(UserdataExecution{std::move(script), "", std::move(deploymentID)});
}

// A throw from the report comes before anything was written (the envelope is encoded whole
// before the write), so the host still gets its one report: the same status and exit code,
// with the reason in place of the output.
void userdataHandler::reportOnce(const UserdataResult& result) {
  try {
    reportUserdataResult(result);
  } catch (const std::exception& e) {
    try {
      sender.send(
          userdataReportEnvelope(UserdataResult{
              result.Status, result.ExitCode,
              std::string("failed to report userdata output: ") + e.what(), result.Executed}),
          host_link::WhileLineDown::KeepAll);
    } catch (const std::exception& again) {
      utils::Logf("Failed to send {} message: {}\n",
                  vmcommon::Quote(host_link::ActionName(host_link::Action::UserdataComplete)),
                  again.what());
    }
  }
}

// Reports leave in the order in which the messages came, and a sentinel written by one run is on
// disk before the next message is looked at.
void userdataHandler::processUserdata(const boost::json::value& data, uint64_t arrival) {
  userdataTurns.WaitTurn(arrival);
  // Ends the turn on every way out, after the run lock below has been released.
  struct turnEnd {
    host_link::arrivalOrder& turns;
    uint64_t ticket;
    ~turnEnd() { turns.EndTurn(ticket); }
  } const ended{userdataTurns, arrival};
  std::lock_guard runLock(userdataRunMutex);
  if (stopping()) {
    // The agent is ending: a message that was still waiting starts nothing, so that the exit
    // cannot cut it short half-way. The host asks again when the agent next starts.
    utils::Log("Userdata message left unhandled: the agent is stopping");
    return;
  }
  reportOnce(handleUserdata(data));
}

bool userdataHandler::stopping() {
  std::lock_guard lock(userdataStopMutex);
  return userdataStopping;
}

void userdataHandler::StopUserdata(std::chrono::nanoseconds limit) {
  // The cancelled context has killed the script's process group; once the message in hand has
  // been finished, its report sent and its sentinel written, the lock is free. A message that
  // takes the lock after the flag is set starts nothing (processUserdata), even one that takes
  // it in the gap between two others.
  // Polled: it happens once, at exit, and keeps the run lock a plain mutex (GCC 12's
  // timed_mutex waits in pthread_mutex_clocklock, which ThreadSanitizer does not see, so it
  // reports the unlock that follows as a fault).
  {
    std::lock_guard lock(userdataStopMutex);
    userdataStopping = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!userdataRunMutex.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The run in hand is stuck (a process that SIGKILL cannot end yet, say) and the process
      // ends now: its script, the decoded userdata with whatever secrets it holds, must not
      // stay behind in the temporary folder.
      std::lock_guard lock(userdataStopMutex);
      if (!userdataScriptPath.empty()) {
        ::unlink(userdataScriptPath.c_str());
        utils::Logf("Userdata run did not finish in time; removed its script {}\n",
                    userdataScriptPath);
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  userdataRunMutex.unlock();
}

}  // namespace vmtools::userdata
