/*
 * Translates actions to wire names and back through one constant table, whose order is checked at
 * compile time. Naming an action indexes the table, parsing scans it, and envelopes take their
 * action text from it.
 */
#include "host_link/actions.h"

#include <array>

namespace vmtools::host_link {
namespace {

// In the order of the enumeration, so that an action is its own index.
constexpr std::array<std::pair<Action, std::string_view>, ActionCount> actionNames{{
    {Action::Clipboard, "clipboard"},
    {Action::ClipboardInit, "clipboard_init"},
    {Action::Metadata, "vm_metadata"},
    {Action::Initialize, "vm_initialize"},
    {Action::Userdata, "vm_userdata"},
    {Action::Repartition, "vm_repartition"},
    {Action::AgentInit, "agent_init"},
    {Action::UserdataComplete, "vm_userdata_complete"},
}};

// Also catches a forgotten last name: the missing entry is value-initialized to action 0, so at
// index 7 the comparison is 0 != 7.
constexpr bool inEnumerationOrder() {
  for (size_t i = 0; i < actionNames.size(); ++i) {
    if (static_cast<size_t>(actionNames[i].first) != i) {
      return false;
    }
  }
  return true;
}
static_assert(inEnumerationOrder(), "one name per action, in the enumeration's order");

}  // namespace

// `action` must be a declared enumerator, as its value is the index. The view refers to a string
// literal, so it never expires.
std::string_view ActionName(Action action) {
  return actionNames[static_cast<size_t>(action)].second;
}

std::optional<Action> ParseAction(std::string_view name) {
  for (const auto& [action, wireName] : actionNames) {
    if (wireName == name) {
      return action;
    }
  }
  return std::nullopt;
}

Envelope EnvelopeFor(Action action, std::string message,
                     std::optional<std::map<std::string, std::string>> response) {
  return Envelope{std::string(ActionName(action)), std::move(message), std::move(response)};
}

}  // namespace vmtools::host_link
