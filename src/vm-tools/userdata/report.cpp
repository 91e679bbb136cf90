#include "userdata/report.h"

#include <string>

#include "common/format.h"
#include "host_link/actions.h"
#include "utils/log.h"

namespace vmtools::vm {

Envelope userdataReportEnvelope(const UserdataResult& result) {
  return Envelope{actions::UserdataComplete, result.Status,
                  std::map<std::string, std::string>{{"status", result.Status},
                                                     {"exit_code", std::to_string(result.ExitCode)},
                                                     {"output", result.Output}}};
}

}  // namespace vmtools::vm
