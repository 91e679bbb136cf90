#pragma once

#include "router/router.h"

// The metadata HTTP API: GET /metadata (the keys) and GET /metadata/<key> (one value).
namespace vmmeta::api {

// Mounts the metadata routes under "/metadata". Call once, before serving begins.
void AddMetadataRoutes(router::Router& r);

}  // namespace vmmeta::api
