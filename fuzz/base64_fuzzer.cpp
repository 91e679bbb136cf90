// The userdata script's base64 decoder against a reference written here by the textbook rule
// (length a multiple of four, "=" or "==" only at the very end, leftover bits ignored): the same
// bytes for valid input; for invalid input an error whose position lies inside the input, with
// nothing wrong before it. The white-space stripping of the intake in front of it is checked
// against its own reference.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "userdata/base64.h"
#include "userdata/text.h"

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::optional<std::string> referenceDecode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  const std::string_view body = text.substr(0, text.size() - padding);
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : body) {
    const size_t value = alphabet.find(c);
    if (value == std::string_view::npos) {
      return std::nullopt;
    }
    bits = (bits << 6 | static_cast<uint32_t>(value)) & 0xffffff;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// Whether some text appended to `prefix` makes valid base64: nothing has gone wrong in it yet.
bool extendable(std::string_view prefix) {
  for (const std::string_view rest : {"", "=", "==", "A", "AA", "AAA"}) {
    if (referenceDecode(std::string(prefix) + std::string(rest))) {
      return true;
    }
  }
  return false;
}

size_t positionOf(const vmcommon::Error& error) {
  constexpr std::string_view lead = "illegal base64 data at input byte ";
  const std::string& text = error.Text();
  FUZZ_CHECK(text.starts_with(lead));
  const std::string digits = text.substr(lead.size());
  FUZZ_CHECK(!digits.empty() && digits.size() < 20 &&
             digits.find_first_not_of("0123456789") == std::string::npos);
  return std::stoull(digits);
}

void checkDecoder(std::string_view text) {
  const auto decoded = vmtools::userdata::decodeBase64(text);
  const auto reference = referenceDecode(text);
  FUZZ_CHECK(static_cast<bool>(decoded) == reference.has_value());
  if (decoded) {
    FUZZ_CHECK(*decoded == *reference);
    return;
  }
  const size_t position = positionOf(decoded.error());
  // The one position past the last byte: a single "=" where the input ended ("YQ="), the place
  // where the second "=" was due.
  const bool missingSecondPad =
      position == text.size() && text.size() % 4 == 3 && text.ends_with("=") && extendable(text);
  FUZZ_CHECK(position < text.size() || missingSecondPad);
  FUZZ_CHECK(extendable(text.substr(0, position)));
}

bool whiteSpace(char32_t c) {
  return (c >= 0x9 && c <= 0xd) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string referenceStrip(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const vmcommon::DecodedRune rune = vmcommon::DecodeRune(text.substr(i));
    if (!rune.valid || !whiteSpace(rune.codepoint)) {
      out.append(text.substr(i, rune.length));
    }
    i += rune.length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivofuzz::AsText(data, size);
  checkDecoder(text);
  // The intake's road: white space out, then the decoder.
  const std::string stripped = vmtools::userdata::stripWhitespace(text);
  FUZZ_CHECK(stripped == referenceStrip(text));
  checkDecoder(stripped);
  return 0;
}
