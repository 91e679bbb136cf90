/*
 * Builds log lines in memory and sends each with a single WriteAll call. Logger::Error compares
 * the level with the threshold and returns an event that is either inert or already holds the
 * opening brace and level; Msg then adds the time and message, closes the object and writes it. A
 * negative descriptor marks an event with nothing to write.
 */
#include "logger/logger.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "common/format.h"
#include "common/json_string.h"
#include "common/write_all.h"

namespace vmmeta::logger {

Logger New(LogLevel level, int fd) { return Logger(fd, level); }

Event Logger::Error() const {
  // A higher number is more severe, so a threshold of Fatal, Panic or NoLevel silences errors.
  if (static_cast<int8_t>(LogLevel::Error) < static_cast<int8_t>(threshold)) {
    return Event();
  }
  return Event(out, LogLevel::Error);
}

// The source is left with -1, so of the two events only the new one can write the line.
Event::Event(Event&& other) noexcept
    : out(std::exchange(other.out, -1)), line(std::move(other.line)) {}

Event::Event(int fd, LogLevel level) : out(fd) {
  line.reserve(128);
  line += '{';
  if (level != LogLevel::NoLevel) {
    line += "\"level\":";
    vmcommon::AppendJsonString(line, LevelName(level), vmcommon::JsonEscaping::Log);
  }
}

void Event::Msg(std::string_view message) {
  if (out < 0) {
    return;
  }
  // A line longer than its opening brace already has a level field and needs a comma; an event at
  // NoLevel does not.
  if (line.size() > 1) {
    line += ',';
  }
  line += "\"time\":";
  vmcommon::AppendJsonString(line, FormatRFC3339Local(std::time(nullptr)),
                             vmcommon::JsonEscaping::Log);
  if (!message.empty()) {
    line += ",\"message\":";
    vmcommon::AppendJsonString(line, message, vmcommon::JsonEscaping::Log);
  }
  line += "}\n";
  if (auto written = vmcommon::WriteAll(out, line); !written) {
    const std::string report =
        fmt::format("logger: could not write event: {}\n", written.error().Text());
    (void)vmcommon::WriteAll(STDERR_FILENO, report);
  }
  // The event is spent even when the write failed, so a second Msg does nothing.
  out = -1;
}

std::string FormatRFC3339Local(time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  std::string text =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    return text + 'Z';
  }
  // The sign is printed separately, so the division works on the absolute value: an offset of
  // -12600 seconds gives 210 minutes and "-03:30".
  const long minutes = std::labs(offset) / 60;
  fmt::format_to(std::back_inserter(text), "{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60,
                 minutes % 60);
  return text;
}

}  // namespace vmmeta::logger
