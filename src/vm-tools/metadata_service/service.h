#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "logger/logger.h"
#include "metadata/metadata.h"
#include "metadata_service/service_state.h"
#include "router/router.h"
#include "server/server.h"

// The daemon's metadata service start-up: logger, router, link-local address, server task.
namespace vmtools::metadata_service {

// The fixed values of the service; tests shorten the waits and listen on 127.0.0.1, port 0.
struct MetadataServiceOptions {
  std::string listenAddress = "169.254.169.254";
  uint16_t port = 80;
  int linkLocalAttempts = 15;
  std::chrono::nanoseconds linkLocalPause = std::chrono::seconds(3);
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(60);
  // The names a request may give as its host; any other is refused (see MetadataHostNames).
  std::vector<std::string> hostNames{"169.254.169.254"};
  // Called in the server task once the server listens (tests learn the port and stop it).
  std::function<void(std::shared_ptr<vmmeta::server::Server>)> onListening;
  // Where the link-local tries and the server's state are recorded.
  std::shared_ptr<serviceState> state = std::make_shared<serviceState>();
  // What the API answers from: the store that the host intake fills.
  std::shared_ptr<const vmmeta::metadata::Store> store;
};

// The service logger at the level of KIVO_VM_LOG_LEVEL; "info" when the variable is unset,
// empty or names no level.
vmmeta::logger::Logger createLogger();

// The names that KIVO_METADATA_HOSTS adds to the service's own, a comma-separated list of host
// names or addresses, each with an optional port. An entry that is none of these is logged and
// skipped; empty entries are passed over.
std::vector<std::string> MetadataHostNames();

// One attempt to put 169.254.169.254 on lo0 with its host route (ifconfig, then route). A failed
// command is logged with its exit code and outputs and is the error returned.
vmcommon::Result<void> setupLinkLocal();

// Runs setupLinkLocal until it succeeds, at most `attempts` times, pausing `pause` after each
// failed attempt but the last, and records each attempt in `state`. Returns the last attempt's
// outcome.
vmcommon::Result<void> setupLinkLocalWithRetries(int attempts, std::chrono::nanoseconds pause,
                                                 serviceState& state);

// Serves the router on address:port until the server stops. When it cannot listen, or serving
// fails, logs "Http Listen And Serve Error: ..." and "Failed to start the HTTP server on
// <address>. Keeping kivo-vm-tools open until exit" and returns. Whether it listens, or why
// not, goes to `state`.
void serveMetadata(std::shared_ptr<const vmmeta::router::Router> router, const std::string& address,
                   uint16_t port,
                   const std::function<void(std::shared_ptr<vmmeta::server::Server>)>& onListening,
                   serviceState& state);

// Daemon mode only: the service logger, the router with the metadata routes of options.store,
// the link-local set-up (retried) and the HTTP server task, with their state in options.state.
// Returns once the server task has been started.
void startMetadataService(const MetadataServiceOptions& options);

// The daemon's service: the default options, the names of KIVO_METADATA_HOSTS added, answering
// from `store`, with its state in `state`.
void startMetadataService(std::shared_ptr<serviceState> state,
                          std::shared_ptr<const vmmeta::metadata::Store> store);

}  // namespace vmtools::metadata_service
