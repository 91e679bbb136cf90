#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// `kivo-vm-tools metadata [KEY] [--json]`: the instance metadata for scripts in the guest,
// userdata scripts among them. It asks the daemon's own HTTP API, so it needs no root and sees
// exactly what every other client sees: without a key every key with its value, as one JSON
// object; with a key that key's value, matched without regard to case as the API matches it.
//
// The daemon never runs the command: its functions are [[gnu::cold]], kept apart from the
// daemon's code so that their pages stay out of the daemon's resident memory.
namespace vmtools::metadata_command {

// Exit statuses: the value printed; no such key, or no metadata has arrived (the API's own
// text on standard error). Otherwise as `status`: 3 when no daemon answers, 64 for a wrong
// command line.
inline constexpr int ExitPrinted = 0;
inline constexpr int ExitNotFound = 1;

// Runs the command for main's arguments, argv[1] being "metadata"; returns the exit status.
[[gnu::cold]] int RunMetadataCommand(int argc, char** argv);

// Where the command asks and writes; tests point it at a server of their own.
struct commandSettings {
  std::string address = "169.254.169.254";
  uint16_t port = 80;
  // For each request, from connecting to the last byte of the answer. The daemon answers in
  // milliseconds; an address nobody has yet (early in boot) must not keep a script waiting.
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  int out = STDOUT_FILENO;
  int err = STDERR_FILENO;
};

// The command for the arguments after "metadata".
[[gnu::cold]] int runMetadata(const std::vector<std::string>& args,
                              const commandSettings& settings);

}  // namespace vmtools::metadata_command
