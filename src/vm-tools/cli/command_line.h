#pragma once

#include <string_view>

// What the command line asks for. launchd starts the program with no argument; a person may type
// anything, and a typo must never start a second agent beside the one launchd runs. So every
// first argument but the known commands is refused, before anything is opened, signalled,
// mounted or logged.
namespace vmtools::cli {

enum class Command {
  Run,       // no argument: the daemon or the desktop agent, as KIVO_MODE says
  Version,   // "version" (anything after it is ignored)
  Status,    // "status ..."
  Metadata,  // "metadata ..."
  Help,      // "help", "-h", "--help"
  Unknown,   // anything else
};

// The command that argv[1] names.
Command ParseCommand(int argc, const char* const* argv);

// Prints the usage on standard output; returns 0.
[[gnu::cold]] int PrintHelp();

// Prints the line naming `argument`, which is not understood, then the usage, on standard
// error; returns 64 (sysexits' EX_USAGE), as the commands do for a wrong command line.
[[gnu::cold]] int RefuseArgument(std::string_view argument);

}  // namespace vmtools::cli
