#pragma once

#include <memory>

#include "metadata/metadata.h"
#include "router/router.h"

// The metadata HTTP API: GET /metadata (the keys) and GET /metadata/<key> (one value).
namespace vmmeta::api {

// Mounts the metadata routes under "/metadata", answering from `store`. Call once, before
// serving begins.
void AddMetadataRoutes(router::Router& r, const std::shared_ptr<const metadata::Store>& store);

}  // namespace vmmeta::api
