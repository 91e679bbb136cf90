/*
 * Ignores the payload and only logs vm_initialize as unhandled.
 */
#include "tools.h"
#include "utils/log.h"

namespace vmtools::vm {

void Tools::processMounts(const boost::json::value&) { utils::Log("Unhandled action: vm_initialize"); }

}  // namespace vmtools::vm
