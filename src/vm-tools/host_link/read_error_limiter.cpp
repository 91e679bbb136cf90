/*
 * Limits log lines with a bucket of tokens, one spent per line, on times the caller passes in.
 * Report and Flush must get a token from take; FlushAll writes without one.
 */
#include "host_link/read_error_limiter.h"

#include <fmt/format.h>

#include <algorithm>

namespace vmtools::host_link {

bool readErrorLimiter::take(Clock::time_point now) {
  if (!started) {
    started = true;
    refilled = now;
  }
  const std::chrono::duration<double> elapsed = now - refilled;
  // One token a second, up to `burst`: from 0 tokens, 0.4 s later there are 0.4 and the line is
  // held, at 1 s one passes.
  tokens = std::min<double>(burst, tokens + elapsed.count());
  refilled = now;
  if (tokens < 1) {
    return false;
  }
  tokens -= 1;
  return true;
}

std::vector<std::string> readErrorLimiter::Report(const std::string& text, Clock::time_point now) {
  if (!take(now)) {
    ++suppressed;
    return {};
  }
  std::string line = "Error reading message " + text;
  if (suppressed > 0) {
    line += fmt::format(" ({} more errors not shown)", suppressed);
    suppressed = 0;
  }
  return {line};
}

std::vector<std::string> readErrorLimiter::Flush(Clock::time_point now) {
  // `suppressed` is tested first so that an idle Flush spends no token.
  if (suppressed == 0 || !take(now)) {
    return {};
  }
  return FlushAll();
}

std::vector<std::string> readErrorLimiter::FlushAll() {
  if (suppressed == 0) {
    return {};
  }
  std::string line = fmt::format("{} more errors reading messages not shown", suppressed);
  suppressed = 0;
  return {line};
}

}  // namespace vmtools::host_link
