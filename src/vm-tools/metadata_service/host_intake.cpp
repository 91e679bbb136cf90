#include "metadata_service/host_intake.h"

#include <mutex>
#include <string>
#include <vector>

#include "common/format.h"
#include "host_link/arrival_order.h"
#include "host_link/message.h"
#include "host_link/payload.h"
#include "metadata/processor.h"
#include "utils/log.h"

namespace vmtools::vm {
namespace {

// The store holds the payload of the latest message that arrived; see arrivalOrder.
std::mutex orderMutex;
arrivalOrder order;  // Its admissions guarded by orderMutex.

}  // namespace

uint64_t takeMetadataTicket() { return order.Take(); }

void processMetadata(const boost::json::value& data) { processMetadata(data, order.Take()); }

void processMetadata(const boost::json::value& data, uint64_t arrival) {
  // Only an object of texts replaces the store; anything else leaves it as it was, so that a
  // malformed message cannot wipe the metadata that programs in the guest read.
  if (!data.is_object()) {
    utils::Logf(
        "Ignoring vm_metadata: the payload is {}, not an object of texts; the metadata stays as "
        "it was",
        TypeName(data));
    return;
  }
  const boost::json::object& members = data.get_object();
  std::vector<vmmeta::metadata::Item> items;
  items.reserve(members.size());
  if (const auto* bad = FirstNonString(members)) {
    utils::Logf(
        "Ignoring vm_metadata: the value of {} is {}, not a text; the metadata stays as it was",
        vmcommon::Quote(bad->key()), TypeName(bad->value()));
    return;
  }
  for (const auto& member : members) {
    items.push_back({std::string(member.key()), member.value()});
  }
  std::lock_guard lock(orderMutex);
  if (!order.Admit(arrival)) {
    return;  // a message that arrived later has been stored already
  }
  vmmeta::metadata::ReplaceMetadata(std::move(items));
}

}  // namespace vmtools::vm
