#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace vmmeta::logger {

// The service log's levels, lowest first.
enum class LogLevel : int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  NoLevel = 6,
};

// The level named exactly (case counts) "trace", "debug", "info", "warn", "error", "fatal" or
// "panic"; the empty text is NoLevel. Any other text is the error "Unknown Level String: '%s',
// defaulting to NoLevel", and the level is then NoLevel.
vmcommon::Result<LogLevel> ParseLevel(std::string_view text);

// The level's name; empty for NoLevel.
std::string_view LevelName(LogLevel level);

}  // namespace vmmeta::logger
