// kivo-host-sim: plays the host engine at the other end of the agent's serial device. See usage.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/cloexec_fd.h"
#include "common/eintr.h"
#include "common/format.h"
#include "common/stop_signals.h"
#include "guest_process.h"
#include "host_sim.h"
#include "scenario.h"
#include "transcript.h"
#include "utils/spawn.h"

// Runs one simulator session: options and scenario text are parsed first, a HostSim is opened on a
// pseudo-terminal, and an optional guest program is started against its slave. Work then spreads
// over threads for signals, scenario steps, typed lines, program output and the guest's end. They
// share the host, whose events go through one Printer, and an Ending, on which the main thread
// sleeps until one of them gives a reason. Shutdown has a fixed order: cancel and join the steps,
// stop the guest, remove the link, then exit with a status made from the failure count and the
// guest's exit code.
extern char** environ;  // the environment handed on to the guest program

namespace {

using vmcommon::Error;
using vmcommon::Result;
using vmsim::Clock;

constexpr const char* usage = R"(usage: kivo-host-sim [OPTIONS] [-- COMMAND [ARG...]]

Plays the host engine at the other end of the agent's serial device: opens a pseudo-terminal
(slave in raw mode) for the agent to use as /dev/tty.virtio or /dev/tty.virtio1, shows every guest
envelope with a time stamp and its exact bytes, and sends host messages from a scenario or typed
one per line.

  -s, --scenario FILE  rules and steps, one per line (see below); may be repeated
  -e, --line LINE      one scenario line; may be repeated
  -i, --interactive    read standard input too: a line holding a JSON value is sent as it is,
                       any other line is a scenario line run at once
  -l, --link PATH      make PATH a symbolic link to the pty slave while the simulator runs
  -h, --help

COMMAND is run as the guest (usually kivo-ns-run ... -- kivo-vm-tools) in a process group of its
own; "{pty}" in its arguments and $KIVO_SIM_PTY name the slave. Its standard error is shown as
"log" lines, its standard output as "out" lines.

The simulator ends when the steps are done (without -i), at the end of standard input (-i), when
COMMAND ends, or on SIGINT or SIGTERM. A COMMAND still running then gets SIGTERM, and SIGKILL 10s
later. Exit status: 0; 1 when a step failed or COMMAND did not end with status 0; 2 for misuse.

Scenario lines (DURATION like 500ms, 2s, 1m30s; # starts a comment):
  on ACTION [once] [after DURATION] send JSON   answer each guest envelope of ACTION ("*": any)
  on ACTION [once] [after DURATION] raw TEXT    the same with raw bytes
  send JSON              write one JSON value exactly as written
  raw TEXT               write TEXT after decoding \n \r \t \\ \xHH (garbage, partial messages)
  wait ACTION [TIMEOUT]  wait for the guest's next envelope of ACTION ("*": any), 30s at most
  sleep DURATION         pause
  at TIME [STEP]         wait until TIME after the start, then run STEP
  say TEXT               print TEXT in the transcript
  run COMMAND            run COMMAND with /bin/sh -c, output in the transcript ($KIVO_SIM_PID is
                         the guest program's process ID, $KIVO_SIM_PTY the slave)
  close                  close the host's end (the agent's device hangs up)
  reopen [LINK]          come back on a new pty (closing the old one if still open); LINK, and
                         the --link PATH, become links to the new slave, each in one step;
                         $KIVO_SIM_PID in LINK is the guest program's process ID, so
                         /proc/$KIVO_SIM_PID/root/dev/tty.virtio is the device in its namespaces
  stop [TIMEOUT]         SIGTERM the guest program and wait for it (10s, then SIGKILL)

Example:
  kivo-host-sim -l /tmp/tty.virtio \
    -e 'on vm_metadata send {"action":"vm_metadata","data":{"region":"eu-west-1"}}' \
    -e 'on vm_initialize send {"action":"vm_initialize","data":[]}' -i
)";

// Bounds one "run" step; when it passes, runCommand kills the command and judges the step by the
// status it gets back.
constexpr std::chrono::seconds runTimeout{30};
// Bounds the wait for output threads after a program has ended, since a descendant that inherited
// the pipe can keep it open indefinitely.
constexpr std::chrono::seconds outputDrainLimit{2};

// An empty link means no link is made, and an empty command means no guest program is started; run
// tests both with empty().
struct Options {
  std::string scenarioText;
  bool interactive = false;
  std::string link;
  std::vector<std::string> command;
};

[[noreturn]] void misuse(const std::string& why) {
  fmt::print(stderr, "kivo-host-sim: {}\n(kivo-host-sim --help tells more)\n", why);
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
}

// Arguments are handled from left to right and the first bad one ends the process, so an
// unreadable scenario before --help is reported and the help is not shown.
Options parseOptions(int argc, char** argv) {
  Options options;
  std::ostringstream text;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not see the value as an
    // option. It must be called once per option: a second call would swallow another argument.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        misuse(arg + " needs a value");
      }
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", usage);
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    } else if (arg == "-s" || arg == "--scenario") {
      const std::string path = value();
      std::ifstream file(path);
      if (!file) {
        misuse("cannot read the scenario " + path);
      }
      // Each file is parsed on its own below too, so that errors name the right line.
      std::ostringstream content;
      content << file.rdbuf();
      auto parsed = vmsim::ParseScenario(content.str());
      if (!parsed) {
        misuse(path + ", " + parsed.error().Text());
      }
      // The added newline keeps a file without a final line break from running into the first line
      // of the next -s or -e.
      text << content.str() << '\n';
    } else if (arg == "-e" || arg == "--line") {
      const std::string line = value();
      if (auto parsed = vmsim::ParseScenarioLine(line); !parsed) {
        misuse(vmcommon::Quote(line) + ": " + parsed.error().Text());
      }
      text << line << '\n';
    } else if (arg == "-i" || arg == "--interactive") {
      options.interactive = true;
    } else if (arg == "-l" || arg == "--link") {
      options.link = value();
    } else if (arg == "--") {
      // Takes the rest of argv untouched. For "-s f -- sh -c x", i is 3 and argc is 7, so the
      // command is argv[4] to argv[6], and options meant for the guest are not read here.
      options.command.assign(argv + i + 1, argv + argc);
      if (options.command.empty()) {
        misuse("-- must be followed by a command");
      }
      break;
    } else {
      misuse("unknown option " + arg);
    }
  }
  options.scenarioText = text.str();
  return options;
}

