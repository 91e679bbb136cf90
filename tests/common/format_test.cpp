/*
 * Pins down the exact text of the formatting and parsing helpers: quoted strings, durations,
 * padded decimals, booleans, numbers and wrapped errors. Most tests are tables of input and wanted
 * text, run in a loop that names the failing row. Durations are checked in both directions,
 * including the ends of the 64-bit range, where a careless negation or sum would overflow. Parsers
 * return a value or an error, and the error's text is compared word for word.
 */
#include "common/format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vmcommon {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeGoPercentQ) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"14.5", R"("14.5")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"héllo ☃", "\"héllo ☃\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"-5m", R"("-5m")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(FormatDuration, WritesUnitsAndDropsLeadingZeroUnits) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string_view want;
  };
  // Zero units are dropped in front but kept behind: 90 minutes give 1h30m0s. Below one second a
  // single smaller unit is used with a fraction, so 1001 µs become 1.001ms.
  const Case cases[] = {{0s, "0s"},          {8s, "8s"},         {15s, "15s"},
                        {90s, "1m30s"},      {90min, "1h30m0s"}, {1500ms, "1.5s"},
                        {250ms, "250ms"},    {850us, "850µs"},   {12ns, "12ns"},
                        {1001us, "1.001ms"}, {-90s, "-1m30s"},   {100h, "100h0m0s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

// The request log builds its line in one buffer: the text goes after what is there.
TEST(AppendDuration, AppendsFormatDurationsText) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  // The rows sit on both sides of each change of unit. 3723.5 s are 3600 + 120 + 3.5, hence
  // 1h2m3.5s. The minimum is -2^63 ns, whose magnitude does not fit a signed 64-bit integer, so it
  // cannot simply be negated first.
  const Case cases[] = {{nanoseconds(1), "1ns"},
                        {nanoseconds(999), "999ns"},
                        {nanoseconds(1'000), "1µs"},
                        {nanoseconds(1'001), "1.001µs"},
                        {nanoseconds(12'500), "12.5µs"},
                        {nanoseconds(999'999), "999.999µs"},
                        {nanoseconds(1'000'000), "1ms"},
                        {nanoseconds(3'250'000), "3.25ms"},
                        {nanoseconds(499'999'999), "499.999999ms"},
                        {nanoseconds(1'000'000'000), "1s"},
                        {nanoseconds(1'200'000'000), "1.2s"},
                        {nanoseconds(120'000'000'000), "2m0s"},
                        {nanoseconds(3'723'500'000'000), "1h2m3.5s"},
                        {nanoseconds(-1'500), "-1.5µs"},
                        {nanoseconds::min(), "-2562047h47m16.854775808s"},
                        {nanoseconds(0), "0s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The text already there must survive; a function that assigned instead of appending would
    // lose the x.
    std::string out = "x";
    AppendDuration(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want));
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

// AppendDecimal and DecimalText give the same text; DecimalText pads to 24 digits at most.
TEST(AppendDecimal, PadsWithZerosToTheWidth) {
  struct Case {
    uint64_t n;
    int width;
    std::string_view want;
  };
  // The width is a minimum: 1234 at width 3 keeps its four digits, and a width of 0 or -1 adds
  // nothing. The largest 64-bit value has 20 digits, so width 24 puts four zeros before it.
  const Case cases[] = {{0, 1, "0"},
                        {7, 3, "007"},
                        {42, 6, "000042"},
                        {1234, 3, "1234"},
                        {999999, 6, "999999"},
                        {1000000, 6, "1000000"},
                        {5, 0, "5"},
                        {5, -1, "5"},
                        {UINT64_MAX, 1, "18446744073709551615"},
                        {UINT64_MAX, 24, "000018446744073709551615"},
                        {3, 24, "000000000000000000000003"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out = "x";
    AppendDecimal(out, c.n, c.width);
    EXPECT_EQ(out, "x" + std::string(c.want));
    DecimalBuffer buffer;
    EXPECT_EQ(DecimalText(buffer, c.n, c.width), c.want);
  }
  DecimalBuffer buffer;
  // A width of 30 is cut to 24: 23 zeros and the digit.
  EXPECT_EQ(DecimalText(buffer, 3, 30), std::string(23, '0') + "3");
}

TEST(ParseDuration, AcceptsGoSyntax) {
  struct Case {
    std::string_view in;
    std::chrono::nanoseconds want;
  };
  // Only zero may go without a unit. Microseconds may be written with u, the micro sign or the
  // Greek mu, and digits may be missing on one side of the point. 1h0.5m2s is 3600 + 30 + 2 = 3632
  // s.
  const Case cases[] = {{"0", 0s},        {"90s", 90s},        {"1.5h", 90min}, {"2h45m", 165min},
                        {"1h30m", 90min}, {"-5m", -5min},      {"+10s", 10s},   {"300ms", 300ms},
                        {"1us", 1us},     {"1µs", 1us},        {"1μs", 1us},    {".5s", 500ms},
                        {"1.s", 1s},      {"1h0.5m2s", 3632s}, {"0s", 0s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// The extremes read back as FormatDuration writes them; -2^63 has no positive twin.
TEST(ParseDuration, ReadsTheExtremesBack) {
  using std::chrono::nanoseconds;
  // The minimum plus one is the exact negative of the maximum, so the three values cover both ends
  // and the one step between them.
  for (const nanoseconds d : {nanoseconds::max(), nanoseconds::min(), nanoseconds::min() + 1ns}) {
    SCOPED_TRACE(FormatDuration(d));
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, d);
  }
  EXPECT_EQ(ParseDuration("-9223372036854775808ns").value_or(0ns), nanoseconds::min());
  // Each is out of range: 2^63 ns without a sign, the same in hours, and one below the minimum.
  // The last adds 2^63 twice, which would wrap round to 0 in 64 bits and look valid if only the
  // final sum were checked.
  for (const std::string_view over :
       {"9223372036854775808ns", "2562047h47m16.854775808s", "-9223372036854775809ns",
        "9223372036854775808ns9223372036854775808ns"}) {
    EXPECT_FALSE(ParseDuration(over)) << over;
  }
}

TEST(ParseDuration, RejectsWithGoErrorTexts) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A unit reaches to the next digit or point, so in "1h 2m" it is "h " with the space. A value
  // that is too large, such as 3000000h against a limit of about 2562047h, gets the same general
  // text as a malformed one.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1h 2m", R"(time: unknown unit "h " in duration "1h 2m")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseBool, AcceptsExactlyTheTwelveForms) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The fallback is the opposite of the wanted value, so a failed parse fails the check too.
    EXPECT_TRUE(ParseBool(t).value_or(false)) << t;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseBool(f).value_or(true)) << f;
  }
  for (std::string_view bad : {"", "yes", "on", "tRUE", " 1", "2"}) {
    auto got = ParseBool(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "strconv.ParseBool: parsing " + Quote(bad) + ": invalid syntax");
  }
}

TEST(FormatNumber, ShortestDefaultForm) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The change to an exponent lies between 123456 and 1e6 for large numbers and between 0.0001 and
  // 0.00001 for small ones. Negative zero keeps its sign, and 0.30000000000000004 needs all its
  // digits to differ from 0.3.
  const Case cases[] = {{1, "1"},
                        {1.5, "1.5"},
                        {-2, "-2"},
                        {100, "100"},
                        {123456, "123456"},
                        {1e6, "1e+06"},
                        {1234567, "1.234567e+06"},
                        {0.0001, "0.0001"},
                        {0.00001, "1e-05"},
                        {0.1, "0.1"},
                        {-0.0, "-0"},
                        {1e21, "1e+21"},
                        {0.30000000000000004, "0.30000000000000004"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumber(c.in), c.want);
  }
}

TEST(Error, WrapKeepsTheCauseFindable) {
  const Error root("skip userdata execution");
  const Error wrapped = Error::Wrap("skip userdata execution: already", root);
  const Error twice = Error::Wrap("outer", wrapped);
  EXPECT_TRUE(twice.Is(root));
  EXPECT_TRUE(wrapped.Is(root));
  // The search goes from the wrapper to its cause, never back.
  EXPECT_FALSE(root.Is(wrapped));
  // Same text, other identity: not the same error.
  EXPECT_FALSE(Error("skip userdata execution").Is(root));
  // Wrap uses the given text alone; the cause's text is not added to it.
  EXPECT_EQ(twice.Text(), "outer");
}

}  // namespace
}  // namespace vmcommon
