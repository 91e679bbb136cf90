#pragma once

#include <string>

namespace vmtools::utils {

// The name of a signal as error texts give it ("killed", "terminated", "segmentation fault"),
// from a fixed table keyed by the signal's constant, so that the text is the same on every
// platform: strsignal differs between systems (macOS's appends the number, "Killed: 9").
// A signal outside the table reads "signal 34".
std::string SignalText(int signal);

}  // namespace vmtools::utils
