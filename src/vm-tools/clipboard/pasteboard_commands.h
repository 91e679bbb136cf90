#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

// The guest pasteboard's text through the macOS commands, byte for byte. Their encoding is the
// locale's: the agent's launchd job sets LANG=en_US.UTF-8, so that UTF-8 goes through unchanged.
namespace vmtools::clipboard {

// The whole standard output of pbpaste; no line feed is removed. Fails when pbpaste cannot run
// or exits non-zero.
vmcommon::Result<std::string> readPasteboard();

// Runs pbcopy with exactly `text` on its standard input and waits for it. Fails when pbcopy cannot
// start, the text cannot be written, or pbcopy exits non-zero.
vmcommon::Result<void> writePasteboard(std::string_view text);

}  // namespace vmtools::clipboard
