#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "host_link/payload.h"
#include "provisioning/provisioning.h"
#include "utils/exec.h"
#include "utils/files.h"
#include "utils/log.h"

namespace vmtools::provisioning {
namespace {

namespace json = boost::json;
using vmcommon::Error;
using MountEntry = std::map<std::string, std::string>;

// The whole list is checked before anything is created, so a malformed message mounts nothing.
// The error names the offending place, e.g. data[1]["tag"] is float64, not a string.
vmcommon::Result<std::vector<MountEntry>> mountEntries(const json::value& data) {
  if (!data.is_array()) {
    return Error(fmt::format("data is {}, not an array", host_link::TypeName(data)));
  }
  std::vector<MountEntry> entries;
  const json::array& list = data.get_array();
  entries.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto entry = host_link::ObjectOfStrings(list[i], fmt::format("data[{}]", i));
    if (!entry) {
      return entry.error();
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string memberOrEmpty(const MountEntry& entry, const std::string& key) {
  auto it = entry.find(key);
  return it == entry.end() ? std::string() : it->second;
}

// Why a share must not be handed to mount_virtiofs, if it must not. Both texts come from the
// host: one beginning with "-" would be parsed as an option of a command that runs as root,
// and a NUL byte would silently cut the argument short.
std::optional<std::string> unsafeMountArguments(const std::string& tag, const std::string& dest) {
  for (const std::string* argument : {&tag, &dest}) {
    if (argument->find('\0') != std::string::npos) {
      return "an argument contains a NUL byte";
    }
    if (!argument->empty() && argument->front() == '-') {
      return "an argument beginning with \"-\" would be read as an option";
    }
  }
  return std::nullopt;
}

// Waits until `path` exists, checking up to `checks` times `interval` apart. Stops early when
// the process is stopping.
void ensureDirExists(const std::string& path, int checks, std::chrono::nanoseconds interval,
                     const vmcommon::CancelToken& ctx) {
  for (int check = 0; check < checks; ++check) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      utils::Logf("Directory '{}' exists!\n", path);
      return;
    }
    if (const int err = errno; err != ENOENT) {
      utils::Logf("Error: {}\n", vmcommon::PathErrorText("stat", path, err));
      return;
    }
    utils::Logf("Directory '{}' does not exist. Retrying in {}...\n", path,
                vmcommon::FormatDuration(interval));
    if (!vmcommon::SleepFor(ctx, interval)) {
      return;
    }
  }
}

// Mounts one share and logs how the command went; returns the failure.
std::optional<vmcommon::Error> mountVirtiofs(const std::string& tag, const std::string& dest) {
  const utils::ExecResult result = utils::Exec("mount_virtiofs", {tag, dest});
  utils::Logf("Executed mount cmd: 'mount_virtiofs {} {}'", tag, dest);
  utils::Logf("Exit Code: {}\nStdout: {}\nStderr: {}\n", result.ExitCode, result.Stdout,
              result.Stderr);
  if (result.Err) {
    utils::Log(result.Err->Text());
  }
  return result.Err;
}

}  // namespace

void provisioner::processMounts(const json::value& data) {
  utils::Log("Mounts: ");
  utils::Logf("Underlying Type: {}\n", host_link::TypeName(data));
  utils::Logf("Underlying Value: {}\n", host_link::FormatValue(data));

  auto entries = mountEntries(data);
  if (!entries) {
    utils::Logf("Invalid vm_initialize payload: {}", entries.error().Text());
    state.MountsRefused(entries.error().Text());
    return;
  }
  state.MountsRequested(*entries);

  ensureDirExists(settings.volumesDir, settings.volumesChecks, settings.volumesCheckInterval, ctx);
  // A process on its way out starts no mounts; nothing would wait for them.
  if (ctx.Cancelled()) {
    return;
  }

  for (const MountEntry& entry : *entries) {
    const std::string dest = memberOrEmpty(entry, "dest");
    const std::string tag = memberOrEmpty(entry, "tag");
    if (auto problem = unsafeMountArguments(tag, dest)) {
      utils::Logf("Refusing to mount tag {} at {}: {}", vmcommon::Quote(tag), vmcommon::Quote(dest),
                  *problem);
      state.ShareRefused(tag, dest, *problem);
      continue;
    }
    if (auto created = utils::MkdirAll(dest, 0777); !created) {
      utils::Log(created.error().Text());
      state.ShareFailed(tag, dest, created.error().Text());
      continue;
    }
    state.ShareMounted(tag, dest, mountVirtiofs(tag, dest));
  }
}

}  // namespace vmtools::provisioning
