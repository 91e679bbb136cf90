#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "router/http.h"

// The request log line: one line a request, written to the service's standard output once the
// request has been answered.
namespace vmmeta::router {

// Passes the answer on to `inner`, recording the first status (the one that counts) and the body
// bytes, for the request log line.
class AnswerRecorder final : public ResponseWriter {
 public:
  explicit AnswerRecorder(ResponseWriter& w) : inner(w) {}
  Headers& Header() override { return inner.Header(); }
  void WriteHeader(int code) override;
  size_t Write(std::string_view body) override;

  [[nodiscard]] int Status() const { return status; }  // 0 while nothing was answered
  [[nodiscard]] size_t Bytes() const { return bytes; }

 private:
  ResponseWriter& inner;
  bool wroteHeader = false;
  int status = 0;
  size_t bytes = 0;
};

// Writes the lines: "YYYY/MM/DD HH:MM:SS [id] "GET http://host/target HTTP/1.1" from addr - 200
// 14B in 20.4µs", in colours when the output is a character device.
class RequestLog {
 public:
  // Lines for `output`, which the caller writes them to.
  explicit RequestLog(int output);

  [[nodiscard]] int Output() const { return output; }

  // Appends the line of `request`, answered with `status` and `bytes` body bytes in `elapsed`, to
  // `out`. Any thread.
  void Append(std::string& out, const Request& request, int status, size_t bytes,
              std::chrono::nanoseconds elapsed) const;

 private:
  int output;
  bool colour;
};

}  // namespace vmmeta::router
