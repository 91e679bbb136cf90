// The metadata key of a request target, the route path the router matches and the lower-case
// form the store compares: no crash on any target; a key never holds a slash; a query changes
// nothing; and any bytes, sent percent-encoded as the last path element, come back as the key.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/metadata.h"
#include "fuzz_check.h"
#include "metadata/metadata.h"
#include "router/target.h"

namespace {

std::string percentEncoded(std::string_view bytes) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

void checkLower(std::string_view text) {
  const std::string lower = vmmeta::metadata::ToLower(text);
  FUZZ_CHECK(kivofuzz::IsValidUtf8(lower));
  FUZZ_CHECK(vmmeta::metadata::ToLower(lower) == lower);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target = kivofuzz::AsText(data, size);
  (void)vmmeta::router::RoutePathOf(target);
  checkLower(target);

  const auto key = vmmeta::api::KeyFromTarget(target);
  if (key) {
    FUZZ_CHECK(key->find('/') == std::string::npos);
    checkLower(*key);
    if (target.find_first_of("?#") == std::string_view::npos) {
      const auto withQuery = vmmeta::api::KeyFromTarget(std::string(target) + "?a=/b/c#/d");
      FUZZ_CHECK(withQuery);
      FUZZ_CHECK(*withQuery == *key);
    }
  } else {
    FUZZ_CHECK(key.error().Text().starts_with("parse \""));
  }

  // The input as a key: every byte escaped. Only a slash makes it more than one element; an
  // escaped dot is no dot segment, so "." and ".." come back too.
  if (!target.empty() && target.find('/') == std::string_view::npos) {
    const auto element = vmmeta::api::KeyFromTarget("/metadata/" + percentEncoded(target));
    FUZZ_CHECK(element);
    FUZZ_CHECK(*element == target);
  }
  return 0;
}
