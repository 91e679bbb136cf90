#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "userdata/base64.h"
#include "userdata/tail.h"
#include "userdata/text.h"
#include "userdata_fixture.h"

namespace vmtools::userdata::userdata_test {
namespace {

TEST(UserdataBase64, DecodesStandardPaddedText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjZA==", "abcd"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YR==", "a"},  // leftover bits are not checked
      {Base64(std::string("\0\x01\xfe\xff", 4)), std::string("\0\x01\xfe\xff", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto decoded = decodeBase64(c.in);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, c.want);
  }
}

TEST(UserdataBase64, NamesTheByteWhereTheInputBroke) {
  struct Case {
    std::string in;
    size_t position;
  };
  const Case cases[] = {
      {"YQ", 0},           // padding missing: the quantum that was cut short
      {"YWJjZA", 4},       //
      {"YWJjZ", 4},        //
      {"Y", 0},            //
      {"YQ=", 3},          // one "=" where two are needed: the end of the input
      {"YQ=x", 2},         // the first "=" of a pair that is not one
      {"YQ==x", 4},        // anything after the padding
      {"YWI=YQ==", 4},     //
      {"=", 0},            // padding at the start of a quantum
      {"Y===", 1},         //
      {"YWJj-_8", 4},      // the URL-safe alphabet
      {"YW\xc3\xa9j", 2},  // a byte outside the alphabet, counted in bytes
      {"YWJj\nZA==", 4},   // white space is not skipped by the decoder itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto decoded = decodeBase64(c.in);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Text(),
              "illegal base64 data at input byte " + std::to_string(c.position));
  }
}

TEST(UserdataText, StripWhitespaceRemovesEveryWhiteSpaceCharacter) {
  const std::string every =
      "\t\n\v\f\r \xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x81\xe2\x80\x82\xe2\x80\x83"
      "\xe2\x80\x84\xe2\x80\x85\xe2\x80\x86\xe2\x80\x87\xe2\x80\x88\xe2\x80\x89\xe2\x80\x8a"
      "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80";
  EXPECT_EQ(stripWhitespace("Y" + every + "Q=" + every + "="), "YQ==");
  // Look-alikes without the White_Space property stay: zero-width space, BOM, U+180E.
  EXPECT_EQ(stripWhitespace("a\xe2\x80\x8b"
                            "b\xef\xbb\xbf"
                            "c\xe1\xa0\x8e"),
            "a\xe2\x80\x8b"
            "b\xef\xbb\xbf"
            "c\xe1\xa0\x8e");
  EXPECT_EQ(stripWhitespace("a\xff b\xc2"),
            "a\xff"
            "b\xc2");
  EXPECT_EQ(trimWhitespace(" \t\xc2\xa0"
                           "A B\r\xe3\x80\x80"),
            "A B");
  EXPECT_EQ(trimWhitespace(" \r\n"), "");
}

TEST(TailBuffer, KeepsExactlyTheLastLimitBytes) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  };
  const std::string full(4096, 'a');
  const Case cases[] = {
      {{}, ""},
      {{full}, full},
      {{"b" + full}, full},
      {{full, "b"}, full.substr(1) + "b"},
      {{"xy", full.substr(2), "z"}, "y" + full.substr(2) + "z"},
      {{std::string(10000, 'c'), "tail"}, std::string(4092, 'c') + "tail"},
  };
  for (const Case& c : cases) {
    tailBuffer tail(4096);
    for (const std::string& w : c.writes) {
      EXPECT_EQ(tail.Write(w), w.size());
    }
    EXPECT_EQ(tail.tailString(), c.want);
  }
}

TEST(TailBuffer, StartsAtACharacterBoundary) {
  // "é" is two bytes: a 4096-byte window over 2049 of them after an "x" starts inside one.
  std::string text = "x";
  for (int i = 0; i < 2048; ++i) {
    text += "\xc3\xa9";
  }
  tailBuffer cut(4096);
  cut.Write(text);
  EXPECT_EQ(cut.tailString().size(), 4096u);  // "x" dropped: the window starts on "é"
  tailBuffer cutInside(4096);
  cutInside.Write(text + "!");
  const std::string tail = cutInside.tailString();
  EXPECT_EQ(tail.size(), 4095u);
  EXPECT_EQ(tail.substr(0, 2), "\xc3\xa9");

  tailBuffer shortOutput(4096);
  shortOutput.Write("\x80\xbf\xa9ok\x80");
  EXPECT_EQ(shortOutput.tailString(), "ok\x80");  // later invalid bytes stay
  tailBuffer onlyContinuations(4096);
  onlyContinuations.Write("\x80\x81\xbf");
  EXPECT_EQ(onlyContinuations.tailString(), "");
}

TEST(TailBuffer, ConcurrentChunksStayWhole) {
  tailBuffer tail(4096);
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  std::thread ta([&] {
    for (int i = 0; i < 20000; ++i) {
      tail.Write(a);
    }
  });
  std::thread tb([&] {
    for (int i = 0; i < 20000; ++i) {
      tail.Write(b);
    }
  });
  ta.join();
  tb.join();
  const std::string text = tail.tailString();
  ASSERT_EQ(text.size(), 4096u);
  for (size_t i = 0; i < text.size(); i += 64) {
    EXPECT_EQ(text.substr(i, 64).find_first_not_of(text[i]), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace vmtools::userdata::userdata_test
