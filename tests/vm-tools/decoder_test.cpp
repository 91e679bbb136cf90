/*
 * Feeds JSON streams to StreamDecoder and compares the events it reports with the expected ones.
 * Many cases go through decode(), which flattens the events of one decoder into text lines, so
 * that a whole sequence of messages, nulls and errors is compared in one step. The result for an
 * uncut stream is settled first and then serves as the yardstick for the same bytes cut elsewhere,
 * since the place where a chunk ends must not change the outcome. Other cases drive the decoder
 * directly, to see its state between chunks, to feed large inputs or to read messages after the
 * decoder is gone.
 */
#include "host_link/decoder.h"

#include <gtest/gtest.h>

#include <random>

namespace vmtools::host_link {
namespace {

// Each event as a line: "msg <action> <data>", "null" or "error <text>".
std::vector<std::string> decode(const std::vector<std::string_view>& chunks) {
  std::vector<std::string> events;
  // One decoder takes the chunks in order, so a value cut between two of them can still be
  // completed.
  StreamDecoder decoder;
  for (std::string_view chunk : chunks) {
    decoder.Feed(chunk, [&](StreamDecoder::Event event) {
      if (auto* m = std::get_if<KivoEngineMessage>(&event)) {
        events.push_back("msg " + m->Action + " " + FormatValue(m->Data));
      } else if (std::holds_alternative<StreamDecoder::Skipped>(event)) {
        events.push_back("null");
      } else {
        events.push_back("error " + std::get<vmcommon::Error>(event).Text());
      }
    });
  }
  return events;
}

std::vector<std::string> decodeWhole(std::string_view whole) {
  return decode(std::vector<std::string_view>{whole});
}

TEST(StreamDecoder, AppliesTheMessageRules) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  };
  // Keys match in either case and the last of repeated keys wins: actions x, y, z with data 1 and
  // DATA 2 give "msg z 2". A null action keeps what was there before, so x followed by null stays
  // x, while null alone leaves an empty text, hence the two spaces in "msg  1". A number too large
  // for a double is an error, but 1e-400, too small for one, becomes 0.
  const Case cases[] = {
      {R"({"action":"vm_metadata","data":{"a":"1"}})", {"msg vm_metadata map[a:1]"}},
      {R"({"Action":"vm_repartition","DATA":{"diskSizeGB":"100"}})",
       {"msg vm_repartition map[diskSizeGB:100]"}},
      {R"({"action":"a","action":"b","data":1})", {"msg b 1"}},
      {R"({"Action":"x","action":"y","Action":"z","data":1,"DATA":2})", {"msg z 2"}},
      {R"({"action":"x","action":null,"data":1})", {"msg x 1"}},
      {R"({"action":null,"data":1})", {"msg  1"}},
      {R"({"action":7,"data":{}})",
       {"error json: cannot unmarshal number into Go struct field KivoEngineMessage.action of "
        "type string"}},
      {R"({"action":{"x":1},"data":{}})",
       {"error json: cannot unmarshal object into Go struct field KivoEngineMessage.action of "
        "type string"}},
      {"null", {"null"}},
      {"[1,2] ", {"error json: cannot unmarshal array into Go value of type vm.KivoEngineMessage"}},
      {R"("text")",
       {"error json: cannot unmarshal string into Go value of type vm.KivoEngineMessage"}},
      {"true", {"error json: cannot unmarshal bool into Go value of type vm.KivoEngineMessage"}},
      {R"({"action":"vm_metadata"})", {"msg vm_metadata <nil>"}},
      {R"({"action":"vm_metadata","data":null})", {"msg vm_metadata <nil>"}},
      {R"({"action":"clipboard","type":"host","data":{"clipboard":"x"},"extra":[1]})",
       {"msg clipboard map[clipboard:x]"}},
      {"{\"action\":\"a\xff\",\"data\":\"b\xfe\\u00e9\"}",
       {"msg a\xef\xbf\xbd b\xef\xbf\xbd\xc3\xa9"}},
      {R"({"action":"n","data":[1,-0,0.1,1e2,12345678901234567890,1.7976931348623157e308,1e-400]})",
       {"msg n [1 -0 0.1 100 1.2345678901234567e+19 1.7976931348623157e+308 0]"}},
      {R"({"action":"n","data":1e400})",
       {"error json: cannot unmarshal number 1e400 into Go value of type float64"}},
      {R"({"action":"d","data":{"k":1,"k":2}})", {"msg d map[k:2]"}},
      {"{\"action\":\"esc\",\"data\":\"\\n\\\"\\u2028\"}", {"msg esc \n\"\xe2\x80\xa8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeWhole(c.in), c.want);
  }
}

TEST(StreamDecoder, EverySplitGivesTheSameValues) {
  const std::string stream =
      "{\"action\":\"vm_metadata\",\"data\":{\"region\":\"eu\xc3\xa9\",\"n\":12.5}}"
      "null\n{\"action\":\"clipboard\",\"data\":{\"clipboard\":\"a\\u00e9b\"}} \r\n\t"
      "{\"Action\":\"vm_repartition\",\"data\":{\"diskSizeGB\":\"100\"}}[1]"
      "{\"action\":\"x\",\"data\":-0.25e1}";
  const std::vector<std::string> want = decodeWhole(stream);
  // Four messages, one null and the error for [1]. Without this count, a decoder that lost the
  // same value on every run would still agree with itself below.
  ASSERT_EQ(want.size(), 6u);
  // The bound is inclusive, so the first and the last round also feed an empty chunk.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string_view s = stream;
    ASSERT_EQ(decode({s.substr(0, cut), s.substr(cut)}), want);
  }
  // With one byte per chunk, each token longer than a byte is spread over several Feed calls.
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < stream.size(); ++i) {
    bytes.push_back(std::string_view(stream).substr(i, 1));
  }
  EXPECT_EQ(decode(bytes), want);
}

