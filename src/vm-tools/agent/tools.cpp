/*
 * Connects the host channel to the agent's subsystems. An incoming message reaches
 * onMessageReceived in the reader task, which wakes a request waiting for that action and looks up
 * a dispatcher; the dispatcher queues a handler task that calls into the subsystem. Outgoing
 * envelopes leave through the sender on the same channel. State changes flow back through the
 * status.Changed callbacks, upon which the recorder reads the subsystems' snapshots.
 */
#include "agent/tools.h"

#include <thread>

#include "utils/log.h"

namespace vmtools::agent {

using host_link::Action;

// Members are initialized in the order of their declaration in tools.h, whatever the order here,
// so a new one must be declared after those it uses. The parameters have other names than the
// members because they are moved from: envData.HostReconnect below reads the member, not the
// emptied argument. The callbacks capture status before it is built, so no subsystem may call them
// while it is being constructed.
Tools::Tools(vmcommon::CancelToken processContext, utils::EnvData env, std::string buildVersion,
             std::shared_ptr<host_link::Channel> line, ToolsConfig toolsConfig,
             std::shared_ptr<vmmeta::metadata::Store> store)
    : envData(std::move(env)),
      version(std::move(buildVersion)),
      ctx(std::move(processContext)),
      config(std::move(toolsConfig)),
      channel(std::move(line)),
      sender(channel),
      linkStatus(
          host_link::getPortName(), [this] { status.Changed(); }, envData.HostReconnect),
      userdataRuns(sender, ctx, config.Userdata(), [this] { status.Changed(); }),
      clipboardTexts(sender, ctx, config.clipboardPollInterval),
      metadataIntake(store ? std::move(store) : std::make_shared<vmmeta::metadata::Store>()),
      metadataService(
          std::make_shared<metadata_service::serviceState>([this] { status.Changed(); })),
      provision(sender, ctx,
                {envData.KivoVMToolsDir, config.volumesDir, config.volumesChecks,
                 config.volumesCheckInterval},
                [this] { status.Changed(); }),
      status({version, utils::RunMode().Text},
             {.Host = [this] { return linkStatus.Snapshot(); },
              .MetadataService = [this] { return metadataService->Snapshot(); },
              .Provisioning = [this] { return provision.Snapshot(); },
              .Userdata = [this] { return userdataRuns.Snapshot(); }}) {
  // Last: every member that a handler uses is in place before the first message arrives.
  host_link::LineListener listener(
      [this](host_link::KivoEngineMessage message) { onMessageReceived(std::move(message)); });
  // Without reconnecting, both callbacks stay unset: the greeting is then sent once, by
  // SendInitMessages, and greetingStop is not used.
  if (envData.HostReconnect) {
    listener.onLineDown = [this] { onLineDown(); };
    listener.onLineBack = [this] { onLineBack(); };
  }
  channel->Start(ctx, std::move(listener));
}

// The body runs while the members all still exist, so the handlers can finish with their
// subsystems intact.
Tools::~Tools() { WaitForHandlers(); }

// With the default sizes 64 tasks run and 64 wait; one more holds up the caller, which for host
// messages is the reader task.
void Tools::startTask(std::function<void()> task) { handlers.Submit(std::move(task)); }

void Tools::ReleaseChannel() { channel->Release(); }

void Tools::WaitForHandlers() { handlers.WaitIdle(); }

void Tools::StopUserdata(std::chrono::nanoseconds limit) { userdataRuns.StopUserdata(limit); }

void Tools::RegisterUserdataPreExecutionHook(userdata::UserdataPreExecutionHook hook) {
  userdataRuns.RegisterUserdataPreExecutionHook(std::move(hook));
}

void Tools::RegisterUserdataPostExecutionHook(userdata::UserdataPostExecutionHook hook) {
  userdataRuns.RegisterUserdataPostExecutionHook(std::move(hook));
}

void Tools::send(const host_link::Envelope& envelope) { sender.send(envelope); }

// `action` names the reply, matched against what onMessageReceived passes to sender.notify. That
// call comes from the reader task, so waiting here from the reader task itself would hold up the
// very reply awaited.
vmcommon::Result<void> Tools::sendAndWait(const host_link::Envelope& request,
                                          const std::string& action,
                                          std::chrono::nanoseconds timeout) {
  return sender.sendAndWait(request, action, timeout);
}

void Tools::processMounts(const boost::json::value& data) { provision.processMounts(data); }

void Tools::repartition(const boost::json::value& data) { provision.repartition(data); }

// Takes its ticket at the call, so the text ranks after those whose messages have already been
// dispatched.
void Tools::clipboard(const boost::json::value& data) {
  clipboardTexts.clipboard(data, clipboardTexts.Ticket());
}

void Tools::listenForClipboard(const boost::json::value& data) {
  clipboardTexts.listenForClipboard(data);
}

void Tools::processUserdata(const boost::json::value& data) {
  userdataRuns.processUserdata(data, userdataRuns.Ticket());
}

// Tickets are taken here, in arrival order, because the handler tasks may run in any order: a
// clipboard or metadata message replaces what an earlier one set, and vm_userdata messages are
// run and reported in the order in which they came.
void Tools::dispatchClipboard(boost::json::value data) {
  // The capture is evaluated when the lambda is built, still in the reader task. Were Ticket()
  // called in the lambda's body, two texts A and B could be numbered B, A, if B's task happened to
  // start first.
  startTask([this, data = std::move(data), arrival = clipboardTexts.Ticket()] {
    clipboardTexts.clipboard(data, arrival);
  });
}

void Tools::dispatchClipboardInit(boost::json::value data) {
  // Takes no ticket, so its order relative to clipboard messages is not kept.
  startTask([this, data = std::move(data)] { listenForClipboard(data); });
}

void Tools::dispatchMetadata(boost::json::value data) {
  startTask([this, data = std::move(data), arrival = metadataIntake.Ticket()] {
    metadataIntake.processMetadata(data, arrival);
  });
}

void Tools::dispatchInitialize(boost::json::value data) {
  startTask([this, data = std::move(data)] { processMounts(data); });
}

void Tools::dispatchUserdata(boost::json::value data) {
  startTask([this, data = std::move(data), arrival = userdataRuns.Ticket()] {
    userdataRuns.processUserdata(data, arrival);
  });
}

void Tools::dispatchRepartition(boost::json::value data) {
  startTask([this, data = std::move(data)] { repartition(data); });
}

// Indexed by the enumerator's value, so the values of Action must stay below ActionCount. The
// table starts out all null; an action that gets no entry here is logged as unhandled when it
// arrives.
const std::array<Tools::dispatcher, host_link::ActionCount> Tools::dispatchers = [] {
  std::array<dispatcher, host_link::ActionCount> table{};
  const auto set = [&table](Action action, dispatcher handler) {
    table[static_cast<size_t>(action)] = handler;
  };
  set(Action::Clipboard, &Tools::dispatchClipboard);
  set(Action::ClipboardInit, &Tools::dispatchClipboardInit);
  set(Action::Metadata, &Tools::dispatchMetadata);
  set(Action::Initialize, &Tools::dispatchInitialize);
  set(Action::Userdata, &Tools::dispatchUserdata);
  set(Action::Repartition, &Tools::dispatchRepartition);
  return table;
}();

void Tools::onMessageReceived(host_link::KivoEngineMessage message) {
  linkStatus.MessageArrived();
  if (envData.Debug) {
    utils::Log("Message Received:  " + host_link::FormatMessage(message));
  }
  // Comes before the lookup and takes the raw name, so a reply wakes its waiter even if the action
  // has no handler. Being woken means only that the reply has arrived: requestInitialize can go on
  // while the mounts of that same message are still queued.
  sender.notify(message.Action);
  const std::optional<Action> action = host_link::ParseAction(message.Action);
  // An unknown name and a known action without a dispatcher both give null here; the payload is
  // then dropped.
  const dispatcher handler = action ? dispatchers[static_cast<size_t>(*action)] : nullptr;
  if (handler == nullptr) {
    utils::Logf("Unhandled action: {}\n", message.Action);
    return;
  }
  (this->*handler)(std::move(message.Data));
}

std::unique_ptr<Tools> NewTools(const vmcommon::CancelToken& ctx, const utils::EnvData& envData,
                                const std::string& version,
                                std::shared_ptr<vmmeta::metadata::Store> store,
                                const std::function<bool()>& stopRequested) {
  auto channel = host_link::newChannel(stopRequested, envData.HostReconnect);
  if (!channel) {
    return nullptr;
  }
  // The constructor starts the channel, so handlers may already be running by the time the caller
  // gets the pointer.
  return std::make_unique<Tools>(ctx, envData, version, std::move(channel), ToolsConfig{},
                                 std::move(store));
}

}  // namespace vmtools::agent
