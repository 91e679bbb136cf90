/*
 * Runs one macOS command per call and turns its outcome into a Result, keeping no state between
 * calls.
 */
#include "clipboard/pasteboard_commands.h"

#include <utility>

#include "utils/exec.h"

namespace vmtools::clipboard {

vmcommon::Result<std::string> readPasteboard() {
  utils::ExecResult result = utils::Exec("pbpaste", {});
  if (result.Err) {
    return *result.Err;
  }
  // A local's member is not moved implicitly; without std::move the text would be copied.
  return std::move(result.Stdout);
}

vmcommon::Result<void> writePasteboard(std::string_view text) {
  const utils::ExecResult result = utils::Exec("pbcopy", {}, text);
  if (result.Err) {
    return *result.Err;
  }
  return vmcommon::Ok();
}

}  // namespace vmtools::clipboard
