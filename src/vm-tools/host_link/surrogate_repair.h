#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vmtools::host_link {

// Stands between the host's byte stream and Boost.JSON's parser, which rejects a \u escape of a
// lone UTF-16 surrogate (a high one not followed by a low one, or a low one alone) and with it
// the whole message. Each such escape reaches the parser as \uFFFD instead; every other byte
// passes unchanged. Works on chunks cut anywhere: the digits of an escape that the chunk ends in
// are held back (at most 11 bytes) until the next chunk settles them.
//
// Backslashes are paired the way the parser pairs them inside strings ("\\ud83d" is no
// escape). Outside strings the parser fails at the backslash; it resumes at a "{", after which
// the two pairings agree again.
class surrogateRepair {
 public:
  // The next piece of the stream for the parser, taken from `bytes`, which is advanced past what
  // it used. Empty once `bytes` is used up; the piece stays valid until the next call.
  std::string_view next(std::string_view& bytes);

 private:
  static constexpr size_t longestEscape = 12;  // \uXXXX\uXXXX, which settles every escape

  // The bytes from a backslash that need more to be settled, and how many of them (the
  // backslash and the u, which no repair changes) the parser already has.
  std::array<char, longestEscape> held{};
  size_t heldSize = 0;
  size_t heldSent = 0;
  // A piece made from held bytes.
  std::array<char, longestEscape> made{};
  // The replacement digits are the next piece; the digits they replace are already skipped.
  bool replacementDue = false;

  std::string_view settleHeld(std::string_view& bytes);
};

}  // namespace vmtools::host_link
