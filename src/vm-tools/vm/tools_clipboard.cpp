/*
 * Both handlers ignore their payload and only log that the clipboard action is unhandled.
 */
#include "tools.h"
#include "utils/log.h"

namespace vmtools::vm {

void Tools::clipboard(const boost::json::value&) { utils::Log("Unhandled action: clipboard"); }
void Tools::listenForClipboard(const boost::json::value&) {
  utils::Log("Unhandled action: clipboard_init");
}

}  // namespace vmtools::vm
