/*
 * Checks a metadata store through its three calls: a list of items replaces the contents, and key
 * and value queries read them back. Most tests fill the fixture's store with items() and read it
 * with valueOf(), which folds values and errors into one string so that a table needs a single
 * expected column. Separate tests cover the lowercase mapping behind case-blind lookup, and a
 * reader running against a writer thread.
 */
#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vmmeta::metadata {
namespace {

std::vector<Item> items(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<Item> out;
  for (const auto& [k, v] : pairs) {
    out.push_back({k, boost::json::string(v)});
  }
  return out;
}

// A fresh store for each test.
class MetadataStore : public ::testing::Test {
 protected:
  // Errors come back with an "error: " prefix. as_string() fits because items() stores every value
  // as a JSON string.
  std::string valueOf(std::string_view key) const {
    auto value = store.GetValueByKey(key);
    if (!value) {
      return "error: " + value.error().Text();
    }
    return std::string(value->as_string());
  }

  Store store;
};

TEST_F(MetadataStore, EmptyStoreFailsBothQueries) {
  store.ReplaceMetadata({});
  auto keys = store.GetMetadataKeys();
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().Text(), "No metadata is provided.");
  EXPECT_EQ(valueOf("region"), "error: No metadata is provided.");
}

TEST_F(MetadataStore, LookupIgnoresCaseAndReportsTheKeyAsAsked) {
  // The second item has an empty value: a lookup that finds it gives "", which must differ from
  // the error for a missing key.
  store.ReplaceMetadata(items({{"Region", "eu"}, {"empty", ""}}));
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"REGION", "eu"},
      {"region", "eu"},
      {"Region", "eu"},
      {"EMPTY", ""},
      {"ZONE", "error: Unable to find metadata value by provided key ZONE"},
      {"region ", "error: Unable to find metadata value by provided key region "},
      {"", "error: Unable to find metadata value by provided key "},
  };
  // The error repeats the key as it was asked, so ZONE stays in capitals, and "region " with its
  // trailing blank is another key than "region".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(valueOf(c.key), c.want);
  }
}

TEST_F(MetadataStore, ReplacementIsWholeAndKeepsOrder) {
  store.ReplaceMetadata(items({{"a", "1"}, {"b", "2"}}));
  store.ReplaceMetadata(items({{"b", "3"}}));
  EXPECT_EQ(valueOf("a"), "error: Unable to find metadata value by provided key a");
  EXPECT_EQ(valueOf("b"), "3");

  store.ReplaceMetadata(items({{"zeta", "z"}, {"Region", "eu"}, {"region", "us"}, {"alpha", "a"}}));
  auto keys = store.GetMetadataKeys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"zeta", "Region", "region", "alpha"}));
  // Keys that differ only in case both stay; the first in store order answers.
  EXPECT_EQ(valueOf("REGION"), "eu");

  store.ReplaceMetadata({});
  EXPECT_FALSE(store.GetMetadataKeys());
}

TEST_F(MetadataStore, UnicodeSimpleLowerCaseOnly) {
  // The mapping goes from one code point to one code point. ß therefore stays ß, and STRASSE
  // cannot match "straße", while STRAßE can.
  store.ReplaceMetadata(items({{"Ärger", "umlaut"},
                               {"ΣΟΦΊΑ", "greek"},
                               {"Москва", "cyrillic"},
                               {"straße", "sharp s"},
                               {"İstanbul", "dotted"},
                               {"\xff-bad", "invalid"},
                               {"ＡＢＣ", "fullwidth"},
                               {"𐐀", "deseret"}}));
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"ärger", "umlaut"},
      {"ÄRGER", "umlaut"},
      {"σοφία", "greek"},
      {"МОСКВА", "cyrillic"},
      {"STRASSE", "error: Unable to find metadata value by provided key STRASSE"},
      {"STRAßE", "sharp s"},
      {"istanbul", "dotted"},   // U+0130 lowers to a plain i, without a combining dot
      {"\xfe-BAD", "invalid"},  // every invalid byte counts as U+FFFD
      {"\xef\xbf\xbd-bad", "invalid"},
      {"ａｂｃ", "fullwidth"},
      {"𐐨", "deseret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(valueOf(c.key), c.want);
  }
}

TEST(LowerRune, FollowsTheSimpleMapping) {
  struct Case {
    char32_t in;
    char32_t want;
  };
  const Case cases[] = {
      {U'A', U'a'}, {U'z', U'z'},         {U'@', U'@'},       {U'Ä', U'ä'},       {U'Ā', U'ā'},
      {U'ā', U'ā'}, {U'Σ', U'σ'},         {U'ς', U'ς'},       {U'Я', U'я'},       {U'Ԁ', U'ԁ'},
      {U'ẞ', U'ß'}, {U'Ω', U'ω'},         {U'K', U'k'},  // Kelvin sign
      {U'Ⅻ', U'ⅻ'}, {U'Ⓐ', U'ⓐ'},         {0x10400, 0x10428}, {0x1E921, 0x1E943}, {U'ǅ', U'ǆ'},
      {U'ß', U'ß'}, {0x10FFFF, 0x10FFFF},
  };
  for (const Case& c : cases) {
    // The cast is needed because C++20 deletes the output of a char32_t to a char stream, which
    // SCOPED_TRACE would use.
    SCOPED_TRACE(static_cast<uint32_t>(c.in));
    EXPECT_EQ(static_cast<uint32_t>(LowerRune(c.in)), static_cast<uint32_t>(c.want));
  }
  // ToLower takes UTF-8. The lone lead byte \xc3 at the end becomes U+FFFD, three bytes for one,
  // so the result can be longer than the input.
  EXPECT_EQ(ToLower("Grüße AUS Köln \xc3"), "grüße aus köln \xef\xbf\xbd");
}

// A reader sees the old sequence or the new one, whole: never a mixture of two messages.
TEST_F(MetadataStore, ReadersNeverSeeAMixture) {
  // The two sequences share no key and differ in length, so a list made of parts of both equals
  // neither.
  const std::vector<Item> first = items({{"a", "1"}, {"b", "1"}, {"c", "1"}});
  const std::vector<Item> second = items({{"x", "2"}, {"y", "2"}});
  store.ReplaceMetadata(first);
  std::atomic<bool> done{false};
  std::atomic<int> mixtures{0};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      // The store starts with `first` and i = 0 writes `second`, so each replacement changes the
      // contents.
      store.ReplaceMetadata(i % 2 == 0 ? second : first);
    }
    done = true;
  });
  std::vector<std::string> keys;
  while (!done) {
    auto got = store.GetMetadataKeys();
    // Neither sequence is empty, so an error here would mean that the reader caught the store
    // between two contents.
    ASSERT_TRUE(got);
    keys = *got;
    const bool isFirst = keys == std::vector<std::string>{"a", "b", "c"};
    const bool isSecond = keys == std::vector<std::string>{"x", "y"};
    if (!isFirst && !isSecond) {
      ++mixtures;
    }
  }
  // Destroying a thread that is still joinable ends the program, and the writer uses this
  // function's locals by reference.
  writer.join();
  EXPECT_EQ(mixtures.load(), 0);
}

}  // namespace
}  // namespace vmmeta::metadata
