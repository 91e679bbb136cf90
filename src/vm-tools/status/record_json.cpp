/*
 * Converts the status record to JSON text and back. WriteJSON first builds a tree of JSON values
 * with toValue and then prints it with appendPretty; ParseJSON parses the text and picks out
 * members through small helpers that tolerate missing or mistyped ones. State names go through the
 * condition table in both directions. The member keys are spelled out separately in toValue and
 * ParseJSON, so a key changed on one side must be changed on the other.
 */
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <string>

#include "common/json_string.h"
#include "status/condition.h"
#include "status/record.h"

namespace vmtools::status {
namespace {

namespace json = boost::json;

// Texts that stand for an event or a reason that may not be there are null when empty.
json::value textOrNull(const std::string& text) {
  return text.empty() ? json::value(nullptr) : json::value(text);
}

// Keeps "no exit code yet" apart from exit code 0: the first is written as null, the second as 0.
json::value numberOrNull(const std::optional<int64_t>& number) {
  return number ? json::value(*number) : json::value(nullptr);
}

// The name of a part's state in the record.
template <class State>
std::string_view nameOf(State state) {
  return ConditionName(ConditionOf(state));
}

// Boost.JSON objects iterate in insertion order, so the order of the initialisers here is the
// order of the members in the file.
json::value toValue(const Record& r) {
  json::array shares;
  for (const ShareRecord& share : r.Mounts.Shares) {
    shares.push_back(json::object{{"tag", share.Tag},
                                  {"dest", share.Dest},
                                  {"state", nameOf(share.State)},
                                  {"error", textOrNull(share.Error)}});
  }
  // Stays null until a repartition request has been recorded; ParseJSON reads null back as no
  // request.
  json::value repartition = nullptr;
  if (const auto& p = r.Repartition) {
    repartition = json::object{{"size", p->Size},
                               {"state", nameOf(p->State)},
                               {"exit_code", numberOrNull(p->ExitCode)},
                               {"error", textOrNull(p->Error)},
                               {"started_at", textOrNull(p->StartedAt)},
                               {"finished_at", textOrNull(p->FinishedAt)}};
  }
  json::object host{{"device", r.Host.Device},
                    {"handshake", nameOf(r.Host.Handshake)},
                    {"metadata", nameOf(r.Host.Metadata)},
                    {"metadata_requests", r.Host.MetadataRequests},
                    {"metadata_requests_max", r.Host.MetadataRequestsMax},
                    {"initialize", nameOf(r.Host.Initialize)},
                    {"os_version", textOrNull(r.Host.OSVersion)},
                    {"last_message_at", textOrNull(r.Host.LastMessageAt)}};
  // Only a line that recovers has these; without them the record is the same as ever.
  if (r.Host.Recovers) {
    // The presence of "line" is also how ParseJSON learns that Recovers was set, so it must not be
    // written for other lines. The three members land after "last_message_at", at the end of the
    // host object.
    host.emplace("line", r.Host.Up ? "up" : "down");
    host.emplace("down_since", textOrNull(r.Host.DownSince));
    host.emplace("returns", r.Host.Returns);
  }
  const UserdataRecord& u = r.Userdata;
  return json::object{
      {"format", r.Format},
      {"agent", json::object{{"version", r.Agent.Version},
                             {"mode", r.Agent.Mode},
                             {"pid", r.Agent.Pid},
                             {"started_at", textOrNull(r.Agent.StartedAt)},
                             {"updated_at", textOrNull(r.Agent.UpdatedAt)}}},
      {"host", std::move(host)},
      {"metadata_service",
       json::object{{"state", nameOf(r.MetadataService.State)},
                    {"address", textOrNull(r.MetadataService.Address)},
                    {"error", textOrNull(r.MetadataService.Error)},
                    {"link_local", nameOf(r.MetadataService.LinkLocal)},
                    {"link_local_tries", r.MetadataService.LinkLocalTries},
                    {"link_local_error", textOrNull(r.MetadataService.LinkLocalError)}}},
      {"mounts", json::object{{"state", nameOf(r.Mounts.State)},
                              {"error", textOrNull(r.Mounts.Error)},
                              {"shares", std::move(shares)},
                              {"shares_not_shown", r.Mounts.SharesNotShown}}},
      {"repartition", std::move(repartition)},
      {"userdata", json::object{{"state", nameOf(u.State)},
                                {"since", textOrNull(u.Since)},
                                {"deployment_id", textOrNull(u.DeploymentID)},
                                {"status", u.Status ? json::value(userdata::StatusName(*u.Status))
                                                    : json::value(nullptr)},
                                {"exit_code", numberOrNull(u.ExitCode)},
                                {"started_at", textOrNull(u.StartedAt)},
                                {"finished_at", textOrNull(u.FinishedAt)},
                                {"reason", textOrNull(u.Reason)},
                                {"sentinel", u.Sentinel}}},
  };
}

void appendIndent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// Objects and arrays one member a line; the record is read by people as often as by scripts.
void appendPretty(std::string& out, const json::value& value, int depth) {
  // The caller has already placed the cursor, so the opening bracket gets no indent of its own;
  // depth is that of the line the value starts on. At depth 1, an object with the one member "pid"
  // prints "{", then the member after four blanks, then "}" after two.
  switch (value.kind()) {
    case json::kind::object: {
      const json::object& object = value.get_object();
      // Without this case an empty object would be spread over several lines with a blank one
      // inside.
      if (object.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& member : object) {
        // The separator goes before each member but the first, which leaves no comma after the
        // last one; JSON does not allow one there.
        out += first ? "" : ",\n";
        first = false;
        appendIndent(out, depth + 1);
        vmcommon::AppendJsonString(out, member.key(), vmcommon::JsonEscaping::Log);
        out += ": ";
        appendPretty(out, member.value(), depth + 1);
      }
      out += "\n";
      appendIndent(out, depth);
      out += "}";
      return;
    }
    case json::kind::array: {
      const json::array& array = value.get_array();
      if (array.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < array.size(); ++i) {
        out += i == 0 ? "" : ",\n";
        appendIndent(out, depth + 1);
        appendPretty(out, array[i], depth + 1);
      }
      out += "\n";
      appendIndent(out, depth);
      out += "]";
      return;
    }
    case json::kind::string:
      vmcommon::AppendJsonString(out, value.get_string(), vmcommon::JsonEscaping::Log);
      return;
    case json::kind::int64:
      out += std::to_string(value.get_int64());
      return;
    case json::kind::uint64:
      out += std::to_string(value.get_uint64());
      return;
    case json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case json::kind::double_:  // the record holds no fractions
    case json::kind::null:
      out += "null";
      return;
  }
}

// A null member is not a string, so it gives the fallback. With the default fallback, an empty
// text that textOrNull wrote as null comes back empty.
std::string text(const json::object& object, std::string_view key, std::string fallback = {}) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string())
                                                : std::move(fallback);
}

