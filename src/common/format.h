#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

// Text forms shared by the agent's messages: the quoting, duration and number forms that its log
// lines and protocol texts are written in.
namespace vmcommon {

// A text in double quotes with backslash escapes for '"', '\\', controls, non-printable
// characters (\u00a0, \u2028 ...) and bytes that are not UTF-8 (\xff). Printable UTF-8 stays.
std::string Quote(std::string_view text);

// A duration with unit letters, leading zero units left out: 8s, 1m30s, 1h30m0s, 1.5s, 250ms,
// 850µs, 12ns, 0s.
std::string FormatDuration(std::chrono::nanoseconds duration);

// Appends FormatDuration's text of `duration` to `out`, for a line built in one buffer.
void AppendDuration(std::string& out, std::chrono::nanoseconds duration);

// Appends `n` in decimal, with leading zeros up to `width` digits: (7, 3) gives 007.
void AppendDecimal(std::string& out, uint64_t n, int width = 1);

// Room for the decimal text of any uint64_t, and for leading zeros up to 24 digits.
using DecimalBuffer = std::array<char, 24>;

// `n` in decimal, with leading zeros up to `width` digits (24 at most), written into `buffer`: a
// number to be appended among other pieces without a string of its own.
std::string_view DecimalText(DecimalBuffer& buffer, uint64_t n, int width = 1);

// Parses a signed sequence of decimal numbers with units ns, us (µs, μs), ms, s, m, h: "90s",
// "1.5h", "-2h45m", "0". Errors read like: time: invalid duration "x".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and their false forms; anything else is an error reading
// strconv.ParseBool: parsing "yes": invalid syntax.
Result<bool> ParseBool(std::string_view text);

// A double in its shortest default form: 1, 1.5, 1e+06, 1.234567e+06, 1e-05, +Inf, NaN.
std::string FormatNumber(double value);

// The system's text for an errno value, starting with a small letter: "no such file or
// directory".
std::string ErrnoText(int errnum);

// "op path: errno text", the form of a failed call on a named file.
std::string PathErrorText(std::string_view op, std::string_view path, int errnum);

}  // namespace vmcommon
