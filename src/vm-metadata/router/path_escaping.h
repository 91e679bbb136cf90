#pragma once

#include <string>
#include <string_view>

// The percent-escapes of a request path: decoding them, and the standard escaping that a path's
// decoded form would be written in.
namespace vmmeta::router {

// Decodes the percent-escapes of `raw` into `out`; false when one is malformed.
bool UnescapePath(std::string_view raw, std::string& out);

// Whether `raw` holds only bytes that the standard escaping of a path leaves as they are, so that
// it is its own decoded form and its own standard escaping.
bool IsPlainPath(std::string_view raw);

// Whether `raw` is exactly the standard escaping of `decoded`.
bool IsStandardEscaping(std::string_view decoded, std::string_view raw);

}  // namespace vmmeta::router
