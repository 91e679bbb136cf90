/*
 * Finds a command, starts it with posix_spawn and turns its end into text. The usual path is
 * LookPath for the file, Spawn for the process ID, WaitForExit for the raw status and
 * ExitStatusText for the words. Failures come back as error results that name the step or file
 * concerned, and no state is kept between calls.
 */
#include "spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/eintr.h"
#include "common/format.h"
#include "common/spawn_inherit.h"
#include "signal_text.h"
#include "utils/settings.h"

extern char** environ;  // the process environment, inherited by default

namespace vmtools::utils {
namespace {

using vmcommon::Error;
using vmcommon::Result;

// Owns the file actions object: destroyed once, and only if its initialisation worked. Copying is
// deleted because two owners would destroy the same object. Callers check Ok before using Get.
class SpawnFileActions {
 public:
  SpawnFileActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
  ~SpawnFileActions() {
    if (ok) {
      posix_spawn_file_actions_destroy(&actions);
    }
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &actions; }
  [[nodiscard]] bool Ok() const { return ok; }

 private:
  posix_spawn_file_actions_t actions{};
  bool ok = false;
};

// The same ownership for the spawn attributes.
class SpawnAttr {
 public:
  SpawnAttr() { ok = posix_spawnattr_init(&attr) == 0; }
  ~SpawnAttr() {
    if (ok) {
      posix_spawnattr_destroy(&attr);
    }
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* Get() { return &attr; }
  [[nodiscard]] bool Ok() const { return ok; }

 private:
  posix_spawnattr_t attr{};
  bool ok = false;
};

// The regular-file test matters because a directory usually passes X_OK too, where the bit means
// search permission.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The result points into `texts`, which must stay alive and unchanged while it is used. The
// closing null tells posix_spawn where the list ends.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) {
    out.push_back(t.data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const std::string command(name);
  if (command.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(command.c_str(), &st) != 0) {
      return Error(vmcommon::PathErrorText("fork/exec", command, errno));
    }
    // stat succeeded, so there is no errno for a directory; it is reported as EACCES, like a file
    // we may not execute.
    if (!S_ISREG(st.st_mode) || ::access(command.c_str(), X_OK) != 0) {
      return Error(vmcommon::PathErrorText("fork/exec", command, EACCES));
    }
    return command;
  }
  // An empty entry, or an empty or unset PATH, stands for no folder at all (and not for the
  // working directory, as in shells): a root daemon never runs whatever lies where it happens to
  // be.
  const std::string path = SearchPath();
  // With PATH "/usr/bin::/bin" the entries are [0,8), the empty [9,9), which is skipped, and
  // [10,14); start then becomes 15, past the size of 14, and the loop ends. The first executable
  // match wins.
  size_t start = 0;
  while (start < path.size() && !command.empty()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) {
      continue;
    }
    std::string candidate = dir;
    candidate += '/';
    candidate += command;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
  }
  return Error("exec: " + vmcommon::Quote(command) + ": executable file not found in $PATH");
}

Result<pid_t> Spawn(const SpawnOptions& options) {
  SpawnFileActions actions;
  SpawnAttr attr;
  if (!actions.Ok() || !attr.Ok()) {
    return Error("fork/exec " + options.path + ": cannot prepare the child");
  }
  // The child's three standard streams; everything else we hold is close-on-exec.
  vmcommon::UniqueFd devNull;
  // The null device is opened on first need and shared by the streams left at -1. devNull lives
  // until Spawn returns, so the descriptor is still open when the child is made.
  const auto streamFd = [&](int fd) -> int {
    if (fd >= 0) {
      return fd;
    }
    if (!devNull) {
      devNull.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    }
    return devNull.Get();
  };
  const int in = streamFd(options.stdinFd);
  const int out = streamFd(options.stdoutFd);
  const int err = streamFd(options.stderrFd);
  if (in < 0 || out < 0 || err < 0) {
    return Error(vmcommon::PathErrorText("open", "/dev/null", errno));
  }
  posix_spawn_file_actions_adddup2(actions.Get(), in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.Get(), out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.Get(), err, STDERR_FILENO);
  // The signal attributes set further down count only because of these two flags; without them
  // posix_spawn ignores both sets.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Belt and braces: descriptors opened by libraries without close-on-exec stay with us too.
  vmcommon::InheritOnlyStandardStreams(actions.Get(), flags);
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.Get(), options.workingDir.c_str());
  }

  // A session leader cannot change its group, so a new session stands for a new group as well.
  if (options.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 stands for the child's own process ID, which makes it the leader of a new group.
    posix_spawnattr_setpgroup(attr.Get(), 0);
  }
  posix_spawnattr_setflags(attr.Get(), flags);
  // Blocked and ignored signals survive exec. Without these two sets, a parent that blocks SIGTERM
  // or ignores SIGPIPE would pass that on to the child.
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(attr.Get(), &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attr.Get(), &defaults);

  // posix_spawn takes pointers to mutable text, so the arrays point into local copies that last
  // until the call is over.
  std::vector<std::string> argv = options.argv;
  std::vector<char*> argvPtrs = pointers(argv);
  std::vector<std::string> envCopy = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> envPtrs = pointers(envCopy);
  // A list that is set but empty gives the child an empty environment, not ours.
  char* const* envp = options.env ? envPtrs.data() : environ;

  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, options.path.c_str(), actions.Get(), attr.Get(), argvPtrs.data(), envp);
  // posix_spawn returns the error number itself, so rc is formatted here and not errno.
  if (rc != 0) {
    return Error(vmcommon::PathErrorText("fork/exec", options.path, rc));
  }
  return pid;
}

// A successful wait reaps the child, so call this once for each process; a second wait has no
// child left to find.
Result<int> WaitForExit(pid_t pid) {
  int status = 0;
  if (vmcommon::RetryEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return Error("wait: " + vmcommon::ErrnoText(errno));
  }
  return status;
}

// Decodes what WaitForExit returned: a raw status of 768 is an exit with 3 and reads "exit status
// 3", while 9 is a death by SIGKILL and reads "signal: killed".
std::string ExitStatusText(int status) {
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "signal: " + SignalText(WTERMSIG(status));
  }
  return "wait status " + std::to_string(status);
}

}  // namespace vmtools::utils
