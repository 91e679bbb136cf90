#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vmcommon {
namespace {

// Only A to Z fold: the neighbours of the letters ('@' and '`', '[' and '{') differ from them in
// the same bit as the cases do, and letters outside ASCII stay as they are.
TEST(EqualFoldAscii, FoldsOnlyTheAsciiLetters) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"ACTION", "action", true},
      {"AZaz", "azAZ", true},
      {"action", "actio", false},
      {"action", "actioN ", false},
      {"@", "`", false},
      {"[", "{", false},
      {"^_", "~\x7f", false},
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.want);
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace vmcommon
