#include "api/api.h"

#include "api/metadata.h"

namespace vmmeta::api {

void AddMetadataRoutes(router::Router& r) {
  const logger::Logger log = r.GetLogger();
  r.AddRoutes("/metadata", [log](router::Mux& sub) {
    sub.Get("/", handleGetMetadataKeys(log));
    sub.Get("/*", handleGetValueByKey(log));
  });
}

}  // namespace vmmeta::api
