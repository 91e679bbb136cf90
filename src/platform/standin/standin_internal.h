#pragma once

#include <optional>
#include <string>

// What the stand-in's two files share: the pasteboard part of the machine's description, read
// with the rest of it in apple_api.cpp, and the bookkeeping behind standin_control.h, which
// objc_runtime.cpp takes part in.
namespace vmplatform::standin {

// "pasteboard": {"change_count_file": PATH, "server": true}. The general pasteboard's change
// counter is the size in bytes of the file PATH, 0 while it does not exist: whatever writes the
// simulated pasteboard appends one byte to it. The file is kept open from the first time it
// exists until the class is looked up again, so it is appended to or truncated, never replaced.
// "server": false is a machine whose pasteboard server cannot be reached: +generalPasteboard
// returns nil.
struct pasteboardConfig {
  std::string changeCountFile;
  bool server = true;
};

// The pasteboard as the KIVO_SIM_PLATFORM file describes it now; nullopt when the machine has
// none (no variable, no "pasteboard" key or null, or a file that cannot be used).
std::optional<pasteboardConfig> loadPasteboardConfig();

// Each takes the machine's lock. A call for Calls(); a misuse, counted and reported on standard
// error; an object handed out, or released, that is neither a CF object nor an IO handle.
void recordCall(std::string call);
void recordMisuse(const std::string& what);
void countHandedOut();
void countReleased();

}  // namespace vmplatform::standin
