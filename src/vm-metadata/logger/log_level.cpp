/*
 * Converts between level names and LogLevel values. A single table serves both directions, so a
 * name that ParseLevel accepts is the one LevelName returns for that level.
 */
#include "logger/log_level.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace vmmeta::logger {
namespace {

constexpr std::array<std::pair<std::string_view, LogLevel>, 7> levelNames{{
    {"trace", LogLevel::Trace},
    {"debug", LogLevel::Debug},
    {"info", LogLevel::Info},
    {"warn", LogLevel::Warn},
    {"error", LogLevel::Error},
    {"fatal", LogLevel::Fatal},
    {"panic", LogLevel::Panic},
}};

}  // namespace

vmcommon::Result<LogLevel> ParseLevel(std::string_view text) {
  for (const auto& [name, level] : levelNames) {
    if (text == name) {
      return level;
    }
  }
  // NoLevel has no table entry, so the empty text needs this case of its own; otherwise it would
  // be reported as unknown.
  if (text.empty()) {
    return LogLevel::NoLevel;
  }
  return vmcommon::Error(
      fmt::format("Unknown Level String: '{}', defaulting to NoLevel", std::string(text)));
}

std::string_view LevelName(LogLevel level) {
  for (const auto& [name, l] : levelNames) {
    if (l == level) {
      return name;
    }
  }
  return {};
}

}  // namespace vmmeta::logger
