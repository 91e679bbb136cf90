#pragma once

#include <string_view>

#include "result.h"

namespace vmcommon {

// Writes all of `data` to `fd`, retrying short writes and EINTR. Errors read "write: <reason>".
// Standard output and error first follow their log files through a rotation
// (rotated_output.h).
Result<void> WriteAll(int fd, std::string_view data);

// The same for a file or device opened by name: errors read "write <path>: <reason>".
Result<void> WriteAll(int fd, std::string_view data, std::string_view path);

}  // namespace vmcommon
