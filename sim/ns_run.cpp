// kivo-ns-run: runs one command (normally the agent) as root in private mount and network
// namespaces that look like a macOS guest to it, without touching the machine's own /, /dev, /var
// or network. The end-to-end tests and `make demo` start the agent through it.
//
//   kivo-ns-run --work DIR [--pty PATH --device tty.virtio|tty.virtio1 [--twin PATH]]
//               -- COMMAND [ARG...]
//   kivo-ns-run --work DIR --check      (sets everything up, then exits 0: a preflight)
//
// Inside, after unshare(CLONE_NEWNS | CLONE_NEWNET) and with every mount made private:
//   - the root is a fresh tmpfs showing each top-level entry of the real root through a bind
//     mount, so /Volumes can be created there and nowhere else;
//   - /dev is a small tmpfs with the usual nodes, /dev/pts, and optionally the serial device as a
//     symbolic link to the host simulator's pty slave, and its callout twin (cu.virtio for
//     tty.virtio) as a link to another terminal (--twin);
//   - /var shows the real /var except log, db and tmp, which are fresh and empty; /Volumes, /run
//     (so /var/run, which macOS empties at boot) and /tmp are fresh too, but the folders of /tmp
//     that hold DIR, the command, the working directory, PATH entries or KIVO_VM_TOOLS_DIR stay
//     visible at their own paths;
//   - the network namespace has only lo, brought up.
// The process then execs COMMAND in place, so its process ID is the agent's and a SIGTERM sent to
// it reaches the agent. The environment passes through, plus KIVO_FAKE_IN_NAMESPACE=1 which lets
// the fake macOS commands act on the private network. Exit status: the command's; 125 when the
// namespaces cannot be set up and 127 when the command cannot be run, with the reason on stderr.
//
// Everything is done with system calls: spawning mount(8) for each of the ~40 mounts costs
// seconds on a loaded two-core machine.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/unique_fd.h"

namespace {

constexpr int setupFailed = 125;
constexpr int cannotRun = 127;

[[noreturn]] void fail(const std::string& why, int status = setupFailed) {
  fmt::print(stderr, "kivo-ns-run: {}\n", why);
  std::exit(status);  // NOLINT(concurrency-mt-unsafe): single-threaded
}

std::string errnoText() { return vmcommon::ErrnoText(errno); }

void doMount(const std::string& source, const std::string& target, const char* type,
             unsigned long flags, const char* data = nullptr) {
  if (::mount(source.c_str(), target.c_str(), type, flags, data) != 0) {
    fail("mount " + source + " on " + target + ": " + errnoText());
  }
}

void makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    fail("mkdir " + path + ": " + errnoText());
  }
  // mkdir obeys the umask; the sticky /tmp must be exactly 1777.
  ::chmod(path.c_str(), mode);
}

void makeFile(const std::string& path) {
  vmcommon::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    fail("create " + path + ": " + errnoText());
  }
}

void makeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    fail("symlink " + path + ": " + errnoText());
  }
}

// Shows `from` at `to`: a symbolic link is copied, a directory or file is bind-mounted, with
// the mounts below a directory.
void mirror(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    return;  // gone since the directory was listed
  }
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(PATH_MAX);
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size() - 1);
    if (n < 0) {
      fail("readlink " + from + ": " + errnoText());
    }
    makeSymlink(std::string(target.data(), static_cast<size_t>(n)), to);
  } else if (S_ISDIR(st.st_mode)) {
    makeDir(to, st.st_mode & 07777);
    doMount(from, to, nullptr, MS_BIND | MS_REC);
  } else {
    makeFile(to);
    doMount(from, to, nullptr, MS_BIND);
  }
}

// Mirrors every entry of the directory `from` into `to`, except the names in `skip`.
void mirrorEntries(const std::string& from, const std::string& to,
                   const std::vector<std::string>& skip) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(from.c_str()), ::closedir);
  if (!dir) {
    fail("opendir " + from + ": " + errnoText());
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    bool skipped = false;
    for (const std::string& s : skip) {
      skipped = skipped || name == s;
    }
    if (!skipped) {
      names.push_back(name);
    }
  }
  const std::string prefix = from == "/" ? "/" : from + "/";
  for (const std::string& name : names) {
    mirror(prefix + name, fmt::format("{}/{}", to, name));
  }
}

