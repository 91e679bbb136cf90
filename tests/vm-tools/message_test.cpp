#include "vm/message.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace vmtools::vm {
namespace {

namespace json = boost::json;

TEST(EncodeEnvelope, WritesTheWireBytes) {
  struct Case {
    Envelope in;
    std::string_view want;
  };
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatMessage({c.action, json::parse(c.data)}), c.want);
  }
}

}  // namespace
}  // namespace vmtools::vm
