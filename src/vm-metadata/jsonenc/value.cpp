/*
 * Serialises a JSON value by recursion, appending straight to the caller's buffer. Scalars are
 * written in place, arrays and objects call AppendValue for each child, and strings and member
 * names share the Html escaping. The one source of failure in a well-formed value is a non-finite
 * double in appendDouble; it passes up through every enclosing level at once and leaves the text
 * written so far in `out`.
 */
#include "jsonenc/value.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/json_string.h"
#include "common/shortest_double.h"

namespace vmmeta::jsonenc {
namespace {

bool appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    return false;
  }
  // Zero is settled before the range test below, which would otherwise put it in exponent form for
  // being under 1e-6. The sign of negative zero is kept.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return true;
  }
  const double magnitude = std::fabs(d);
  // The magnitude is used so that negative numbers follow the same limits: -1e21 takes the
  // exponent form, -0.000001 the fixed one.
  const bool exponent = magnitude < 1e-6 || magnitude >= 1e21;
  const vmcommon::ShortestDecimal decimal = vmcommon::ToShortestDecimal(d);
  out += exponent ? vmcommon::ScientificText(decimal) : vmcommon::FixedText(decimal);
  // 1e-07 is written 1e-7.
  const size_t n = out.size();
  // Drops the padding zero of a one-digit negative exponent: in 1.5e-07 the 7 overwrites the 0 and
  // the last character goes, giving 1.5e-7. In 1e-10 the third test meets a 1, so the text stays.
  if (exponent && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
  return true;
}

}  // namespace

bool AppendValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return true;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return true;
    case boost::json::kind::int64:
      out += std::to_string(value.get_int64());
      return true;
    case boost::json::kind::uint64:
      out += std::to_string(value.get_uint64());
      return true;
    case boost::json::kind::double_:
      return appendDouble(out, value.get_double());
    case boost::json::kind::string:
      vmcommon::AppendJsonString(out, value.get_string(), vmcommon::JsonEscaping::Html);
      return true;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) {
          out += ',';
        }
        first = false;
        if (!AppendValue(out, element)) {
          return false;
        }
      }
      out += ']';
      return true;
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      // Pointers are sorted instead of members, so the object stays unchanged and no value is
      // copied. They are valid because the object is not modified during the call.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) {
        members.push_back(&member);
      }
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) {
          out += ',';
        }
        first = false;
        vmcommon::AppendJsonString(out, member->key(), vmcommon::JsonEscaping::Html);
        out += ':';
        if (!AppendValue(out, member->value())) {
          return false;
        }
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace vmmeta::jsonenc
