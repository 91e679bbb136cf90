/*
 * Checks how text is appended as a quoted JSON string under two escaping rules, Log and Html. Each
 * row holds one input and the wanted text for both, so the differences stand side by side.
 */
#include "common/json_string.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vmcommon {
namespace {

TEST(AppendJsonString, EscapesByItsRule) {
  struct Case {
    std::string_view in;
    std::string_view log;
    std::string_view html;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")", "\"\x7f\""},
      {"<a>&", R"("<a>&")", R"("\u003ca\u003e\u0026")"},
      {"é☃😀", "\"é☃😀\"", "\"é☃😀\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      // Not UTF-8: a stray continuation byte, a cut sequence, an overlong form, a surrogate.
      {"a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    std::string log = "x";
    AppendJsonString(log, c.in, JsonEscaping::Log);
    EXPECT_EQ(log, "x" + std::string(c.log));
    std::string html = "x";
    AppendJsonString(html, c.in, JsonEscaping::Html);
    EXPECT_EQ(html, "x" + std::string(c.html));
  }
}

}  // namespace
}  // namespace vmcommon
