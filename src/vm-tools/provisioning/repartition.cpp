/*
 * Handles a disk resize from payload to reply: it reads the size, runs the script, records the
 * start and the end in the provisioning state, and answers the host. Each path through the method
 * sends exactly one reply, and the state is updated before that reply goes out.
 */
#include <unistd.h>

#include <map>
#include <string>

#include "common/format.h"
#include "common/write_all.h"
#include "host_link/actions.h"
#include "host_link/payload.h"
#include "provisioning/provisioning.h"
#include "utils/constants.h"
#include "utils/exec.h"
#include "utils/log.h"
#include "utils/spawn.h"

namespace vmtools::provisioning {
namespace {

// The "message" of a vm_repartition outcome.
constexpr const char* repartitionSuccess = "Success";
constexpr const char* repartitionFailure = "Failure";

}  // namespace

void provisioner::repartition(const boost::json::value& data) {
  auto args = host_link::ObjectOfStrings(data, "data");
  if (!args) {
    // The host still gets its one reply, so it never waits for one that will not come.
    utils::Logf("Invalid vm_repartition payload: {}", args.error().Text());
    state.RepartitionRefused(args.error().Text());
    sender.send(host_link::EnvelopeFor(host_link::Action::Repartition, repartitionFailure));
    return;
  }

  // Without a size in the payload the script gets "0"; a size of "100" becomes "100g".
  std::string sizeArg = "0";
  if (auto size = args->find(utils::KivoEngineArgDiskSizeGB); size != args->end()) {
    sizeArg = size->second + "g";
  }
  const std::string script = settings.toolsDir + "/resize_partition.sh";

  // Recorded before the script runs, so that a snapshot taken meanwhile shows the request as
  // Running.
  state.RepartitionStarted(sizeArg);
  const utils::ExecResult result = utils::Exec(script, {sizeArg});
  state.RepartitionFinished(result.ExitCode, result.Err);
  // Both checks are needed, as in RepartitionFinished, so that the reply and the record agree.
  if (result.ExitCode == 0 && !result.Err) {
    sender.send(host_link::EnvelopeFor(host_link::Action::Repartition, repartitionSuccess));
    return;
  }
  // The report goes to standard output, unstamped, in one write.
  const std::string report = fmt::format(
      "repartition.sh - exitCode: {}\n output: {}\n stderr: {}\n err: {}\n", result.ExitCode,
      result.Stdout, result.Stderr, result.Err ? result.Err->Text() : std::string("<nil>"));
  // A failed write is only logged; the host must still get the failure reply below.
  if (auto written = vmcommon::WriteAll(STDOUT_FILENO, report); !written) {
    utils::Logf("Failed to write the repartition report: {}", written.error().Text());
  }
  sender.send(host_link::EnvelopeFor(host_link::Action::Repartition, repartitionFailure));
}

}  // namespace vmtools::provisioning
