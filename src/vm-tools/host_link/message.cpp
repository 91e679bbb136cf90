#include "host_link/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/json_string.h"
#include "host_link/actions.h"

namespace vmtools::host_link {
namespace json = boost::json;

void AppendWireString(std::string& out, std::string_view text) {
  // The wire escapes exactly as the metadata service's HTTP answers do.
  vmcommon::AppendJsonString(out, text, vmcommon::JsonEscaping::Html);
}

std::string EncodeEnvelope(const Envelope& envelope) {
  std::string out;
  out.reserve(64 + envelope.Action.size() + envelope.Message.size());
  out += "{\"action\":";
  AppendWireString(out, envelope.Action);
  out += ",\"message\":";
  AppendWireString(out, envelope.Message);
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

// An array or object being written: its elements in the order they are written (an object's
// members sorted by key) and how many of them are written.
struct openValue {
  const json::array* array = nullptr;
  std::vector<const json::key_value_pair*> members;
  std::size_t written = 0;
};

void appendScalar(std::string& out, const json::value& value) {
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
      out += vmcommon::FormatNumber(static_cast<double>(value.get_int64()));
      return;
    case json::kind::uint64:
      out += vmcommon::FormatNumber(static_cast<double>(value.get_uint64()));
      return;
    case json::kind::array:
    case json::kind::object:
      return;
  }
}

// Writes a scalar whole, or the opening of an array or object, which joins `open`.
void beginValue(std::string& out, const json::value& value, std::vector<openValue>& open) {
  if (value.is_array()) {
    out.push_back('[');
    openValue entry;
    entry.array = &value.get_array();
    open.push_back(std::move(entry));
    return;
  }
  if (value.is_object()) {
    const json::object& object = value.get_object();
    openValue entry;
    entry.members.reserve(object.size());
    for (const auto& member : object) {
      entry.members.push_back(&member);
    }
    std::sort(entry.members.begin(), entry.members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    out += "map[";
    open.push_back(std::move(entry));
    return;
  }
  appendScalar(out, value);
}

// A loop over the open arrays and objects rather than recursion: a host message may nest a
// thousand levels deep, and a handler thread on macOS has 512 KiB of stack.
void appendValue(std::string& out, const json::value& value) {
  std::vector<openValue> open;
  beginValue(out, value, open);
  while (!open.empty()) {
    openValue& top = open.back();
    const std::size_t size = top.array != nullptr ? top.array->size() : top.members.size();
    if (top.written == size) {
      out.push_back(']');
      open.pop_back();
      continue;
    }
    if (top.written > 0) {
      out.push_back(' ');
    }
    const std::size_t next = top.written++;
    if (top.array != nullptr) {
      beginValue(out, (*top.array)[next], open);  // may move `top`: not used after
      continue;
    }
    const json::key_value_pair& member = *top.members[next];
    out.append(member.key().data(), member.key().size());
    out.push_back(':');
    beginValue(out, member.value(), open);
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
  if (message.Action == ActionName(Action::Userdata) && message.Data.is_object()) {
    json::value redacted = message.Data;
    for (auto& member : redacted.get_object()) {
      if (member.key() != "script") {
        continue;
      }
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
    default:
      return "float64";
  }
}

}  // namespace vmtools::host_link
