/*
 * Prints the status record that the daemon keeps in a file, and turns the userdata state into an
 * exit status for scripts. runStatus parses the arguments and then loops: lookAt reads the file
 * afresh on each turn, and the turn ends in show, in noDaemon or in a pause before the next look.
 * The daemon itself is not asked; the file and the pid in it are all the command goes by. Errors
 * and the waiting notice go to settings.err, which keeps the JSON on settings.out parseable.
 */
#include "status_command/command.h"

#include <ctime>
#include <optional>
#include <thread>

#include "cli/command_output.h"
#include "cli/exit_status.h"
#include "common/format.h"
#include "common/steady_condition.h"
#include "status/record_file.h"
#include "status/summary.h"
#include "status_command/program.h"
#include "utils/settings.h"

namespace vmtools::status_command {
namespace {

using Clock = std::chrono::steady_clock;
using namespace cli;  // the exit statuses
using status::Record;
using status::UserdataRecord;

constexpr const char* usage =
    "usage: kivo-vm-tools status [--json] [--wait [--timeout DURATION]]\n"
    "  --json      print the status record itself, for scripts\n"
    "  --wait      wait until the first-boot (userdata) script has finished or been skipped\n"
    "  --timeout   wait at most this long, such as 90s or 10m\n"
    "exit status: 0 finished with success or skipped, 1 failed or timed out, 2 not finished\n"
    "(yet), 3 no daemon running, 64 a wrong command line\n";

// The exit status for the record's userdata.
int exitStatus(const Record& record) {
  const UserdataRecord& u = record.Userdata;
  if (u.State == userdata::RunState::Skipped) {
    return ExitDone;
  }
  if (u.State == userdata::RunState::Finished) {
    // A finished script without a status counts as failed, as only a known success may report one.
    return u.Status && userdata::UserdataSucceeded(*u.Status) ? ExitDone : ExitFailed;
  }
  return ExitWaiting;
}

struct options {
  bool json = false;
  bool wait = false;
  // Empty means no limit, which differs from zero: that allows a single look.
  std::optional<std::chrono::nanoseconds> timeout;
};

vmcommon::Result<options> parseOptions(const std::vector<std::string>& args) {
  options parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      parsed.json = true;
    } else if (arg == "--wait") {
      parsed.wait = true;
    } else if (arg == "--timeout" || arg.rfind("--timeout=", 0) == 0) {
      std::string value;
      // The first form takes the next argument, whatever it looks like, and moves i past it;
      // "--timeout=90s" loses its first 10 characters. If the option is repeated, the last one
      // counts.
      if (arg == "--timeout") {
        if (i + 1 == args.size()) {
          return vmcommon::Error("--timeout needs a duration");
        }
        value = args[++i];
      } else {
        value = arg.substr(std::string_view("--timeout=").size());
      }
      auto duration = vmcommon::ParseDuration(value);
      if (!duration) {
        return vmcommon::Error("--timeout: " + duration.error().Text());
      }
      if (duration->count() < 0) {
        return vmcommon::Error("--timeout: " + vmcommon::Quote(value) + " is negative");
      }
      parsed.timeout = *duration;
    } else {
      return vmcommon::Error("unknown argument " + vmcommon::Quote(arg));
    }
  }
  // Checked after the loop, so the two options may come in either order.
  if (parsed.timeout && !parsed.wait) {
    return vmcommon::Error("--timeout bounds --wait, which is missing");
  }
  return parsed;
}

// What the command finds at the record's path.
struct look {
  std::optional<Record> record;  // set when a live daemon keeps it
  std::string text;              // the record's JSON text
  std::string why;               // otherwise: why there is no daemon
};

