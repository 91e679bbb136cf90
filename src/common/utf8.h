#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vmcommon {

struct DecodedRune {
  char32_t codepoint = 0;
  size_t length = 1;  // bytes used; 1 for an invalid byte
  bool valid = false;
};

// Decodes the first UTF-8 character of `text` (which must not be empty). Overlong forms,
// surrogates and values above U+10FFFF are invalid, and then only the first byte is used.
inline DecodedRune DecodeRune(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    return {b0, 1, true};
  }
  size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2, c = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3, c = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length) {
    return {};
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) {
      return {};
    }
    c = (c << 6) | (byte(i) & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    return {};
  }
  return {c, length, true};
}

// Writes the UTF-8 form of a valid code point into `out` and returns its length, 1 to 4.
inline size_t EncodeRune(char32_t c, char (&out)[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xc0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (c & 0x3f));
  return 4;
}

// Appends the UTF-8 form of a valid code point.
inline void AppendRune(std::string& out, char32_t c) {
  char encoded[4];
  out.append(encoded, EncodeRune(c, encoded));
}

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
inline std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(text.substr(i));
    if (r.valid) {
      out.append(text.substr(i, r.length));
    } else {
      out += "\xef\xbf\xbd";
    }
    i += r.length;
  }
  return out;
}

}  // namespace vmcommon
