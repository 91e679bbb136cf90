#pragma once

// Hexadecimal digits: their values, and the digit of a value.
namespace vmcommon {

// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The digit of the low four bits of `v`: 0-9 then A-F (percent escapes) or a-f (JSON escapes).
constexpr char UpperHexDigit(unsigned v) { return "0123456789ABCDEF"[v & 0xfU]; }
constexpr char LowerHexDigit(unsigned v) { return "0123456789abcdef"[v & 0xfU]; }

}  // namespace vmcommon
