/*
 * Checks hexadecimal digits in both directions: reading a character as its value, with -1 for
 * anything else, and writing a value as a digit in either case.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

namespace vmcommon {
namespace {

TEST(HexDigitValue, ReadsBothCasesAndNothingAround) {
  struct Case {
    char in;
    int want;
  };
  // '/' and ':' enclose the decimal digits, '@' and 'G' the upper-case letters, '`' and 'g' the
  // lower-case ones. '\xff' and '\xb0' are negative where char is signed, which a table lookup by
  // plain char would not survive.
  const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},    {'A', 10},   {'F', 15},
                        {'/', -1}, {':', -1}, {'@', -1},  {'G', -1},    {'`', -1},   {'g', -1},
                        {' ', -1}, {'x', -1}, {'\0', -1}, {'\xff', -1}, {'\xb0', -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.in)));
    EXPECT_EQ(HexDigitValue(c.in), c.want);
  }
}

TEST(HexDigit, WritesTheLowFourBitsInEitherCase) {
  for (unsigned v = 0; v < 16; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(HexDigitValue(UpperHexDigit(v)), static_cast<int>(v));
    EXPECT_EQ(HexDigitValue(LowerHexDigit(v)), static_cast<int>(v));
    // Only the low four bits count: a byte's high nibble is written as v >> 4.
    EXPECT_EQ(UpperHexDigit(v | 0xf0U), UpperHexDigit(v));
  }
  EXPECT_EQ(UpperHexDigit(0xa), 'A');
  EXPECT_EQ(LowerHexDigit(0xa), 'a');
  EXPECT_EQ(UpperHexDigit(0xf), 'F');
  EXPECT_EQ(LowerHexDigit(0xf), 'f');
}

}  // namespace
}  // namespace vmcommon
