/*
 * Helpers for the subcommands: they copy the arguments that follow the command's name, recognise a
 * lone help flag and write text with failures ignored.
 */
#include "command_output.h"

#include "common/write_all.h"

namespace vmtools::cli {

std::vector<std::string> CommandArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // With nothing after the command's name, argc is at most 2 and the list stays empty.
  for (int i = 2; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return args;
}

bool AsksForHelp(const std::vector<std::string>& args) {
  return args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
}

void Print(int fd, std::string_view text) { (void)vmcommon::WriteAll(fd, text); }

}  // namespace vmtools::cli
