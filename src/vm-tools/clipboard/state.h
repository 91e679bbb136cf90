#pragma once

#include <mutex>
#include <string>

// The clipboard record shared by the poller and the "clipboard" handler (tools_clipboard.cpp).
namespace vmtools::vm {

// The last text known to be on the guest pasteboard; empty when none is known. Comparing a text
// with it and updating it form one critical section, so a text written from the host is never
// echoed back to it. Exactly one per process, from clipboardManager.
struct clipboardManagerState {
  std::mutex mutex;
  std::string currentContents;  // Guarded by mutex.
};

// The one record, created on the first call from a read of the pasteboard (empty when the read
// fails), so the text already there is never reported. Concurrent first callers wait for the one
// that creates it. Safe from any thread; not to be called with the record's mutex held.
clipboardManagerState& clipboardManager();

// For tests only: forgets the record and the started poller, as a fresh process would have none.
// Call only while no poller and no clipboard handler runs.
void resetClipboardForTesting();

}  // namespace vmtools::vm
