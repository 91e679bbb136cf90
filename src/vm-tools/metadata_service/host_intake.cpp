#include "metadata_service/host_intake.h"

#include <mutex>
#include <string>
#include <vector>

#include "common/format.h"
#include "host_link/message.h"
#include "host_link/payload.h"
#include "utils/log.h"

namespace vmtools::metadata_service {

metadataIntake::metadataIntake(std::shared_ptr<vmmeta::metadata::Store> metadataStore)
    : store(std::move(metadataStore)) {}

void metadataIntake::processMetadata(const boost::json::value& data, uint64_t arrival) {
  // Only an object of texts replaces the store; anything else leaves it as it was, so that a
  // malformed message cannot wipe the metadata that programs in the guest read.
  if (!data.is_object()) {
    utils::Logf(
        "Ignoring vm_metadata: the payload is {}, not an object of texts; the metadata stays as "
        "it was",
        host_link::TypeName(data));
    return;
  }
  const boost::json::object& members = data.get_object();
  std::vector<vmmeta::metadata::Item> items;
  items.reserve(members.size());
  if (const auto* bad = host_link::FirstNonString(members)) {
    utils::Logf(
        "Ignoring vm_metadata: the value of {} is {}, not a text; the metadata stays as it was",
        vmcommon::Quote(bad->key()), host_link::TypeName(bad->value()));
    return;
  }
  for (const auto& member : members) {
    items.push_back({std::string(member.key()), member.value()});
  }
  std::lock_guard lock(orderMutex);
  if (!order.Admit(arrival)) {
    return;  // a message that arrived later has been stored already
  }
  store->ReplaceMetadata(std::move(items));
}

}  // namespace vmtools::metadata_service
