// The duration parser of KIVO_USERDATA_TIMEOUT and the printer of the log's durations: no crash
// and no undefined behaviour on any text; the error texts keep their form; what parses prints
// in a form that parses back to the same value, and a leading "-" negates it.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "common/format.h"
#include "fuzz_check.h"

namespace {

using std::chrono::nanoseconds;

void checkRoundTrip(nanoseconds d) {
  const std::string text = vmcommon::FormatDuration(d);
  FUZZ_CHECK(kivofuzz::IsValidUtf8(text));
  const auto back = vmcommon::ParseDuration(text);
  FUZZ_CHECK(back);
  FUZZ_CHECK(*back == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivofuzz::AsText(data, size);
  const auto parsed = vmcommon::ParseDuration(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().Text().starts_with("time: "));
  } else {
    checkRoundTrip(*parsed);
    if (!text.empty() && text[0] != '-' && text[0] != '+') {
      const auto negated = vmcommon::ParseDuration("-" + std::string(text));
      FUZZ_CHECK(negated);
      FUZZ_CHECK(*negated == -*parsed);
    }
  }
  // The first eight bytes as a duration of their own: every value prints and parses back.
  if (size >= sizeof(int64_t)) {
    int64_t count = 0;
    std::memcpy(&count, data, sizeof count);
    checkRoundTrip(nanoseconds(count));
  }
  return 0;
}
