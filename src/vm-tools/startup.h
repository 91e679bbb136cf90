#pragma once

#include <string>

#include "status/recorder.h"

// The start-up steps of the entry point beyond the host channel.
namespace vmtools {

// Switches the main display to the virtual display's size, for run mode exactly "agent" and
// unless KIVO_AUTOMATICALLY_SET_RESOLUTION says false. Logs failures; never stops start-up.
void enforceResolution(const std::string& runMode);

// Daemon mode only: the service logger, the router with the metadata routes, the link-local
// set-up (retried) and the HTTP server task on 169.254.169.254:80, with their state in `status`.
// Returns once the server task has been started.
void startMetadataService(const status::Recorder& status);

}  // namespace vmtools
