#include "router/target.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <optional>

#include "common/format.h"
#include "common/hex.h"
#include "router/path_escaping.h"

namespace vmmeta::router {
namespace {

namespace urls = boost::urls;

// The usual target: a path of unreserved characters and slashes without dot segments. It is its
// own route path and its own resolved, decoded URL path.
bool isPlainTarget(std::string_view target) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~' || c == '/';
  };
  return target.starts_with('/') && !target.starts_with("//") &&
         std::all_of(target.begin(), target.end(), plain) && target.find("/.") == target.npos;
}

// The path part of a request target, escapes kept.
std::string_view rawPathOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path[0] == '/' || path == "*") {
    return path;
  }
  const size_t scheme = path.find("://");
  if (scheme == std::string_view::npos) {
    return path;
  }
  const size_t slash = path.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view() : path.substr(slash);
}

// Characters that a lenient URL parser takes in a path or query but RFC 3986 does not.
bool needsPercent(unsigned char c) {
  if (c >= 0x80) {
    return true;
  }
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

// The reasons a target is no URL at all, in the words of the usual URL parsers; none when the
// strict parser is to decide.
std::optional<std::string> malformed(std::string_view target) {
  const auto isHex = [](char digit) { return vmcommon::HexDigitValue(digit) >= 0; };
  for (size_t i = 0; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (c < 0x20 || c == 0x7f) {
      return std::string("net/url: invalid control character in URL");
    }
    if (c == '%' && (i + 2 >= target.size() || !isHex(target[i + 1]) || !isHex(target[i + 2]))) {
      return "invalid URL escape " + vmcommon::Quote(target.substr(i, 3));
    }
  }
  return std::nullopt;
}

// The target with raw UTF-8 and the other characters that clients send unescaped although
// RFC 3986 wants them escaped (a raw "ä", "{", "|") percent-encoded, so that the strict parser
// takes what a lenient one would. Decoding gives the same bytes back. The scheme and authority
// of an absolute target stay as they are, and so does the first "#".
std::string escapeLenient(std::string_view target) {
  size_t pathStart = 0;
  if (target.empty() || target[0] != '/') {
    if (const size_t scheme = target.find("://"); scheme != std::string_view::npos) {
      pathStart = target.find_first_of("/?#", scheme + 3);
      if (pathStart == std::string_view::npos) {
        return std::string(target);
      }
    }
  }
  std::string out(target.substr(0, pathStart));
  bool fragment = false;
  for (size_t i = pathStart; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (needsPercent(c) || (c == '#' && fragment)) {
      out.push_back('%');
      out.push_back(vmcommon::UpperHexDigit(c >> 4));
      out.push_back(vmcommon::UpperHexDigit(c));
      continue;
    }
    fragment = fragment || c == '#';
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Drops the last segment of `out`, with the slash before it.
void dropLastSegment(std::string& out) {
  const size_t slash = out.rfind('/');
  out.resize(slash == std::string::npos ? 0 : slash);
}

// The path without its dot segments (RFC 3986, 5.2.4): only the literal segments "." and "..";
// the path is still escaped, so an escaped dot stays part of its segment.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment(out);
    } else if (in == "/..") {
      in = "/";
      dropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The first segment, with the slash before it.
      const size_t end = std::min(in.find('/', 1), in.size());
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

}  // namespace

std::string RoutePathOf(std::string_view target) {
  const std::string_view raw = rawPathOf(target);
  // Most paths hold only characters that need no escape: decoded and raw are the same.
  if (IsPlainPath(raw)) {
    return std::string(raw);
  }
  std::string decoded;
  if (!UnescapePath(raw, decoded)) {
    return std::string(raw);
  }
  if (raw == "*" || IsStandardEscaping(decoded, raw)) {
    return decoded;
  }
  return std::string(raw);
}

ResolvedURL ParseURL(std::string_view target) {
  // The full resolution below would find the plain target itself.
  if (isPlainTarget(target)) {
    return {.Path = std::string(target), .Error = {}};
  }
  return ResolveURL(target);
}

ResolvedURL ResolveURL(std::string_view target) {
  const auto parseError = [&](std::string_view reason) {
    return ResolvedURL{.Path = {},
                       .Error = "parse " + vmcommon::Quote(target) + ": " + std::string(reason)};
  };
  if (const auto reason = malformed(target)) {
    return parseError(*reason);
  }
  const std::string escaped = escapeLenient(target);
  const auto reference = urls::parse_uri_reference(escaped);
  if (!reference) {
    return parseError(reference.error().message());
  }
  // The path of the reference resolved against the request's own URL, http://169.254.169.254/
  // (RFC 3986, 5.2.2), whose path "/" a relative path is merged with; then decoded. Boost.URL's
  // own resolve is not used: it takes an escaped dot ("%2E") for a dot segment, decodes "%2F"
  // before it removes them and, in 1.81, keeps "/.." above the root.
  const std::string_view path = reference->encoded_path();
  std::string merged;
  if (reference->has_scheme() || reference->has_authority() || path.starts_with('/')) {
    merged = path;
  } else if (path.empty()) {
    merged = "/";
  } else {
    merged = "/" + std::string(path);
  }
  ResolvedURL url;
  if (!UnescapePath(removeDotSegments(merged), url.Path)) {
    return parseError("invalid URL escape");
  }
  return url;
}

void ReadTarget(Request& request) {
  const std::string_view target = request.Target;
  // Assigned in place: the buffers stay for the connection's next request.
  if (isPlainTarget(target)) {
    request.Route.RoutePath.assign(target);
    request.URL.Path.assign(target);
    request.URL.Error.clear();
    return;
  }
  if (const std::string_view raw = rawPathOf(target); IsPlainPath(raw)) {
    request.Route.RoutePath.assign(raw);
  } else {
    request.Route.RoutePath = RoutePathOf(target);
  }
  if (request.Route.RoutePath.empty()) {
    request.Route.RoutePath = "/";
  }
  request.URL = ResolveURL(target);
}

}  // namespace vmmeta::router
