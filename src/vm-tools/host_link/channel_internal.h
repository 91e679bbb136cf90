#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "host_link/channel.h"
#include "host_link/decoder.h"
#include "host_link/read_error_limiter.h"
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

// What the reader does with each thing the decoder yields: a message with data goes to
// `onMessage`, a decoding error to the log, as `errors` lets it through.
inline void deliver(StreamDecoder::Event& event, const MessageCallback& onMessage,
                    readErrorLimiter& errors) {
  if (auto* message = std::get_if<KivoEngineMessage>(&event)) {
    if (!message->Data.is_null()) {
      onMessage(std::move(*message));
    }
  } else if (auto* error = std::get_if<vmcommon::Error>(&event)) {
    logAll(errors.Report(error->Text(), std::chrono::steady_clock::now()));
  }
}

}  // namespace vmtools::host_link::channel_internal
