#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// Running a guest command to completion with its output captured.
namespace vmtools::utils {

struct ExecResult {
  int ExitCode = -1;  // 0, the exit status, or -1: not found, failed to start, signalled
  std::string Stdout;
  std::string Stderr;
  std::optional<vmcommon::Error> Err;  // none exactly when the command exited with status 0
};

// Runs `name` (looked up in PATH unless it has a slash) with `args`, no shell, our environment
// and working directory, in a session of its own (no controlling terminal). Standard input is
// `input` when given, else the null device; both outputs are read completely, however large. No
// time limit. Logs nothing.
ExecResult Exec(std::string_view name, const std::vector<std::string>& args,
                std::optional<std::string_view> input = std::nullopt);

}  // namespace vmtools::utils
