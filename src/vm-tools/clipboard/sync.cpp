#include "clipboard/sync.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "clipboard/change_counter.h"
#include "clipboard/pasteboard_commands.h"
#include "common/cancel.h"
#include "common/steady_condition.h"
#include "common/write_all.h"
#include "host_link/actions.h"
#include "utils/log.h"
#include "utils/settings.h"
#include "utils/spawn.h"

namespace vmtools::clipboard {

// What the poller knows of the pasteboard's change counter from one pass to the next. Only the
// poller's task uses it.
struct changeWatch {
  PasteboardChangeCounter counter;
  // The count at the last read of the pasteboard that settles it (below); none before the first
  // and while the counter cannot be read.
  std::optional<std::int64_t> settledAt;
  // The count at which pbpaste last found the pasteboard empty.
  std::optional<std::int64_t> emptyAt;
  bool fallbackLogged = false;
};

// Whether this pass must run pbpaste: always when the counter cannot be read, else when it moved
// since the pasteboard was last settled. `count` receives the counter, if read.
namespace {

bool mustRead(changeWatch& watch, std::optional<std::int64_t>& count) {
  auto read = watch.counter.Read();
  if (!read) {
    if (!watch.fallbackLogged) {
      watch.fallbackLogged = true;
      utils::Logf("Cannot read the pasteboard's change count, so pbpaste runs on every pass: {}",
                  read.error().Text());
    }
    count.reset();
    return true;
  }
  count = *read;
  return watch.settledAt != *read;
}

// Records a successful read at `count`. A writer clears the pasteboard, which raises the count,
// before it puts its text there; an empty pasteboard is therefore read once more on the next
// pass before it counts as settled.
void settle(changeWatch& watch, std::optional<std::int64_t> count, bool empty) {
  if (!count) {
    watch.settledAt.reset();
    watch.emptyAt.reset();
    return;
  }
  if (empty && watch.emptyAt != count) {
    watch.emptyAt = count;
    return;
  }
  watch.settledAt = count;
}

// The poller's pause between passes, ended early by the cancellation of `token`. Its wake-up on
// cancellation is registered once for the poller's life rather than at each pause, as
// vmcommon::SleepFor does: while nothing changes, a pass is little more than its wake-up, and
// registering would add a quarter to it.
class pollPause {
 public:
  explicit pollPause(vmcommon::CancelToken cancelToken)
      : token(std::move(cancelToken)), onCancel(token, [this] {
          std::lock_guard lock(mutex);
          wake.NotifyAll();
        }) {}

  void For(std::chrono::nanoseconds duration) {
    const auto deadline = vmcommon::SteadyCondition::DeadlineAfter(duration);
    std::unique_lock lock(mutex);
    while (!token.Cancelled() && wake.WaitUntil(lock, deadline)) {
    }
  }

 private:
  const vmcommon::CancelToken token;
  std::mutex mutex;
  vmcommon::SteadyCondition wake;
  // Last, so that it is registered after, and unregistered before, what its callback uses.
  vmcommon::CancelCallback onCancel;
};

}  // namespace

std::optional<std::string> clipboardSync::pollPasteboard(changeWatch& watch) {
  std::lock_guard pasteboard(pasteboardMutex);
  // The counter is read before pbpaste, so a write between the two shows as a move on the next
  // pass rather than going unseen.
  std::optional<std::int64_t> count;
  if (!mustRead(watch, count)) {
    return std::nullopt;
  }
  auto text = readPasteboard();
  if (!text) {
    // Not the log: the poller's read errors go to standard output, unstamped. The pasteboard is
    // not settled, so the next pass reads again.
    static_cast<void>(vmcommon::WriteAll(STDOUT_FILENO, text.error().Text() + "\n"));
    return std::nullopt;
  }
  settle(watch, count, text->empty());
  clipboardManagerState& state = clipboardManager();
  std::lock_guard lock(state.mutex);
  if (text->empty() || *text == state.currentContents) {
    return std::nullopt;
  }
  state.currentContents = *text;
  return std::move(*text);
}

clipboardSync::clipboardSync(host_link::hostSender& link, vmcommon::CancelToken processContext,
                             std::chrono::nanoseconds interval)
    : sender(link), ctx(std::move(processContext)), pollInterval(interval) {}

clipboardManagerState& clipboardSync::clipboardManager() {
  // Held while the first caller reads the pasteboard, so concurrent first callers wait for it.
  std::lock_guard lock(managerMutex);
  if (!manager) {
    auto state = std::make_unique<clipboardManagerState>();
    if (auto text = readPasteboard()) {
      state->currentContents = std::move(*text);
    }
    manager = std::move(state);
  }
  return *manager;
}

void clipboardSync::listenForClipboard(const boost::json::value& data) {
  if (utils::IsDaemonMode()) {
    return;
  }
  if (!data.is_bool()) {
    utils::Logf("Invalid clipboard_init payload: data is {}, not a bool",
                host_link::TypeName(data));
    return;
  }
  // A false request leaves the guard alone, so a later true one still starts the poller.
  if (!data.get_bool() || pollerStarted.exchange(true)) {
    return;
  }

  // This task is the poller from now on. It stops only when the process context is cancelled,
  // just before the process ends. pbpaste runs on the first pass and then only when the
  // pasteboard's change counter says it may hold something new.
  changeWatch watch;
  pollPause pause(ctx);
  while (!ctx.Cancelled()) {
    if (auto changed = pollPasteboard(watch)) {
      // Only the guest's newest text matters to the host once the line is back.
      sender.send(host_link::EnvelopeFor(
                      host_link::Action::Clipboard, "",
                      std::map<std::string, std::string>{{"clipboard_contents", *changed}}),
                  host_link::WhileLineDown::KeepNewest);
    }
    pause.For(pollInterval);
  }
}

void clipboardSync::clipboard(const boost::json::value& data, uint64_t arrival) {
  const boost::json::object* object = data.if_object();
  if (object == nullptr) {
    utils::Logf("Invalid clipboard payload: data is {}, not an object", host_link::TypeName(data));
    return;
  }
  const boost::json::value* member = object->if_contains("clipboard");
  if (member == nullptr) {
    return;
  }
  const boost::json::string* text = member->if_string();
  if (text == nullptr) {
    utils::Logf("Invalid clipboard payload: data[\"clipboard\"] is {}, not a string",
                host_link::TypeName(*member));
    return;
  }
  // An empty host clipboard is never written to the guest.
  if (text->empty()) {
    return;
  }
  std::string contents(text->data(), text->size());
  std::lock_guard pasteboard(pasteboardMutex);
  if (!hostTexts.Admit(arrival)) {
    return;  // a text that arrived later is on the pasteboard already
  }
  clipboardManagerState& state = clipboardManager();
  {
    std::lock_guard lock(state.mutex);
    if (contents == state.currentContents) {
      return;
    }
    // Recorded before the write, so the poller's next pass finds it known and sends nothing.
    state.currentContents = contents;
  }
  // A failed write stays silent; the record already holds the host's text.
  static_cast<void>(writePasteboard(contents));
}

}  // namespace vmtools::clipboard
