#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "host_link/arrival_order.h"
#include "host_link/channel.h"
#include "host_link/handler_pool.h"
#include "host_link/message.h"
#include "host_link/reply_waiter.h"
#include "metadata_service/host_intake.h"
#include "status/recorder.h"
#include "userdata/userdata.h"
#include "utils/env.h"

// Lock order: a vm_userdata message waits for its turn (userdataTurns) holding no lock, then
// takes userdataRunMutex first; under it at most one of userdataMutex, a tailBuffer's lock
// or the channel's writeMutex, each held briefly. The clipboard's pasteboardMutex comes before
// its record's mutex or its creation lock (tools_clipboard.cpp). The metadata intake's order
// lock comes before the store's metadataMutex (metadata_intake.cpp). No other two locks are held
// together. Hooks run on a copy of their list, unlocked. userdataStopMutex is taken alone or
// under userdataRunMutex, briefly.
// The status record's own lock is taken under any of these, briefly, and none under it.
namespace vmtools::vm {

// Waits and places that the agent has fixed values for; tests shorten and redirect them.
struct ToolsConfig {
  std::string userdataSentinelPath = "/var/db/kivo/userdata-done";
  std::string userdataLogPath = "/var/log/kivo/userdata.log";
  std::string volumesDir = "/Volumes";
  int volumesChecks = 30;
  std::chrono::nanoseconds volumesCheckInterval = std::chrono::seconds(1);
  std::chrono::nanoseconds metadataReplyTimeout = std::chrono::seconds(8);
  std::chrono::nanoseconds initializeReplyTimeout = std::chrono::seconds(15);
  // Once the agent is stopping, the grace ends at the latest half the stop wait after the stop,
  // which leaves the other half for the finish line, the sentinel and the report.
  std::chrono::nanoseconds userdataOutputGrace = std::chrono::seconds(10);
  std::chrono::nanoseconds clipboardPollInterval = std::chrono::milliseconds(100);
  // How long a stopping agent waits for the vm_userdata message in hand to be finished.
  std::chrono::nanoseconds userdataStopWait = std::chrono::seconds(5);
  // Handler tasks run at once on up to this many threads; more wait in a queue of this size,
  // and beyond it the reader waits before it reads on.
  size_t handlerThreads = 64;
  size_t handlerQueue = 64;
};

// The agent's one central object: settings, the channel to the host, the reply registry and
// the userdata machinery. Every host action is a method on it.
class Tools {
 public:
  Tools(vmcommon::CancelToken ctx, utils::EnvData envData, std::string version,
        ToolsConfig config = {});
  ~Tools();
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

  // Called once, before any message can arrive.
  void SetChannel(std::shared_ptr<Channel> channel);

  // The daemon handshake or the agent announcement; runs once, in a task of its own.
  void SendInitMessages();

  void RegisterUserdataPreExecutionHook(UserdataPreExecutionHook hook);
  void RegisterUserdataPostExecutionHook(UserdataPostExecutionHook hook);

  // The channel's callback: runs in the reader task, one message at a time. Wakes a waiting
  // request, then starts the action's handler in a task of its own.
  void onMessageReceived(KivoEngineMessage message);

  // Lets another process open the device (the process is ending).
  void ReleaseChannel();

  // Waits until every handler task started so far has ended (tests and shutdown).
  void WaitForHandlers();

  // Called once the process context has been cancelled, before the process ends: waits up to
  // `limit` for the vm_userdata message in hand to be finished (its script's group killed, the
  // sentinel written, the report handed to the channel). Messages still waiting for their turn
  // start nothing any more. A run that does not finish in time has its script file removed.
  void StopUserdata(std::chrono::nanoseconds limit);

  // Host actions and their helpers. Internal to the agent; public so tests can drive them.
  void send(const Envelope& envelope);
  vmcommon::Result<void> sendAndWait(const Envelope& request, const std::string& action,
                                     std::chrono::nanoseconds timeout);
  void sendDaemonHandshake();
  void requestMetadata();
  void requestInitialize(const std::string& osVersion);

  void processMounts(const boost::json::value& data);
  void repartition(const boost::json::value& data);
  void clipboard(const boost::json::value& data);
  // The handler of one dispatched message, with its arrival ticket (tools_clipboard.cpp): a
  // host text never replaces one that arrived after it.
  void clipboard(const boost::json::value& data, uint64_t arrival);
  void listenForClipboard(const boost::json::value& data);

  void processUserdata(const boost::json::value& data);
  // The handler of one dispatched message, with its arrival ticket: messages are handled, and
  // reported, in the order in which they arrived.
  void processUserdata(const boost::json::value& data, uint64_t arrival);
  UserdataResult executeUserdata(UserdataExecution execution);
  UserdataResult finishUserdata(const UserdataExecution& execution, UserdataResult result);
  void reportUserdataResult(const UserdataResult& result);
  void registerBuiltinUserdataHooks();
  // The userdata log, opened for appending with its start line written; empty (and the reason
  // logged) when it cannot be had.
  vmcommon::UniqueFd openUserdataLog();
  vmcommon::Result<void> skipWhenSentinelExists(const UserdataExecution& execution);
  void writeSentinelAfterExecution(const UserdataExecution& execution,
                                   const UserdataResult& result);
  std::vector<UserdataPreExecutionHook> preExecutionHooksSnapshot();
  std::vector<UserdataPostExecutionHook> postExecutionHooksSnapshot();

  [[nodiscard]] const ToolsConfig& Config() const { return config; }
  [[nodiscard]] const std::string& Version() const { return version; }
  [[nodiscard]] const utils::EnvData& Env() const { return envData; }
  // What the agent has done so far, for kivo-vm-tools status; copies share it.
  [[nodiscard]] const status::Recorder& Status() const { return status; }

 private:
  void startHandler(void (Tools::*handler)(const boost::json::value&), boost::json::value data);
  void startTask(std::function<void()> task);

  const utils::EnvData envData;
  const std::string version;
  std::shared_ptr<Channel> channel;  // set once, before the reader starts
  replyWaiter replies;
  vmcommon::CancelToken ctx;
  const ToolsConfig config;
  status::Recorder status;

  std::mutex userdataMutex;
  // Guarded by userdataMutex.
  std::vector<UserdataPreExecutionHook> userdataPreExecutionHooks;
  std::vector<UserdataPostExecutionHook> userdataPostExecutionHooks;

  // vm_userdata messages take their turns in arrival order.
  arrivalTurns userdataTurns;
  // Held for the whole handling of one vm_userdata message.
  std::mutex userdataRunMutex;
  std::mutex userdataStopMutex;
  // Guarded by userdataStopMutex: the agent is stopping (StopUserdata); the script file of the
  // run in hand, for StopUserdata to remove when the run does not finish in time.
  bool userdataStopping = false;
  std::string userdataScriptPath;

  handlerPool handlers{config.handlerThreads, config.handlerQueue};
};

// Builds the one Tools object, opens the device of the run mode and starts its reader. Ends the
// process with status 1 when the device cannot be opened. Null when `stopRequested` said to stop
// while an agent waited for a device that another session holds.
std::unique_ptr<Tools> NewTools(const vmcommon::CancelToken& ctx, const utils::EnvData& envData,
                                const std::string& version,
                                const std::function<bool()>& stopRequested = nullptr);

// Whether the daemon waits for the host's "vm_initialize" reply for this OS version text.
bool expectsInitializeReply(const std::string& osVersion);

// The arrival ticket of a clipboard message, taken by the dispatcher (tools_clipboard.cpp).
uint64_t takeClipboardTicket();

}  // namespace vmtools::vm
