#include "utils/state_record.h"

#include <string>

namespace vmtools::utils {

std::string ClipStateText(const std::string& text) {
  if (text.size() <= StateTextLimit) {
    return text;
  }
  size_t end = StateTextLimit;
  // Not in the middle of a character: back over its continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
    --end;
  }
  return text.substr(0, end) + "\u2026";
}

}  // namespace vmtools::utils
