#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/handler_pool.h"
#include "clipboard/sync.h"
#include "common/cancel.h"
#include "common/result.h"
#include "host_link/actions.h"
#include "host_link/channel.h"
#include "host_link/link_state.h"
#include "host_link/message.h"
#include "host_link/sender.h"
#include "metadata/metadata.h"
#include "metadata_service/host_intake.h"
#include "metadata_service/service_state.h"
#include "provisioning/provisioning.h"
#include "status/recorder.h"
#include "userdata/userdata.h"
#include "userdata/userdata_handler.h"
#include "utils/settings.h"

// Lock order, the whole agent:
// - A vm_userdata message waits for its turn holding no lock, then takes userdataRunMutex
//   first; under it at most one of userdataMutex, userdataStopMutex, a tail buffer's lock or the
//   channel's writeMutex, each held briefly. Hooks run on a copy of their list, unlocked.
//   userdataStopMutex is also taken alone (StopUserdata).
// - The clipboard's pasteboardMutex comes before its record's mutex or its creation lock.
// - The metadata intake's order lock comes before the store's metadataMutex.
// - A subsystem's state record lock (stateRecord) and the status recorder's own lock are each
//   taken under any of these, briefly, never together, and none under them: a state record
//   calls the recorder once it has let its lock go, and the recorder reads the snapshots
//   holding none.
// - greetingMutex is held for a whole handshake, which takes no lock of its own beyond the
//   channel's writeMutex and the sender's keptMutex, each briefly; lineMutex, the sender's
//   keptMutex and its replies' locks are each taken alone.
// No other two locks are held together.
namespace vmtools::agent {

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

  [[nodiscard]] userdata::userdataSettings Userdata() const {
    return {userdataSentinelPath, userdataLogPath, userdataOutputGrace, userdataStopWait};
  }
};

// The agent's one central object: settings, the link to the host and the subsystems that the
// host's actions go to. Every host action passes through it: the dispatcher takes the action's
// arrival ticket where the order matters and hands the payload to its subsystem in a task of
// its own.
class Tools {
 public:
  // Complete once constructed: the subsystems are built and `channel`'s messages are delivered
  // to onMessageReceived from now on. `store` is the metadata store that vm_metadata messages
  // fill and the HTTP API reads; a fresh one when none is given.
  Tools(vmcommon::CancelToken ctx, utils::EnvData envData, std::string version,
        std::shared_ptr<host_link::Channel> channel, ToolsConfig config = {},
        std::shared_ptr<vmmeta::metadata::Store> store = nullptr);
  ~Tools();
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

  // The daemon handshake or the agent announcement, in a task of its own: once, or on a line
  // that recovers (KIVO_HOST_RECONNECT) again each time the line is back, one at a time. A
  // line that goes down ends the one in progress; one that ends otherwise sends what was kept
  // for the host while the line was down.
  void SendInitMessages();

  void RegisterUserdataPreExecutionHook(userdata::UserdataPreExecutionHook hook);
  void RegisterUserdataPostExecutionHook(userdata::UserdataPostExecutionHook hook);

  // The channel's callback: runs in the reader task, one message at a time. Wakes a waiting
  // request, then starts the action's handler in a task of its own.
  void onMessageReceived(host_link::KivoEngineMessage message);

  // Lets another process open the device (the process is ending).
  void ReleaseChannel();

  // Waits until every handler task started so far has ended (tests and shutdown).
  void WaitForHandlers();

  // Called once the process context has been cancelled, before the process ends: waits up to
  // `limit` for the vm_userdata message in hand to be finished (userdataHandler::StopUserdata).
  void StopUserdata(std::chrono::nanoseconds limit);

  // The host actions, each run in the calling task as the message that arrives now; the
  // dispatcher runs them in tasks of their own.
  void send(const host_link::Envelope& envelope);
  vmcommon::Result<void> sendAndWait(const host_link::Envelope& request, const std::string& action,
                                     std::chrono::nanoseconds timeout);
  void processMounts(const boost::json::value& data);
  void repartition(const boost::json::value& data);
  void clipboard(const boost::json::value& data);
  void listenForClipboard(const boost::json::value& data);
  void processUserdata(const boost::json::value& data);

  [[nodiscard]] const ToolsConfig& Config() const { return config; }
  // What the agent has done so far, for kivo-vm-tools status, composed of the subsystems' own
  // records.
  [[nodiscard]] status::Recorder& Status() { return status; }
  // The metadata service's record, for the daemon's service to keep.
  [[nodiscard]] std::shared_ptr<metadata_service::serviceState> MetadataService() const {
    return metadataService;
  }

 private:
  // Starts the handler of one inbound action in a task of its own, with the action's arrival
  // ticket where the order matters.
  using dispatcher = void (Tools::*)(boost::json::value data);
  void dispatchClipboard(boost::json::value data);
  void dispatchClipboardInit(boost::json::value data);
  void dispatchMetadata(boost::json::value data);
  void dispatchInitialize(boost::json::value data);
  void dispatchUserdata(boost::json::value data);
  void dispatchRepartition(boost::json::value data);
  // The dispatcher of each action; none for the actions the host never sends.
  static const std::array<dispatcher, host_link::ActionCount> dispatchers;

  // The line's news, in the reader task (tools_handshake.cpp).
  void onLineDown();
  void onLineBack();
  // Runs the greeting of `stop`'s line, after the one before it has ended, unless the line went
  // down first.
  void greet(const vmcommon::CancelToken& stop);

  // `stop` is cancelled when the line goes down: the handshake then ends at once.
  void sendDaemonHandshake(const vmcommon::CancelToken& stop);
  void requestMetadata(const vmcommon::CancelToken& stop);
  void requestInitialize(const std::string& osVersion, const vmcommon::CancelToken& stop);
  void startTask(std::function<void()> task);

  const utils::EnvData envData;
  const std::string version;
  vmcommon::CancelToken ctx;
  const ToolsConfig config;
  const std::shared_ptr<host_link::Channel> channel;
  host_link::hostSender sender;
  host_link::linkState linkStatus;

  // One greeting at a time: held while a handshake runs.
  std::mutex greetingMutex;
  std::mutex lineMutex;
  // Guarded by lineMutex: cancelled when the line goes down, replaced when it is back.
  vmcommon::CancelSource greetingStop;

  // The subsystems, each owning its state.
  userdata::userdataHandler userdataRuns;
  clipboard::clipboardSync clipboardTexts;
  metadata_service::metadataIntake metadataIntake;
  const std::shared_ptr<metadata_service::serviceState> metadataService;
  provisioning::provisioner provision;

  // Composed of the subsystems' records, which it reads as it writes: after them, so that it is
  // destroyed, and its writes have ended, before them.
  status::Recorder status;

  // Last: destroyed first, so no handler task outlives what it uses.
  handlerPool handlers{config.handlerThreads, config.handlerQueue};
};

// Opens the device of the run mode and builds the one Tools object on it, which starts reading.
// Ends the process with status 1 when the device cannot be opened. Null when `stopRequested`
// said to stop while an agent waited for a device that another session holds.
std::unique_ptr<Tools> NewTools(const vmcommon::CancelToken& ctx, const utils::EnvData& envData,
                                const std::string& version,
                                std::shared_ptr<vmmeta::metadata::Store> store,
                                const std::function<bool()>& stopRequested = nullptr);

// Whether the daemon waits for the host's "vm_initialize" reply for this OS version text.
bool expectsInitializeReply(const std::string& osVersion);

}  // namespace vmtools::agent
