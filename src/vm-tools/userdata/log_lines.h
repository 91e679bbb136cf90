#pragma once

#include <cstdint>
#include <string>

#include "userdata/userdata.h"

// The lines that open and close each section of the userdata log.
namespace vmtools::userdata {

// Appends the start line of a log section; a failure is ignored.
void writeUserdataLogStart(int logFd);

// Appends the finish line of a log section; a failure, out of memory included, is ignored.
void writeUserdataLogFinish(int logFd, UserdataStatus status, int64_t exitCode) noexcept;

}  // namespace vmtools::userdata
