/*
 * Turns the result of a userdata message into a log line and a vm_userdata_complete message for
 * the host, then records it in status.
 */
#include <string>

#include "common/format.h"
#include "tools.h"
#include "userdata_internal.h"
#include "utils/log.h"

namespace vmtools::vm {

Envelope userdataReportEnvelope(const UserdataResult& result) {
  return Envelope{"vm_userdata_complete", result.Status,
                  std::map<std::string, std::string>{{"status", result.Status},
                                                     {"exit_code", std::to_string(result.ExitCode)},
                                                     {"output", result.Output}}};
}

void Tools::reportUserdataResult(const UserdataResult& result) {
  if (result.Status == "success" || result.Status == "skipped") {
    utils::Logf("Userdata completed with status {}\n", vmcommon::Quote(result.Status));
  } else {
    utils::Logf("Userdata completed with status {} (exit code {})\n",
                vmcommon::Quote(result.Status), result.ExitCode);
  }
  send(userdataReportEnvelope(result));
  // send logs a failure and returns nothing, so the result is recorded even when the message did
  // not go out.
  status.UserdataReported(result);
}

}  // namespace vmtools::vm
