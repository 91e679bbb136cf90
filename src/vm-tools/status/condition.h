#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The states that the status record's parts go through, and their names in the record's JSON
// text: one table (condition.cpp) for the names, the words a person reads and how they read.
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

}  // namespace vmtools::status