// The checks run from the file to the process, and each failure gives its own reason in `why`. The
// file outlives a daemon that died, so a record that parses proves nothing by itself: its pid must
// still belong to this program.
look lookAt(const std::string& path) {
  auto read = status::ReadRecordFile(path);
  if (!read) {
    return {std::nullopt, {}, "cannot read the status record: " + read.error().Text()};
  }
  // The read itself went well but there was no file, which is told apart from a file that cannot
  // be read.
  if (!*read) {
    return {std::nullopt, {}, "no daemon is running (no status record at " + path + ")"};
  }
  auto record = status::ParseJSON(**read);
  if (!record) {
    return {std::nullopt, {}, path + ": " + record.error().Text()};
  }
  if (!RunsThisProgram(record->Agent.Pid)) {
    return {std::nullopt,
            {},
            "no daemon is running: the status record at " + path + " was left by process " +
                std::to_string(record->Agent.Pid) + ", which is no longer kivo-vm-tools"};
  }
  return {std::move(*record), std::move(**read), {}};
}

int show(const look& found, const options& opts, const commandSettings& settings) {
  if (opts.json) {
    // The text as it was read, not encoded again from the parsed record.
    cli::Print(settings.out, found.text);
  } else {
    cli::Print(settings.out, Summary(*found.record, std::time(nullptr), settings.colour));
  }
  return exitStatus(*found.record);
}

int noDaemon(const look& found, const commandSettings& settings) {
  cli::Print(settings.err, "kivo-vm-tools status: " + found.why + "\n");
  return ExitNoDaemon;
}

}  // namespace

int runStatus(const std::vector<std::string>& args, const commandSettings& settings) {
  if (cli::AsksForHelp(args)) {
    cli::Print(settings.out, usage);
    return ExitDone;
  }
  auto opts = parseOptions(args);
  if (!opts) {
    cli::Print(settings.err, "kivo-vm-tools status: " + opts.error().Text() + "\n" + usage);
    return ExitUsage;
  }
  // On the steady clock, so setting the system's time neither shortens nor stretches the wait.
  // Without a timeout the deadline is the clock's maximum, and the wait has no end of its own.
  const Clock::time_point deadline = opts->timeout
                                         ? vmcommon::SteadyCondition::DeadlineAfter(*opts->timeout)
                                         : Clock::time_point::max();
  bool waiting = false;
  for (;;) {
    const look found = lookAt(settings.path);
    // The same function decides when the wait is over and what the command returns, so the two
    // cannot disagree.
    if (found.record && (!opts->wait || exitStatus(*found.record) != ExitWaiting)) {
      return show(found, *opts, settings);
    }
    if (!found.record && !opts->wait) {
      return noDaemon(found, settings);
    }
    // A daemon that has not started yet, or that launchd is starting again, is waited for too.
    const auto now = Clock::now();
    // Tested after the look, so even a timeout of zero gets one, and what the last look found is
    // what is reported: the unfinished record, or why there is no daemon.
    if (now >= deadline) {
      return found.record ? show(found, *opts, settings) : noDaemon(found, settings);
    }
    // Said on the first waiting turn only, not at every poll.
    if (!waiting) {
      waiting = true;
      std::string line = "kivo-vm-tools status: waiting for the userdata script to finish";
      if (opts->timeout) {
        line += " (at most " + vmcommon::FormatDuration(*opts->timeout) + ")";
      }
      if (!found.record) {
        line += "; " + found.why;
      }
      cli::Print(settings.err, line + "\n");
    }
    auto pause = settings.poll;
    // Shortens the last pause: with 300ms left and a poll of 1s it sleeps 300ms, and the next turn
    // makes the final look.
    if (deadline - now < pause) {
      pause = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    }
    std::this_thread::sleep_for(pause);
  }
}

int RunStatusCommand(int argc, char** argv) {
  commandSettings settings;
  // Output sent to a file or a pipe gets no colour codes, whatever the settings allow.
  settings.colour = ::isatty(settings.out) == 1 && utils::ColourAllowed();
  return runStatus(cli::CommandArguments(argc, argv), settings);
}

}  // namespace vmtools::status_command
