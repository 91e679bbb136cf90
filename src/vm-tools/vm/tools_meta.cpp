#include "tools.h"
#include "utils/log.h"

namespace vmtools::vm {

void processMetadata(const boost::json::value&) { utils::Log("Unhandled action: vm_metadata"); }

}  // namespace vmtools::vm