// The one place that prints: transcript lines from every thread, whole events at a time.
class Printer {
 public:
  explicit Printer(Clock::time_point zero) : transcript(zero) {}
  void operator()(const vmsim::Event& event) {
    // The lock covers formatting as well as writing, because the threads share one Transcript and
    // their events must reach stdout in the order they were formatted.
    std::lock_guard lock(mutex);
    const std::string text = transcript.Format(event);
    // Nowhere to report a failed write of the transcript but the transcript itself.
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
    // Stdout is fully buffered when it is a pipe or a file; flushing per event lets a reader
    // follow the session live.
    static_cast<void>(std::fflush(stdout));
  }

 private:
  std::mutex mutex;
  vmsim::Transcript transcript;
};

// Why the session ends; the first reason counts.
class Ending {
 public:
  // May be called from any thread and more than once. Shutdown itself causes later calls, such as
  // the waiter's when endGuest stops the guest, and these must not replace the reason already
  // given.
  void Set(std::string why) {
    std::lock_guard lock(mutex);
    if (!reason) {
      reason = std::move(why);
      changed.notify_all();
    }
  }
  std::string Wait() {
    std::unique_lock lock(mutex);
    // The predicate covers a reason set before the wait began as well as spurious wakeups. The
    // reason is then copied while the lock is still held.
    changed.wait(lock, [&] { return reason.has_value(); });
    return *reason;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> reason;
};

// Reads a program's output and reports each line; ends at the end of the output.
std::thread showLines(vmcommon::Pipe pipe, const std::string& label, vmsim::HostSim& host,
                      std::atomic<int>& open) {
  // Counted here and not inside the new thread; otherwise waitForDrain could read 0 before the
  // thread had run and return with output still unread. The caller must keep host and open alive
  // as long as the thread runs.
  ++open;
  return std::thread([fd = std::move(pipe.read), label, &host, &open] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n =
          vmcommon::RetryEintr([&] { return ::read(fd.Get(), buffer, sizeof buffer); });
      // Zero is the end of the output, reached when the last write end is closed; a read error
      // ends the loop the same way.
      if (n <= 0) {
        break;
      }
      pending.append(buffer, static_cast<size_t>(n));
      // A read can hold several lines or part of one. With "ab\ncd" pending, "ab" is reported,
      // three characters are erased and "cd" waits for the next read.
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        vmsim::Event event;
        event.What = vmsim::Event::Kind::Output;
        // For output events the Bytes field carries the label ("out", "log" or "run") and Text
        // carries the line without its newline.
        event.Bytes = label;
        event.Text = pending.substr(0, end);
        host.Report(std::move(event));
        pending.erase(0, end + 1);
      }
    }
    // Output that does not end in a newline still gets its last line reported, before the count
    // drops and waitForDrain can return.
    if (!pending.empty()) {
      vmsim::Event event;
      event.What = vmsim::Event::Kind::Output;
      event.Bytes = label;
      event.Text = pending;
      host.Report(std::move(event));
    }
    --open;
  });
}

