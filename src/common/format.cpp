#include "format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "shortest_double.h"
#include "utf8.h"

namespace vmcommon {
namespace {

// Characters that are not printable although they are valid: C1 controls, spaces other than
// U+0020, format characters, line and paragraph separators, private use and non-characters.
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7f) {
    return false;
  }
  if (c < 0x7f) {
    return true;
  }
  if (c <= 0x9f || c == 0xa0 || c == 0xad || c == 0x1680 || c == 0x061c || c == 0x180e) {
    return false;
  }
  if ((c >= 0x2000 && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) ||
      (c >= 0x205f && c <= 0x2064) || (c >= 0x2066 && c <= 0x206f) || c == 0x3000 || c == 0xfeff ||
      (c >= 0xfff9 && c <= 0xfffb) || (c >= 0xe000 && c <= 0xf8ff) || (c & 0xfffe) == 0xfffe ||
      c >= 0xf0000) {
    return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const DecodedRune rune = DecodeRune(text.substr(i));
    if (!rune.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    const char32_t c = rune.codepoint;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrintable(c)) {
      out.append(text.substr(i, rune.length));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
          } else if (c < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
          }
      }
    }
    i += rune.length;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v / 10^prec with the trailing zeros of the fraction (and a bare point) removed.
std::string fraction(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) <= prec) {
    digits.insert(0, static_cast<size_t>(prec) - digits.size() + 1, '0');
  }
  std::string whole = digits.substr(0, digits.size() - static_cast<size_t>(prec));
  std::string frac = digits.substr(digits.size() - static_cast<size_t>(prec));
  while (!frac.empty() && frac.back() == '0') {
    frac.pop_back();
  }
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const int64_t signedNs = duration.count();
  if (signedNs == 0) {
    return "0s";
  }
  const bool negative = signedNs < 0;
  // Unsigned, so that the most negative duration has a magnitude too.
  const uint64_t ns =
      negative ? 0 - static_cast<uint64_t>(signedNs) : static_cast<uint64_t>(signedNs);
  std::string out;
  if (ns < 1'000) {
    out = std::to_string(ns) + "ns";
  } else if (ns < 1'000'000) {
    out = fraction(ns, 3) + "µs";
  } else if (ns < 1'000'000'000) {
    out = fraction(ns, 6) + "ms";
  } else {
    const uint64_t totalSeconds = ns / 1'000'000'000;
    const uint64_t hours = totalSeconds / 3600;
    const uint64_t minutes = totalSeconds / 60 % 60;
    const std::string seconds = fraction(ns % 60'000'000'000, 9) + "s";
    if (hours > 0) {
      out = fmt::format("{}h{}m{}", hours, minutes, seconds);
    } else if (minutes > 0) {
      out = fmt::format("{}m{}", minutes, seconds);
    } else {
      out = seconds;
    }
  }
  return negative ? "-" + out : out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return Error("time: invalid duration " + Quote(original)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (s.empty()) {
    return invalid();
  }
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr std::array<Unit, 8> units{{{"ns", 1},
                                              {"us", 1'000},
                                              {"µs", 1'000},
                                              {"μs", 1'000},
                                              {"ms", 1'000'000},
                                              {"s", 1'000'000'000},
                                              {"m", 60'000'000'000},
                                              {"h", 3'600'000'000'000}}};
  // Magnitudes up to 2^63, so that the most negative duration, which FormatDuration writes as
  // -2562047h47m16.854775808s, parses back; a positive one must stay below it.
  constexpr uint64_t limit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) {
      return invalid();
    }
    // The whole part; overflow is an invalid duration.
    uint64_t whole = 0;
    size_t i = 0;
    bool wholeDigits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      wholeDigits = true;
      if (whole > (limit - static_cast<uint64_t>(s[i] - '0')) / 10) {
        return invalid();
      }
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    // The fraction, kept to as many digits as fit.
    uint64_t frac = 0;
    double scale = 1;
    bool fracDigits = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool overflow = false;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        fracDigits = true;
        if (overflow || frac > (limit - 9) / 10) {
          overflow = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    if (!wholeDigits && !fracDigits) {
      return invalid();
    }
    size_t unitEnd = i;
    while (unitEnd < s.size() && s[unitEnd] != '.' && !(s[unitEnd] >= '0' && s[unitEnd] <= '9')) {
      ++unitEnd;
    }
    const std::string_view unitText = s.substr(i, unitEnd - i);
    if (unitText.empty()) {
      return Error("time: missing unit in duration " + Quote(original));
    }
    const Unit* unit = nullptr;
    for (const Unit& u : units) {
      if (u.name == unitText) {
        unit = &u;
      }
    }
    if (unit == nullptr) {
      return Error("time: unknown unit " + Quote(unitText) + " in duration " + Quote(original));
    }
    if (whole > limit / unit->ns) {
      return invalid();
    }
    uint64_t value = whole * unit->ns;
    if (frac > 0) {
      value += static_cast<uint64_t>(static_cast<double>(frac) *
                                     (static_cast<double>(unit->ns) / scale));
      if (value > limit) {
        return invalid();
      }
    }
    total += value;
    if (total > limit) {
      return invalid();
    }
    s.remove_prefix(unitEnd);
  }
  if (!negative) {
    if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return invalid();
    }
    return std::chrono::nanoseconds(static_cast<int64_t>(total));
  }
  // Negated in unsigned arithmetic: -2^63 has no positive counterpart.
  return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Error("strconv.ParseBool: parsing " + Quote(text) + ": invalid syntax");
}

std::string FormatNumber(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  if (value == 0) {
    return std::signbit(value) ? "-0" : "0";
  }
  // Shortest round-trip digits, laid out as %g does for the shortest precision: scientific
  // when the exponent is below -4 or at least 6.
  const ShortestDecimal decimal = ToShortestDecimal(value);
  if (decimal.Exponent < -4 || decimal.Exponent >= 6) {
    return ScientificText(decimal);
  }
  return FixedText(decimal);
}

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int errnum) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(errnum));
}

}  // namespace vmcommon
