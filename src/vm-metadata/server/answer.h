#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "router/router.h"

namespace vmmeta::server {

// Collects a handler's answer; the connection sends it whole once the router returns. Header
// changes after the status has been set go to a scratch copy that is never sent.
class bufferedResponse final : public router::ResponseWriter {
 public:
  router::Headers& Header() override { return status == 0 ? header : late; }
  void WriteHeader(int code) override {
    if (status == 0) {
      status = code;
    }
  }
  size_t Write(std::string_view data) override {
    WriteHeader(200);
    if (bodyAllowed()) {
      body.append(data);
    }
    return data.size();
  }

  // Ready for the next answer; the buffers are kept (the connection drops them when too large).
  void Reset() {
    status = 0;
    header.Clear();
    late.Clear();
    body.clear();
  }

  // Appends the status line, the headers and (unless `head`) the body to `out`.
  void Serialize(std::string& out, bool head, bool close, bool http10);

 private:
  [[nodiscard]] bool bodyAllowed() const {
    return !(status < 200 || status == 204 || status == 304);
  }

  int status = 0;
  router::Headers header;
  router::Headers late;
  std::string body;
};

}  // namespace vmmeta::server