// Polls every 10 ms and gives up silently at the limit, so returning does not prove that all
// output was shown.
void waitForDrain(const std::atomic<int>& open) {
  const auto limit = Clock::now() + outputDrainLimit;
  while (open.load() > 0 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Copies the current environment without the keys in extra, then appends those, so that each key
// given appears once with the new value.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [key, value] : extra) {
      // The "=" is part of the match: KIVO_SIM_PTY replaces "KIVO_SIM_PTY=/dev/pts/3" but leaves a
      // variable called KIVO_SIM_PTYX alone.
      replaced = replaced || entry.rfind(key + "=", 0) == 0;
    }
    if (!replaced) {
      env.push_back(entry);
    }
  }
  for (const auto& [key, value] : extra) {
    env.push_back(fmt::format("{}={}", key, value));
  }
  return env;
}

Result<vmtools::utils::SpawnOptions> spawnOptions(std::vector<std::string> argv,
                                                  std::vector<std::string> env) {
  // Reads argv.front(), so argv must not be empty, and this has to happen before argv is moved
  // into the options below.
  auto path = vmtools::utils::LookPath(argv.front());
  if (!path) {
    return path.error();
  }
  vmtools::utils::SpawnOptions options;
  options.path = *path;
  options.argv = std::move(argv);
  options.env = std::move(env);
  return options;
}

// The signal set is copied because the detached thread outlives this call, while ending is held by
// reference and must outlive the thread. The thread waits for one signal and then finishes.
void watchStopSignals(sigset_t stopSignals, Ending& ending) {
  std::thread([&ending, stopSignals] {
    ending.Set(vmcommon::WaitForStopSignal(stopSignals) == SIGINT ? "SIGINT" : "SIGTERM");
  }).detach();
}

// Makes `link` a symbolic link to the pty slave, replacing an older link. Returns 0, else the
// status to exit with.
int linkPty(const std::string& link, const std::string& pty) {
  struct stat st {};
  // With lstat the link itself is examined, so a dangling link left by an earlier session is found
  // and replaced, while a real file or directory at that path is refused and left as it is.
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      fmt::print(stderr, "kivo-host-sim: {} exists and is not a symbolic link\n", link);
      return 2;
    }
    ::unlink(link.c_str());
  }
  if (::symlink(pty.c_str(), link.c_str()) != 0) {
    fmt::print(stderr, "kivo-host-sim: symlink {}: {}\n", link, vmcommon::ErrnoText(errno));
    return 1;
  }
  fmt::print("kivo-host-sim: {} -> {}\n", link, pty);
  return 0;
}

// The "reopen" step's links: `link` as the step wrote it, with $KIVO_SIM_PID replaced, and the
// --link path, each made a link to the new slave in one step.
Result<void> relink(vmsim::HostSim& host, std::string link, const std::string& pty,
                    const std::string& optionLink, const vmsim::GuestProcess* guest) {
  const std::string pidVariable = "$KIVO_SIM_PID";
  // Each occurrence is replaced in turn: for process 42, "/proc/$KIVO_SIM_PID/root/dev/tty.virtio"
  // becomes "/proc/42/root/dev/tty.virtio". A link without the variable works with no guest
  // program.
  for (size_t at; (at = link.find(pidVariable)) != std::string::npos;) {
    if (guest == nullptr) {
      return Error("$KIVO_SIM_PID needs a guest program");
    }
    link.replace(at, pidVariable.size(), std::to_string(guest->Pid()));
  }
  // The step's link comes first, and a failure stops the loop, leaving the --link path pointing
  // where it did. Either path may be empty and is then skipped.
  for (const std::string& path : {link, optionLink}) {
    if (path.empty()) {
      continue;
    }
    if (auto linked = vmsim::LinkPty(path, pty); !linked) {
      return linked;
    }
    host.Note(fmt::format("linked {} to {}", path, pty));
  }
  return vmcommon::Ok();
}

