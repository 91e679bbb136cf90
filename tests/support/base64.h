#pragma once

#include <string>
#include <string_view>

namespace testkit {

// Standard base64 with padding, as the host encodes a userdata script.
std::string Base64(std::string_view bytes);

}  // namespace testkit
