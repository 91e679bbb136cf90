#include "tools.h"
#include "utils/log.h"

namespace vmtools::vm {

void Tools::processUserdata(const boost::json::value&) {
  utils::Log("Unhandled action: vm_userdata");
}
UserdataResult Tools::executeUserdata(UserdataExecution) { return {}; }
UserdataResult Tools::finishUserdata(const UserdataExecution&, UserdataResult result) {
  return result;
}
void Tools::reportUserdataResult(const UserdataResult&) {}
void Tools::registerBuiltinUserdataHooks() {
  userdataSentinelPath = config.userdataSentinelPath;
  userdataLogPath = config.userdataLogPath;
}
vmcommon::Result<void> Tools::skipWhenSentinelExists(const UserdataExecution&) {
  return vmcommon::Ok();
}
void Tools::writeSentinelAfterExecution(const UserdataExecution&, const UserdataResult&) {}
std::vector<UserdataPreExecutionHook> Tools::preExecutionHooksSnapshot() { return {}; }
std::vector<UserdataPostExecutionHook> Tools::postExecutionHooksSnapshot() { return {}; }
void Tools::RegisterUserdataPreExecutionHook(UserdataPreExecutionHook) {}
void Tools::RegisterUserdataPostExecutionHook(UserdataPostExecutionHook) {}

}  // namespace vmtools::vm
