#pragma once

#include <fmt/format.h>

#include <string_view>

// The plain log: standard error, a local "YYYY/MM/DD HH:MM:SS " stamp, one write per entry.
namespace vmtools::utils {

// Writes one entry: the stamp, the message unchanged, and a line feed unless the message ends
// in one. Entries from concurrent tasks never interleave. Safe from any thread.
void Log(std::string_view message);

// Log with fmt's directives; use vmcommon::Quote for a quoted text.
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vmtools::utils
