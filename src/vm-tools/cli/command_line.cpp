/*
 * Turns the first argument into a Command and prints the usage text, either as asked-for help or
 * after an argument that is not understood. Nothing here runs a command: the caller acts on the
 * value returned by ParseCommand.
 */
#include "command_line.h"

#include <unistd.h>

#include <string>

#include "cli/exit_status.h"
#include "command_output.h"
#include "common/format.h"

namespace vmtools::cli {
namespace {

// Written by hand and shared by PrintHelp and RefuseArgument, so a command added to ParseCommand
// has to be added here too. It ends in a newline, so neither caller adds one.
constexpr const char* usage =
    "usage: kivo-vm-tools [COMMAND]\n"
    "\n"
    "The guest agent of kivo virtual machines. launchd runs it with no command: as the\n"
    "root daemon (KIVO_MODE unset or \"daemon\"), which talks to the host over\n"
    "/dev/tty.virtio and serves the metadata at http://169.254.169.254/metadata, and\n"
    "as the agent of each desktop session (KIVO_MODE=agent), over /dev/tty.virtio1.\n"
    "\n"
    "commands:\n"
    "  version                  print the build version\n"
    "  status [--json] [--wait [--timeout DURATION]]\n"
    "                           what the daemon has done; waits for the first-boot script\n"
    "  metadata [KEY] [--json]  the instance metadata, or the value of one key\n"
    "  help                     this text (also -h, --help)\n"
    "\n"
    "settings (environment):\n"
    "  KIVO_MODE                          daemon (the default) or agent\n"
    "  KIVO_VM_TOOLS_DIR                  folder of resize_partition.sh\n"
    "  DEBUG                              true: log every host message\n"
    "  KIVO_USERDATA_TIMEOUT              time limit of the userdata script (90s, 1h30m)\n"
    "  KIVO_AUTOMATICALLY_SET_RESOLUTION  false: leave the display alone\n"
    "  KIVO_HOST_RECONNECT                true: reopen the host line and greet the host again\n"
    "                                     when its end goes away and comes back\n"
    "  KIVO_VM_LOG_LEVEL                  level of the metadata service's log (info)\n"
    "  KIVO_METADATA_HOSTS                more names of the metadata service (a,b:8080)\n"
    "\n"
    "files:\n"
    "  /var/log/kivo/daemon.log, metadata.log, agent.log  the logs\n"
    "  /var/log/kivo/userdata.log   what userdata scripts printed\n"
    "  /var/run/kivo/status.json    the daemon's status record\n"
    "  /var/db/kivo/userdata-done   the userdata sentinel: a script has run\n"
    "\n"
    "See kivo-vm-tools(8).\n";

}  // namespace

// Only a missing argument means Run. An empty argument, as in kivo-vm-tools "", matches no name
// and gives Unknown, so it does not start the agent.
Command ParseCommand(int argc, const char* const* argv) {
  if (argc < 2) {
    return Command::Run;
  }
  // The view makes == compare the characters, where two char pointers would compare addresses. The
  // match is exact and case-sensitive: "Status" and "stat" are both Unknown.
  const std::string_view first = argv[1];
  if (first == "version") {
    return Command::Version;
  }
  if (first == "status") {
    return Command::Status;
  }
  if (first == "metadata") {
    return Command::Metadata;
  }
  if (first == "help" || first == "-h" || first == "--help") {
    return Command::Help;
  }
  return Command::Unknown;
}

int PrintHelp() {
  Print(STDOUT_FILENO, usage);
  return 0;
}

int RefuseArgument(std::string_view argument) {
  // The emptiness test must come first, as an empty view has no character to read. "--jsno" is
  // reported as an unknown option, "stauts" and an empty argument as an unknown command.
  const bool option = !argument.empty() && argument[0] == '-';
  Print(STDERR_FILENO, std::string("kivo-vm-tools: unknown ") + (option ? "option " : "command ") +
                           vmcommon::Quote(argument) + "\n" + usage);
  return ExitUsage;
}

}  // namespace vmtools::cli
