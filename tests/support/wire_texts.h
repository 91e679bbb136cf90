#pragma once

#include <string>
#include <string_view>

// The serial protocol's texts byte for byte, as the agent writes its envelopes and as a host
// writes its messages.
namespace testkit {

// ---- The agent's envelopes.

inline const std::string MetadataRequest =
    R"({"action":"vm_metadata","message":"","type":"guest_vm"})";
inline const std::string UserdataAnnouncement =
    R"({"action":"vm_userdata","message":"","type":"guest_vm"})";
inline const std::string AgentAnnouncement =
    R"({"action":"agent_init","message":"","type":"guest_vm"})";
inline const std::string RepartitionSuccess =
    R"({"action":"vm_repartition","message":"Success","type":"guest_vm"})";
inline const std::string RepartitionFailure =
    R"({"action":"vm_repartition","message":"Failure","type":"guest_vm"})";

// The daemon's vm_initialize request.
std::string InitializeRequest(std::string_view toolsVersion, std::string_view osVersion);

// A vm_userdata_complete report; `output` as it stands on the wire, escaped.
std::string UserdataReport(std::string_view status, std::string_view exitCode,
                           std::string_view output);

// ---- A host's messages.

// A message of `action` whose data is the JSON text `data`.
std::string HostMessage(std::string_view action, std::string_view data);

// Replies to the daemon's handshake that give it nothing: no metadata, no shares.
inline const std::string EmptyMetadataReply = R"({"action":"vm_metadata","data":{}})";
inline const std::string EmptyInitializeReply = R"({"action":"vm_initialize","data":[]})";

// A vm_userdata message with `script` base64-encoded, for `deploymentID`.
std::string UserdataMessage(std::string_view script, std::string_view deploymentID);

}  // namespace testkit
