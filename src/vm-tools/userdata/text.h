#pragma once

#include <string>
#include <string_view>

namespace vmtools::userdata {

// Whether `c` has Unicode's White_Space property: tab, line feed, vertical tab, form feed,
// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool isWhiteSpace(char32_t c);

// `text` without any White_Space character, wherever it stands. Bytes that are not UTF-8 are
// kept as they are.
std::string stripWhitespace(std::string_view text);

// `text` without its leading and trailing White_Space characters.
std::string_view trimWhitespace(std::string_view text);

}  // namespace vmtools::userdata