void addRules(vmsim::HostSim& host, const vmsim::Scenario& scenario) {
  for (const vmsim::Rule& rule : scenario.Rules) {
    host.AddRule(rule);
  }
  if (!scenario.Rules.empty() || !scenario.Steps.empty()) {
    host.Note(
        fmt::format("scenario: {} rules, {} steps", scenario.Rules.size(), scenario.Steps.size()));
  }
}

// The guest program (COMMAND), the threads that show its output and the one that waits for it.
struct guestRun {
  // Set by startGuest before the waiter starts and not replaced afterwards, so other threads can
  // read the pointer without a lock. Null means there is no guest program.
  std::unique_ptr<vmsim::GuestProcess> process;
  // Output threads still running; they hold a reference to this counter, so the struct must stay
  // where it is while they run.
  std::atomic<int> openOutputs{0};
  std::vector<std::thread> outputThreads;
  std::thread waiter;
};

// Starts `command` as the guest, "{pty}" in its arguments replaced by the slave's path, with
// its output shown and its end setting `ending`. The error is the text to end with.
Result<void> startGuest(std::vector<std::string> command, const std::string& pty,
                        vmsim::HostSim& host, Ending& ending, guestRun& guest) {
  for (std::string& arg : command) {
    for (size_t at; (at = arg.find("{pty}")) != std::string::npos;) {
      arg.replace(at, 5, pty);
    }
  }
  auto out = vmcommon::MakePipe();
  auto err = vmcommon::MakePipe();
  if (!out || !err) {
    return Error("cannot make pipes");
  }
  // Passes a copy of the command, because the messages below still need it. A lookup failure is
  // carried into started, so it gets the same "cannot start" text as a failed start.
  auto spawn = spawnOptions(command, environmentWith({{"KIVO_SIM_PTY", pty}}));
  if (spawn) {
    spawn->stdoutFd = out->write.Get();
    spawn->stderrFd = err->write.Get();
  }
  auto started = spawn ? vmsim::GuestProcess::Start(*spawn)
                       : Result<std::unique_ptr<vmsim::GuestProcess>>(spawn.error());
  if (!started) {
    return Error("cannot start " + command[0] + ": " + started.error().Text());
  }
  guest.process = std::move(*started);
  // The child has its own copies of the write ends. If ours stayed open, the output threads would
  // never see the end of the output.
  out->write.Reset();
  err->write.Reset();
  host.Note(fmt::format("started the guest program, process {}: {}", guest.process->Pid(),
                        fmt::join(command, " ")));
  guest.outputThreads.push_back(showLines(std::move(*out), "out", host, guest.openOutputs));
  guest.outputThreads.push_back(showLines(std::move(*err), "log", host, guest.openOutputs));
  guest.waiter = std::thread([&host, &ending, &guest] {
    // A limit of 8760 hours serves as no limit, which is why the result is dereferenced without a
    // check.
    const int status = *guest.process->WaitFor(std::chrono::hours(24 * 365));
    // Letting the output drain first puts the program's last lines ahead of the "ended" note in
    // the transcript.
    waitForDrain(guest.openOutputs);
    host.Note("the guest program ended: " + vmsim::WaitStatusText(status));
    ending.Set("guest program ended");
  });
  return vmcommon::Ok();
}

// The "stop" step: SIGTERM to the guest program, SIGKILL after `grace`.
Result<void> stopGuest(vmsim::HostSim& host, vmsim::GuestProcess* guest,
                       std::chrono::nanoseconds grace) {
  if (guest == nullptr) {
    return Error("no guest program");
  }
  // A guest that has already ended counts as stopped, whatever its status, so a "stop" step or
  // endGuest after its exit succeeds without sending a signal.
  if (guest->Status()) {
    return vmcommon::Ok();
  }
  host.Note(fmt::format("sending SIGTERM to the guest program (process {})", guest->Pid()));
  const auto stopped = guest->Stop(grace);
  if (!stopped.InTime) {
    return Error("the guest program did not end within " + vmcommon::FormatDuration(grace) +
                 "; killed");
  }
  return vmcommon::Ok();
}