// A \u escape of a lone UTF-16 surrogate decodes as U+FFFD, in texts and keys alike, whatever the
// cuts of the stream; a proper pair as its character. Other bad escapes stay errors.
TEST(StreamDecoder, DecodesLoneSurrogateEscapesAsReplacementCharacters) {
  const std::string replacement = "\xef\xbf\xbd";
  const std::string grinning = "\xf0\x9f\x98\x80";  // U+1F600, \ud83d\ude00
  struct Case {
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {R"("a\ud83d")", "a" + replacement},  // a high one alone, at the end of the text
      {R"("\ud83d\u0041\uDBFF\n\ud800 ")",
       replacement + "A" + replacement + "\n" + replacement + " "},
      {R"("\uD83D\uD83D\uDE00")", replacement + grinning},
      {R"("\udc00b\ude00\udfff")", replacement + "b" + replacement + replacement},
      {R"("\ud83d\ude00")", grinning},
      {R"({"\ud83dk\udfff":"\udbff"})",
       "map[" + replacement + "k" + replacement + ":" + replacement + "]"},
      {R"("\\ud83d\\\ud83d\"\ude00")", R"(\ud83d\)" + replacement + "\"" + replacement},
      {R"(["\u00e9\ud7ff\ue000"])", "[\xc3\xa9\xed\x9f\xbf\xee\x80\x80]"},
  };
  // A pending high half does not hide a bad escape after it. Each input must give exactly one
  // event, so the rest of the broken message adds no second error.
  const Case errors[] = {
      {R"("\ud83d\x")", "syntax error"},
      {R"("\ud83d\u12G4")", "expected hex digit"},
      {R"("\ud8")", "expected hex digit"},
      {R"("\ud83d\ude0")", "expected hex digit"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(decodeWhole(R"({"action":"clipboard","data":)" + c.data + "}"),
              std::vector<std::string>{"error " + c.want});
  }
  // Collects the messages that passed alone into one stream, to be cut in the loops below.
  std::string stream;
  std::vector<std::string> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string message = R"({"action":"clipboard","data":)" + c.data + "}";
    EXPECT_EQ(decodeWhole(message), std::vector<std::string>{"msg clipboard " + c.want});
    stream += message;
    want.push_back("msg clipboard " + c.want);
  }
  ASSERT_EQ(decodeWhole(stream), want);
  // Every cut, and every second cut within the reach of an escape pair after it.
  const std::string_view s = stream;
  for (size_t first = 0; first <= s.size(); ++first) {
    // An escape pair is 12 bytes long, so a middle chunk of 0 to 13 bytes covers each way of
    // splitting a pair in three, and also a chunk that holds the pair with one byte to spare.
    for (size_t second = first; second <= s.size() && second <= first + 13; ++second) {
      SCOPED_TRACE(testing::Message() << "cuts at " << first << " and " << second);
      ASSERT_EQ(decode({s.substr(0, first), s.substr(first, second - first), s.substr(second)}),
                want);
    }
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < s.size(); ++i) {
    bytes.push_back(s.substr(i, 1));
  }
  EXPECT_EQ(decode(bytes), want);
}

// The escape a chunk ends in waits for the next chunk, but a backslash outside any text fails
// at once, as it does for the parser alone.
TEST(StreamDecoder, HoldsBackOnlyTheDigitsOfAnEscapeTheChunkEndsIn) {
  StreamDecoder decoder;
  std::vector<std::string> events;
  const auto sink = [&](StreamDecoder::Event event) {
    events.push_back(std::holds_alternative<vmcommon::Error>(event)
                         ? std::get<vmcommon::Error>(event).Text()
                         : "event");
  };
  // The message is complete before the stray backslash, so it is delivered first and the error
  // follows at once, without waiting for the missing digits.
  decoder.Feed(R"({"action":"a","data":1} \ud8)", sink);
  EXPECT_EQ(events, (std::vector<std::string>{"event", "syntax error"}));
  EXPECT_FALSE(decoder.InValue());
  // The "3d" left over from the failed escape brings no further error. The new text ends in a high
  // half whose partner might still come, so the value stays open and no event is sent.
  decoder.Feed(R"(3d{"action":"a","data":"\ud83d)", sink);
  EXPECT_TRUE(decoder.InValue());
  EXPECT_EQ(events.size(), 2u);
  // The closing quote shows that no low half follows, which lets the third event out.
  decoder.Feed(R"("})", sink);
  EXPECT_EQ(events.size(), 3u);
}

