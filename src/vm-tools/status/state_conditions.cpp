/*
 * Translates between the subsystems' state enumerations and the shared Condition values, in both
 * directions. Each enumeration has an array indexed by the enumerator's number: ConditionOf looks
 * a state up in it, and ParseState searches it for a condition of the given name. The macro near
 * the end generates this pair of functions for each type, so a new state needs an entry at the
 * matching position of its table.
 */
#include <array>

#include "status/condition.h"

namespace vmtools::status {
namespace {

using enum Condition;

// Each table lists the conditions of a type's states in the order of its enumeration.
constexpr std::array handshakeSteps{metadata, initialize, done};
constexpr std::array metadataReplies{waiting, received, notReceived};
constexpr std::array initializeReplies{pending, waiting, replied, noReply, notAwaited};
constexpr std::array serverStates{starting, listening, failed};
constexpr std::array linkLocalStates{pending, set, failed};
constexpr std::array mountsStates{none, received, invalid};
constexpr std::array shareStates{pending, mounted, failed, refused};
constexpr std::array repartitionStates{running, success, failure};
constexpr std::array runStates{waiting, running, finished, skipped};
constexpr std::array userdataStatuses{success, failed, timeout, skipped};

// Ties each table's size to the last enumerator: NotReceived has to be 2 for the three entries of
// metadataReplies. Only the size is compared, so two entries in the wrong order still compile.
static_assert(handshakeSteps.size() == size_t(host_link::HandshakeStep::Done) + 1);
static_assert(metadataReplies.size() == size_t(host_link::MetadataReply::NotReceived) + 1);
static_assert(initializeReplies.size() == size_t(host_link::InitializeReply::NotAwaited) + 1);
static_assert(serverStates.size() == size_t(metadata_service::ServerState::Failed) + 1);
static_assert(linkLocalStates.size() == size_t(metadata_service::LinkLocalState::Failed) + 1);
static_assert(mountsStates.size() == size_t(provisioning::MountsState::Invalid) + 1);
static_assert(shareStates.size() == size_t(provisioning::ShareState::Refused) + 1);
static_assert(repartitionStates.size() == size_t(provisioning::RepartitionState::Failure) + 1);
static_assert(runStates.size() == size_t(userdata::RunState::Skipped) + 1);
static_assert(userdataStatuses.size() == size_t(userdata::UserdataStatus::Skipped) + 1);

template <class State, size_t N>
Condition conditionIn(const std::array<Condition, N>& table, State state) {
  return table[static_cast<size_t>(state)];
}

// Accepts only the names in this type's own table: for LinkLocalState the name of Condition::set
// is found at index 1 and gives the state numbered 1, while a name that only other tables hold
// gives nullopt.
template <class State, size_t N>
std::optional<State> parseIn(const std::array<Condition, N>& table, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (ConditionName(table[i]) == name) {
      return static_cast<State>(i);
    }
  }
  return std::nullopt;
}

}  // namespace

// ConditionOf can be overloaded on its argument, but ParseState takes the same argument for every
// type, so it is a specialization that the caller picks by naming the type.
#define KIVO_STATE_TABLE(Type, table)                                     \
  Condition ConditionOf(Type state) { return conditionIn(table, state); } \
  template <>                                                             \
  std::optional<Type> ParseState<Type>(std::string_view name) {           \
    return parseIn<Type>(table, name);                                    \
  }

KIVO_STATE_TABLE(host_link::HandshakeStep, handshakeSteps)
KIVO_STATE_TABLE(host_link::MetadataReply, metadataReplies)
KIVO_STATE_TABLE(host_link::InitializeReply, initializeReplies)
KIVO_STATE_TABLE(metadata_service::ServerState, serverStates)
KIVO_STATE_TABLE(metadata_service::LinkLocalState, linkLocalStates)
KIVO_STATE_TABLE(provisioning::MountsState, mountsStates)
KIVO_STATE_TABLE(provisioning::ShareState, shareStates)
KIVO_STATE_TABLE(provisioning::RepartitionState, repartitionStates)
KIVO_STATE_TABLE(userdata::RunState, runStates)
KIVO_STATE_TABLE(userdata::UserdataStatus, userdataStatuses)

#undef KIVO_STATE_TABLE

}  // namespace vmtools::status
