#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "router/http.h"

// JSON answers of the HTTP API.
namespace vmmeta::response {

// The answer of every failed request: {"error":"..."}.
struct ErrorResponse {
  std::string Error;
};

// The compact JSON of the record; an error when it cannot be serialised.
vmcommon::Result<std::string> MarshalJSON(const ErrorResponse& record);

// Writes the answer of one request; logs nothing.
class Writer {
 public:
  explicit Writer(router::ResponseWriter& w) : writer(w) {}

  // Sends the JSON of `record` (anything with a MarshalJSON overload) with status 200, or
  // {"error":"Internal Server Error"} with 500 when it cannot be serialised.
  template <class Record>
  void SendResponse(const Record& record) {
    const vmcommon::Result<std::string> body = MarshalJSON(record);
    if (!body) {
      sendInternalServerError();
      return;
    }
    sendJSONResponse(*body, 200);
  }

  // Sends {"error": err} with `statusCode`.
  void SendErrorResponse(std::string_view err, int statusCode);

  // Content-Type "application/json", the status, then the body; a body that cannot be written
  // (the client has gone) is ignored.
  void sendJSONResponse(std::string_view body, int statusCode);

 private:
  void sendInternalServerError();

  router::ResponseWriter& writer;
};

inline Writer New(router::ResponseWriter& w) { return Writer(w); }

}  // namespace vmmeta::response
