#pragma once

#include <boost/json/value.hpp>
#include <cstdint>

// The metadata service's intake: vm_metadata payloads into the metadata store.
namespace vmtools::vm {

// Stores a vm_metadata payload in the metadata store.
void processMetadata(const boost::json::value& data);
// The same for a dispatched message with its arrival ticket: the store never goes back to the
// payload of a message that arrived before the one it holds.
void processMetadata(const boost::json::value& data, uint64_t arrival);
// The arrival ticket of a vm_metadata message, taken by the dispatcher.
uint64_t takeMetadataTicket();

}  // namespace vmtools::vm
