#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace vmmeta::jsonenc {

// Appends `value` as compact JSON with the HTTP answers' escaping: object members in byte
// order of their names, numbers in their shortest form (exponent form below 1e-6 and from 1e21
// up). False, with `out` partly written, when the value holds a NaN or an infinity, which JSON
// cannot carry.
bool AppendValue(std::string& out, const boost::json::value& value);

}  // namespace vmmeta::jsonenc
