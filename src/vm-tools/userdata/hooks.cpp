#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "userdata/text.h"
#include "userdata/userdata_handler.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/utc_time.h"

namespace vmtools::userdata {
namespace {

// The sentinel's first line, without its line feed; none when the file cannot be read for any
// reason. Only regular files count, so that a FIFO at the path cannot stall a run, and not
// through a link: the sentinel is the agent's own file, which it replaces whole.
std::optional<std::string> readFirstLine(const std::string& path) {
  vmcommon::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  std::string text;
  const int failed = utils::ReadChunks(fd.Get(), [&](std::string_view chunk) {
    const size_t newline = chunk.find('\n');
    text.append(chunk.substr(0, newline));
    return newline == std::string_view::npos;
  });
  if (failed != 0) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

void userdataHandler::RegisterUserdataPreExecutionHook(UserdataPreExecutionHook hook) {
  if (!hook) {
    return;
  }
  std::lock_guard lock(userdataMutex);
  userdataPreExecutionHooks.push_back(std::move(hook));
}

void userdataHandler::RegisterUserdataPostExecutionHook(UserdataPostExecutionHook hook) {
  if (!hook) {
    return;
  }
  std::lock_guard lock(userdataMutex);
  userdataPostExecutionHooks.push_back(std::move(hook));
}

std::vector<UserdataPreExecutionHook> userdataHandler::preExecutionHooksSnapshot() {
  std::lock_guard lock(userdataMutex);
  return userdataPreExecutionHooks;
}

std::vector<UserdataPostExecutionHook> userdataHandler::postExecutionHooksSnapshot() {
  std::lock_guard lock(userdataMutex);
  return userdataPostExecutionHooks;
}

// Never throws: a hook that throws is logged and the others still run, so every result passes
// through the hooks once, and is then reported.
UserdataResult userdataHandler::finishUserdata(const UserdataExecution& execution,
                                               UserdataResult result) {
  std::vector<UserdataPostExecutionHook> hooks;
  try {
    hooks = postExecutionHooksSnapshot();
  } catch (const std::exception& e) {
    utils::Logf("Userdata post-execution hooks not run: {}\n", e.what());
  }
  for (const auto& hook : hooks) {
    try {
      hook(execution, result);
    } catch (const std::exception& e) {
      utils::Logf("Userdata post-execution hook failed: {}\n", e.what());
    }
  }
  return result;
}

void userdataHandler::registerBuiltinUserdataHooks() {
  RegisterUserdataPreExecutionHook(
      [this](const UserdataExecution& execution) { return skipWhenSentinelExists(execution); });
  RegisterUserdataPostExecutionHook(
      [this](const UserdataExecution& execution, const UserdataResult& result) {
        writeSentinelAfterExecution(execution, result);
      });
}

vmcommon::Result<void> userdataHandler::skipWhenSentinelExists(const UserdataExecution& execution) {
  const auto firstLine = readFirstLine(settings.sentinelPath);
  if (!firstLine) {
    return vmcommon::Ok();
  }
  if (execution.DeploymentID.empty()) {
    return vmcommon::Error::Wrap(
        ErrSkipUserdataExecution.Text() + ": userdata already completed on this VM",
        ErrSkipUserdataExecution);
  }
  if (trimWhitespace(*firstLine) == execution.DeploymentID) {
    return vmcommon::Error::Wrap(
        ErrSkipUserdataExecution.Text() + ": userdata already completed for this deployment",
        ErrSkipUserdataExecution);
  }
  return vmcommon::Ok();
}

void userdataHandler::writeSentinelAfterExecution(const UserdataExecution& execution,
                                                  const UserdataResult& result) {
  if (!result.Executed) {
    return;
  }
  if (auto made = utils::MkdirAll(utils::DirName(settings.sentinelPath), 0755); !made) {
    utils::Logf("Failed to create sentinel directory: {}\n", made.error().Text());
    return;
  }
  // Replaced whole, never truncated in place: a crash in between must not leave an empty
  // sentinel, which would let the same deployment run again. For the same reason it is flushed
  // through the drive's cache: a crash of the host or the VM must not lose it either.
  const std::string content = execution.DeploymentID + "\n" + utils::UtcNow() + "\n";
  if (auto written = utils::WriteFileAtomically(settings.sentinelPath, content, 0644,
                                                utils::Flush::ThroughDriveCache);
      !written) {
    utils::Logf("Failed to write sentinel file: {}\n", written.error().Text());
  }
}

}  // namespace vmtools::userdata
