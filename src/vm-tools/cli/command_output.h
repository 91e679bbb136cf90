#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the commands for people and scripts share: their arguments and their output.
namespace vmtools::cli {

// The arguments after argv[1], the command's name.
[[gnu::cold]] std::vector<std::string> CommandArguments(int argc, const char* const* argv);

// Whether the arguments ask for the command's usage: exactly "--help" or "-h".
[[gnu::cold]] bool AsksForHelp(const std::vector<std::string>& args);

// Writes `text` to `fd` whole; a closed output is ignored, as the command can only end anyway.
[[gnu::cold]] void Print(int fd, std::string_view text);

}  // namespace vmtools::cli
