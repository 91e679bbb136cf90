#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "host_link/arrival_order.h"
#include "host_link/sender.h"

// Keeps the guest and host clipboards in step: the host's texts onto the guest pasteboard
// ("clipboard"), and the guest's new texts to the host by a poller ("clipboard_init").
namespace vmtools::clipboard {

// The last text known to be on the guest pasteboard; empty when none is known. Comparing a text
// with it and updating it form one critical section, so a text written from the host is never
// echoed back to it.
struct clipboardManagerState {
  std::mutex mutex;
  std::string currentContents;  // Guarded by mutex.
};

// What the poller knows of the pasteboard's change counter (sync.cpp).
struct changeWatch;

class clipboardSync {
 public:
  // The poller pauses `pollInterval` between passes and stops when `ctx` is cancelled.
  clipboardSync(host_link::hostSender& link, vmcommon::CancelToken ctx,
                std::chrono::nanoseconds pollInterval);

  // The arrival ticket of a "clipboard" message, taken by the dispatcher.
  uint64_t Ticket() { return hostTexts.Take(); }

  // A host text onto the guest pasteboard, unless a text that arrived later is there already.
  void clipboard(const boost::json::value& data, uint64_t arrival);

  // The first accepted true request makes the calling task the poller for the rest of the
  // process; in daemon mode nothing starts.
  void listenForClipboard(const boost::json::value& data);

  // The record, created on the first call from a read of the pasteboard (empty when the read
  // fails), so the text already there is never reported. Concurrent first callers wait for the
  // one that creates it. Safe from any thread; not to be called with the record's mutex held.
  clipboardManagerState& clipboardManager();

 private:
  // One pass of the poller without its send: the text to send, if the guest has a new one.
  std::optional<std::string> pollPasteboard(changeWatch& watch);

  host_link::hostSender& sender;
  const vmcommon::CancelToken ctx;
  const std::chrono::nanoseconds pollInterval;

  std::mutex managerMutex;
  std::unique_ptr<clipboardManagerState> manager;  // Guarded by managerMutex.

  // Held across each use of the guest pasteboard together with the record's update that goes
  // with it: a poller pass's read and comparison, a handler's comparison and write. Without it a
  // read that started before a host text was written would return the old guest text after the
  // record took the host's, and the poller would send that old text back to the host (then the
  // host's own); two host texts written at once could also leave the pasteboard and the record
  // disagreeing. Taken before the record's mutex or managerMutex, never while either is held.
  std::mutex pasteboardMutex;

  // Set by the clipboard_init request that becomes the poller; never cleared.
  std::atomic<bool> pollerStarted{false};

  // The host's texts reach the pasteboard in the order in which they arrived: a handler task
  // that runs late never writes over a text that arrived after its own. Admissions under
  // pasteboardMutex.
  host_link::arrivalOrder hostTexts;
};

}  // namespace vmtools::clipboard
