/*
 * Answers the two metadata queries. Each handler wraps the router's writer, asks the store, and
 * either logs the failure and sends an error body or passes a record to SendResponse, which
 * serialises it with the overloads here. The by-key handler uses the path already parsed into the
 * request, while KeyFromTarget parses a raw target first; both then apply KeyFromPath.
 */
#include "api/metadata.h"

#include "common/json_string.h"
#include "jsonenc/value.h"
#include "metadata/metadata.h"
#include "response/response.h"
#include "router/target.h"

namespace vmmeta::api {

// The result is a view into `path` and lives no longer than it. "/metadata/a/b/" gives "b"; a path
// of slashes alone gives an empty key.
std::string_view KeyFromPath(std::string_view path) {
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  // With no slash left, rfind returns npos and adding 1 wraps to 0, so the whole text is the key.
  return path.substr(path.rfind('/') + 1);
}

vmcommon::Result<std::string> KeyFromTarget(std::string_view target) {
  const router::ResolvedURL url = router::ParseURL(target);
  if (!url.Error.empty()) {
    return vmcommon::Error(url.Error);
  }
  // Copied into a string because the view would point into `url`, which ends with this function.
  return std::string(KeyFromPath(url.Path));
}

// SendResponse finds this overload by argument-dependent lookup, so it has to stay in the
// namespace of its record.
vmcommon::Result<std::string> MarshalJSON(const KeysResponse& record) {
  std::string out = "{\"keys\":";
  if (record.Keys.empty()) {
    // An empty list is an array, never null.
    out += "[]";
  } else {
    out += '[';
    for (size_t i = 0; i < record.Keys.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      vmcommon::AppendJsonString(out, record.Keys[i], vmcommon::JsonEscaping::Html);
    }
    out += ']';
  }
  out += '}';
  return out;
}

vmcommon::Result<std::string> MarshalJSON(const ValueResponse& record) {
  std::string out = "{\"value\":";
  if (!jsonenc::AppendValue(out, record.Value)) {
    return vmcommon::Error("json: unsupported value: the value holds NaN or an infinity");
  }
  out += '}';
  return out;
}

router::Handler handleGetMetadataKeys(logger::Logger log,
                                      std::shared_ptr<const metadata::Store> store) {
  return [log, store = std::move(store)](router::ResponseWriter& w, router::Request&) {
    response::Writer writer = response::New(w);
    auto keys = store->GetMetadataKeys();
    if (!keys) {
      log.Error().Msg("GetMetadataKeys error: " + keys.error().Text());
      writer.SendErrorResponse(
          "Unable to get KIVO_VM_METADATA env or is provided an invalid json object.", 400);
      return;
    }
    writer.SendResponse(KeysResponse{std::move(*keys)});
  };
}

router::Handler handleGetValueByKey(logger::Logger log,
                                    std::shared_ptr<const metadata::Store> store) {
  return [log, store = std::move(store)](router::ResponseWriter& w, router::Request& request) {
    response::Writer writer = response::New(w);
    if (!request.URL.Error.empty()) {
      log.Error().Msg("req.URL.Parse error: " + request.URL.Error);
      writer.SendErrorResponse("Unable to parse request URL", 500);
      return;
    }
    auto value = store->GetValueByKey(KeyFromPath(request.URL.Path));
    if (!value) {
      log.Error().Msg("GetValueByKey error: " + value.error().Text());
      writer.SendErrorResponse(value.error().Text(), 400);
      return;
    }
    writer.SendResponse(ValueResponse{std::move(*value)});
  };
}

}  // namespace vmmeta::api
