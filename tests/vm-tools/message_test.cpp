/*
 * Checks the two texts made from messages: the JSON sent to the host, compared byte for byte, and
 * the bracketed form written to the log. The wire tests fix key order, optional fields and string
 * escapes; the log tests fix sorted maps and the hiding of userdata scripts. The last test formats
 * very deep values on a small stack.
 */
#include "host_link/message.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/json.hpp>
#include <functional>
#include <string>

namespace vmtools::host_link {
namespace {

namespace json = boost::json;

TEST(EncodeEnvelope, WritesTheWireBytes) {
  struct Case {
    Envelope in;
    std::string_view want;
  };
  // An absent response leaves its key out, while an empty map is written as {}, so the host can
  // tell the two apart. The message key is written even when its text is empty.
  const Case cases[] = {
      {{"vm_metadata", "", std::nullopt},
       R"({"action":"vm_metadata","message":"","type":"guest_vm"})"},
      {{"vm_initialize", "",
        std::map<std::string, std::string>{{"vm_os_version", "14.5"},
                                           {"tools_version", "1.0.0-3f9c2a1b"}}},
       R"({"action":"vm_initialize","message":"","response":{"tools_version":"1.0.0-3f9c2a1b","vm_os_version":"14.5"},"type":"guest_vm"})"},
      {{"clipboard", "", std::map<std::string, std::string>{}},
       R"({"action":"clipboard","message":"","response":{},"type":"guest_vm"})"},
      {{"vm_repartition", "Failure", std::nullopt},
       R"({"action":"vm_repartition","message":"Failure","type":"guest_vm"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeEnvelope(c.in), c.want);
  }
}

TEST(EncodeEnvelope, EscapesTextsExactly) {
  struct Case {
    std::string in;
    std::string_view want;
  };
  const Case cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\\ \b\f\n\r\t", R"("\\ \b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"héllo ☃ 😀", "\"héllo ☃ 😀\""},
      {"bad\xff\xfe end", R"("bad\ufffd\ufffd end")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendWireString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(FormatMessage, DefaultValueForm) {
  struct Case {
    std::string action;
    std::string_view data;
    std::string_view want;
  };
  // The redacted size is the length of the text as received: "c2VjcmV0" has 8 characters. A script
  // that is not a string, such as 7, is hidden without a size.
  const Case cases[] = {
      {"vm_metadata", R"({"b":2,"a":1})", "&{vm_metadata map[a:1 b:2]}"},
      {"vm_initialize", R"([{"tag":"com.example.share","dest":"/Volumes/My Shared Files"}])",
       "&{vm_initialize [map[dest:/Volumes/My Shared Files tag:com.example.share]]}"},
      {"clipboard_init", "true", "&{clipboard_init true}"},
      {"x", R"({"n":null,"f":1.5,"big":1e21,"l":[],"o":{}})",
       "&{x map[big:1e+21 f:1.5 l:[] n:<nil> o:map[]]}"},
      {"vm_userdata", R"({"script":"c2VjcmV0","deployment_id":"d1"})",
       "&{vm_userdata map[deployment_id:d1 script:<redacted 8 bytes>]}"},
      {"vm_userdata", R"({"script":7})", "&{vm_userdata map[script:<redacted>]}"},
      {"x", R"([[1,[]],{"b":[{"d":[2]},{}],"a":{"c":null}},[[[true]]]])",
       "&{x [[1 []] map[a:map[c:<nil>] b:[map[d:[2]] map[]]] [[[true]]]]}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatMessage({c.action, json::parse(c.data)}), c.want);
  }
}

// Runs `work` on a thread with a small stack, and waits for it.
void onSmallStack(std::function<void()> work) {
  // std::thread cannot set a stack size, hence pthreads. A failed ASSERT leaves only this
  // function; the caller goes on, and its comparisons then fail on the empty strings.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, size_t{128} * 1024), 0);
  pthread_t thread;
  const auto run = [](void* argument) -> void* {
    (*static_cast<std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
  // The thread works on `work` through a pointer into this frame, so it must finish before the
  // function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// A message may nest as deep as the decoder lets it, and is logged from a handler thread, which on
// macOS has 512 KiB of stack: writing it must not need a frame per level.
TEST(FormatValue, DeepNestingNeedsNoDeepStack) {
  constexpr std::size_t depth = 1000;
  json::parse_options options;
  // The parser's default nesting limit is far lower and would reject these texts.
  options.max_depth = depth;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  std::string objectsWant;
  // Builds depth - 1 objects around the number 1. With a depth of 3 the input would be
  // {"k":{"k":1}} and the expected text map[k:map[k:1]].
  for (std::size_t i = 0; i < depth - 1; ++i) {
    objects += R"({"k":)";
    objectsWant += "map[k:";
  }
  objects += "1" + std::string(depth - 1, '}');
  objectsWant += "1" + std::string(depth - 1, ']');
  const json::value nestedArrays = json::parse(arrays, {}, options);
  const json::value nestedObjects = json::parse(objects, {}, options);

  std::string arraysFormatted;
  std::string objectsFormatted;
  // Parsing is done beforehand on the normal stack, so only FormatValue is put to the test in 128
  // KiB.
  onSmallStack([&] {
    arraysFormatted = FormatValue(nestedArrays);
    objectsFormatted = FormatValue(nestedObjects);
  });
  // Nested empty arrays are logged with the same brackets as in JSON, so the input doubles as the
  // expected text.
  EXPECT_EQ(arraysFormatted, arrays);
  EXPECT_EQ(objectsFormatted, objectsWant);
}

}  // namespace
}  // namespace vmtools::host_link
