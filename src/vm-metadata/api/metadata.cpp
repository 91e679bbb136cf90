#include "api/metadata.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <optional>

#include "common/format.h"
#include "common/hex.h"
#include "common/json_string.h"
#include "jsonenc/value.h"
#include "metadata/metadata.h"
#include "response/response.h"

namespace vmmeta::api {
namespace {

namespace urls = boost::urls;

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

}  // namespace

vmcommon::Result<std::string> KeyFromTarget(std::string_view target) {
  // The usual target, a plain path of unreserved characters without dot segments, resolves to
  // itself; the full resolution below would find the same key.
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~' || c == '/';
  };
  if (target.starts_with('/') && !target.starts_with("//") &&
      std::all_of(target.begin(), target.end(), plain) && target.find("/.") == target.npos) {
    std::string_view p = target;
    while (!p.empty() && p.back() == '/') {
      p.remove_suffix(1);
    }
    return std::string(p.substr(p.rfind('/') + 1));
  }
  return KeyFromTargetByResolution(target);
}

vmcommon::Result<std::string> KeyFromTargetByResolution(std::string_view target) {
  const auto parseError = [&](std::string_view reason) {
    return vmcommon::Error("parse " + vmcommon::Quote(target) + ": " + std::string(reason));
  };
  if (const auto reason = malformed(target)) {
    return parseError(*reason);
  }
  const std::string escaped = escapeLenient(target);
  const auto reference = urls::parse_uri_reference(escaped);
  if (!reference) {
    return parseError(reference.error().message());
  }
  // Boost.URL 1.81's resolve leaves NUL padding in path() after removing dot segments and keeps
  // "/.." above the root; the buffer it writes is right, so parse that again.
  static const urls::url_view base("http://169.254.169.254/");
  urls::url resolved;
  if (const auto r = urls::resolve(base, *reference, resolved); !r) {
    return parseError(r.error().message());
  }
  const auto reparsed = urls::parse_uri(resolved.buffer());
  if (!reparsed) {
    return parseError(reparsed.error().message());
  }
  std::string path = reparsed->path();
  std::string_view p = path;
  while (p.starts_with("/..") && (p.size() == 3 || p[3] == '/')) {
    p.remove_prefix(3);
  }
  while (!p.empty() && p.back() == '/') {
    p.remove_suffix(1);
  }
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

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
    const auto key = KeyFromTarget(request.Target);
    if (!key) {
      log.Error().Msg("req.URL.Parse error: " + key.error().Text());
      writer.SendErrorResponse("Unable to parse request URL", 500);
      return;
    }
    auto value = store->GetValueByKey(*key);
    if (!value) {
      log.Error().Msg("GetValueByKey error: " + value.error().Text());
      writer.SendErrorResponse(value.error().Text(), 400);
      return;
    }
    writer.SendResponse(ValueResponse{std::move(*value)});
  };
}

}  // namespace vmmeta::api
