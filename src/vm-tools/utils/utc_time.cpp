/*
 * Converts between time_t and a fixed-width UTC text, using gmtime_r and timegm so that the local
 * time zone plays no part.
 */
#include "utc_time.h"

namespace vmtools::utils {

std::string FormatUtcTime(std::time_t time) {
  std::tm utc{};
  gmtime_r(&time, &utc);
  char out[32];
  if (std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return {};
  }
  return out;
}

std::optional<std::time_t> ParseUtcTime(std::string_view timeText) {
  // Exactly the form FormatUtcTime writes: 20 characters.
  if (timeText.size() != 20 || timeText[4] != '-' || timeText[7] != '-' || timeText[10] != 'T' ||
      timeText[13] != ':' || timeText[16] != ':' || timeText[19] != 'Z') {
    return std::nullopt;
  }
  // A character that is no digit gives -1, which the range checks below refuse: a month of "0x"
  // becomes -1 - 1 = -2. Years before 1900 also fall below zero and are refused.
  const auto digits = [&](size_t at, size_t count) -> int {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (timeText[i] < '0' || timeText[i] > '9') {
        return -1;
      }
      value = value * 10 + (timeText[i] - '0');
    }
    return value;
  };
  std::tm utc{};
  utc.tm_year = digits(0, 4) - 1900;
  utc.tm_mon = digits(5, 2) - 1;
  utc.tm_mday = digits(8, 2);
  utc.tm_hour = digits(11, 2);
  utc.tm_min = digits(14, 2);
  utc.tm_sec = digits(17, 2);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (utc.tm_year < 0 || utc.tm_mon < 0 || utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 ||
      utc.tm_hour < 0 || utc.tm_hour > 23 || utc.tm_min < 0 || utc.tm_min > 59 || utc.tm_sec < 0 ||
      utc.tm_sec > 60) {
    return std::nullopt;
  }
  return timegm(&utc);
}

std::string UtcNow() { return FormatUtcTime(std::time(nullptr)); }

}  // namespace vmtools::utils
