/*
 * Builds a quoted JSON string in one pass over the text. Stretches that need no escape are left
 * pending between `start` and `i` and appended whole once an escape or the end is reached.
 */
#include "json_string.h"

#include "hex.h"
#include "utf8.h"

namespace vmcommon {
namespace {

// Writes exactly four digits, so `code` must not exceed 0xffff. LowerHexDigit masks each shifted
// value to four bits: 0x2028 gives 2, 0, 2, 8.
void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(LowerHexDigit(code >> 12));
  out.push_back(LowerHexDigit(code >> 8));
  out.push_back(LowerHexDigit(code >> 4));
  out.push_back(LowerHexDigit(code));
}

// Whether an ASCII byte needs more than copying.
bool needsEscape(unsigned char b, JsonEscaping escaping) {
  if (b < 0x20 || b == '"' || b == '\\') {
    return true;
  }
  if (escaping == JsonEscaping::Log) {
    return b == 0x7f;
  }
  return b == '<' || b == '>' || b == '&';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text, JsonEscaping escaping) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!needsEscape(b, escaping)) {
        ++i;
        continue;
      }
      out.append(text.substr(start, i - start));
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendUnicodeEscape(out, b);
      }
      start = ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(text.substr(i));
    const bool lineSeparator = r.valid && (r.codepoint == 0x2028 || r.codepoint == 0x2029);
    if (r.valid && !(lineSeparator && escaping == JsonEscaping::Html)) {
      i += r.length;
      continue;
    }
    out.append(text.substr(start, i - start));
    appendUnicodeEscape(out, r.valid ? static_cast<unsigned>(r.codepoint) : 0xfffdu);
    // The length must be at least 1 for invalid input too, or the loop would never end.
    i += r.length;
    start = i;
  }
  // Copies the last stretch, which is the whole text when nothing was escaped.
  out.append(text.substr(start));
  out.push_back('"');
}

}  // namespace vmcommon