// The "run" step: `command` under /bin/sh -c, its output shown, killed after runTimeout.
Result<void> runCommand(vmsim::HostSim& host, const std::string& pty,
                        const vmsim::GuestProcess* guest, const std::string& command) {
  auto pipe = vmcommon::MakePipe();
  if (!pipe) {
    return pipe.error();
  }
  std::vector<std::pair<std::string, std::string>> extra{{"KIVO_SIM_PTY", pty}};
  if (guest != nullptr) {
    extra.emplace_back("KIVO_SIM_PID", std::to_string(guest->Pid()));
  }
  auto spawn = spawnOptions({"/bin/sh", "-c", command}, environmentWith(extra));
  if (!spawn) {
    return spawn.error();
  }
  // Both streams share one pipe, so standard output and standard error appear under the single
  // label "run" in the order they were written.
  spawn->stdoutFd = pipe->write.Get();
  spawn->stderrFd = pipe->write.Get();
  host.Note("run: " + command);
  auto started = vmsim::GuestProcess::Start(*spawn);
  if (!started) {
    return started.error();
  }
  pipe->write.Reset();
  std::atomic<int> open{0};
  std::thread output = showLines(std::move(*pipe), "run", host, open);
  auto status = (*started)->WaitFor(runTimeout);
  // No status means the time limit passed. Kill then supplies the status, so the check below
  // handles both cases.
  if (!status) {
    status = (*started)->Kill();
  }
  // Joining before the return puts the command's output ahead of whatever the next step prints,
  // and it keeps the local counter alive until the thread is done with it.
  output.join();
  if (vmsim::ExitCode(*status) != 0) {
    return Error("run: " + vmsim::WaitStatusText(*status));
  }
  return vmcommon::Ok();
}

// Reads standard input on a thread of its own: a line holding a JSON value is sent as it is, any
// other line is a scenario line, run at once. The thread blocks in getline and is never joined;
// the process ends around it.
void readTypedLines(vmsim::HostSim& host, const vmsim::StepHooks& hooks, std::atomic<int>& failures,
                    Ending& ending) {
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      boost::system::error_code ec;
      // Used as a test alone; the typed text is what gets sent, so its spacing and key order
      // survive. A bare 42 or true is valid JSON and is sent too, whereas "send 42" is not JSON
      // and goes to the scenario parser.
      boost::json::parse(line, ec);
      if (!ec) {
        if (!host.Send(line, "typed")) {
          ++failures;
        }
        continue;
      }
      auto parsed = vmsim::ParseScenarioLine(line);
      if (!parsed) {
        host.Note("not sent: " + parsed.error().Text());
      } else if (auto* rule = std::get_if<vmsim::Rule>(&*parsed)) {
        host.AddRule(*rule);
        host.Note("rule added for " + rule->Action);
      } else if (auto* step = std::get_if<vmsim::Step>(&*parsed)) {
        // Runs on the reading thread, so a typed "sleep 5s" holds back the next typed line, while
        // steps from the scenario go on in their own thread.
        if (!vmsim::RunStep(host, *step, hooks, {})) {
          ++failures;
        }
      }
    }
    ending.Set("end of input");
  }).detach();
}

// Stops the guest program at the end of the session and returns its wait status.
int endGuest(vmsim::HostSim& host, guestRun& guest) {
  // A guest that had to be killed is only noted here; its wait status is what makes the session
  // fail.
  if (auto stopped = stopGuest(host, guest.process.get(), std::chrono::seconds(10)); !stopped) {
    host.Note(stopped.error().Text());
  }
  // The waiter returns once the guest's status is known, so after this join Status() holds a value
  // and can be dereferenced.
  guest.waiter.join();
  const int status = *guest.process->Status();
  waitForDrain(guest.openOutputs);
  for (std::thread& t : guest.outputThreads) {
    // A grandchild may still hold the output open; it must not keep us here.
    t.detach();
  }
  return status;
}

