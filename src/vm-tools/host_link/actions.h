#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host_link/message.h"

// The actions of the host link. An inbound message's action is parsed once, by the dispatcher;
// code names actions only through this enumeration, so a misspelt action fails to compile
// instead of never matching, and their wire names are written once, in actions.cpp.
namespace vmtools::host_link {

enum class Action : uint8_t {
  // From the host.
  Clipboard,      // "clipboard"; also to the host: a guest copy
  ClipboardInit,  // "clipboard_init"
  Metadata,       // "vm_metadata"; also to the host: the request
  Initialize,     // "vm_initialize"; also to the host: the request
  Userdata,       // "vm_userdata"; also to the host: the request
  Repartition,    // "vm_repartition"; also to the host: the outcome
  // To the host only.
  AgentInit,         // "agent_init"
  UserdataComplete,  // "vm_userdata_complete"
};

// The number of actions, for tables indexed by an action.
inline constexpr size_t ActionCount = static_cast<size_t>(Action::UserdataComplete) + 1;

// The action's name on the wire.
std::string_view ActionName(Action action);

// The action a wire name stands for, compared byte for byte; none for any other text.
std::optional<Action> ParseAction(std::string_view name);

// An outbound envelope of `action`.
Envelope EnvelopeFor(Action action, std::string message = {},
                     std::optional<std::map<std::string, std::string>> response = std::nullopt);

}  // namespace vmtools::host_link
