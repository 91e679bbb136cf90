// kivo-vm-tools: the guest agent. Daemon mode (KIVO_MODE unset or "daemon") or agent mode.
#include <thread>

#include "agent/startup_lock.h"
#include "agent/tools.h"
#include "build_version.h"  // KIVO_BUILD_VERSION, generated from the source revision
#include "cli/command_line.h"
#include "common/cancel.h"
#include "common/rotated_output.h"
#include "common/stop_signals.h"
#include "display/enforce_resolution.h"
#include "metadata_command/command.h"
#include "metadata_service/service.h"
#include "status_command/command.h"
#include "utils/file_limit.h"
#include "utils/log.h"
#include "utils/settings.h"

namespace {

constexpr const char* buildVersion = KIVO_BUILD_VERSION;

}  // namespace

int main(int argc, char** argv) {
  // The commands for people and scripts: no device, no signals of their own, no root. A command
  // line that is not understood starts nothing.
  const vmtools::cli::Command command = vmtools::cli::ParseCommand(argc, argv);
  switch (command) {
    case vmtools::cli::Command::Help:
      return vmtools::cli::PrintHelp();
    case vmtools::cli::Command::Unknown:
      return vmtools::cli::RefuseArgument(argv[1]);
    case vmtools::cli::Command::Status:
      return vmtools::status_command::RunStatusCommand(argc, argv);
    case vmtools::cli::Command::Metadata:
      return vmtools::metadata_command::RunMetadataCommand(argc, argv);
    case vmtools::cli::Command::Version:
    case vmtools::cli::Command::Run:
      break;
  }
  vmcommon::CancelSource processContext;
  const sigset_t stopSignals = vmcommon::BlockStopSignals();
  // Before any thread writes: launchd's log files are followed through newsyslog's rotation.
  vmcommon::FollowRotatedOutput();
  // Room for a thousand metadata clients at once, whatever soft limit the agent was started with.
  vmtools::utils::RaiseOpenFileLimit();
  const vmtools::utils::EnvData env = vmtools::utils::ProcessEnv();
  if (command == vmtools::cli::Command::Version) {
    vmtools::utils::Logf("Version: {}", buildVersion);
    return 0;
  }
  const vmtools::utils::Mode runMode = vmtools::utils::RunMode().Kind;
  // Held until the process ends, before the device, the network or a mount is touched.
  vmcommon::UniqueFd daemonLock;
  if (runMode == vmtools::utils::Mode::Daemon) {
    auto locked = vmtools::agent::TakeDaemonLock(vmtools::agent::DaemonLockPath);
    if (!locked) {
      vmtools::utils::Logf("Not starting: {}", locked.error().Text());
      return locked.error().Is(vmtools::agent::ErrDaemonRunning) ? vmtools::agent::ExitDaemonRunning
                                                                 : vmtools::agent::ExitNoDaemonLock;
    }
    daemonLock = std::move(*locked);
  }
  vmtools::display::enforceResolution(runMode);
  // The one metadata store: the host intake of Tools fills it, the HTTP API reads it.
  auto metadataStore = std::make_shared<vmmeta::metadata::Store>();
  auto tools =
      vmtools::agent::NewTools(processContext.Token(), env, buildVersion, metadataStore,
                               [&stopSignals] { return vmcommon::StopSignalPending(stopSignals); });
  if (!tools) {
    // Stopped while waiting for a device that another session holds.
    vmcommon::WaitForStopSignal(stopSignals);
    vmtools::utils::Log("Receive process exit event");
    return 0;
  }
  std::thread([&tools] { tools->SendInitMessages(); }).detach();
  if (runMode == vmtools::utils::Mode::Daemon) {
    // Only the root daemon keeps the record, where every user can read it.
    tools->Status().WriteTo(vmtools::status::RecordPath);
    vmtools::metadata_service::startMetadataService(tools->MetadataService(), metadataStore);
  }
  vmcommon::WaitForStopSignal(stopSignals);
  vmtools::utils::Log("Receive process exit event");
  processContext.Cancel();
  // The cancellation has killed a running userdata script's process group. Its run is finished
  // before the process ends (for a bounded time): the sentinel keeps a started deployment from
  // running again at the next boot, which a script that reboots the machine relies on, and the
  // host gets its one report.
  tools->StopUserdata(tools->Config().userdataStopWait);
  tools->ReleaseChannel();
  // Other running tasks, the device and the server end with the process; exit without
  // unwinding so that no destructor waits for them.
  std::_Exit(0);
}