int run(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  // Parts that passed alone in parseOptions are parsed again as one text, which gives a single
  // list of rules and steps in command-line order.
  auto scenario = vmsim::ParseScenario(options.scenarioText);
  if (!scenario) {
    misuse(scenario.error().Text());
  }
  // Stop signals are taken by a thread of our own; the guest program gets the defaults back.
  const sigset_t stopSignals = vmcommon::BlockStopSignals();

  Printer printer(Clock::now());
  auto opened = vmsim::HostSim::Open([&printer](const vmsim::Event& e) { printer(e); });
  if (!opened) {
    fmt::print(stderr, "kivo-host-sim: cannot open a pseudo-terminal: {}\n", opened.error().Text());
    return 1;
  }
  vmsim::HostSim& host = **opened;
  // The first slave's path. It goes to the guest's arguments and environment and is not updated by
  // a later "reopen".
  const std::string pty = host.SlavePath();
  fmt::print("kivo-host-sim: the guest's device is {} (raw mode)\n", pty);
  if (!options.link.empty()) {
    if (const int status = linkPty(options.link, pty); status != 0) {
      return status;
    }
  }
  // Rules are in place before the guest starts, so its very first envelope can already be
  // answered.
  addRules(host, *scenario);

  Ending ending;
  watchStopSignals(stopSignals, ending);
  guestRun guest;
  if (!options.command.empty()) {
    if (auto started = startGuest(options.command, pty, host, ending, guest); !started) {
      fmt::print(stderr, "kivo-host-sim: {}\n", started.error().Text());
      return 1;
    }
  }
  // The hooks give scenario steps and typed lines the same actions. They capture locals of this
  // function by reference, so those must outlive both threads.
  const vmsim::StepHooks hooks{
      [&](const std::string& command) {
        // Asks the host for the path at each call, so a command run after "reopen" gets the new
        // slave in KIVO_SIM_PTY.
        return runCommand(host, host.SlavePath(), guest.process.get(), command);
      },
      [&](std::chrono::nanoseconds grace) { return stopGuest(host, guest.process.get(), grace); },
      [&](const std::string& link, const std::string& newPty) {
        return relink(host, link, newPty, options.link, guest.process.get());
      }};

  std::atomic<int> failures{0};
  vmcommon::CancelSource stopSteps;
  std::thread steps([&, stop = stopSteps.Token()] {
    failures += vmsim::RunSteps(host, scenario->Steps, hooks, stop);
    // Finished steps end the session even if the guest is still running. An empty step list must
    // not, or a session with rules alone would end at once, and a cancelled run is already ending.
    if (!stop.Cancelled() && !scenario->Steps.empty() && !options.interactive) {
      ending.Set("scenario finished");
    }
  });
  if (options.interactive) {
    readTypedLines(host, hooks, failures, ending);
  }
  if (scenario->Steps.empty() && !options.interactive && !guest.process) {
    host.Note("no steps and no guest program: running until SIGINT or SIGTERM");
  }

  host.Note("ending: " + ending.Wait());
  // Cancel comes before join so that a long sleep or wait step does not hold up the shutdown, and
  // both come before endGuest so that no scenario step acts on a guest being stopped.
  stopSteps.Cancel();
  steps.join();
  const int status = guest.process ? endGuest(host, guest) : 0;
  // Removed after the guest has ended, so the device path stays valid while it shuts down.
  if (!options.link.empty()) {
    ::unlink(options.link.c_str());
  }
  // This also applies to a guest stopped by endGuest: it has to answer SIGTERM by ending with
  // status 0 for the session to succeed.
  const bool guestFailed = guest.process && vmsim::ExitCode(status) != 0;
  const bool ok = failures.load() == 0 && !guestFailed;
  host.Note(
      ok ? "done"
         : fmt::format("done with {} failed steps{}", failures.load(),
                       guestFailed ? ", guest program " + vmsim::WaitStatusText(status) : ""));
  // _Exit does not flush stdio and runs no destructors, so the flush must come first. Skipping
  // destructors also keeps the locals that detached threads refer to in existence until the
  // process is gone.
  static_cast<void>(std::fflush(stdout));
  // Threads blocked on standard input or on output pipes must not hold the exit.
  std::_Exit(ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Covers exceptions on the main thread; one that escapes another thread's function ends the
  // process through std::terminate.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    static_cast<void>(std::fputs("kivo-host-sim: ", stderr));
    static_cast<void>(std::fputs(e.what(), stderr));
    static_cast<void>(std::fputs("\n", stderr));
    return 1;
  }
}
