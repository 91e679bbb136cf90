#pragma once

#include <string>
#include <string_view>

// JSON strings as this system writes them: the agent's envelopes and status record, the
// metadata service's log and answers. Two escaping rules, for text read as a log line and for
// text a browser might render.
namespace vmcommon {

enum class JsonEscaping {
  // Log lines and records: '"' and '\\' escaped; \b \f \n \r \t as two characters; the other
  // controls and 0x7F as \u00xx; everything else, '<' '>' '&' included, unchanged.
  Log,
  // HTTP answers and envelopes: as Log, but 0x7F unchanged, and '<' '>' '&' U+2028 U+2029 as
  // \u escapes so that a body can never be taken for markup.
  Html,
};

// Appends `text` in double quotes. A byte that is not part of valid UTF-8 is written as \ufffd.
void AppendJsonString(std::string& out, std::string_view text, JsonEscaping escaping);

}  // namespace vmcommon
