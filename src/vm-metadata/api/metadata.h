#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "logger/logger.h"
#include "metadata/metadata.h"
#include "router/http.h"

namespace vmmeta::api {

// {"keys":[...]}: the keys in store order.
struct KeysResponse {
  std::vector<std::string> Keys;
};

// {"value":...}: the stored value.
struct ValueResponse {
  boost::json::value Value;
};

vmcommon::Result<std::string> MarshalJSON(const KeysResponse& record);
vmcommon::Result<std::string> MarshalJSON(const ValueResponse& record);

// The handler of the key list of `store`.
router::Handler handleGetMetadataKeys(logger::Logger log,
                                      std::shared_ptr<const metadata::Store> store);

// The handler of one value of `store`; the key is the last element of the request's path.
router::Handler handleGetValueByKey(logger::Logger log,
                                    std::shared_ptr<const metadata::Store> store);

// The key named by the resolved, decoded path of a request's URL: trailing slashes are dropped
// and the text after the last slash is the key.
std::string_view KeyFromPath(std::string_view path);

// The key that a request for `target` looks up: KeyFromPath of the target's URL as the router
// reads it (router::ParseURL). The error carries the parser's text when the target is not a URL
// reference.
vmcommon::Result<std::string> KeyFromTarget(std::string_view target);

}  // namespace vmmeta::api
