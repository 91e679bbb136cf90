/*
 * Decodes percent-escapes and tests whether a raw path is already in standard form, with one table
 * deciding which bytes stay literal. RoutePathOf uses the three functions in turn: the plain check
 * avoids decoding, and the comparison needs the decoded text.
 */
#include "router/path_escaping.h"

#include <algorithm>
#include <array>

#include "common/hex.h"

namespace vmmeta::router {
namespace {

// The bytes that the standard escaping of a path leaves as they are; a table, since every byte of
// every request's path is looked up.
constexpr std::array<bool, 256> pathSafeBytes = [] {
  std::array<bool, 256> safe{};
  for (int c = 0; c < 256; ++c) {
    safe[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  // "%" is left out, so a path with an escape is never plain.
  for (const char c : std::string_view("-_.~$&+,/:;=@")) {
    safe[static_cast<unsigned char>(c)] = true;
  }
  return safe;
}();

bool pathSafe(unsigned char c) { return pathSafeBytes[c]; }

}  // namespace

// On failure `out` keeps what was decoded so far.
bool UnescapePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Two digits must follow: "%4" at the end fails here.
    if (i + 2 >= raw.size()) {
      return false;
    }
    const int hi = vmcommon::HexDigitValue(raw[i + 1]);
    const int lo = vmcommon::HexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool IsPlainPath(std::string_view raw) {
  return std::all_of(raw.begin(), raw.end(),
                     [](char c) { return pathSafe(static_cast<unsigned char>(c)); });
}

// Compares in step without building the escaped text: "a b" matches "a%20b", but "%61" does not
// match "a".
bool IsStandardEscaping(std::string_view decoded, std::string_view raw) {
  size_t pos = 0;
  for (const char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (pathSafe(c)) {
      if (pos >= raw.size() || raw[pos] != ch) {
        return false;
      }
      ++pos;
      continue;
    }
    // `pos` never passes raw.size(), so the subtraction cannot wrap.
    if (raw.size() - pos < 3 || raw[pos] != '%' ||
        raw[pos + 1] != vmcommon::UpperHexDigit(c >> 4) ||
        raw[pos + 2] != vmcommon::UpperHexDigit(c)) {
      return false;
    }
    pos += 3;
  }
  return pos == raw.size();
}

}  // namespace vmmeta::router
