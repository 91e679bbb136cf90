#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "logger/log_level.h"

// The service's structured log: one compact JSON object per line, {"level":..,"time":..,
// "message":..}, on standard output, one write per line.
namespace vmmeta::logger {

// One log event being built; its buffer is its own, so concurrent events never share a line.
// An event below the threshold is inert: Msg does nothing.
class Event {
 public:
  Event(Event&& other) noexcept;
  Event& operator=(Event&&) = delete;

  // Completes the line with the local time and `message` (left out when empty) and writes it in
  // one write. When the write fails, one line on standard error says so.
  void Msg(std::string_view message);

 private:
  friend class Logger;
  Event() = default;
  Event(int fd, LogLevel level);

  int out = -1;  // -1: dropped
  std::string line;
};

// The service logger; one per process, shared read-only by every request task.
class Logger {
 public:
  explicit Logger(int fd = STDOUT_FILENO, LogLevel level = LogLevel::Info)
      : out(fd), threshold(level) {}

  // An event at level "error"; inert when the threshold is above "error".
  [[nodiscard]] Event Error() const;

  // The descriptor the service writes to (standard output); the request log uses it too.
  [[nodiscard]] int Output() const { return out; }

  // Events below it are dropped before they are formatted.
  [[nodiscard]] LogLevel Threshold() const { return threshold; }

 private:
  int out;
  LogLevel threshold;
};

// A logger writing to `fd` that drops events below `level`.
Logger New(LogLevel level, int fd = STDOUT_FILENO);

// The local time in RFC 3339 with whole seconds: 2024-05-01T12:30:00+02:00, or ...Z at UTC.
std::string FormatRFC3339Local(time_t when);

}  // namespace vmmeta::logger
