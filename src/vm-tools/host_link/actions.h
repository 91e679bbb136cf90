#pragma once

// The actions of the host link, as they are written on the wire. Code names them only through
// these constants, so that a misspelt action fails to compile instead of never matching.
namespace vmtools::vm::actions {

// From the host.
inline constexpr char Clipboard[] = "clipboard";  // also to the host: a guest copy
inline constexpr char ClipboardInit[] = "clipboard_init";
inline constexpr char Metadata[] = "vm_metadata";        // also to the host: the request
inline constexpr char Initialize[] = "vm_initialize";    // also to the host: the request
inline constexpr char Userdata[] = "vm_userdata";        // also to the host: the request
inline constexpr char Repartition[] = "vm_repartition";  // also to the host: the outcome

// To the host only.
inline constexpr char AgentInit[] = "agent_init";
inline constexpr char UserdataComplete[] = "vm_userdata_complete";

// The "message" of a vm_repartition outcome.
inline constexpr char RepartitionSuccess[] = "Success";
inline constexpr char RepartitionFailure[] = "Failure";

}  // namespace vmtools::vm::actions
