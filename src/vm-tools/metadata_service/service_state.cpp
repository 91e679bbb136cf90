/*
 * Turns start-up events into changes of one ServiceRecord, each made in a single Update call; the
 * link-local and server fields change independently.
 */
#include "metadata_service/service_state.h"

namespace vmtools::metadata_service {

void serviceState::LinkLocalTried(int attempt, int attempts,
                                  const vmcommon::Result<void>& outcome) {
  record.Update([&](ServiceRecord& r) {
    r.LinkLocalTries = attempt;
    if (outcome) {
      r.LinkLocal = LinkLocalState::Set;
      r.LinkLocalError.clear();
      return;
    }
    r.LinkLocalError = utils::ClipStateText(outcome.error().Text());
    // With 15 attempts, a failed 14th leaves Pending and a failed 15th gives Failed.
    r.LinkLocal = attempt >= attempts ? LinkLocalState::Failed : LinkLocalState::Pending;
  });
}

void serviceState::Listening(const std::string& address, uint16_t port) {
  record.Update([&](ServiceRecord& r) {
    r.State = ServerState::Listening;
    r.Address = utils::ClipStateText(address) + ":" + std::to_string(port);
    r.Error.clear();
  });
}

void serviceState::Failed(const std::string& reason) {
  record.Update([&](ServiceRecord& r) {
    // Address is left alone, so a failure after listening still shows where the server was.
    r.State = ServerState::Failed;
    r.Error = utils::ClipStateText(reason);
  });
}

}  // namespace vmtools::metadata_service
