/*
 * Keeps the metadata entries and finds them without regard to case. Store takes the lock and
 * delegates to Metadata, which scans its items in order. Both sides of a comparison go through
 * forEachLowered: the requested key is lowered once into a string, and each stored key is lowered
 * on the fly and matched against it. LowerRune supplies the mapping beyond ASCII from a table of
 * runs.
 */
#include "metadata/metadata.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/ascii.h"
#include "common/utf8.h"
#include "metadata/lower_table.h"

namespace vmmeta::metadata {
namespace {

constexpr std::string_view noMetadata = "No metadata is provided.";
constexpr std::string_view noSuchKey = "Unable to find metadata value by provided key ";
constexpr char32_t replacementChar = 0xfffd;

// Calls `emit` with the lowered code point of every character of `text`, U+FFFD for a byte
// that is not part of valid UTF-8.
template <class Emit>
void forEachLowered(std::string_view text, Emit emit) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      emit(static_cast<char32_t>(vmcommon::AsciiLower(b)));
      ++i;
      continue;
    }
    const vmcommon::DecodedRune r = vmcommon::DecodeRune(text.substr(i));
    emit(r.valid ? LowerRune(r.codepoint) : replacementChar);
    i += r.length;
  }
}

// Whether the lowered form of `key` is byte for byte `lowered`, without building it: the lookup
// runs for every request and every item.
bool loweredEquals(std::string_view key, std::string_view lowered) {
  size_t pos = 0;
  bool equal = true;
  forEachLowered(key, [&](char32_t c) {
    // The walk over `key` cannot be stopped from inside the callback, so after a mismatch the
    // remaining characters are skipped here.
    if (!equal) {
      return;
    }
    char encoded[4];
    const size_t n = vmcommon::EncodeRune(c, encoded);
    // `pos` advances only past bytes that matched, so it never exceeds lowered.size() and the
    // subtraction cannot wrap.
    if (lowered.size() - pos < n || lowered.compare(pos, n, std::string_view(encoded, n)) != 0) {
      equal = false;
      return;
    }
    pos += n;
  });
  // The position check rejects a key that is merely a prefix: "ab" against "abc" ends with `pos`
  // at 2, not 3.
  return equal && pos == lowered.size();
}

}  // namespace

char32_t LowerRune(char32_t c) {
  if (c < 0x80) {
    return vmcommon::AsciiLower(c);
  }
  const LowerRun* end = lowerRuns + lowerRunCount;
  // Finds the first run whose last code point is not below `c`. This relies on the table being
  // sorted by `last`.
  const LowerRun* run = std::lower_bound(
      lowerRuns, end, c, [](const LowerRun& r, char32_t cp) { return r.last < cp; });
  // A run covers only every stride-th code point from `first`. With a first of 0x100 and a stride
  // of 2, 0x102 would be mapped, but 0x101 leaves a remainder of 1 and is returned unchanged.
  if (run == end || c < run->first || (c - run->first) % static_cast<uint32_t>(run->stride) != 0) {
    return c;
  }
  // Widened to a signed type because the lower-case form may lie below `c`, which needs a negative
  // delta.
  return static_cast<char32_t>(static_cast<int64_t>(c) + run->delta);
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachLowered(text, [&](char32_t c) { vmcommon::AppendRune(out, c); });
  return out;
}

std::vector<std::string> Metadata::getKeys() const {
  std::vector<std::string> keys;
  keys.reserve(Items.size());
  for (const Item& item : Items) {
    keys.push_back(item.Key);
  }
  return keys;
}

vmcommon::Result<boost::json::value> Metadata::getValueByKey(std::string_view key) const {
  if (isEmpty()) {
    return vmcommon::Error(std::string(noMetadata));
  }
  const std::string lowered = ToLower(key);
  for (const Item& item : Items) {
    if (loweredEquals(item.Key, lowered)) {
      return item.Value;
    }
  }
  return vmcommon::Error(std::string(noSuchKey) + std::string(key));
}

vmcommon::Result<std::vector<std::string>> Store::GetMetadataKeys() const {
  // Readers share the lock. It is held until the keys have been copied into the result, so the
  // caller never refers to items that a replacement may free.
  std::shared_lock lock(metadataMutex);
  if (metadataInstance.isEmpty()) {
    return vmcommon::Error(std::string(noMetadata));
  }
  return metadataInstance.getKeys();
}

vmcommon::Result<boost::json::value> Store::GetValueByKey(std::string_view key) const {
  std::shared_lock lock(metadataMutex);
  return metadataInstance.getValueByKey(key);
}

void Store::ReplaceMetadata(std::vector<Item> items) {
  // Built before the lock is taken, so readers wait only for the swap.
  Metadata replacement{std::move(items)};
  {
    std::unique_lock lock(metadataMutex);
    std::swap(metadataInstance, replacement);
  }
  // The old items are freed here, outside the lock.
}

}  // namespace vmmeta::metadata
