/*
 * Keeps one constant table that gives each condition its record name, its words for a person and
 * its tone. Lookups by condition index the table directly, while ParseCondition searches it by
 * name. The direct indexing relies on the table following the enumeration, which is checked at
 * compile time.
 */
#include "condition.h"

#include <algorithm>
#include <iterator>

namespace vmtools::status {
namespace {

struct conditionEntry {
  Condition condition;
  std::string_view name;
  std::string_view words;  // empty: the name
  ConditionTone tone;
};

using enum ConditionTone;

// In the order of the enumeration, so that a condition is its own index.
constexpr conditionEntry conditions[] = {
    {Condition::metadata, "metadata", "", busy},
    {Condition::initialize, "initialize", "", busy},
    {Condition::done, "done", "", good},
    {Condition::waiting, "waiting", "", busy},
    {Condition::pending, "pending", "", busy},
    {Condition::received, "received", "", good},
    {Condition::notReceived, "not_received", "not received", bad},
    {Condition::replied, "replied", "", good},
    {Condition::noReply, "no_reply", "no reply", bad},
    {Condition::notAwaited, "not_awaited", "sent without waiting for a reply", busy},
    {Condition::starting, "starting", "", busy},
    {Condition::listening, "listening", "", good},
    {Condition::set, "set", "", good},
    {Condition::none, "none", "", busy},
    {Condition::invalid, "invalid", "", bad},
    {Condition::refused, "refused", "", bad},
    {Condition::mounted, "mounted", "", good},
    {Condition::running, "running", "", busy},
    {Condition::finished, "finished", "", busy},
    {Condition::skipped, "skipped", "", good},
    {Condition::success, "success", "", good},
    {Condition::failure, "failure", "", bad},
    {Condition::failed, "failed", "", bad},
    {Condition::timeout, "timeout", "", bad},
};

// The loop catches entries that are swapped or missing in the middle, and the last line catches a
// table that ends too early or too late. It takes timeout as the last enumerator, so a new
// condition goes before timeout, or this line must name the new last one.
constexpr bool inEnumerationOrder() {
  for (size_t i = 0; i < std::size(conditions); ++i) {
    if (static_cast<size_t>(conditions[i].condition) != i) {
      return false;
    }
  }
  return static_cast<size_t>(Condition::timeout) + 1 == std::size(conditions);
}
static_assert(inEnumerationOrder(), "one entry per condition, in the enumeration's order");

// No bounds check: the argument must be one of the enumerators.
const conditionEntry& entryOf(Condition condition) {
  return conditions[static_cast<size_t>(condition)];
}

}  // namespace

std::string_view ConditionName(Condition condition) { return entryOf(condition).name; }

// Matches the record name exactly, not the words: "not_received" is found, "not received" gives
// nullopt.
std::optional<Condition> ParseCondition(std::string_view name) {
  const auto* found = std::find_if(std::begin(conditions), std::end(conditions),
                                   [&](const conditionEntry& e) { return e.name == name; });
  if (found == std::end(conditions)) {
    return std::nullopt;
  }
  return found->condition;
}

// An empty words field means the name already reads well, so "mounted" serves as both.
std::string_view ConditionWords(Condition condition) {
  const conditionEntry& entry = entryOf(condition);
  return entry.words.empty() ? entry.name : entry.words;
}

ConditionTone ToneOf(Condition condition) { return entryOf(condition).tone; }

}  // namespace vmtools::status