// A syntax error found on a "{" resumes with the object that "{" opens, also when the "{" is the
// first byte of a chunk.
TEST(StreamDecoder, ResynchronisesAtTheBraceThatFailedWhereverTheChunkBegins) {
  // The first error falls on the "{" after "a", and that brace opens message x. The second falls
  // on the 1, so the "}" behind it is passed over until the next "{" opens message y.
  const std::string stream = R"({"a"{"action":"x","data":{}}  {"action" 1}{"action":"y","data":2})";
  const std::vector<std::string> want = {"error syntax error", "msg x map[]", "error syntax error",
                                         "msg y 2"};
  ASSERT_EQ(decodeWhole(stream), want);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string_view s = stream;
    ASSERT_EQ(decode({s.substr(0, cut), s.substr(cut)}), want);
  }
}

TEST(StreamDecoder, ResynchronisesAfterSyntaxErrors) {
  const auto events =
      decode({R"(garbage{"action":"a","data":1}{"action": oops}{"action":"b",)", R"("data":2})"});
  // The seven letters of "garbage" cost one error, not one each, and message b is whole although
  // it is cut after its comma.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].rfind("error ", 0), 0u);
  EXPECT_EQ(events[1], "msg a 1");
  EXPECT_EQ(events[2].rfind("error ", 0), 0u);
  EXPECT_EQ(events[3], "msg b 2");
}

TEST(StreamDecoder, SurvivesRandomBytesAndDeepNesting) {
  // The fixed seed makes the random bytes the same on each run.
  std::mt19937 random(7);
  std::string garbage(1 << 20, '\0');
  for (char& c : garbage) {
    c = static_cast<char>(random());
  }
  // The unclosed brackets would exhaust the stack of a parser that recurses without a limit. The
  // nesting must also end in an error, or the last object would be an element of the innermost
  // array instead of a message.
  std::string stream = garbage + std::string(100000, '[') + "{\"action\":\"after\",\"data\":1}";
  size_t errors = 0;
  std::vector<std::string> messages;
  StreamDecoder decoder;
  for (size_t pos = 0; pos < stream.size(); pos += 4096) {
    decoder.Feed(std::string_view(stream).substr(pos, 4096), [&](StreamDecoder::Event event) {
      if (auto* m = std::get_if<KivoEngineMessage>(&event)) {
        messages.push_back(m->Action);
      } else if (std::holds_alternative<vmcommon::Error>(event)) {
        ++errors;
      }
    });
  }
  EXPECT_GT(errors, 0u);
  ASSERT_FALSE(messages.empty());
  // Only the last message is checked, as the random part may hold anything.
  EXPECT_EQ(messages.back(), "after");
}

TEST(StreamDecoder, LargeMessagesInManyChunksOutliveTheDecoder) {
  std::string script(8 << 20, 'A');
  // Puts lower-case marks among the A's. A chunk of 65536 bytes is 48 more than a multiple of
  // 4093, so a lost or repeated chunk would shift the marks and show in the comparison.
  for (size_t i = 0; i < script.size(); i += 4093) {
    script[i] = static_cast<char>('a' + i % 26);
  }
  // The second text is large too and needs its invalid byte repaired.
  const std::string other = std::string(3 << 20, 'z') + "\xff";
  const std::string stream = R"({"action":"vm_userdata","data":{"script":")" + script +
                             R"(","deployment_id":"d","more":[")" + other + R"("]}})";
  // Declared outside the decoder's block because the texts are read after the decoder is
  // destroyed; they must not point into memory it owned.
  std::vector<KivoEngineMessage> messages;
  {
    StreamDecoder decoder;
    for (int copy = 0; copy < 2; ++copy) {
      for (size_t pos = 0; pos < stream.size(); pos += 65536) {
        decoder.Feed(std::string_view(stream).substr(pos, 65536), [&](StreamDecoder::Event event) {
          // std::get throws on an event of another kind, so an error or a null ends the test here.
          messages.push_back(std::get<KivoEngineMessage>(std::move(event)));
        });
      }
    }
  }
  ASSERT_EQ(messages.size(), 2U);
  for (const auto& m : messages) {
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(m.Data.at("script").as_string() == script);
    EXPECT_TRUE(m.Data.at("more").at(0).as_string() == std::string(3 << 20, 'z') + "\ufffd");
    EXPECT_EQ(m.Data.at("deployment_id").as_string(), "d");
  }
}

}  // namespace
}  // namespace vmtools::host_link
