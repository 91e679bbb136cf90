/*
 * Turns a payload into a table of strings, or into an error naming the first thing that does not
 * fit; the whole object is checked before any member is copied.
 */
#include "host_link/payload.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "common/format.h"
#include "host_link/message.h"

namespace vmtools::host_link {

// The result points into `object`, so it is good only while that object lives unchanged.
const boost::json::key_value_pair* FirstNonString(const boost::json::object& object) {
  for (const auto& member : object) {
    if (!member.value().is_string()) {
      return &member;
    }
  }
  return nullptr;
}

vmcommon::Result<std::map<std::string, std::string>> ObjectOfStrings(
    const boost::json::value& value, std::string_view place) {
  if (!value.is_object()) {
    return vmcommon::Error(fmt::format("{} is {}, not an object", place, TypeName(value)));
  }
  const boost::json::object& object = value.get_object();
  if (const auto* bad = FirstNonString(object)) {
    return vmcommon::Error(fmt::format("{}[{}] is {}, not a string", place,
                                       vmcommon::Quote(bad->key()), TypeName(bad->value())));
  }
  std::map<std::string, std::string> table;
  for (const auto& member : object) {
    // get_string fits here because the check above found strings only. An empty object gives an
    // empty table.
    table.insert_or_assign(std::string(member.key()), std::string(member.value().get_string()));
  }
  return table;
}

}  // namespace vmtools::host_link
