/*
 * Drives the metadata HTTP API through a real connection, and its target parser on its own. Each
 * server test starts a MetadataAPI on a store, connects an HttpClient to its port and hands a
 * table of requests to expectExchanges, which plays them in order over that one client and checks
 * status, body and headers. Two of these tests then read the server's log, whose JSON lines must
 * match the failed requests in the same order. The parser test calls KeyFromTarget directly, so it
 * needs neither a server nor a store.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "api/metadata.h"
#include "server_fixture.h"
#include "support/http_client.h"

namespace vmmeta::api {
namespace {

using testkit::HttpClient;
using vmmeta::testing::MetadataAPI;

// The order of the pairs matters: the key listing is expected to return them in this order and
// with this spelling.
std::shared_ptr<metadata::Store> filledStore() {
  std::vector<metadata::Item> items;
  // Each key serves some row of the request table: "metadata" is what "/metadata//" resolves to,
  // "Zone-ä" tries case folding beyond ASCII, and "." and ".." can be reached only through
  // escapes, since plain dot segments are resolved away.
  const std::pair<const char*, const char*> pairs[] = {
      {"Region", "eu"},  {"b", "bee"},         {"my key", "spaced"},     {"metadata", "meta"},
      {"html", "<a&b>"}, {"Zone-ä", "umlaut"}, {"quote", "say \"x\"\n"}, {"empty", ""},
      {".", "dot"},      {"..", "dotdot"},
  };
  for (const auto& [k, v] : pairs) {
    items.push_back({k, boost::json::string(v)});
  }
  return vmmeta::testing::StoreOf(std::move(items));
}

// One request and the answer it must get; the pointers are only borrowed, so strings behind them
// must outlive the call that uses the row.
struct Exchange {
  const char* method;
  const char* target;
  int status;
  const char* body;
};

// A failed ASSERT leaves only this helper, skipping the remaining rows, while the calling test
// runs on. The rows share one client, so an answer read wrongly would also upset the rows after
// it.
void expectExchanges(HttpClient& client, std::initializer_list<Exchange> exchanges) {
  for (const Exchange& e : exchanges) {
    SCOPED_TRACE(std::string(e.method) + " " + e.target);
    ASSERT_TRUE(client.Send(e.method, e.target));
    // An answer to HEAD has no body even when its headers announce a length, so the reader has to
    // be told which method was sent.
    const auto answer = client.Read(std::string_view(e.method) == "HEAD");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, e.status);
    EXPECT_EQ(answer->Body, e.body);
    // Answers that come from the metadata handlers are JSON, errors included; 404 and 405 are
    // checked separately because they are not.
    if (e.status == 200 || e.status == 400 || e.status == 500) {
      EXPECT_EQ(answer->Header("Content-Type"), "application/json");
    }
    if (e.status == 404) {
      EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(answer->Header("X-Content-Type-Options"), "nosniff");
    }
    // A refused method gets an empty answer without a type and without the Allow header; comparing
    // with nullopt proves the header absent rather than empty.
    if (e.status == 405) {
      EXPECT_EQ(answer->Header("Content-Type"), std::nullopt);
      EXPECT_EQ(answer->Header("Allow"), std::nullopt);
      EXPECT_EQ(answer->Header("Content-Length"), "0");
    }
  }
}

// Covers listing, lookup, escapes, dot segments, methods and unknown paths. Lookup ignores case,
// so REGION finds "Region", and only the last path element counts, so a/b finds "b". The method is
// judged differently by path and method: POST to "/" is 404, yet PROPFIND is 405 even on "/other".
TEST(MetadataAPI, AnswersTheTableWithAFilledStore) {
  MetadataAPI api({}, filledStore());
  HttpClient client(api.Port());
  ASSERT_TRUE(client.Connected());
  // Kept in a named string because three rows hold its c_str().
  const std::string keys =
      R"({"keys":["Region","b","my key","metadata","html","Zone-ä","quote","empty",".",".."]})";
  expectExchanges(client,
                  {
                      {"GET", "/metadata", 200, keys.c_str()},
                      {"GET", "/metadata/", 200, keys.c_str()},
                      {"GET", "/metadata?x=1", 200, keys.c_str()},
                      {"GET", "/metadata/region", 200, R"({"value":"eu"})"},
                      {"GET", "/metadata/REGION", 200, R"({"value":"eu"})"},
                      {"GET", "/metadata/Region", 200, R"({"value":"eu"})"},
                      {"GET", "/metadata/region/", 200, R"({"value":"eu"})"},
                      {"GET", "/metadata/region?x=1", 200, R"({"value":"eu"})"},
                      {"GET", "/metadata/a/b", 200, R"({"value":"bee"})"},
                      {"GET", "/metadata/my%20key", 200, R"({"value":"spaced"})"},
                      {"GET", "/metadata/a%2Fb", 200, R"({"value":"bee"})"},
                      {"GET", "/metadata/a/../b", 200, R"({"value":"bee"})"},
                      {"GET", "/metadata/./b/.", 200, R"({"value":"bee"})"},
                      {"GET", "/metadata//", 200, R"({"value":"meta"})"},
                      // An escaped dot is no dot segment: it is the key.
                      {"GET", "/metadata/zone/%2E", 200, R"({"value":"dot"})"},
                      {"GET", "/metadata/zone/%2e", 200, R"({"value":"dot"})"},
                      {"GET", "/metadata/zone/%2E%2E", 200, R"({"value":"dotdot"})"},
                      {"GET", "/metadata/zone/%2e%2e", 200, R"({"value":"dotdot"})"},
                      {"GET", "/metadata/zone/%2E%2e", 200, R"({"value":"dotdot"})"},
                      {"GET", "/metadata/zone/%2e%2E/", 200, R"({"value":"dotdot"})"},
                      {"GET", "/metadata/ZONE-%C3%84", 200, R"({"value":"umlaut"})"},
                      {"GET", "/metadata/ZONE-\xc3\x84", 200, R"({"value":"umlaut"})"},
                      {"GET", "http://169.254.169.254/metadata/b", 200, R"({"value":"bee"})"},
                      {"GET", "/metadata/html", 200, R"({"value":"\u003ca\u0026b\u003e"})"},
                      {"GET", "/metadata/quote", 200, R"({"value":"say \"x\"\n"})"},
                      {"GET", "/metadata/empty", 200, R"({"value":""})"},
                      {"GET", "/metadata/ZONE", 400,
                       R"({"error":"Unable to find metadata value by provided key ZONE"})"},
                      {"GET", "/metadata/%zz", 500, R"({"error":"Unable to parse request URL"})"},
                      {"GET", "/metadata/a%", 500, R"({"error":"Unable to parse request URL"})"},
                      {"POST", "/metadata/region", 405, ""},
                      {"HEAD", "/metadata", 405, ""},
                      {"DELETE", "/metadata/", 405, ""},
                      {"PROPFIND", "/metadata", 405, ""},
                      {"PROPFIND", "/other", 405, ""},
                      {"GET", "/metadatax", 404, "404 page not found\n"},
                      {"GET", "/METADATA", 404, "404 page not found\n"},
                      {"POST", "/", 404, "404 page not found\n"},
                      {"HEAD", "/other", 404, ""},
                  });

  // Of all the requests above only three log an error: the unknown key and the two bad escapes.
  // The 404 and 405 answers leave no JSON line.
  const auto lines = api.Log().Lines();
  std::vector<std::string> errors;
  for (const auto& line : lines) {
    if (line.starts_with("{")) {
      // Cutting from the message member drops the time, which changes from run to run. A line
      // without that member makes substr throw, which fails the test.
      errors.push_back(line.substr(line.find("\"message\":")));
    }
  }
  // The client is told only that the URL could not be parsed, while the log names the target and
  // the offending escape: "%zz" in one case, the lone "%" in the other.
  EXPECT_EQ(
      errors,
      (std::vector<std::string>{
          R"("message":"GetValueByKey error: Unable to find metadata value by provided key ZONE"})",
          R"("message":"req.URL.Parse error: parse \"/metadata/%zz\": invalid URL escape \"%zz\""})",
          R"("message":"req.URL.Parse error: parse \"/metadata/a%\": invalid URL escape \"%\""})",
      }));
}

// The listing's answer names the environment variable and the lookup's does not, but both log the
// same reason, told apart by the prefix.
TEST(MetadataAPI, EmptyStoreAnswers400WithTwoDifferentTexts) {
  MetadataAPI api;
  HttpClient client(api.Port());
  expectExchanges(
      client,
      {
          {"GET", "/metadata", 400,
           R"({"error":"Unable to get KIVO_VM_METADATA env or is provided an invalid json object."})"},
          {"GET", "/metadata/region", 400, R"({"error":"No metadata is provided."})"},
      });
  std::vector<std::string> errors;
  for (const auto& line : api.Log().Lines()) {
    if (line.starts_with("{")) {
      // The level and the start of the time member are checked here, because the next step cuts
      // them off.
      EXPECT_TRUE(line.starts_with(R"({"level":"error","time":")")) << line;
      errors.push_back(line.substr(line.find("\"message\":")));
    }
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        R"("message":"GetMetadataKeys error: No metadata is provided."})",
                        R"("message":"GetValueByKey error: No metadata is provided."})",
                    }));
}

// JSON has no NaN, so that value must become a 500 rather than a broken body, and the same client
// must still get its next answers. The other rows fix the output's form: an exponent without
// padding, and members sorted by name, so z, a comes out as a, z.
TEST(MetadataAPI, ValueThatCannotBeSerialisedIs500) {
  MetadataAPI api({},
                  vmmeta::testing::StoreOf({{"nan", boost::json::value(std::nan(""))},
                                            {"num", boost::json::value(1.5e-7)},
                                            {"obj", boost::json::value{{"z", 1}, {"a", true}}}}));
  HttpClient client(api.Port());
  expectExchanges(client, {
                              {"GET", "/metadata/nan", 500, R"({"error":"Internal Server Error"})"},
                              {"GET", "/metadata/num", 200, R"({"value":1.5e-7})"},
                              {"GET", "/metadata/obj", 200, R"({"value":{"a":true,"z":1}})"},
                          });
}

// The order of steps decides the results: the query and fragment go first, then plain dot segments
// are resolved, then escapes are decoded, and the last element is taken at the end. So
// "a%2F..%2Fb" has no dot segment to resolve, decodes to "a/../b" and gives "b", while "%2E%2E/.."
// loses its escaped element to the plain ".." and gives "metadata".
TEST(KeyFromTarget, ResolvesDecodesAndTakesTheLastElement) {
  struct Case {
    const char* target;
    const char* key;  // nullptr: parse error
  };
  const Case cases[] = {
      {"/metadata/region", "region"},
      {"/metadata/region/", "region"},
      {"/metadata/region//", "region"},
      {"/metadata/region?x=1", "region"},
      {"/metadata/region?x=/y", "region"},
      {"/metadata/region#frag", "region"},
      {"/metadata/my%20key", "my key"},
      {"/metadata/a%2Fb", "b"},
      {"/metadata/a/../b", "b"},
      {"/metadata/a%2F..%2Fb", "b"},
      {"/metadata//", "metadata"},
      {"/metadata/a/b", "b"},
      {"/metadata/../../..", ""},
      {"/metadata/../../../etc", "etc"},
      {"/metadata/%2e%2e/x", "x"},
      {"/metadata/zone/%2E", "."},
      {"/metadata/zone/%2e%2E", ".."},
      {"/metadata/%2E%2E/..", "metadata"},
      {"/metadata/a%2F..", ".."},  // decoded after the dot segments are gone
      {"/metadata/a+b", "a+b"},
      {"/metadata/{x}|^", "{x}|^"},
      {"/metadata/\xc3\xa4", "\xc3\xa4"},
      {"http://host:80/metadata/x/../y?z", "y"},
      {"/metadata/%zz", nullptr},
      {"/metadata/a%4", nullptr},
      {"/metadata/\x01", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto key = KeyFromTarget(c.target);
    // A null key is kept apart from "", which is a valid result: climbing above the root with
    // "/metadata/../../.." leaves no element.
    if (c.key == nullptr) {
      EXPECT_FALSE(key);
    } else {
      ASSERT_TRUE(key) << key.error().Text();
      EXPECT_EQ(*key, c.key);
    }
  }
  // Checked outside the table because a C string would end at the zero byte; the explicit length 3
  // keeps it. A parse error would turn into "" and fail the comparison.
  EXPECT_EQ(KeyFromTarget("/metadata/a%00b").value_or(""), std::string("a\0b", 3));
}

}  // namespace
}  // namespace vmmeta::api
