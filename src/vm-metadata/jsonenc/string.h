#pragma once

#include <string>
#include <string_view>

// Writing JSON strings for the service's two outputs, whose escaping rules differ.
namespace vmmeta::jsonenc {

enum class Escaping {
  // The service log: '"' and '\\' escaped; \b \f \n \r \t as two characters; the other controls
  // and 0x7F as \u00xx; everything else, '<' '>' '&' included, unchanged.
  Log,
  // HTTP answers: as Log, but 0x7F unchanged, and '<' '>' '&' U+2028 U+2029 as \u escapes so
  // that a body can never be taken for markup.
  Html,
};

// Appends `text` in double quotes. A byte that is not part of valid UTF-8 is written as \ufffd.
void AppendString(std::string& out, std::string_view text, Escaping escaping);

}  // namespace vmmeta::jsonenc
