/*
 * Brings up the metadata HTTP service: it builds a logger and a router, tries to put the
 * link-local address on lo0, then serves from a detached thread. The link-local tries run in the
 * caller's thread, so start-up blocks until one succeeds or the last one fails. Progress and
 * failures go to the shared serviceState, which the retry loop and the server thread both write
 * to.
 */
#include "metadata_service/service.h"

#include <algorithm>
#include <thread>

#include "api/api.h"
#include "common/format.h"
#include "utils/exec.h"
#include "utils/log.h"
#include "utils/settings.h"

namespace vmtools::metadata_service {

vmmeta::logger::Logger createLogger() {
  const std::string text = utils::ServiceLogLevel();
  const auto parsed = vmmeta::logger::ParseLevel(text);
  // An empty setting means Info whatever ParseLevel makes of it.
  const vmmeta::logger::LogLevel level =
      !parsed || text.empty() ? vmmeta::logger::LogLevel::Info : *parsed;
  return vmmeta::logger::New(level);
}

std::vector<std::string> MetadataHostNames() {
  std::vector<std::string> names;
  const std::string list = utils::MetadataHostsSetting();
  // The views below point into `list`, which therefore has to outlive the loop.
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // For a blank entry the search gives npos, and the clamp to the size empties the view;
    // removing more than it holds would be undefined. In the next line npos + 1 wraps to 0, so
    // nothing more is removed. " a , ,b" yields "a" and "b".
    entry.remove_prefix(std::min(entry.find_first_not_of(" \t"), entry.size()));
    entry.remove_suffix(entry.size() - std::min(entry.find_last_not_of(" \t") + 1, entry.size()));
    if (entry.empty()) {
      continue;
    }
    if (!vmmeta::router::HostNames::Normalize(entry)) {
      utils::Logf("KIVO_METADATA_HOSTS: skipping {}, which is not a host name or address",
                  vmcommon::Quote(entry));
      continue;
    }
    // Normalize serves only as a check here; the name is kept as trimmed.
    names.emplace_back(entry);
  }
  return names;
}

vmcommon::Result<void> setupLinkLocal() {
  const utils::ExecResult alias =
      utils::Exec("ifconfig", {"lo0", "alias", "169.254.169.254", "netmask", "255.255.255.255"});
  if (alias.Err) {
    utils::Logf("Add Link-Local Address -> Exit Code: {}\nStdout: {}\nStderr: {}\n", alias.ExitCode,
                alias.Stdout, alias.Stderr);
    return *alias.Err;
  }
  // When this fails, the alias stays in place, and a retry runs both commands again.
  const utils::ExecResult route =
      utils::Exec("route", {"add", "169.254.169.254", "-interface", "lo0"});
  if (route.Err) {
    utils::Logf("Add Link-Local Route -> Exit Code: {}\nStdout: {}\nStderr: {}\n", route.ExitCode,
                route.Stdout, route.Stderr);
    return *route.Err;
  }
  return vmcommon::Ok();
}

vmcommon::Result<void> setupLinkLocalWithRetries(int attempts, std::chrono::nanoseconds pause,
                                                 serviceState& state) {
  for (int attempt = 1;; ++attempt) {
    vmcommon::Result<void> outcome = setupLinkLocal();
    state.LinkLocalTried(attempt, attempts, outcome);
    if (outcome || attempt >= attempts) {
      return outcome;
    }
    // Not reached after the last try: 15 failed tries with 3 s pauses sleep 14 times, 42 s in all.
    std::this_thread::sleep_for(pause);
  }
}

void serveMetadata(std::shared_ptr<const vmmeta::router::Router> router, const std::string& address,
                   uint16_t port,
                   const std::function<void(std::shared_ptr<vmmeta::server::Server>)>& onListening,
                   serviceState& state) {
  const auto failed = [&](const std::string& reason) {
    state.Failed(reason);
    utils::Logf("Http Listen And Serve Error: {}", reason);
    utils::Logf("Failed to start the HTTP server on {}. Keeping kivo-vm-tools open until exit",
                address);
  };
  auto server = vmmeta::server::Server::Listen(address, port, std::move(router));
  if (!server) {
    failed(server.error().Text());
    return;
  }
  state.Listening(address, port);
  if (onListening) {
    // Runs in this thread before Serve, so a callback that blocks delays serving; the state
    // already reads Listening.
    onListening(*server);
  }
  if (auto served = (*server)->Serve(); !served) {
    failed(served.error().Text());
  }
}

void startMetadataService(const MetadataServiceOptions& options) {
  auto router = vmmeta::router::New(
      createLogger(), {.Timeout = options.requestTimeout, .HostNames = options.hostNames});
  vmmeta::api::AddMetadataRoutes(*router, options.store);
  // The outcome does not matter: the server is started either way, and its failure to listen
  // is logged there.
  (void)setupLinkLocalWithRetries(options.linkLocalAttempts, options.linkLocalPause,
                                  *options.state);
  // The thread is detached and may outlive the caller's `options`, so it captures a copy, whose
  // shared pointers keep the state and the store alive.
  std::thread([router, options] {
    serveMetadata(router, options.listenAddress, options.port, options.onListening, *options.state);
  }).detach();
}

void startMetadataService(std::shared_ptr<serviceState> state,
                          std::shared_ptr<const vmmeta::metadata::Store> store) {
  MetadataServiceOptions options;
  std::vector<std::string> added = MetadataHostNames();
  // Appended, so the default link-local name stays accepted.
  options.hostNames.insert(options.hostNames.end(), added.begin(), added.end());
  options.state = std::move(state);
  options.store = std::move(store);
  startMetadataService(options);
}

}  // namespace vmtools::metadata_service
