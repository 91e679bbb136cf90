#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "host_link/link_state.h"
#include "metadata_service/service_state.h"
#include "provisioning/provisioning_state.h"
#include "userdata/run_state.h"

// How the status record names the states of its parts, in its JSON text and for a person: one
// table (condition.cpp) for the names, the words a person reads and how they read, and the
// condition of each state of each part (state_conditions.cpp).
namespace vmtools::status {

enum class Condition : uint8_t {
  // The handshake's steps.
  metadata,
  initialize,
  done,
  // Requests and their replies.
  waiting,
  pending,
  received,
  notReceived,
  replied,
  noReply,
  notAwaited,
  // The metadata service and the link-local address.
  starting,
  listening,
  set,
  // Shares, mounts, the disk and the first-boot script.
  none,
  invalid,
  refused,
  mounted,
  running,
  finished,
  skipped,
  success,
  failure,
  failed,
  timeout,
};

// How a condition reads: done well, gone wrong, or still under way.
enum class ConditionTone : uint8_t { busy, good, bad };

// The name in the record: "not_received" for notReceived.
std::string_view ConditionName(Condition condition);
// The condition of a name; none for a name that no condition has.
std::optional<Condition> ParseCondition(std::string_view name);
// The words a person reads: "not received" for notReceived.
std::string_view ConditionWords(Condition condition);
ConditionTone ToneOf(Condition condition);

// The condition that each state of a part stands for.
Condition ConditionOf(host_link::HandshakeStep step);
Condition ConditionOf(host_link::MetadataReply reply);
Condition ConditionOf(host_link::InitializeReply reply);
Condition ConditionOf(metadata_service::ServerState state);
Condition ConditionOf(metadata_service::LinkLocalState state);
Condition ConditionOf(provisioning::MountsState state);
Condition ConditionOf(provisioning::ShareState state);
Condition ConditionOf(provisioning::RepartitionState state);
Condition ConditionOf(userdata::RunState state);
Condition ConditionOf(userdata::UserdataStatus status);

// The state of type State whose condition has `name`; none when no state of that type has it.
// For the types that ConditionOf takes.
template <class State>
std::optional<State> ParseState(std::string_view name);

}  // namespace vmtools::status
