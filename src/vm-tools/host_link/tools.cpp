#include "host_link/tools.h"

#include <thread>

#include "host_link/actions.h"
#include "utils/log.h"

namespace vmtools::vm {

Tools::Tools(vmcommon::CancelToken processContext, utils::EnvData env, std::string buildVersion,
             ToolsConfig toolsConfig)
    : envData(std::move(env)),
      version(std::move(buildVersion)),
      ctx(std::move(processContext)),
      config(std::move(toolsConfig)),
      status({version, utils::RunMode(), getPortName(), config.userdataSentinelPath}) {
  registerBuiltinUserdataHooks();
}

Tools::~Tools() { WaitForHandlers(); }

void Tools::SetChannel(std::shared_ptr<Channel> newChannel) { channel = std::move(newChannel); }

void Tools::startTask(std::function<void()> task) { handlers.Submit(std::move(task)); }

void Tools::startHandler(void (Tools::*handler)(const boost::json::value&),
                         boost::json::value data) {
  startTask([this, handler, data = std::move(data)] { (this->*handler)(data); });
}

void Tools::ReleaseChannel() {
  if (auto* serial = dynamic_cast<serialChannel*>(channel.get())) {
    serial->Release();
  }
}

void Tools::WaitForHandlers() { handlers.WaitIdle(); }

void Tools::onMessageReceived(KivoEngineMessage message) {
  status.HostMessage();
  if (envData.Debug) {
    utils::Log("Message Received:  " + FormatMessage(message));
  }
  replies.notify(message.Action);
  const std::string& action = message.Action;
  // Tickets are taken here, in arrival order, because the handler tasks may run in any order:
  // a clipboard or metadata message replaces what an earlier one set, and vm_userdata messages
  // are run and reported in the order in which they came.
  if (action == actions::Clipboard) {
    startTask([this, data = std::move(message.Data), arrival = takeClipboardTicket()] {
      clipboard(data, arrival);
    });
  } else if (action == actions::ClipboardInit) {
    startHandler(&Tools::listenForClipboard, std::move(message.Data));
  } else if (action == actions::Metadata) {
    startTask([data = std::move(message.Data), arrival = takeMetadataTicket()] {
      processMetadata(data, arrival);
    });
  } else if (action == actions::Initialize) {
    startHandler(&Tools::processMounts, std::move(message.Data));
  } else if (action == actions::Userdata) {
    startTask([this, data = std::move(message.Data), arrival = userdataTurns.Take()] {
      processUserdata(data, arrival);
    });
  } else if (action == actions::Repartition) {
    startHandler(&Tools::repartition, std::move(message.Data));
  } else {
    utils::Logf("Unhandled action: {}\n", action);
  }
}

std::unique_ptr<Tools> NewTools(const vmcommon::CancelToken& ctx, const utils::EnvData& envData,
                                const std::string& version,
                                const std::function<bool()>& stopRequested) {
  auto tools = std::make_unique<Tools>(ctx, envData, version);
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
