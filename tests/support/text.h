#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// How many times `piece` stands in `text`, none overlapping.
size_t CountOf(std::string_view text, std::string_view piece);

// `piece` `times` times over.
std::string Repeat(std::string_view piece, size_t times);

// `text` with every `from` replaced by `to`.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// The text cut at its line feeds, without them; a last line without one counts.
std::vector<std::string> Lines(std::string_view text);

// The plain log with the "YYYY/MM/DD HH:MM:SS " stamp that begins each entry removed.
std::string Unstamped(std::string_view log);

}  // namespace testkit
