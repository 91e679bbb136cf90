#include "command.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <optional>
#include <set>

#include "cli/command_output.h"
#include "cli/exit_status.h"
#include "common/format.h"
#include "common/json_string.h"
#include "http_get.h"
#include "jsonenc/value.h"
#include "metadata/metadata.h"

namespace vmtools::metadata_command {
namespace {

constexpr const char* usage =
    "usage: kivo-vm-tools metadata [KEY] [--json]\n"
    "  KEY     print the value of this key, matched without regard to case; without it,\n"
    "          every key and value as one JSON object\n"
    "  --json  print the value as JSON, a text too (in double quotes)\n"
    "exit status: 0 printed, 1 no such key or no metadata yet, 3 no daemon answers,\n"
    "64 a wrong command line\n";

struct options {
  std::optional<std::string> key;
  bool json = false;
};

vmcommon::Result<options> parseOptions(const std::vector<std::string>& args) {
  options parsed;
  bool optionsEnded = false;
  for (const std::string& arg : args) {
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg == "--json") {
      parsed.json = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      return vmcommon::Error("unknown option " + vmcommon::Quote(arg));
    } else if (parsed.key) {
      return vmcommon::Error("one key at most: " + vmcommon::Quote(*parsed.key) + " and " +
                             vmcommon::Quote(arg));
    } else if (arg.empty()) {
      return vmcommon::Error("the key is empty");
    } else {
      parsed.key = arg;
    }
  }
  return parsed;
}

// A line on standard error, and what follows it.
void complain(const commandSettings& settings, std::string_view line, std::string_view more = {}) {
  cli::Print(settings.err,
             "kivo-vm-tools metadata: " + std::string(line) + "\n" + std::string(more));
}

// Why the API cannot look `key` up by itself, or "". It takes the last element of the decoded
// path as the key, so a slash divides a key, and the dot segments are resolved away.
std::string unreachable(const std::string& key) {
  if (key.empty()) {
    return "the metadata API cannot look up an empty key";
  }
  if (key.find('/') != std::string::npos) {
    return "the metadata API cannot look up a key with a slash in it";
  }
  if (key == "." || key == "..") {
    return "the metadata API cannot look up the key " + vmcommon::Quote(key);
  }
  return {};
}

// What the API answered: the member asked for, or its refusal, or why nothing that is the API
// answered.
struct apiAnswer {
  int exit = ExitPrinted;
  boost::json::value member;
  std::string text;  // the refusal or the failure
};

class metadataAPI {
 public:
  explicit metadataAPI(const commandSettings& s) : settings(s) {}

  // GET `path`; its answer's member `name`.
  [[nodiscard]] apiAnswer Ask(const std::string& path, std::string_view name) const {
    auto got =
        HttpGet({settings.address, settings.port, "169.254.169.254"}, path, settings.timeout);
    if (!got) {
      return {cli::ExitNoDaemon, nullptr,
              "no daemon answers at " + where() + ": " + got.error().Text()};
    }
    boost::system::error_code ec;
    boost::json::value body = boost::json::parse(got->Body, ec);
    if (!ec && body.is_object()) {
      if (got->Status == 200) {
        if (const boost::json::value* member = body.as_object().if_contains(name)) {
          return {ExitPrinted, *member, {}};
        }
      } else if (const boost::json::value* error = body.as_object().if_contains("error");
                 error != nullptr && error->is_string()) {
        return {ExitNotFound, nullptr, std::string(error->as_string())};
      }
    }
    return {cli::ExitNoDaemon, nullptr,
            "the answer at " + where() + " is not the metadata API's (HTTP status " +
                std::to_string(got->Status) + ")"};
  }

  // The value of `key`.
  [[nodiscard]] apiAnswer Value(const std::string& key) const {
    return Ask("/metadata/" + boost::urls::encode(key, boost::urls::unreserved_chars), "value");
  }

 private:
  [[nodiscard]] std::string where() const {
    return settings.address + ":" + std::to_string(settings.port);
  }

  const commandSettings& settings;
};

void appendJSON(std::string& out, const boost::json::value& value) {
  // The store holds texts; they are written as a terminal shows them best: '<' and '&' as
  // they are, control characters escaped.
  if (value.is_string()) {
    vmcommon::AppendJsonString(out, value.get_string(), vmcommon::JsonEscaping::Log);
  } else {
    vmmeta::jsonenc::AppendValue(out, value);
  }
}

int failed(const apiAnswer& answer, const commandSettings& settings) {
  complain(settings, answer.text);
  return answer.exit;
}

int showValue(const metadataAPI& api, const std::string& key, bool json,
              const commandSettings& settings) {
  if (const std::string why = unreachable(key); !why.empty()) {
    return failed({ExitNotFound, nullptr, why + ": " + vmcommon::Quote(key)}, settings);
  }
  const apiAnswer answer = api.Value(key);
  if (answer.exit != ExitPrinted) {
    return failed(answer, settings);
  }
  std::string out;
  if (answer.member.is_string() && !json) {
    out = answer.member.get_string();
  } else {
    appendJSON(out, answer.member);
  }
  cli::Print(settings.out, out + "\n");
  return ExitPrinted;
}

// Every key with its value, in the store's order. A key that the API cannot look up by itself
// is left out, and said so: one with a slash, or one that differs from an earlier key only in
// case (the API gives the earlier key's value for it).
int showAll(const metadataAPI& api, const commandSettings& settings) {
  const apiAnswer keys = api.Ask("/metadata", "keys");
  if (keys.exit != ExitPrinted) {
    return failed(keys, settings);
  }
  if (!keys.member.is_array()) {
    return failed({cli::ExitNoDaemon, nullptr, "the key list is not a list"}, settings);
  }
  std::string out = "{";
  std::set<std::string> seen;
  for (const boost::json::value& entry : keys.member.get_array()) {
    if (!entry.is_string()) {
      return failed({cli::ExitNoDaemon, nullptr, "the key list holds a key that is not a text"},
                    settings);
    }
    const std::string key(entry.get_string());
    std::string why = unreachable(key);
    if (why.empty() && !seen.insert(vmmeta::metadata::ToLower(key)).second) {
      why = "another key differs from it only in case";
    }
    if (!why.empty()) {
      complain(settings, "left out " + vmcommon::Quote(key) + ": " + why);
      continue;
    }
    const apiAnswer value = api.Value(key);
    if (value.exit != ExitPrinted) {
      return failed(value, settings);
    }
    if (out.size() > 1) {
      out += ',';
    }
    appendJSON(out, entry);
    out += ':';
    appendJSON(out, value.member);
  }
  cli::Print(settings.out, out + "}\n");
  return ExitPrinted;
}

}  // namespace

int runMetadata(const std::vector<std::string>& args, const commandSettings& settings) {
  if (cli::AsksForHelp(args)) {
    cli::Print(settings.out, usage);
    return ExitPrinted;
  }
  auto opts = parseOptions(args);
  if (!opts) {
    complain(settings, opts.error().Text(), usage);
    return cli::ExitUsage;
  }
  const metadataAPI api(settings);
  return opts->key ? showValue(api, *opts->key, opts->json, settings) : showAll(api, settings);
}

int RunMetadataCommand(int argc, char** argv) {
  return runMetadata(cli::CommandArguments(argc, argv), {});
}

}  // namespace vmtools::metadata_command
