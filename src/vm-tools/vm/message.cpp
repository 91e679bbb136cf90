/*
 * Writes outgoing envelopes as JSON and renders incoming messages as text for the log. Encoding is
 * done by hand, piece by piece, which fixes the order of the keys. The log side walks a JSON value
 * recursively into a compact, unquoted form that is meant for reading and cannot be parsed back.
 * Userdata scripts are replaced by their size before they reach that walk.
 */
#include "message.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string_view>
#include <vector>

#include "actions.h"
#include "common/format.h"
#include "jsonenc/string.h"

namespace vmtools::vm {
namespace json = boost::json;

void AppendWireString(std::string& out, std::string_view text) {
  // The wire escapes exactly as the metadata service's HTTP answers do.
  vmmeta::jsonenc::AppendString(out, text, vmmeta::jsonenc::Escaping::Html);
}

std::string EncodeEnvelope(const Envelope& envelope) {
  std::string out;
  // A first guess: the fixed text takes 40 bytes without a response, and the string grows if
  // escapes or a response need more.
  out.reserve(64 + envelope.Action.size() + envelope.Message.size());
  out += "{\"action\":";
  AppendWireString(out, envelope.Action);
  out += ",\"message\":";
  AppendWireString(out, envelope.Message);
  // No Response leaves the key out altogether, while an empty map still writes "response":{}.
  if (envelope.Response) {
    // std::map orders its keys by byte value, as the wire wants.
    out += ",\"response\":{";
    bool first = true;
    for (const auto& [key, value] : *envelope.Response) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      AppendWireString(out, key);
      out.push_back(':');
      AppendWireString(out, value);
    }
    out.push_back('}');
  }
  out += ",\"type\":\"guest_vm\"}";
  return out;
}

namespace {

// Appends to `out` and calls itself for nested values, so the depth of the value is the depth of
// the stack. An object {"b":[true,"x"],"a":null} becomes map[a:<nil> b:[true x]].
void appendValue(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      out += "<nil>";
      return;
    case json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case json::kind::string:
      out.append(value.get_string().data(), value.get_string().size());
      return;
    case json::kind::double_:
      out += vmcommon::FormatNumber(value.get_double());
      return;
    case json::kind::int64:
      // Integers go through double so that a number reads the same however it was parsed. Above
      // 2^53 neighbours may merge: 9007199254740993 is shown with the value 9007199254740992.
      out += vmcommon::FormatNumber(static_cast<double>(value.get_int64()));
      return;
    case json::kind::uint64:
      out += vmcommon::FormatNumber(static_cast<double>(value.get_uint64()));
      return;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const json::value& element : value.get_array()) {
        if (!first) {
          out.push_back(' ');
        }
        first = false;
        appendValue(out, element);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      const json::object& object = value.get_object();
      // Boost.JSON keeps members in insertion order; sorting by key makes the text independent of
      // the order the sender chose. Pointers are sorted so that no member is copied.
      std::vector<const json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) {
        members.push_back(&member);
      }
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* member : members) {
        if (!first) {
          out.push_back(' ');
        }
        first = false;
        out.append(member->key().data(), member->key().size());
        out.push_back(':');
        appendValue(out, member->value());
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

std::string FormatValue(const json::value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string FormatMessage(const KivoEngineMessage& message) {
  // A first-boot script carries secrets; the log shows only its size.
  if (message.Action == actions::Userdata && message.Data.is_object()) {
    // Works on a copy, because the message itself must keep its script for whoever runs it.
    json::value redacted = message.Data;
    for (auto& member : redacted.get_object()) {
      if (member.key() != "script") {
        continue;
      }
      // `script` refers to the very member being replaced, so the new value is built in full, size
      // included, before it is assigned. A script of 5 bytes reads map[script:<redacted 5 bytes>].
      const json::value& script = member.value();
      member.value() =
          script.is_string()
              ? json::value(fmt::format("<redacted {} bytes>", script.get_string().size()))
              : json::value("<redacted>");
    }
    return "&{" + message.Action + " " + FormatValue(redacted) + "}";
  }
  return "&{" + message.Action + " " + FormatValue(message.Data) + "}";
}

// Names the kind of a value in the same spirit as FormatValue, without looking at its contents.
std::string TypeName(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return "<nil>";
    case json::kind::bool_:
      return "bool";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "[]interface {}";
    case json::kind::object:
      return "map[string]interface {}";
    // The three number kinds, int64, uint64 and double, share one name, just as appendValue prints
    // them all through double.
    default:
      return "float64";
  }
}

}  // namespace vmtools::vm
