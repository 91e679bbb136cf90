// The outbound envelope: whatever texts it carries, the wire text is one JSON object that a strict
// parser (Boost.JSON, which rejects invalid UTF-8) takes, with its members in byte order, nothing
// raw that the wire escapes, and every text back as it was, each byte that is not UTF-8 read as
// U+FFFD.
#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "host_link/message.h"

namespace {

namespace json = boost::json;
using vmtools::host_link::Envelope;

// Texts taken from the input, each as a length byte and that many bytes.
class reader {
 public:
  explicit reader(std::string_view in) : rest(in) {}
  bool Empty() const { return rest.empty(); }
  std::string Text() {
    if (rest.empty()) {
      return {};
    }
    const size_t n = std::min<size_t>(static_cast<unsigned char>(rest[0]), rest.size() - 1);
    std::string text(rest.substr(1, n));
    rest.remove_prefix(1 + n);
    return text;
  }

 private:
  std::string_view rest;
};

// What a reader of the wire gets back for `text`: each byte that is not part of valid UTF-8 becomes
// U+FFFD on its own.
std::string asRead(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const vmcommon::DecodedRune rune = vmcommon::DecodeRune(text.substr(i));
    out += rune.valid ? std::string(text.substr(i, rune.length)) : "\xef\xbf\xbd";
    i += rune.length;
  }
  return out;
}

std::string textOf(const json::value& value) {
  FUZZ_CHECK(value.is_string());
  return std::string(value.get_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader in(kivofuzz::AsText(data, size));
  Envelope envelope;
  envelope.Action = in.Text();
  envelope.Message = in.Text();
  if (!in.Empty()) {
    envelope.Response.emplace();
    while (!in.Empty()) {
      std::string key = in.Text();
      (*envelope.Response)[std::move(key)] = in.Text();
    }
  }
  const std::string wire = vmtools::host_link::EncodeEnvelope(envelope);

  // Nothing the wire escapes appears raw; nothing follows the object.
  FUZZ_CHECK(kivofuzz::IsValidUtf8(wire));
  for (const char c : wire) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(wire.find("\xe2\x80\xa8") == std::string::npos);
  FUZZ_CHECK(wire.find("\xe2\x80\xa9") == std::string::npos);
  FUZZ_CHECK(wire.starts_with("{\"action\":\""));
  FUZZ_CHECK(wire.ends_with(",\"type\":\"guest_vm\"}"));

  boost::system::error_code ec;
  const json::value parsed = json::parse(wire, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(parsed.is_object());
  const json::object& object = parsed.get_object();
  std::vector<std::string> keys;
  for (const auto& member : object) {
    keys.emplace_back(member.key());
  }
  const std::vector<std::string> wantKeys =
      envelope.Response ? std::vector<std::string>{"action", "message", "response", "type"}
                        : std::vector<std::string>{"action", "message", "type"};
  FUZZ_CHECK(keys == wantKeys);
  FUZZ_CHECK(textOf(object.at("action")) == asRead(envelope.Action));
  FUZZ_CHECK(textOf(object.at("message")) == asRead(envelope.Message));
  FUZZ_CHECK(textOf(object.at("type")) == "guest_vm");
  if (!envelope.Response) {
    return 0;
  }
  // Two keys that differ only in bytes that are not UTF-8 read the same; the parser keeps the first
  // position and the last value of a repeated key, as a reader of the wire would.
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [key, value] : *envelope.Response) {
    const std::string readKey = asRead(key);
    auto same =
        std::find_if(want.begin(), want.end(), [&](const auto& w) { return w.first == readKey; });
    if (same == want.end()) {
      want.emplace_back(readKey, asRead(value));
    } else {
      same->second = asRead(value);
    }
  }
  std::vector<std::pair<std::string, std::string>> got;
  FUZZ_CHECK(object.at("response").is_object());
  for (const auto& member : object.at("response").get_object()) {
    got.emplace_back(std::string(member.key()), textOf(member.value()));
  }
  FUZZ_CHECK(got == want);
  // Keys are written in byte order: without bytes that are not UTF-8 they read back sorted.
  bool allValid = true;
  for (const auto& entry : *envelope.Response) {
    allValid = allValid && kivofuzz::IsValidUtf8(entry.first);
  }
  if (allValid) {
    for (size_t i = 1; i < got.size(); ++i) {
      FUZZ_CHECK(got[i - 1].first < got[i].first);
    }
  }
  return 0;
}
