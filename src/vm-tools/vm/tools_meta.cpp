#include <string>
#include <vector>

#include "common/format.h"
#include "metadata/processor.h"
#include "tools.h"
#include "utils/log.h"

namespace vmtools::vm {

void processMetadata(const boost::json::value& data) {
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
  for (const auto& member : members) {
    if (!member.value().is_string()) {
      utils::Logf(
          "Ignoring vm_metadata: the value of {} is {}, not a text; the metadata stays as it was",
          vmcommon::Quote(member.key()), TypeName(member.value()));
      return;
    }
    items.push_back({std::string(member.key()), member.value()});
  }
  vmmeta::metadata::ReplaceMetadata(std::move(items));
}

}  // namespace vmtools::vm