// A member that names a state of type State; none when it is missing, not a text, or names
// none.
template <class State>
std::optional<State> state(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  // Only names that belong to State count: "mounted" is a share's state, but gives none when a
  // RepartitionState is asked for.
  return ParseState<State>(value->get_string());
}

// A member that names a state of the type of `fallback`; `fallback` when it names none.
template <class State>
State condition(const json::object& object, std::string_view key, State fallback) {
  return state<State>(object, key).value_or(fallback);
}

// Accepts integers only: 1.5 is held as a double and gives none, as does a text such as "1".
std::optional<int64_t> number(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_int64()) {
    return value->get_int64();
  }
  // The limit keeps the cast from wrapping to a negative number: 9223372036854775808 gives none.
  if (value->is_uint64() && value->get_uint64() <= INT64_MAX) {
    return static_cast<int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

// For counts, which are neither negative nor absent in the result: -1, 2147483648 and a missing
// member all read as 0, whatever default the record's field has.
int smallNumber(const json::object& object, std::string_view key) {
  const auto n = number(object, key);
  return n && *n >= 0 && *n <= INT32_MAX ? static_cast<int>(*n) : 0;
}

// Lets ParseJSON read a missing section like an empty one, so each lookup in it falls back by
// itself. Otherwise the reference points into the parsed tree and is valid only as long as that
// tree lives.
const json::object& member(const json::object& object, std::string_view key) {
  // Static, because a reference to it is returned.
  static const json::object empty;
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_object() ? value->get_object() : empty;
}

}  // namespace

std::string WriteJSON(const Record& record) {
  std::string out;
  // Only a starting capacity to save reallocations; a record with many shares grows past it.
  out.reserve(2048);
  appendPretty(out, toValue(record), 0);
  out += "\n";
  return out;
}

