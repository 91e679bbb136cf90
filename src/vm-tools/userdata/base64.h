#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vmtools::userdata {

// Decodes standard base64 (RFC 4648 alphabet, "=" padding required). Bits left over in the last
// character are ignored. The error names the zero-based byte at which the input went wrong:
// "illegal base64 data at input byte 4".
vmcommon::Result<std::string> decodeBase64(std::string_view text);

}  // namespace vmtools::userdata
