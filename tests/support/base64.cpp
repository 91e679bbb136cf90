/*
 * Encodes bytes as base64 by packing three at a time into 24 bits and cutting those into four
 * 6-bit alphabet indexes.
 */
#include "support/base64.h"

#include <algorithm>
#include <cstdint>

namespace testkit {

std::string Base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    for (size_t k = 0; k < 4; ++k) {
      // A group of n bytes yields n + 1 letters: "M" alone gives "TQ==".
      out.push_back(k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

}  // namespace testkit