vmcommon::Result<Record> ParseJSON(std::string_view jsonText) {
  boost::system::error_code ec;
  // With the error code overload, malformed text is reported through ec instead of an exception.
  // Text after the end of the JSON value is an error too.
  const json::value parsed = json::parse(jsonText, ec);
  if (ec) {
    return vmcommon::Error("not a status record: " + ec.message());
  }
  // Valid JSON such as "[]" or "3" gets this far and is refused here.
  if (!parsed.is_object()) {
    return vmcommon::Error("not a status record: not a JSON object");
  }
  const json::object& root = parsed.get_object();
  Record r;
  r.Format = smallNumber(root, "format");

  const json::object& agent = member(root, "agent");
  r.Agent.Version = text(agent, "version");
  r.Agent.Mode = text(agent, "mode");
  const auto pid = number(agent, "pid");
  // Zero and negative numbers address process groups in calls such as kill, so only 1 to INT32_MAX
  // is taken as a process id; anything else becomes 0.
  r.Agent.Pid = pid && *pid > 0 && *pid <= INT32_MAX ? static_cast<pid_t>(*pid) : 0;
  r.Agent.StartedAt = text(agent, "started_at");
  r.Agent.UpdatedAt = text(agent, "updated_at");

  const json::object& host = member(root, "host");
  r.Host.Device = text(host, "device");
  // The field's own default is passed as the fallback, so a state name this build does not know
  // leaves the field unchanged.
  r.Host.Handshake = condition(host, "handshake", r.Host.Handshake);
  r.Host.Metadata = condition(host, "metadata", r.Host.Metadata);
  r.Host.MetadataRequests = smallNumber(host, "metadata_requests");
  r.Host.MetadataRequestsMax = smallNumber(host, "metadata_requests_max");
  r.Host.Initialize = condition(host, "initialize", r.Host.Initialize);
  r.Host.OSVersion = text(host, "os_version");
  r.Host.LastMessageAt = text(host, "last_message_at");
  // Without a "line" text, the fields about recovery keep their defaults.
  if (const json::value* line = host.if_contains("line"); line != nullptr && line->is_string()) {
    r.Host.Recovers = true;
    // Any text other than "down" counts as up.
    r.Host.Up = line->get_string() != "down";
    r.Host.DownSince = text(host, "down_since");
    r.Host.Returns = smallNumber(host, "returns");
  }

  const json::object& service = member(root, "metadata_service");
  r.MetadataService.State = condition(service, "state", r.MetadataService.State);
  r.MetadataService.Address = text(service, "address");
  r.MetadataService.Error = text(service, "error");
  r.MetadataService.LinkLocal = condition(service, "link_local", r.MetadataService.LinkLocal);
  r.MetadataService.LinkLocalTries = smallNumber(service, "link_local_tries");
  r.MetadataService.LinkLocalError = text(service, "link_local_error");

  const json::object& mounts = member(root, "mounts");
  r.Mounts.State = condition(mounts, "state", r.Mounts.State);
  r.Mounts.Error = text(mounts, "error");
  r.Mounts.SharesNotShown = smallNumber(mounts, "shares_not_shown");
  // Entries that are not objects are dropped one by one; the rest keep their order.
  if (const json::value* shares = mounts.if_contains("shares"); shares && shares->is_array()) {
    for (const json::value& entry : shares->get_array()) {
      if (!entry.is_object()) {
        continue;
      }
      const json::object& share = entry.get_object();
      // A share with a missing or unknown state is still listed, as Pending.
      r.Mounts.Shares.push_back(ShareRecord{
          text(share, "tag"), text(share, "dest"),
          condition(share, "state", provisioning::ShareState::Pending), text(share, "error")});
    }
  }

  // An object, even an empty one, means that a request was made: it yields a record whose state
  // defaults to Running. Null or a missing member leaves Repartition unset.
  if (const json::value* p = root.if_contains("repartition"); p && p->is_object()) {
    const json::object& repartition = p->get_object();
    r.Repartition = RepartitionRecord{};
    r.Repartition->Size = text(repartition, "size");
    r.Repartition->State = condition(repartition, "state", r.Repartition->State);
    // Uses number rather than smallNumber, so that a negative code survives and a missing one
    // stays unset instead of reading as 0.
    r.Repartition->ExitCode = number(repartition, "exit_code");
    r.Repartition->Error = text(repartition, "error");
    r.Repartition->StartedAt = text(repartition, "started_at");
    r.Repartition->FinishedAt = text(repartition, "finished_at");
  }

  const json::object& userdata = member(root, "userdata");
  r.Userdata.State = condition(userdata, "state", r.Userdata.State);
  r.Userdata.Since = text(userdata, "since");
  r.Userdata.DeploymentID = text(userdata, "deployment_id");
  // Read with state rather than condition because the field is optional and has no default to fall
  // back on. The writer takes the text from StatusName while this looks it up among the condition
  // names, so the two spellings must agree for the status to come back.
  r.Userdata.Status = state<vmtools::userdata::UserdataStatus>(userdata, "status");
  r.Userdata.ExitCode = number(userdata, "exit_code");
  r.Userdata.StartedAt = text(userdata, "started_at");
  r.Userdata.FinishedAt = text(userdata, "finished_at");
  r.Userdata.Reason = text(userdata, "reason");
  // Only a real true or false replaces the default; a number or a text is ignored.
  if (const json::value* s = userdata.if_contains("sentinel"); s && s->is_bool()) {
    r.Userdata.Sentinel = s->get_bool();
  }
  return r;
}

}  // namespace vmtools::status
