#pragma once

#include <string>

namespace vmcommon {

// The shortest decimal digits that read back as the same double: value = ±d1.d2d3… × 10^Exponent,
// with no leading or trailing zeros in Digits. Written without floating std::to_chars, which
// macOS offers only from 13.3: fmt's "{}" gives the same shortest digits on every platform.
struct ShortestDecimal {
  bool Negative = false;
  std::string Digits;  // "15" for 1.5, 0.015 and 1500
  int Exponent = 0;    // 0 for 1.5, -2 for 0.015, 3 for 1500
};

// For a finite, non-zero value.
ShortestDecimal ToShortestDecimal(double value);

// d1.d2…e±XX with at least two exponent digits, as printf's %e: "1.5e-07", "1e+21".
std::string ScientificText(const ShortestDecimal& decimal);

// Plain positional notation without an exponent: "1500", "0.015", "1.5".
std::string FixedText(const ShortestDecimal& decimal);

}  // namespace vmcommon
