// The host's inbound stream: any bytes, cut into chunks anywhere. Nothing may crash or hang, every
// message yielded obeys the wire rules (an action of valid UTF-8; data with double numbers and
// valid UTF-8 texts and keys), and the cut points change nothing up to the first syntax error:
// the events are those of the same bytes fed whole, all of them when there is no syntax error.
//
// Past a syntax error they may differ. The decoder resumes at the next "{" from the byte the
// parser names as the failing one, and Boost.JSON 1.81 names it by where the chunk ended: for
// "tru{" the "t" or the "{". Its error texts may vary the same way. A lone surrogate escape is
// no error at all (it decodes as U+FFFD), so the parser's surrogate errors never show.
#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/format.h"
#include "fuzz_check.h"
#include "host_link/decoder.h"
#include "host_link/message.h"

namespace {

namespace json = boost::json;
using vmtools::host_link::KivoEngineMessage;
using vmtools::host_link::StreamDecoder;

void checkValue(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64:
    case json::kind::uint64:
      FUZZ_CHECK(!"a number that is not a double");
      break;
    case json::kind::string:
      FUZZ_CHECK(kivofuzz::IsValidUtf8(value.get_string()));
      break;
    case json::kind::array:
      for (const json::value& item : value.get_array()) {
        checkValue(item);
      }
      break;
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        FUZZ_CHECK(kivofuzz::IsValidUtf8(member.key()));
        checkValue(member.value());
      }
      break;
    default:
      break;
  }
}

// One decoded event in a comparable text form.
std::string describe(const StreamDecoder::Event& event) {
  if (const auto* message = std::get_if<KivoEngineMessage>(&event)) {
    FUZZ_CHECK(kivofuzz::IsValidUtf8(message->Action));
    checkValue(message->Data);
    // The debug line and the log's type names are made from every message that is handled.
    (void)vmtools::host_link::TypeName(message->Data);
    return "message " + message->Action + " " + vmtools::host_link::FormatMessage(*message) + " " +
           json::serialize(message->Data);
  }
  if (std::holds_alternative<StreamDecoder::Skipped>(event)) {
    return "skipped";
  }
  // The decoder's own errors (a message of the wrong shape) are compared by their text; the
  // parser's syntax errors only by their place.
  const std::string& text = std::get<vmcommon::Error>(event).Text();
  FUZZ_CHECK(!text.empty());
  FUZZ_CHECK(text != "illegal leading surrogate" && text != "illegal trailing surrogate");
  return text.starts_with("json: cannot unmarshal ") ? "error " + text : "syntax error";
}

std::vector<std::string> decode(std::string_view stream, const std::vector<size_t>& cuts) {
  std::vector<std::string> events;
  const StreamDecoder::Sink sink = [&](StreamDecoder::Event event) {
    events.push_back(describe(event));
  };
  StreamDecoder decoder;
  size_t start = 0;
  for (const size_t cut : cuts) {
    decoder.Feed(stream.substr(start, cut - start), sink);
    start = cut;
  }
  decoder.Feed(stream.substr(start), sink);
  return events;
}

}  // namespace

// The first byte chooses the cut points (a small generator seeded by it), the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view stream = kivofuzz::AsText(data + 1, size - 1);
  uint32_t state = data[0] * 2654435761U + 1;
  const size_t longest = (data[0] & 0x7) == 0 ? 1 : 1U << (data[0] & 0x7);  // 1 to 128 bytes
  std::vector<size_t> cuts;
  for (size_t at = 0;;) {
    state = state * 1103515245U + 12345U;
    at += 1 + (state >> 16) % longest;
    if (at >= stream.size()) {
      break;
    }
    cuts.push_back(at);
  }
  const std::vector<std::string> whole = decode(stream, {});
  const std::vector<std::string> chunked = decode(stream, cuts);
  const auto firstSyntaxError = std::find(whole.begin(), whole.end(), "syntax error");
  bool agree = whole == chunked;
  if (firstSyntaxError != whole.end()) {
    const auto same = firstSyntaxError - whole.begin() + 1;  // the events up to the first one
    agree = static_cast<ptrdiff_t>(chunked.size()) >= same &&
            std::equal(whole.begin(), whole.begin() + same, chunked.begin());
  }
  if (!agree) {
    for (const auto& [name, events] :
         {std::pair{"whole", &whole}, std::pair{"chunked", &chunked}}) {
      std::fprintf(stderr, "%s:\n", name);
      for (const std::string& event : *events) {
        std::fprintf(stderr, "  %s\n", vmcommon::Quote(event).c_str());
      }
    }
  }
  FUZZ_CHECK(agree);
  return 0;
}
