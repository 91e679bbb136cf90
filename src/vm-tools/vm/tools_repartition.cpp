#include "tools.h"
#include "utils/log.h"

namespace vmtools::vm {

void Tools::repartition(const boost::json::value&) { utils::Log("Unhandled action: vm_repartition"); }

}  // namespace vmtools::vm
