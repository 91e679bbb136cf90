/*
 * Turns a double into sign, digits and decimal exponent by parsing fmt's text for it, then lays
 * those parts out again in scientific or fixed notation. Both writers take the parsed struct as it
 * stands, so they rely on Digits being non-empty and free of padding zeros.
 */
#include "shortest_double.h"

#include <fmt/format.h>

#include <cstdlib>

namespace vmcommon {

ShortestDecimal ToShortestDecimal(double value) {
  // fmt writes the shortest round-trip digits, in fixed or exponent form as it sees fit
  // ("0.001", "1e+21", "1.5e-07", "123456"): read its digits and exponent back out.
  std::string text = fmt::format("{}", value);
  ShortestDecimal out;
  if (!text.empty() && text[0] == '-') {
    out.Negative = true;
    text.erase(0, 1);
  }
  int exponent = 0;
  if (const size_t e = text.find_first_of("eE"); e != std::string::npos) {
    exponent = std::atoi(text.c_str() + e + 1);
    text.resize(e);
  }
  const size_t point = text.find('.');
  int integerDigits = static_cast<int>(point == std::string::npos ? text.size() : point);
  if (point != std::string::npos) {
    text.erase(point, 1);
  }
  // Each leading zero dropped lowers the count of integer digits: "0.015" has become "0015" with a
  // count of 1, loses two zeros, and ends with the exponent -1 + 0 - 1 = -2.
  size_t first = 0;
  while (first + 1 < text.size() && text[first] == '0') {
    ++first;
    --integerDigits;
  }
  // Trailing zeros leave the count alone: "1500" keeps 4 integer digits, so "15" gets the exponent
  // 3.
  size_t last = text.size();
  while (last > first + 1 && text[last - 1] == '0') {
    --last;
  }
  out.Digits = text.substr(first, last - first);
  out.Exponent = integerDigits + exponent - 1;
  return out;
}

std::string ScientificText(const ShortestDecimal& decimal) {
  std::string out = decimal.Negative ? "-" : "";
  out += decimal.Digits[0];
  if (decimal.Digits.size() > 1) {
    out += '.';
    out.append(decimal.Digits, 1);
  }
  out += fmt::format("e{}{:02d}", decimal.Exponent < 0 ? '-' : '+', std::abs(decimal.Exponent));
  return out;
}

std::string FixedText(const ShortestDecimal& decimal) {
  std::string out = decimal.Negative ? "-" : "";
  const int exponent = decimal.Exponent;
  const std::string& digits = decimal.Digits;
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const auto integerDigits = static_cast<size_t>(exponent) + 1;
  // With the digits "15" and the exponent 3 there are 4 integer places, so two zeros are appended.
  if (digits.size() <= integerDigits) {
    out += digits;
    out.append(integerDigits - digits.size(), '0');
    return out;
  }
  out.append(digits, 0, integerDigits);
  out += '.';
  out.append(digits, integerDigits);
  return out;
}

}  // namespace vmcommon
