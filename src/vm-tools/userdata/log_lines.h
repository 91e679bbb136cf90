#pragma once

#include <cstdint>
#include <string>

// The lines that open and close each section of the userdata log.
namespace vmtools::vm {

// Appends the start line of a log section; a failure is ignored.
void writeUserdataLogStart(int logFd);

// Appends the finish line of a log section; a failure, out of memory included, is ignored.
void writeUserdataLogFinish(int logFd, const std::string& status, int64_t exitCode) noexcept;

}  // namespace vmtools::vm
