#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "utils/log.h"

// What the serial channel's two readers share (channel.cpp, and channel_reconnect.cpp for a line
// that recovers). Kept to the channel.
namespace vmtools::host_link::channel_internal {

// A read that fails is retried after this pause, so that a host that reconnects is heard again.
inline constexpr std::chrono::seconds readRetryPause{1};
// How long the reader waits for more bytes before it writes the count of held-back error lines.
inline constexpr std::chrono::seconds heldErrorsFlush{1};

inline void logAll(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    utils::Log(line);
  }
}

}  // namespace vmtools::host_link::channel_internal
