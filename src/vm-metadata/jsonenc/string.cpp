/*
 * Writes quoted JSON strings by copying runs of unchanged bytes and breaking a run only where an
 * escape is needed. ASCII bytes are judged by needsEscape; anything higher is decoded as UTF-8
 * first.
 */
#include "jsonenc/string.h"

#include "common/utf8.h"

namespace vmmeta::jsonenc {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Four digits are enough for every caller: ASCII bytes, U+2028, U+2029 and U+FFFD.
void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(hexDigits[(code >> 12) & 0xf]);
  out.push_back(hexDigits[(code >> 8) & 0xf]);
  out.push_back(hexDigits[(code >> 4) & 0xf]);
  out.push_back(hexDigits[code & 0xf]);
}

// Whether an ASCII byte needs more than copying.
bool needsEscape(unsigned char b, Escaping escaping) {
  if (b < 0x20 || b == '"' || b == '\\') {
    return true;
  }
  // The two modes part here: Log adds 0x7f and leaves markup characters alone, Html does the
  // reverse.
  if (escaping == Escaping::Log) {
    return b == 0x7f;
  }
  return b == '<' || b == '>' || b == '&';
}

}  // namespace

// Bytes from `start` up to `i` are pending: accepted, but not yet in `out`. For a"b the quote at
// index 1 flushes "a", the escape is added, `start` becomes 2, and the final append copies "b".
void AppendString(std::string& out, std::string_view text, Escaping escaping) {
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
    const vmcommon::DecodedRune r = vmcommon::DecodeRune(text.substr(i));
    const bool lineSeparator = r.valid && (r.codepoint == 0x2028 || r.codepoint == 0x2029);
    // A valid sequence joins the pending run whole, except the two line separators in Html mode.
    if (r.valid && !(lineSeparator && escaping == Escaping::Html)) {
      i += r.length;
      continue;
    }
    out.append(text.substr(start, i - start));
    appendUnicodeEscape(out, r.valid ? static_cast<unsigned>(r.codepoint) : 0xfffdu);
    i += r.length;
    start = i;
  }
  out.append(text.substr(start));
  out.push_back('"');
}

}  // namespace vmmeta::jsonenc
