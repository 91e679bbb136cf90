/*
 * Turns the result of a run into the message for the host: the status name goes in twice, as an
 * envelope argument and in the map beside decimal exit code and output.
 */
#include "userdata/report.h"

#include <string>

#include "common/format.h"
#include "host_link/actions.h"
#include "utils/log.h"

namespace vmtools::userdata {

host_link::Envelope userdataReportEnvelope(const UserdataResult& result) {
  return host_link::EnvelopeFor(
      host_link::Action::UserdataComplete, std::string(StatusName(result.Status)),
      std::map<std::string, std::string>{{"status", std::string(StatusName(result.Status))},
                                         {"exit_code", std::to_string(result.ExitCode)},
                                         {"output", result.Output}});
}

}  // namespace vmtools::userdata
