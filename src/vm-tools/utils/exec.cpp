#include "exec.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/cloexec_fd.h"
#include "common/eintr.h"
#include "common/format.h"
#include "spawn.h"

namespace vmtools::utils {
namespace {

using vmcommon::Error;

// Feeds `input` and reads both outputs in one poll loop, so that no pipe can fill up while we
// wait on another.
void pumpPipes(vmcommon::UniqueFd& stdinWrite, std::string_view input, vmcommon::UniqueFd& outRead,
               vmcommon::UniqueFd& errRead, ExecResult& result) {
  if (stdinWrite) {
    ::fcntl(stdinWrite.Get(), F_SETFL, ::fcntl(stdinWrite.Get(), F_GETFL) | O_NONBLOCK);
    if (input.empty()) {
      stdinWrite.Reset();
    }
  }
  std::array<char, 65536> buf;  // filled by read, never read before
  while (outRead || errRead || stdinWrite) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    const auto add = [&](vmcommon::UniqueFd& fd, short events) {
      if (fd) {
        fds[count++] = pollfd{fd.Get(), events, 0};
      }
    };
    add(outRead, POLLIN);
    add(errRead, POLLIN);
    add(stdinWrite, POLLOUT);
    if (vmcommon::RetryEintr([&] { return ::poll(fds.data(), count, -1); }) < 0) {
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      if (stdinWrite && fds[i].fd == stdinWrite.Get()) {
        const ssize_t n = ::write(stdinWrite.Get(), input.data(), input.size());
        if (n > 0) {
          input.remove_prefix(static_cast<size_t>(n));
        }
        if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          stdinWrite.Reset();
        }
        continue;
      }
      vmcommon::UniqueFd& source = fds[i].fd == outRead.Get() ? outRead : errRead;
      std::string& sink = fds[i].fd == outRead.Get() ? result.Stdout : result.Stderr;
      const ssize_t n = ::read(source.Get(), buf.data(), buf.size());
      if (n > 0) {
        sink.append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        source.Reset();
      }
    }
  }
}

}  // namespace

ExecResult Exec(std::string_view name, const std::vector<std::string>& args,
                std::optional<std::string_view> input) {
  ExecResult result;
  auto path = LookPath(name);
  if (!path) {
    result.Err = path.error();
    return result;
  }
  // A NUL byte would silently cut an argument short: the command would get another one.
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      result.Err = Error(vmcommon::PathErrorText("fork/exec", *path, EINVAL));
      return result;
    }
  }
  auto out = vmcommon::MakePipe();
  auto err = vmcommon::MakePipe();
  if (!out || !err) {
    result.Err = out ? err.error() : out.error();
    return result;
  }
  std::optional<vmcommon::Pipe> in;
  if (input) {
    auto made = vmcommon::MakePipe();
    if (!made) {
      result.Err = made.error();
      return result;
    }
    in = std::move(*made);
  }

  SpawnOptions options;
  options.path = *path;
  options.argv.emplace_back(name);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdinFd = in ? in->read.Get() : -1;
  options.stdoutFd = out->write.Get();
  options.stderrFd = err->write.Get();
  options.newSession = true;  // no command reaches our terminal, if we have one, as /dev/tty
  auto pid = Spawn(options);
  // Our copies of the child's ends must go, or the reads below never see the end of output.
  out->write.Reset();
  err->write.Reset();
  vmcommon::UniqueFd stdinWrite;
  if (in) {
    in->read.Reset();
    stdinWrite = std::move(in->write);
  }
  if (!pid) {
    result.Err = pid.error();
    return result;
  }

  // Read the child's output before waiting for its exit, otherwise a full pipe blocks it.
  pumpPipes(stdinWrite, input.value_or(""), out->read, err->read, result);
  auto status = WaitForExit(*pid);
  if (!status) {
    result.Err = status.error();
    return result;
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    result.ExitCode = 0;
    return result;
  }
  result.ExitCode = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  result.Err = Error(ExitStatusText(*status));
  return result;
}

}  // namespace vmtools::utils
