/*
 * Builds JSON messages by joining raw-string pieces with the caller's values, so that member order
 * and spacing are fixed and a test can compare bytes. The values go in unescaped; only the script
 * is encoded, as Base64, before its data object passes through the general host message builder.
 */
#include "support/wire_texts.h"

#include "support/base64.h"

namespace testkit {

std::string InitializeRequest(std::string_view toolsVersion, std::string_view osVersion) {
  return R"({"action":"vm_initialize","message":"","response":{"tools_version":")" +
         std::string(toolsVersion) + R"(","vm_os_version":")" + std::string(osVersion) +
         R"("},"type":"guest_vm"})";
}

// The status is written twice, as the message and inside the response; the exit code is a JSON
// string, not a number.
std::string UserdataReport(std::string_view status, std::string_view exitCode,
                           std::string_view output) {
  return R"({"action":"vm_userdata_complete","message":")" + std::string(status) +
         R"(","response":{"exit_code":")" + std::string(exitCode) + R"(","output":")" +
         std::string(output) + R"(","status":")" + std::string(status) + R"("},"type":"guest_vm"})";
}

// `data` gets no quotes of its own, so it must already be JSON: "vm_metadata" with {} gives
// {"action":"vm_metadata","data":{}}.
std::string HostMessage(std::string_view action, std::string_view data) {
  return R"({"action":")" + std::string(action) + R"(","data":)" + std::string(data) + "}";
}

std::string UserdataMessage(std::string_view script, std::string_view deploymentID) {
  return HostMessage("vm_userdata", R"({"deployment_id":")" + std::string(deploymentID) +
                                        R"(","script":")" + Base64(script) + R"("})");
}

}  // namespace testkit
