#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

// Checks of a message's payload that several actions share.
namespace vmtools::host_link {

// The first member of `object` whose value is not a JSON string; null when all are strings.
const boost::json::key_value_pair* FirstNonString(const boost::json::object& object);

// A payload that must be an object of strings, as a table. `place` names the value in the
// errors: "data is array, not an object", "data["size"] is float64, not a string".
vmcommon::Result<std::map<std::string, std::string>> ObjectOfStrings(
    const boost::json::value& value, std::string_view place);

}  // namespace vmtools::host_link
