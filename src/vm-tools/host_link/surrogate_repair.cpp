#include "host_link/surrogate_repair.h"

#include <algorithm>
#include <cstring>

#include "common/hex.h"

namespace vmtools::host_link {
namespace {

constexpr std::string_view replacementDigits = "FFFD";

// What becomes of the escape at the start of some bytes.
enum class verdict {
  NeedMore,  // the bytes end before it is known
  Keep,      // `length` bytes go on unchanged
  Replace,   // a lone surrogate: its four digits become the replacement's
};

struct escapeVerdict {
  verdict what;
  size_t length = 0;
};

// Up to four hexadecimal digits from `at`: how many there are before another byte or the end,
// and their value.
struct hexRun {
  size_t digits = 0;
  unsigned value = 0;
};

hexRun readHex(std::string_view s, size_t at) {
  hexRun run;
  while (run.digits < 4 && at + run.digits < s.size()) {
    const int digit = vmcommon::HexDigitValue(s[at + run.digits]);
    if (digit < 0) {
      break;
    }
    run.value = run.value << 4 | static_cast<unsigned>(digit);
    ++run.digits;
  }
  return run;
}

// Whether the digits read so far may still end as a value in [least, most].
bool mayEndIn(hexRun run, unsigned least, unsigned most) {
  const unsigned shift = 4 * (4 - static_cast<unsigned>(run.digits));
  const unsigned smallest = run.value << shift;
  const unsigned largest = smallest | ((1U << shift) - 1);
  return largest >= least && smallest <= most;
}

// `s` starts with a backslash; at most 12 bytes of it are looked at, which settle any escape.
// A malformed escape is kept: the parser rejects it as it always did.
escapeVerdict judge(std::string_view s) {
  if (s.size() < 2) {
    return {verdict::NeedMore};
  }
  if (s[1] != 'u') {
    return {verdict::Keep, 2};
  }
  const hexRun first = readHex(s, 2);
  if (first.digits < 4) {
    if (2 + first.digits == s.size() && mayEndIn(first, 0xD800, 0xDFFF)) {
      return {verdict::NeedMore};
    }
    return {verdict::Keep, 2 + first.digits};
  }
  if (first.value < 0xD800 || first.value > 0xDFFF) {
    return {verdict::Keep, 6};
  }
  if (first.value >= 0xDC00) {
    return {verdict::Replace, 6};  // a low surrogate with no high one just before it
  }
  // A high surrogate pairs only with a low one that follows at once. When anything else
  // follows, the high one is replaced and what follows is judged on its own.
  for (size_t i = 6; i < 8; ++i) {
    if (i == s.size()) {
      return {verdict::NeedMore};
    }
    if (s[i] != "\\u"[i - 6]) {
      return {verdict::Replace, 6};
    }
  }
  const hexRun second = readHex(s, 8);
  if (second.digits == 4) {
    if (second.value >= 0xDC00 && second.value <= 0xDFFF) {
      return {verdict::Keep, 12};
    }
    return {verdict::Replace, 6};
  }
  if (8 + second.digits == s.size() && mayEndIn(second, 0xDC00, 0xDFFF)) {
    return {verdict::NeedMore};
  }
  return {verdict::Replace, 6};
}

// The first backslash from `at`, or the end. Texts have escapes close together or none at all
// (base64 scripts): a few bytes are looked at one by one before memchr's wide search, whose
// start costs as much as a dozen of them.
size_t findBackslash(std::string_view s, size_t at) {
  for (const size_t near = std::min(s.size(), at + 16); at < near; ++at) {
    if (s[at] == '\\') {
      return at;
    }
  }
  const void* found = at < s.size() ? std::memchr(s.data() + at, '\\', s.size() - at) : nullptr;
  return found == nullptr ? s.size()
                          : static_cast<size_t>(static_cast<const char*>(found) - s.data());
}

}  // namespace

std::string_view surrogateRepair::next(std::string_view& bytes) {
  if (replacementDue) {
    replacementDue = false;
    return replacementDigits;
  }
  // A held escape is settled first, with as many bytes of the new ones as it needs.
  while (heldSize > 0 && !bytes.empty()) {
    const std::string_view piece = settleHeld(bytes);
    if (!piece.empty()) {
      return piece;
    }
  }
  if (bytes.empty()) {
    return {};
  }
  // Only backslashes need a look.
  for (size_t at = 0;;) {
    const size_t slash = findBackslash(bytes, at);
    if (slash == bytes.size()) {
      const std::string_view piece = bytes;
      bytes = {};
      return piece;
    }
    // Most escapes are no surrogate's, which their first two bytes after the backslash show
    // (\n, \", \u00e9): passed over without a closer look.
    if (slash + 2 < bytes.size() && (bytes[slash + 1] != 'u' || (bytes[slash + 2] | 0x20) != 'd')) {
      at = slash + 2;
      continue;
    }
    const escapeVerdict escape = judge(bytes.substr(slash, longestEscape));
    if (escape.what == verdict::Keep) {
      at = slash + escape.length;
      continue;
    }
    if (escape.what == verdict::Replace) {
      const std::string_view piece = bytes.substr(0, slash + 2);
      bytes.remove_prefix(slash + 6);
      replacementDue = true;
      return piece;
    }
    const std::string_view rest = bytes.substr(slash);
    std::copy(rest.begin(), rest.end(), held.begin());
    heldSize = rest.size();
    // The backslash and the u go on at once, so that a backslash outside any string fails as
    // soon as it arrives, not only once the next chunk settles the escape.
    heldSent = std::min<size_t>(heldSize, 2);
    const std::string_view piece = bytes.substr(0, slash + heldSent);
    bytes = {};
    return piece;
  }
}

std::string_view surrogateRepair::settleHeld(std::string_view& bytes) {
  const size_t borrowed = std::min(bytes.size(), longestEscape - heldSize);
  std::copy_n(bytes.begin(), borrowed, held.begin() + static_cast<std::ptrdiff_t>(heldSize));
  const escapeVerdict escape = judge(std::string_view(held.data(), heldSize + borrowed));
  if (escape.what == verdict::NeedMore) {  // all of `bytes` was borrowed
    heldSize += borrowed;
    bytes = {};
    const size_t sendable = std::min<size_t>(heldSize, 2);
    const std::string_view piece(held.data() + heldSent, sendable - heldSent);
    heldSent = sendable;
    return piece;
  }
  const auto from = held.begin() + static_cast<std::ptrdiff_t>(heldSent);
  const auto end =
      escape.what == verdict::Keep
          ? std::copy(from, held.begin() + static_cast<std::ptrdiff_t>(escape.length), made.begin())
          : std::copy(replacementDigits.begin(), replacementDigits.end(),
                      std::copy(from, held.begin() + 2, made.begin()));
  if (escape.length >= heldSize) {
    bytes.remove_prefix(escape.length - heldSize);
    heldSize = 0;
  } else {
    // A replaced high surrogate: the bytes held after it begin an escape of their own.
    std::copy(held.begin() + static_cast<std::ptrdiff_t>(escape.length),
              held.begin() + static_cast<std::ptrdiff_t>(heldSize), held.begin());
    heldSize -= escape.length;
  }
  heldSent = 0;
  return {made.data(), static_cast<size_t>(end - made.begin())};
}

}  // namespace vmtools::host_link
