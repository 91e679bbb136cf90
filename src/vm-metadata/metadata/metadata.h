#pragma once

#include <boost/json/value.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// The instance metadata store: the named values that the host sends in "vm_metadata", kept in
// memory for the HTTP API. The entry point makes one Store and hands it to the host intake, which
// writes it, and to the HTTP API, which reads it; any thread may use it.
namespace vmmeta::metadata {

// One metadata entry: the member name exactly as the host sent it, and its value.
struct Item {
  std::string Key;
  boost::json::value Value;
};

// A store record: the entries in the order the intake produced them.
struct Metadata {
  std::vector<Item> Items;

  [[nodiscard]] bool isEmpty() const { return Items.empty(); }
  [[nodiscard]] std::vector<std::string> getKeys() const;
  // The value of the first item whose lowered key equals the lowered `key`.
  [[nodiscard]] vmcommon::Result<boost::json::value> getValueByKey(std::string_view key) const;
};

// The store that the HTTP API reads. Replaced whole by the intake, never edited in place.
class Store {
 public:
  // The keys, in store order. An empty store is the error "No metadata is provided.".
  [[nodiscard]] vmcommon::Result<std::vector<std::string>> GetMetadataKeys() const;

  // The value of the first item whose key equals `key` without regard to case (the Unicode
  // simple lower-case mapping). Errors: "No metadata is provided." on an empty store; "Unable to
  // find metadata value by provided key " followed by `key` as given.
  [[nodiscard]] vmcommon::Result<boost::json::value> GetValueByKey(std::string_view key) const;

  // Puts `items` in place of the whole store, as one swap: a concurrent query sees either the
  // old items or the new ones, never a mixture.
  void ReplaceMetadata(std::vector<Item> items);

 private:
  mutable std::shared_mutex metadataMutex;
  Metadata metadataInstance;  // Guarded by metadataMutex.
};

// `text` with every code point replaced by its simple lower-case mapping and every byte that is
// not part of valid UTF-8 by U+FFFD. No multi-character folding, no normalisation.
std::string ToLower(std::string_view text);

// The simple lower-case mapping of one code point (itself when it has none).
char32_t LowerRune(char32_t c);

}  // namespace vmmeta::metadata
