#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "common/format.h"
#include "tools.h"
#include "utils/constants.h"
#include "utils/exec.h"
#include "utils/log.h"
#include "utils/spawn.h"

namespace vmtools::vm {
namespace {

namespace json = boost::json;
using vmcommon::Error;

// The payload as a text-to-text table; every member must be a JSON string.
vmcommon::Result<std::map<std::string, std::string>> repartitionArgs(const json::value& data) {
  if (!data.is_object()) {
    return Error(fmt::format("data is {}, not an object", TypeName(data)));
  }
  std::map<std::string, std::string> args;
  for (const auto& member : data.get_object()) {
    const std::string key(member.key());
    if (!member.value().is_string()) {
      return Error(fmt::format("data[{}] is {}, not a string", vmcommon::Quote(key),
                               TypeName(member.value())));
    }
    args[key] = std::string(member.value().get_string());
  }
  return args;
}

utils::ExecResult runScript(const std::string& script, const std::string& sizeArg) {
  // A NUL byte would cut the argument short on its way to the script; refuse it as exec would.
  if (sizeArg.find('\0') != std::string::npos) {
    utils::ExecResult refused;
    refused.Err = Error("fork/exec " + script + ": " + vmcommon::ErrnoText(EINVAL));
    return refused;
  }
  return utils::Exec(script, {sizeArg});
}

}  // namespace

void Tools::repartition(const json::value& data) {
  auto args = repartitionArgs(data);
  if (!args) {
    // The host still gets its one reply, so it never waits for one that will not come.
    utils::Logf("Invalid vm_repartition payload: {}", args.error().Text());
    status.RepartitionRefused(args.error().Text());
    send(Envelope{"vm_repartition", "Failure", std::nullopt});
    return;
  }

  std::string sizeArg = "0";
  if (auto size = args->find(constants::KivoEngineArgDiskSizeGB); size != args->end()) {
    sizeArg = size->second + "g";
  }
  const std::string script = envData.KivoVMToolsDir + "/resize_partition.sh";

  status.RepartitionStarted(sizeArg);
  const utils::ExecResult result = runScript(script, sizeArg);
  status.RepartitionFinished(result.ExitCode, result.Err);
  if (result.ExitCode == 0 && !result.Err) {
    send(Envelope{"vm_repartition", "Success", std::nullopt});
    return;
  }
  // The report goes to standard output, unstamped, in one write.
  const std::string report = fmt::format(
      "repartition.sh - exitCode: {}\n output: {}\n stderr: {}\n err: {}\n", result.ExitCode,
      result.Stdout, result.Stderr, result.Err ? result.Err->Text() : std::string("<nil>"));
  if (auto written = utils::WriteAll(STDOUT_FILENO, report); !written) {
    utils::Logf("Failed to write the repartition report: {}", written.error().Text());
  }
  send(Envelope{"vm_repartition", "Failure", std::nullopt});
}

}  // namespace vmtools::vm
