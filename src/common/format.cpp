#include "format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "ascii.h"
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

// Appends v / 10^precision with the trailing zeros of the fraction (and a bare point) left out.
void appendFraction(std::string& out, uint64_t v, int precision) {
  uint64_t scale = 1;
  for (int i = 0; i < precision; ++i) {
    scale *= 10;
  }
  AppendDecimal(out, v / scale);
  uint64_t rest = v % scale;
  if (rest == 0) {
    return;
  }
  int digits = precision;
  while (rest % 10 == 0) {
    rest /= 10;
    --digits;
  }
  out += '.';
  AppendDecimal(out, rest, digits);
}

struct durationUnit {
  std::string_view name;
  uint64_t ns;
};

constexpr std::array<durationUnit, 8> durationUnits{{{"ns", 1},
                                                     {"us", 1'000},
                                                     {"µs", 1'000},
                                                     {"μs", 1'000},
                                                     {"ms", 1'000'000},
                                                     {"s", 1'000'000'000},
                                                     {"m", 60'000'000'000},
                                                     {"h", 3'600'000'000'000}}};

// Magnitudes up to 2^63, so that the most negative duration, which FormatDuration writes as
// -2562047h47m16.854775808s, parses back; a positive one must stay below it.
constexpr uint64_t durationLimit = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalidDuration(std::string_view text) {
  return Error("time: invalid duration " + Quote(text));
}

// The digits at the start of `s`, taken off it: their value and whether there were any.
struct digitsTaken {
  uint64_t value = 0;
  bool any = false;
};

// The whole part of a term; nullopt when it exceeds durationLimit.
std::optional<digitsTaken> takeWholePart(std::string_view& s) {
  digitsTaken whole;
  for (; !s.empty() && isDigit(s[0]); s.remove_prefix(1)) {
    whole.any = true;
    const auto digit = static_cast<uint64_t>(s[0] - '0');
    if (whole.value > (durationLimit - digit) / 10) {
      return std::nullopt;
    }
    whole.value = whole.value * 10 + digit;
  }
  return whole;
}

// The fraction of a term after its point, value / scale: the digits are kept as far as they fit,
// the rest are read and dropped.
struct fractionTaken {
  digitsTaken digits;
  double scale = 1;
};

fractionTaken takeFraction(std::string_view& s) {
  fractionTaken fraction;
  if (s.empty() || s[0] != '.') {
    return fraction;
  }
  s.remove_prefix(1);
  bool overflow = false;
  for (; !s.empty() && isDigit(s[0]); s.remove_prefix(1)) {
    fraction.digits.any = true;
    if (overflow || fraction.digits.value > (durationLimit - 9) / 10) {
      overflow = true;
      continue;
    }
    fraction.digits.value = fraction.digits.value * 10 + static_cast<uint64_t>(s[0] - '0');
    fraction.scale *= 10;
  }
  return fraction;
}

// The unit of a term, everything up to the next number, taken off `s`.
std::string_view takeUnitName(std::string_view& s) {
  size_t end = 0;
  while (end < s.size() && s[end] != '.' && !isDigit(s[end])) {
    ++end;
  }
  const std::string_view name = s.substr(0, end);
  s.remove_prefix(end);
  return name;
}

// One term of a duration ("1.5h", "300ms") taken off the start of `s`: its magnitude in
// nanoseconds, at most durationLimit. `text` is the whole duration, for the errors.
Result<uint64_t> takeTerm(std::string_view& s, std::string_view text) {
  if (!(s[0] == '.' || isDigit(s[0]))) {
    return invalidDuration(text);
  }
  const std::optional<digitsTaken> whole = takeWholePart(s);
  if (!whole) {
    return invalidDuration(text);
  }
  const fractionTaken fraction = takeFraction(s);
  if (!whole->any && !fraction.digits.any) {
    return invalidDuration(text);
  }
  const std::string_view unitName = takeUnitName(s);
  if (unitName.empty()) {
    return Error("time: missing unit in duration " + Quote(text));
  }
  const auto unit = std::find_if(durationUnits.begin(), durationUnits.end(),
                                 [&](const durationUnit& u) { return u.name == unitName; });
  if (unit == durationUnits.end()) {
    return Error("time: unknown unit " + Quote(unitName) + " in duration " + Quote(text));
  }
  if (whole->value > durationLimit / unit->ns) {
    return invalidDuration(text);
  }
  uint64_t value = whole->value * unit->ns;
  if (fraction.digits.value > 0) {
    value += static_cast<uint64_t>(static_cast<double>(fraction.digits.value) *
                                   (static_cast<double>(unit->ns) / fraction.scale));
    if (value > durationLimit) {
      return invalidDuration(text);
    }
  }
  return value;
}

}  // namespace

void AppendDecimal(std::string& out, uint64_t n, int width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const auto length = static_cast<int>(end - digits);
  if (length < width) {
    out.append(static_cast<size_t>(width - length), '0');
  }
  out.append(digits, end);
}

std::string_view DecimalText(DecimalBuffer& buffer, uint64_t n, int width) {
  char* const end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), n).ptr;
  const auto length = static_cast<size_t>(end - buffer.data());
  const size_t wanted = std::min(static_cast<size_t>(std::max(width, 0)), buffer.size());
  if (length >= wanted) {
    return {buffer.data(), length};
  }
  const size_t zeros = wanted - length;
  std::char_traits<char>::move(buffer.data() + zeros, buffer.data(), length);
  std::fill_n(buffer.data(), zeros, '0');
  return {buffer.data(), wanted};
}

void AppendDuration(std::string& out, std::chrono::nanoseconds duration) {
  const int64_t signedNs = duration.count();
  if (signedNs == 0) {
    out += "0s";
    return;
  }
  if (signedNs < 0) {
    out += '-';
  }
  // Unsigned, so that the most negative duration has a magnitude too.
  const uint64_t ns =
      signedNs < 0 ? 0 - static_cast<uint64_t>(signedNs) : static_cast<uint64_t>(signedNs);
  if (ns < 1'000) {
    AppendDecimal(out, ns);
    out += "ns";
    return;
  }
  if (ns < 1'000'000) {
    appendFraction(out, ns, 3);
    out += "µs";
    return;
  }
  if (ns < 1'000'000'000) {
    appendFraction(out, ns, 6);
    out += "ms";
    return;
  }
  const uint64_t totalSeconds = ns / 1'000'000'000;
  const uint64_t hours = totalSeconds / 3600;
  const uint64_t minutes = totalSeconds / 60 % 60;
  if (hours > 0) {
    AppendDecimal(out, hours);
    out += 'h';
  }
  if (hours > 0 || minutes > 0) {
    AppendDecimal(out, minutes);
    out += 'm';
  }
  appendFraction(out, ns % 60'000'000'000, 9);
  out += 's';
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  std::string out;
  AppendDuration(out, duration);
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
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
    return invalidDuration(text);
  }
  uint64_t total = 0;
  while (!s.empty()) {
    const Result<uint64_t> term = takeTerm(s, text);
    if (!term) {
      return term.error();
    }
    // Compared before adding: two terms of 2^63 would wrap the sum to 0.
    if (*term > durationLimit - total) {
      return invalidDuration(text);
    }
    total += *term;
  }
  if (!negative) {
    if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return invalidDuration(text);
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
  // strerror's text, from the thread-safe strerror_r that both standard libraries use here.
  std::string text = std::generic_category().message(errnum);
  // "No such file" reads "no such file"; a word in capitals ("EOF") stays.
  const auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!text.empty() && capital(text[0]) && !(text.size() > 1 && capital(text[1]))) {
    text[0] = AsciiLower(text[0]);
  }
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int errnum) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(errnum));
}

}  // namespace vmcommon
