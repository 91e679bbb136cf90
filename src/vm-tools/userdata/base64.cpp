#include "userdata/base64.h"

#include <array>
#include <cstdint>

namespace vmtools::userdata {
namespace {

constexpr uint8_t invalid = 0xff;

constexpr std::array<uint8_t, 256> decodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) {
    entry = invalid;
  }
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr std::array<uint8_t, 256> decoding = decodeTable();

vmcommon::Error corrupt(size_t position) {
  return vmcommon::Error("illegal base64 data at input byte " + std::to_string(position));
}

}  // namespace

// Works through the input four characters at a time. A quantum may end early only with "=" or
// "==", after which nothing may follow; the positions in the errors are those at which that
// rule, or the alphabet, was broken.
vmcommon::Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  const size_t n = text.size();
  while (si < n) {
    uint32_t quantum[4] = {0, 0, 0, 0};
    size_t have = 4;
    for (size_t j = 0; j < 4; ++j) {
      if (si == n) {
        // Padding is required, so a quantum cut short by the end is broken where it began.
        return corrupt(si - j);
      }
      const unsigned char in = static_cast<unsigned char>(text[si]);
      ++si;
      if (decoding[in] != invalid) {
        quantum[j] = decoding[in];
        continue;
      }
      if (in != '=' || j < 2) {
        return corrupt(si - 1);
      }
      if (j == 2) {
        // "==" is expected; the first "=" has been read.
        if (si == n) {
          return corrupt(n);
        }
        if (text[si] != '=') {
          return corrupt(si - 1);
        }
        ++si;
      }
      if (si < n) {
        return corrupt(si);
      }
      have = j;
      break;
    }
    const uint32_t value = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out.push_back(static_cast<char>(value >> 16));
    if (have >= 3) {
      out.push_back(static_cast<char>((value >> 8) & 0xff));
    }
    if (have == 4) {
      out.push_back(static_cast<char>(value & 0xff));
    }
  }
  return out;
}

}  // namespace vmtools::userdata
