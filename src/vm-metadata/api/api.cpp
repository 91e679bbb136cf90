/*
 * Connects the two metadata handlers to their routes; each handler gets its own copies of the
 * logger and the shared pointer.
 */
#include "api/api.h"

#include "api/metadata.h"

namespace vmmeta::api {

void AddMetadataRoutes(router::Router& r, const std::shared_ptr<const metadata::Store>& store) {
  const logger::Logger log = r.GetLogger();
  r.AddRoutes("/metadata", [log, &store](router::Mux& sub) {
    sub.Get("/", handleGetMetadataKeys(log, store));
    sub.Get("/*", handleGetValueByKey(log, store));
  });
}

}  // namespace vmmeta::api
