#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// The two shapes on the wire: the host's inbound message and the guest's outbound envelope.
namespace vmtools::host_link {

// One inbound host message. Inside Data every number is a double, texts are valid UTF-8.
struct KivoEngineMessage {
  std::string Action;
  boost::json::value Data;
};

// One outbound envelope; its "type" is always "guest_vm". Response is absent, not empty, for
// actions that carry none.
struct Envelope {
  std::string Action;
  std::string Message;
  std::optional<std::map<std::string, std::string>> Response;
};

// The compact wire text of an envelope: keys in byte order, nothing after the closing brace,
// <, >, & and U+2028/U+2029 escaped, bytes that are not UTF-8 written as \ufffd.
std::string EncodeEnvelope(const Envelope& envelope);

// Appends `text` as a JSON string with the wire's escaping.
void AppendWireString(std::string& out, std::string_view text);

// A value in the default textual form: map[a:1 b:2] with sorted keys, [x y], bare texts,
// shortest numbers, true, false, <nil>.
std::string FormatValue(const boost::json::value& value);

// The debug form of a message: &{vm_metadata map[a:1 b:2]}; the "script" of a vm_userdata
// payload is shown as <redacted N bytes>, never its text.
std::string FormatMessage(const KivoEngineMessage& message);

// The type name of a payload value for log lines: []interface {}, map[string]interface {},
// string, float64, bool, <nil>.
std::string TypeName(const boost::json::value& value);

}  // namespace vmtools::host_link
