/*
 * Joins the host channel to the subsystems that act on its messages. The channel's reader calls
 * onMessageReceived, which wakes a request waiting for the action and then, for an action it
 * knows, submits a task that runs the subsystem's handler. NewTools keeps the order this needs:
 * object, channel, then reader.
 */
#include "host_link/tools.h"

#include <thread>

#include "host_link/actions.h"
#include "utils/log.h"

namespace vmtools::vm {

// The subsystems are built around a sender that has no channel yet, so nothing may be sent before
// SetChannel. Without a `store` the object makes its own; main passes the one that its metadata
// service reads.
Tools::Tools(vmcommon::CancelToken processContext, utils::EnvData env, std::string buildVersion,
             ToolsConfig toolsConfig, std::shared_ptr<vmmeta::metadata::Store> store)
    : envData(std::move(env)),
      version(std::move(buildVersion)),
      ctx(std::move(processContext)),
      config(std::move(toolsConfig)),
      status({version, utils::RunMode(), getPortName(), config.userdataSentinelPath}),
      userdata(sender, ctx, config.Userdata(), status),
      clipboardSubsystem(sender, ctx, config.clipboardPollInterval),
      metadata(store ? std::move(store) : std::make_shared<vmmeta::metadata::Store>()),
      provision(sender, ctx,
                {envData.KivoVMToolsDir, config.volumesDir, config.volumesChecks,
                 config.volumesCheckInterval},
                status) {}

// Handler tasks hold a bare `this`, so they must have ended before the members go; a handler that
// runs on keeps the destructor waiting.
Tools::~Tools() { WaitForHandlers(); }

void Tools::SetChannel(std::shared_ptr<Channel> newChannel) {
  sender.SetChannel(std::move(newChannel));
}

void Tools::startTask(std::function<void()> task) { handlers.Submit(std::move(task)); }

// With a channel that is no serialChannel the cast gives null and nothing happens.
void Tools::ReleaseChannel() {
  if (auto* serial = dynamic_cast<serialChannel*>(sender.Get())) {
    serial->Release();
  }
}

void Tools::WaitForHandlers() { handlers.WaitIdle(); }

void Tools::StopUserdata(std::chrono::nanoseconds limit) { userdata.StopUserdata(limit); }

void Tools::RegisterUserdataPreExecutionHook(UserdataPreExecutionHook hook) {
  userdata.RegisterUserdataPreExecutionHook(std::move(hook));
}

void Tools::RegisterUserdataPostExecutionHook(UserdataPostExecutionHook hook) {
  userdata.RegisterUserdataPostExecutionHook(std::move(hook));
}

void Tools::send(const Envelope& envelope) { sender.send(envelope); }

vmcommon::Result<void> Tools::sendAndWait(const Envelope& request, const std::string& action,
                                          std::chrono::nanoseconds timeout) {
  return sender.sendAndWait(request, action, timeout);
}

void Tools::processMounts(const boost::json::value& data) { provision.processMounts(data); }

void Tools::repartition(const boost::json::value& data) { provision.repartition(data); }

// A direct call takes its ticket on the spot, whereas a dispatched message brings the one it was
// given in the reader.
void Tools::clipboard(const boost::json::value& data) {
  clipboardSubsystem.clipboard(data, clipboardSubsystem.Ticket());
}

void Tools::listenForClipboard(const boost::json::value& data) {
  clipboardSubsystem.listenForClipboard(data);
}

void Tools::processUserdata(const boost::json::value& data) {
  userdata.processUserdata(data, userdata.Ticket());
}

void Tools::onMessageReceived(KivoEngineMessage message) {
  status.HostMessage();
  if (envData.Debug) {
    utils::Log("Message Received:  " + FormatMessage(message));
  }
  // The waiter is woken before the handler task is submitted, so a successful sendAndWait means
  // that the reply came, not that its data has been processed.
  sender.notify(message.Action);
  const std::string& action = message.Action;
  // Tickets are taken here, in arrival order, because the handler tasks may run in any order:
  // a clipboard or metadata message replaces what an earlier one set, and vm_userdata messages
  // are run and reported in the order in which they came.
  if (action == actions::Clipboard) {
    // The captures are evaluated here, not when the task runs: of two texts A and B, A takes its
    // ticket first even if B's task starts first.
    startTask([this, data = std::move(message.Data), arrival = clipboardSubsystem.Ticket()] {
      clipboardSubsystem.clipboard(data, arrival);
    });
  } else if (action == actions::ClipboardInit) {
    startTask([this, data = std::move(message.Data)] { listenForClipboard(data); });
  } else if (action == actions::Metadata) {
    startTask([this, data = std::move(message.Data), arrival = metadata.Ticket()] {
      metadata.processMetadata(data, arrival);
    });
  } else if (action == actions::Initialize) {
    startTask([this, data = std::move(message.Data)] { processMounts(data); });
  } else if (action == actions::Userdata) {
    startTask([this, data = std::move(message.Data), arrival = userdata.Ticket()] {
      userdata.processUserdata(data, arrival);
    });
  } else if (action == actions::Repartition) {
    startTask([this, data = std::move(message.Data)] { repartition(data); });
  } else {
    // An action that serves just as a reply ends here too, its waiter already woken above.
    utils::Logf("Unhandled action: {}\n", action);
  }
}

std::unique_ptr<Tools> NewTools(const vmcommon::CancelToken& ctx, const utils::EnvData& envData,
                                const std::string& version,
                                std::shared_ptr<vmmeta::metadata::Store> store,
                                const std::function<bool()>& stopRequested) {
  auto tools = std::make_unique<Tools>(ctx, envData, version, ToolsConfig{}, std::move(store));
  // The callback keeps a plain pointer. Returning the unique_ptr moves ownership, not the object,
  // so the pointer holds for as long as the caller keeps the Tools alive.
  Tools* self = tools.get();
  auto channel =
      newChannel([self](KivoEngineMessage message) { self->onMessageReceived(std::move(message)); },
                 stopRequested);
  if (!channel) {
    return nullptr;
  }
  tools->SetChannel(channel);
  // The reader starts only now that the object holds its channel, so no handler can send
  // through a channel that is not there yet.
  if (auto* serial = dynamic_cast<serialChannel*>(channel.get())) {
    serial->Start(ctx);
  }
  return tools;
}

}  // namespace vmtools::vm
