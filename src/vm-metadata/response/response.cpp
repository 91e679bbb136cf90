/*
 * Turns records and error texts into HTTP answers. Both public send methods serialise first and
 * touch the router's writer only once the body is complete, so a serialisation failure can still
 * become a clean 500 answer.
 */
#include "response/response.h"

#include "common/json_string.h"

namespace vmmeta::response {

vmcommon::Result<std::string> MarshalJSON(const ErrorResponse& record) {
  std::string out = "{\"error\":";
  vmcommon::AppendJsonString(out, record.Error, vmcommon::JsonEscaping::Html);
  out += '}';
  return out;
}

void Writer::SendErrorResponse(std::string_view err, int statusCode) {
  const vmcommon::Result<std::string> body = MarshalJSON(ErrorResponse{std::string(err)});
  if (!body) {
    sendInternalServerError();
    return;
  }
  sendJSONResponse(*body, statusCode);
}

void Writer::sendInternalServerError() {
  // Dereferenced without a check because the ErrorResponse overload has no failing path.
  sendJSONResponse(*MarshalJSON(ErrorResponse{"Internal Server Error"}), 500);
}

void Writer::sendJSONResponse(std::string_view body, int statusCode) {
  writer.Header().Set("Content-Type", "application/json");
  writer.WriteHeader(statusCode);
  writer.Write(body);
}

}  // namespace vmmeta::response
