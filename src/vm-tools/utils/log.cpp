#include "log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "common/write_all.h"

namespace vmtools::utils {

void Log(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string entry =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  entry.append(message);
  if (entry.back() != '\n') {
    entry.push_back('\n');
  }
  // One write call per entry, so that concurrent entries never interleave; a short write is
  // finished by the loop but may then interleave, which only a full pipe causes.
  static_cast<void>(vmcommon::WriteAll(STDERR_FILENO, entry));
}

}  // namespace vmtools::utils
