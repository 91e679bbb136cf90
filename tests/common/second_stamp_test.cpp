/*
 * Checks a cache that keeps the text of one second and calls a writer function only when the
 * second changes. The first writer logs its calls in a vector shared with the test; the second
 * overstates its length.
 */
#include "common/second_stamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vmcommon {
namespace {

std::vector<std::time_t> made;

size_t writeSecond(std::time_t second, char* out) {
  made.push_back(second);
  const std::string text = "t" + std::to_string(second);
  text.copy(out, SecondStamp::Capacity);
  return text.size();
}

// -1 is a second like any other (1969-12-31 23:59:59 UTC), not "nothing made yet".
TEST(SecondStamp, MakesTheTextOncePerSecond) {
  struct Case {
    std::time_t second;
    std::string_view want;
    bool makes;
  };
  // Only the latest second is kept: going back from 101 to 100 makes the text again, although 100
  // was made before.
  const Case cases[] = {{-1, "t-1", true},    {-1, "t-1", false},  {100, "t100", true},
                        {100, "t100", false}, {101, "t101", true}, {100, "t100", true},
                        {0, "t0", true},      {0, "t0", false}};
  // The vector outlives the test, so a repeated run would otherwise start with old entries.
  made.clear();
  SecondStamp stamp(writeSecond);
  size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    EXPECT_EQ(stamp.At(c.second), c.want);
    calls += c.makes ? 1 : 0;
    EXPECT_EQ(made.size(), calls);
  }
}

size_t writeTooMuch(std::time_t, char* out) {
  std::fill(out, out + SecondStamp::Capacity, 'x');
  return SecondStamp::Capacity + 10;  // what a truncating formatter reports
}

TEST(SecondStamp, KeepsToItsCapacity) {
  SecondStamp stamp(writeTooMuch);
  // The reported length is 10 more than the buffer holds, so it must be cut to Capacity, or the
  // text would run past the buffer's end.
  EXPECT_EQ(stamp.At(5), std::string(SecondStamp::Capacity, 'x'));
}

}  // namespace
}  // namespace vmcommon
