#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "utils/state_record.h"

// What the daemon shows of its metadata service: the link-local address and the HTTP server.
namespace vmtools::metadata_service {

enum class ServerState : uint8_t { Starting, Listening, Failed };
// Pending until a try succeeds, or Failed after the last try.
enum class LinkLocalState : uint8_t { Pending, Set, Failed };

struct ServiceRecord {
  ServerState State = ServerState::Starting;
  std::string Address;  // host:port once listening
  std::string Error;    // why serving failed
  LinkLocalState LinkLocal = LinkLocalState::Pending;
  int LinkLocalTries = 0;
  std::string LinkLocalError;  // the last try's error

  bool operator==(const ServiceRecord&) const = default;
};

class serviceState {
 public:
  explicit serviceState(utils::StateChanged changed = nullptr) : record(std::move(changed)) {}

  // Each link-local try, `attempt` counting from 1 up to `attempts`.
  void LinkLocalTried(int attempt, int attempts, const vmcommon::Result<void>& outcome);
  void Listening(const std::string& address, uint16_t port);
  void Failed(const std::string& reason);

  [[nodiscard]] ServiceRecord Snapshot() const { return record.Snapshot(); }

 private:
  utils::stateRecord<ServiceRecord> record;
};

}  // namespace vmtools::metadata_service
