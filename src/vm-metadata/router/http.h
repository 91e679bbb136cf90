#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP request and answer as the router and the handlers see them, apart from any server
// library: the server fills a Request, and collects what a handler writes to a ResponseWriter.
namespace vmmeta::router {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // The first value of the field, or the empty text.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  // Replaces every value of the field by `value`.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Clear() { fields.clear(); }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& All() const {
    return fields;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields;
};

// The routing state of one request, shared by the root and its sub-routers.
struct RouteContext {
  std::string RoutePath;               // what the current multiplexer matches; empty at the root
  std::vector<std::string> URLParams;  // what each "*" matched, outermost first
};

// The request target as a URL, read once by the router for the handlers: the target taken as a URL
// reference and resolved against the request's own URL (RFC 3986), which removes the dot segments
// "." and ".." from its path (their escapes, such as "%2E", are no dot segments), then
// percent-decoded.
struct ResolvedURL {
  std::string Path;   // the decoded path; the query is not part of it
  std::string Error;  // why the target is no URL reference; empty when it is one (Path is then set)
};

struct Request {
  std::string Method;              // as received, case kept
  std::string Target;              // as received: path and query, or an absolute URL
  std::string Proto = "HTTP/1.1";  // protocol version as text
  std::string Host;                // the absolute target's host, else the Host header
  std::string RemoteAddr;          // "ip:port" of the peer; the real-IP step may replace it
  Headers Header;

  // Set by the router's steps.
  std::string RequestID;
  std::chrono::steady_clock::time_point Deadline{};
  RouteContext Route;
  ResolvedURL URL;
};

// Where a handler writes its answer. The first status wins; a body write without a status
// sends 200 first. Header changes after the status has been set have no effect.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Returns the number of bytes taken.
  virtual size_t Write(std::string_view body) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The router's own answers with a body: `text`, a short text that says why, as plain text that
// no browser takes for anything else.
void WritePlainText(ResponseWriter& w, int status, std::string_view text);

// The host of the request: the host of an absolute-form target, else the Host header's value.
std::string RequestHost(std::string_view target, std::string_view hostHeader);

// The text of a status code's reason phrase ("OK", "Not Found"); empty for unknown codes.
std::string_view StatusText(int status);

}  // namespace vmmeta::router