void bringUpLoopback() {
  vmcommon::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    fail("socket: " + errnoText());
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.Get(), SIOCGIFFLAGS, &request) != 0) {
    fail("cannot read the flags of lo: " + errnoText());
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(sock.Get(), SIOCSIFFLAGS, &request) != 0) {
    fail("cannot bring up lo: " + errnoText());
  }
}

struct Options {
  std::string work;
  std::string pty;
  std::string device;
  std::string twin;
  bool check = false;
  std::vector<char*> command;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  int i = 1;
  const auto value = [&](const char* name) -> std::string {
    if (i + 1 >= argc) {
      fail(std::string(name) + " needs a value", 2);
    }
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--work") {
      options.work = value("--work");
    } else if (arg == "--pty") {
      options.pty = value("--pty");
    } else if (arg == "--device") {
      options.device = value("--device");
    } else if (arg == "--twin") {
      options.twin = value("--twin");
    } else if (arg == "--check") {
      options.check = true;
    } else if (arg == "--") {
      ++i;
      break;
    } else {
      fail("unknown option " + arg +
               "\nusage: kivo-ns-run --work DIR [--pty PATH --device tty.virtio|tty.virtio1 "
               "[--twin PATH]] (--check | -- COMMAND [ARG...])",
           2);
    }
  }
  for (; i < argc; ++i) {
    options.command.push_back(argv[i]);
  }
  options.command.push_back(nullptr);
  if (options.work.empty()) {
    fail("--work must name an existing directory", 2);
  }
  if (!options.device.empty() && options.device != "tty.virtio" &&
      options.device != "tty.virtio1") {
    fail("--device must be tty.virtio or tty.virtio1", 2);
  }
  if (!options.device.empty() && options.pty.empty()) {
    fail("--device needs --pty", 2);
  }
  if (!options.twin.empty() && options.device.empty()) {
    fail("--twin needs --device", 2);
  }
  if (!options.check && options.command.size() < 2) {
    fail("no command given", 2);
  }
  return options;
}

// The paths the run needs, resolved before the root changes: relative paths mean what they
// meant here.
struct Paths {
  std::string work;
  std::string command;  // empty for --check
  std::string cwd;
};

Paths resolvePaths(const Options& options) {
  char resolved[PATH_MAX];
  if (::realpath(options.work.c_str(), resolved) == nullptr) {
    fail("--work " + options.work + ": " + errnoText(), 2);
  }
  Paths paths;
  paths.work = resolved;
  paths.command = options.check ? std::string() : std::string(options.command[0]);
  if (paths.command.find('/') != std::string::npos && paths.command.front() != '/') {
    if (::realpath(paths.command.c_str(), resolved) == nullptr) {
      fail("cannot run " + paths.command + ": " + errnoText(), cannotRun);
    }
    paths.command = resolved;
  }
  paths.cwd = ::getcwd(resolved, sizeof resolved) != nullptr ? resolved : "/";
  return paths;
}

void enterNamespaces(const Options& options) {
  for (const std::string& terminal : {options.pty, options.twin}) {
    struct stat st {};
    if (!terminal.empty() && (::stat(terminal.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))) {
      fail(terminal + " is not a terminal device");
    }
  }
  if (::geteuid() != 0) {
    fail("must run as root: it creates mount and network namespaces and mounts tmpfs");
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    fail("cannot create private mount and network namespaces: unshare: " + errnoText() +
         " (needs CAP_SYS_ADMIN; a container may forbid it, e.g. by a seccomp profile)");
  }
  // Nothing mounted from here on may propagate back to the machine.
  doMount("none", "/", nullptr, MS_REC | MS_PRIVATE);
}

