/*
 * Removes Unicode white space from UTF-8 text, decoding one character at a time and stepping on by
 * its length. Stripping builds a new string, while trimming returns a view into the caller's
 * bytes, which must outlive it.
 */
#include "userdata/text.h"

#include "common/utf8.h"

namespace vmtools::userdata {

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string stripWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const vmcommon::DecodedRune rune = vmcommon::DecodeRune(text.substr(i));
    if (!rune.valid || !isWhiteSpace(rune.codepoint)) {
      out.append(text.substr(i, rune.length));
    }
    i += rune.length;
  }
  return out;
}

std::string_view trimWhitespace(std::string_view text) {
  size_t start = text.size();
  size_t end = 0;
  size_t i = 0;
  while (i < text.size()) {
    const vmcommon::DecodedRune rune = vmcommon::DecodeRune(text.substr(i));
    if (!rune.valid || !isWhiteSpace(rune.codepoint)) {
      // A start equal to text.size() means no character to keep has been seen yet. For " a b ",
      // start becomes 1 and end finally 4, which gives "a b".
      if (start == text.size()) {
        start = i;
      }
      end = i + rune.length;
    }
    i += rune.length;
  }
  return start == text.size() ? std::string_view() : text.substr(start, end - start);
}

}  // namespace vmtools::userdata
