#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vmtools::utils {

// A time in UTC as RFC 3339 with whole seconds: 2025-03-01T09:30:00Z. The userdata log, the
// sentinel and the status record all write this form.
std::string FormatUtcTime(std::time_t time);

// The current time in that form.
std::string UtcNow();

// Reads back exactly the form FormatUtcTime writes; anything else is no time.
[[gnu::cold]] std::optional<std::time_t> ParseUtcTime(std::string_view text);

}  // namespace vmtools::utils
