/*
 * Checks UTF-8 encoding into a buffer, appending to a string and decoding, all against the same
 * table, so that the three have to agree with one another.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vmcommon {
namespace {

// The last and first code point of each length, and the highest there is.
TEST(EncodeRune, WritesEachLengthAtItsBounds) {
  struct Case {
    char32_t in;
    std::string_view want;
  };
  const Case cases[] = {
      {0x00, std::string_view("\0", 1)},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0xe9, "\xc3\xa9"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xfffd, "\xef\xbf\xbd"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.in));
    // Four bytes are the longest encoding, and EncodeRune returns how many it wrote; no
    // terminating zero is relied on.
    char encoded[4];
    EXPECT_EQ(std::string_view(encoded, EncodeRune(c.in, encoded)), c.want);
    std::string appended = "x";
    AppendRune(appended, c.in);
    EXPECT_EQ(appended, "x" + std::string(c.want));
    const DecodedRune decoded = DecodeRune(c.want);
    // U+FFFD is in the table too: written out properly it is a valid character, although decoders
    // commonly use it to stand for broken input.
    EXPECT_TRUE(decoded.valid);
    EXPECT_EQ(decoded.codepoint, c.in);
    EXPECT_EQ(decoded.length, c.want.size());
  }
}

}  // namespace
}  // namespace vmcommon
