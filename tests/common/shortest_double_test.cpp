/*
 * Checks the shortest decimal digits that identify a double, and the scientific and fixed texts
 * built from them. A table covers chosen values, and a random test reads each text back with
 * strtod.
 */
#include "common/shortest_double.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace vmcommon {
namespace {

TEST(ShortestDecimal, DigitsAndExponentOfEveryFormFmtWrites) {
  struct Case {
    double in;
    std::string_view digits;
    int exponent;
    std::string_view scientific;
    std::string_view fixed;
  };
  // The exponent belongs to the first digit: 1500 is 1.5e+03, so digits 15 and exponent 3, with
  // the trailing zeros dropped. Digits carry no sign, though the texts do.
  const Case cases[] = {
      {1, "1", 0, "1e+00", "1"},
      {-1.5, "15", 0, "-1.5e+00", "-1.5"},
      {1500, "15", 3, "1.5e+03", "1500"},
      {0.015, "15", -2, "1.5e-02", "0.015"},
      {0.001, "1", -3, "1e-03", "0.001"},
      {1.5e-7, "15", -7, "1.5e-07", "0.00000015"},
      {1e15, "1", 15, "1e+15", "1000000000000000"},
      {1e16, "1", 16, "1e+16", "10000000000000000"},
      {1e21, "1", 21, "1e+21", "1000000000000000000000"},
      {123456.789, "123456789", 5, "1.23456789e+05", "123456.789"},
      {0.30000000000000004, "30000000000000004", -1, "3.0000000000000004e-01",
       "0.30000000000000004"},
      {5e-324, "5", -324, "5e-324", ""},
      {1.7976931348623157e308, "17976931348623157", 308, "1.7976931348623157e+308", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scientific);
    const ShortestDecimal got = ToShortestDecimal(c.in);
    EXPECT_EQ(got.Digits, c.digits);
    EXPECT_EQ(got.Exponent, c.exponent);
    EXPECT_EQ(ScientificText(got), c.scientific);
    // An empty fixed text marks the extreme values, whose hundreds of digits are not spelled out
    // here.
    if (!c.fixed.empty()) {
      EXPECT_EQ(FixedText(got), c.fixed);
    }
  }
}

TEST(ShortestDecimal, ReadsBackAsTheSameDouble) {
  // A fixed seed, so that a failure comes back on the next run.
  std::mt19937_64 random(20261217);
  for (int i = 0; i < 100000; ++i) {
    // Random bits rather than random numbers, to reach the whole range of exponents, both signs
    // and subnormal values.
    uint64_t bits = random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    // NaN is unequal even to itself, and zero and the infinities are left out as well.
    if (!std::isfinite(value) || value == 0) {
      continue;
    }
    const std::string text = ScientificText(ToShortestDecimal(value));
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

}  // namespace
}  // namespace vmcommon
