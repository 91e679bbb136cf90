#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "host_link/arrival_order.h"
#include "metadata/metadata.h"

// The metadata service's intake: vm_metadata payloads into the metadata store.
namespace vmtools::metadata_service {

class metadataIntake {
 public:
  explicit metadataIntake(std::shared_ptr<vmmeta::metadata::Store> store);

  // The arrival ticket of a vm_metadata message, taken by the dispatcher.
  uint64_t Ticket() { return order.Take(); }

  // Stores a vm_metadata payload as the latest message.
  void processMetadata(const boost::json::value& data) { processMetadata(data, Ticket()); }
  // Stores the payload of a dispatched message with its arrival ticket: the store never goes
  // back to the payload of a message that arrived before the one it holds.
  void processMetadata(const boost::json::value& data, uint64_t arrival);

 private:
  const std::shared_ptr<vmmeta::metadata::Store> store;
  // Taken before the store's own lock: the store holds the payload of the latest message that
  // arrived.
  std::mutex orderMutex;
  host_link::arrivalOrder order;  // Its admissions guarded by orderMutex.
};

}  // namespace vmtools::metadata_service
