/*
 * Stores header fields as a flat list searched by linear scan, and supplies the small text helpers
 * used around an answer. Lookup and replacement share one case-insensitive name comparison, while
 * Add skips it so that a field can occur several times. WritePlainText goes through the
 * ResponseWriter interface, so it works the same on a wrapping writer.
 */
#include "router/http.h"

#include <algorithm>

#include "common/ascii.h"

namespace vmmeta::router {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (vmcommon::EqualFoldAscii(n, name)) {
      // The view points into the stored value, so a later Set, Add or Clear can leave it dangling.
      return v;
    }
  }
  return {};
}

void Headers::Set(std::string name, std::string value) {
  // Erasing before appending leaves exactly one entry, which moves to the end of the list.
  std::erase_if(fields,
                [&](const auto& field) { return vmcommon::EqualFoldAscii(field.first, name); });
  fields.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields.emplace_back(std::move(name), std::move(value));
}

void WritePlainText(ResponseWriter& w, int status, std::string_view text) {
  // Both fields must be set before WriteHeader, after which header changes are ignored.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
}

std::string RequestHost(std::string_view target, std::string_view hostHeader) {
  if (target.empty() || target[0] == '/' || target == "*") {
    return std::string(hostHeader);
  }
  const size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) {
    return std::string(hostHeader);
  }
  std::string_view rest = target.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  return std::string(rest.empty() ? hostHeader : rest);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

}  // namespace vmmeta::router