// The new root's tmpfs with the real root's entries, a fresh /run, /proc and /sys.
void makeRoot(const std::string& root) {
  makeDir(root, 0755);
  doMount("kivo-root", root, "tmpfs", 0, "mode=0755");
  mirrorEntries("/", root, {"dev", "proc", "sys", "tmp", "var", "Volumes", "run"});
  makeDir(root + "/run", 0755);
  doMount("kivo-run", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");

  makeDir(root + "/proc", 0555);
  doMount("/proc", root + "/proc", nullptr, MS_BIND | MS_REC);
  // A sysfs of its own shows the new network namespace; the machine's serves if that fails.
  makeDir(root + "/sys", 0555);
  if (::mount("sysfs", (root + "/sys").c_str(), "sysfs", 0, nullptr) != 0) {
    doMount("/sys", root + "/sys", nullptr, MS_BIND | MS_REC);
  }
}

// A small /dev with the usual nodes and, with --device, the serial device.
void makeDev(const std::string& dev, const Options& options) {
  makeDir(dev, 0755);
  doMount("kivo-dev", dev, "tmpfs", MS_NOSUID, "mode=0755");
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"}) {
    makeFile(dev + "/" + node);
    doMount(std::string("/dev/") + node, dev + "/" + node, nullptr, MS_BIND);
  }
  makeDir(dev + "/pts", 0755);
  doMount("/dev/pts", dev + "/pts", nullptr, MS_BIND);
  makeDir(dev + "/shm", 01777);
  doMount("kivo-shm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  makeSymlink("/proc/self/fd", dev + "/fd");
  makeSymlink("/proc/self/fd/0", dev + "/stdin");
  makeSymlink("/proc/self/fd/1", dev + "/stdout");
  makeSymlink("/proc/self/fd/2", dev + "/stderr");
  if (!options.device.empty()) {
    makeSymlink(options.pty, dev + "/" + options.device);
  }
  if (!options.twin.empty()) {
    makeSymlink(options.twin, dev + "/cu." + options.device.substr(std::string("tty.").size()));
  }
}

// /var with fresh log, db and tmp; a fresh /Volumes.
void makeVar(const std::string& root) {
  makeDir(root + "/var", 0755);
  doMount("kivo-var", root + "/var", "tmpfs", 0, "mode=0755");
  mirrorEntries("/var", root + "/var", {"log", "db", "tmp"});
  makeDir(root + "/var/log", 0755);
  makeDir(root + "/var/db", 0755);
  makeDir(root + "/var/tmp", 01777);
  makeDir(root + "/Volumes", 0755);
}

// A fresh /tmp. Folders in /tmp that the run needs stay shared at their own path: the caller's
// scratch directory (fake command records, files for the agent), and a checkout that lives in
// /tmp (the command itself, the fake commands on PATH, the tools directory).
void makeTmp(const std::string& root, const Paths& paths) {
  makeDir(root + "/tmp", 01777);
  std::vector<std::string> needed = {paths.work, paths.command, paths.cwd};
  for (const char* variable : {"PATH", "KIVO_VM_TOOLS_DIR"}) {
    const char* value = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe): one thread
    std::string list = value != nullptr ? value : "";
    size_t start = 0;
    while (start <= list.size()) {
      const size_t end = std::min(list.find(':', start), list.size());
      needed.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  std::vector<std::string> shared;
  for (const std::string& path : needed) {
    if (path.rfind("/tmp/", 0) != 0) {
      continue;
    }
    const std::string top = path.substr(0, path.find('/', 5));
    struct stat st {};
    if (std::find(shared.begin(), shared.end(), top) != shared.end() ||
        ::stat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    shared.push_back(top);
    makeDir(root + top, 0755);
    doMount(top, root + top, nullptr, MS_BIND | MS_REC);
  }
}

// Makes `root` the root, with the old one detached.
void pivotInto(const std::string& root) {
  if (::chdir(root.c_str()) != 0) {
    fail("chdir " + root + ": " + errnoText());
  }
  makeDir(".old-root", 0700);
  if (::syscall(SYS_pivot_root, ".", ".old-root") != 0) {
    fail("pivot_root: " + errnoText());
  }
  if (::chdir("/") != 0 || ::umount2("/.old-root", MNT_DETACH) != 0) {
    fail("cannot detach the old root: " + errnoText());
  }
  ::rmdir("/.old-root");
}

int run(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  const Paths paths = resolvePaths(options);
  enterNamespaces(options);
  const std::string root = paths.work + "/root";
  makeRoot(root);
  makeDev(root + "/dev", options);
  makeVar(root);
  makeTmp(root, paths);
  pivotInto(root);
  bringUpLoopback();

  if (options.check) {
    fmt::print("kivo-ns-run: namespaces ready\n");
    return 0;
  }
  if (::chdir(paths.cwd.c_str()) != 0) {
    [[maybe_unused]] const int ignored = ::chdir("/");
  }
  ::setenv("KIVO_FAKE_IN_NAMESPACE", "1", 1);  // NOLINT(concurrency-mt-unsafe): one thread
  ::execvp(paths.command.c_str(), options.command.data());
  fail("cannot run " + paths.command + ": " + errnoText(), cannotRun);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    static_cast<void>(std::fputs("kivo-ns-run: ", stderr));
    static_cast<void>(std::fputs(e.what(), stderr));
    static_cast<void>(std::fputs("\n", stderr));
    return setupFailed;
  }
}
