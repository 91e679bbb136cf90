#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/unique_fd.h"
#include "host_link/arrival_order.h"
#include "host_link/sender.h"
#include "userdata/run_state.h"
#include "userdata/userdata.h"
#include "utils/state_record.h"

// The vm_userdata message from intake to report: its checks, the script run with its log and
// output tail, the hooks with the completion sentinel, the report to the host.
namespace vmtools::userdata {

// Where the userdata run keeps its files and how long it waits; tests shorten and redirect them.
struct userdataSettings {
  std::string sentinelPath;
  std::string logPath;
  // Once the agent is stopping, the grace ends at the latest half the stop wait after the stop,
  // which leaves the other half for the finish line, the sentinel and the report.
  std::chrono::nanoseconds outputGrace{};
  // How long a stopping agent waits for the vm_userdata message in hand to be finished.
  std::chrono::nanoseconds stopWait{};
};

// Its locks take their place in the agent's lock order, agent/tools.h.
class userdataHandler {
 public:
  // Registers the built-in hooks, which keep and consult the completion sentinel.
  userdataHandler(host_link::hostSender& link, vmcommon::CancelToken ctx, userdataSettings settings,
                  utils::StateChanged stateChanged = nullptr);

  // The arrival ticket of a vm_userdata message, taken by the dispatcher.
  uint64_t Ticket() { return userdataTurns.Take(); }

  // The handler of one message. Messages take their turns in arrival order, and every message
  // ends in exactly one report, sent before its turn ends.
  void processUserdata(const boost::json::value& data, uint64_t arrival);

  // Called once the process context has been cancelled, before the process ends: waits up to
  // `limit` for the message in hand to be finished (its script's group killed, the sentinel
  // written, the report handed to the channel). Messages still waiting for their turn start
  // nothing any more. A run that does not finish in time has its script file removed.
  void StopUserdata(std::chrono::nanoseconds limit);

  void RegisterUserdataPreExecutionHook(UserdataPreExecutionHook hook);
  void RegisterUserdataPostExecutionHook(UserdataPostExecutionHook hook);

  // The run of a decoded script, through the hooks; never throws.
  UserdataResult executeUserdata(UserdataExecution execution);
  // Passes a result through the post-execution hooks; never throws.
  UserdataResult finishUserdata(const UserdataExecution& execution, UserdataResult result);
  // Logs the outcome and sends the "vm_userdata_complete" report.
  void reportUserdataResult(const UserdataResult& result);

  // The daemon asked the host for its script (the end of the start-up handshake).
  void HostAsked() { state.HostAsked(); }
  [[nodiscard]] UserdataRecord Snapshot() const { return state.Snapshot(); }

 private:
  // The intake's checks, then the run; the result has been through the post-execution hooks.
  UserdataResult handleUserdata(const boost::json::value& data);
  // reportUserdataResult, and a reduced report when that throws: the host gets one either way.
  void reportOnce(const UserdataResult& result);
  // Whether the agent is stopping, so that a waiting message starts nothing.
  bool stopping();
  // The run of a script file written from `execution`, up to its result; the caller writes the
  // log's finish line and runs the post-execution hooks.
  struct runResources;
  UserdataResult runScript(UserdataExecution& execution, runResources& resources);
  void rememberScriptPath(const std::string& path);

  void registerBuiltinUserdataHooks();
  // The userdata log, opened for appending with its start line written; empty (and the reason
  // logged) when it cannot be had.
  vmcommon::UniqueFd openUserdataLog();
  vmcommon::Result<void> skipWhenSentinelExists(const UserdataExecution& execution);
  void writeSentinelAfterExecution(const UserdataExecution& execution,
                                   const UserdataResult& result);
  std::vector<UserdataPreExecutionHook> preExecutionHooksSnapshot();
  std::vector<UserdataPostExecutionHook> postExecutionHooksSnapshot();

  host_link::hostSender& sender;
  const vmcommon::CancelToken ctx;
  const userdataSettings settings;
  runRecord state;

  std::mutex userdataMutex;
  // Guarded by userdataMutex.
  std::vector<UserdataPreExecutionHook> userdataPreExecutionHooks;
  std::vector<UserdataPostExecutionHook> userdataPostExecutionHooks;

  // Messages take their turns in arrival order.
  host_link::arrivalOrder userdataTurns;
  // Held for the whole handling of one message.
  std::mutex userdataRunMutex;
  std::mutex userdataStopMutex;
  // Guarded by userdataStopMutex: the agent is stopping (StopUserdata); the script file of the
  // run in hand, for StopUserdata to remove when the run does not finish in time.
  bool userdataStopping = false;
  std::string userdataScriptPath;
};

}  // namespace vmtools::userdata
