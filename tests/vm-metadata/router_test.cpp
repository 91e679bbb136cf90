// GCC 12 with AddressSanitizer sees std::regex's std::function members as maybe uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "router/router.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/format.h"
#include "logger/logger.h"
#include "router/target.h"
#include "support/scratch_file.h"

namespace vmmeta::router {
namespace {

using testkit::ScratchFile;

// What a handler wrote, with the first-status-wins rule of the real server.
class recordedAnswer final : public ResponseWriter {
 public:
  Headers& Header() override { return header; }
  // The headers are copied together with the first status, so what a handler changes in `header`
  // later does not show in `sent`. Later codes are dropped.
  void WriteHeader(int code) override {
    if (status == 0) {
      status = code;
      sent = header;
    }
  }
  // A body without a status implies 200. After an explicit status the call to WriteHeader changes
  // nothing.
  size_t Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
    return data.size();
  }

  // 0 means that nothing has been answered.
  int status = 0;
  Headers header;
  Headers sent;
  std::string body;
};

// The default host and address are the ones that the expected log lines below contain.
Request makeRequest(std::string method, std::string target, std::string remote = "127.0.0.1:4000") {
  Request r;
  r.Method = std::move(method);
  r.Target = std::move(target);
  r.Host = "169.254.169.254";
  r.RemoteAddr = std::move(remote);
  return r;
}

// A router whose handlers answer with their name and the route path they saw.
std::shared_ptr<Router> testRouter(int logFd, Options options = {}) {
  auto r = New(logger::Logger(logFd), options);
  r->AddRoutes("/metadata", [](Mux& sub) {
    // The pattern is relative to the mount point: "/metadata" and "/metadata/" both arrive here
    // with the route path "/".
    sub.Get("/", [](ResponseWriter& w, Request& req) { w.Write("keys " + req.Route.RoutePath); });
    sub.Get("/*", [](ResponseWriter& w, Request& req) { w.Write("value " + req.Route.RoutePath); });
  });
  return r;
}

TEST(Router, RoutesByMethodAndPattern) {
  ScratchFile log;
  auto r = testRouter(log.Fd());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // A known method on an unknown path gives 404 (DELETE /nothing), and on a known path without a
  // handler for it 405 (POST). PROPFIND and the lowercase "get" give 405 on either kind of path,
  // so the method is judged before the path. Escapes matter too: %20 is decoded, but a path that
  // is matched raw keeps them, so "/metadata%2Fregion" does not reach the "/metadata" routes.
  const Case cases[] = {
      {"GET", "/metadata", 200, "keys /"},
      {"GET", "/metadata/", 200, "keys /"},
      {"GET", "/metadata?x=1", 200, "keys /"},
      {"GET", "/metadata/region", 200, "value /region"},
      {"GET", "/metadata/a/b", 200, "value /a/b"},
      {"GET", "/metadata//", 200, "value //"},
      {"GET", "/metadata/my%20key", 200, "value /my key"},
      {"GET", "/metadata/a%2Fb", 200, "value /a%2Fb"},  // raw: the escaping is not standard
      {"GET", "/metadata/%41", 200, "value /%41"},      // raw: A needs no escape
      {"GET", "/metadata/%zz", 200, "value /%zz"},      // undecodable: raw
      {"GET", "http://169.254.169.254/metadata/zone?q", 200, "value /zone"},
      {"GET", "/metadatax", 404, "404 page not found\n"},
      {"GET", "/METADATA", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "*", 404, "404 page not found\n"},
      {"GET", "/metadata%2Fregion", 404, "404 page not found\n"},
      {"GET", "/metad%61ta", 404, "404 page not found\n"},
      {"DELETE", "/nothing", 404, "404 page not found\n"},
      {"POST", "/metadata/region", 405, ""},
      {"HEAD", "/metadata", 405, ""},
      {"PUT", "/metadata/", 405, ""},
      {"PROPFIND", "/metadata", 405, ""},
      {"PROPFIND", "/nothing", 405, ""},
      {"get", "/metadata", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    recordedAnswer w;
    Request req = makeRequest(c.method, c.target);
    r->ServeHTTP(w, req);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
    }
    // Unlike the 404, a 405 goes out with neither headers nor body.
    if (c.status == 405) {
      EXPECT_TRUE(w.sent.All().empty());
    }
  }
}

// A page that rebinds its own site's name to the service's address makes requests whose host is
// that site: only the service's own names are answered, and a refused request is logged.
TEST(Router, AnswersOnlyRequestsForItsOwnNames) {
  ScratchFile log;
  // One name is given in mixed case to show that the configured names are normalized as well as
  // the requested ones.
  auto r = testRouter(log.Fd(), {.HostNames = {"169.254.169.254", "Metadata.Internal"}});
  struct Case {
    const char* target;
    const char* host;  // the Host header
    bool answered;
  };
  // Port 80 counts as no port, even when written 080, while 8080 makes a different name. The
  // comparison covers the whole name, so a longer name that begins with an allowed one, a trailing
  // blank or a trailing dot is refused.
  const Case cases[] = {
      {"/metadata/region", "169.254.169.254", true},
      {"/metadata/region", "169.254.169.254:80", true},
      {"/metadata/region", "169.254.169.254:080", true},
      {"/metadata/region", "metadata.internal", true},
      {"/metadata/region", "METADATA.INTERNAL:80", true},
      {"/metadata/region", "", true},  // HTTP/1.0 without Host
      {"http://169.254.169.254/metadata/region", "attacker.example", true},
      {"/metadata/region", "attacker.example", false},
      {"/metadata/region", "attacker.example:80", false},
      {"/metadata/region", "169.254.169.254:8080", false},
      {"/metadata/region", "169.254.169.254.attacker.example", false},
      {"/metadata/region", "169.254.169.254 ", false},
      {"/metadata/region", "metadata.internal.", false},
      {"/nothing", "attacker.example", false},
      {"http://attacker.example/metadata/region", "169.254.169.254", false},
      {"http://attacker.example:80/metadata", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " Host: " + c.host);
    recordedAnswer w;
    Request req = makeRequest("GET", c.target);
    // The host in an absolute target takes precedence over the Host header, in both directions:
    // row 6 is answered in spite of its header, and the second to last row is refused in spite of
    // its header.
    req.Host = RequestHost(c.target, c.host);
    r->ServeHTTP(w, req);
    if (c.answered) {
      EXPECT_EQ(w.status, 200);
      continue;
    }
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "403 forbidden: the request's host is not a name of the metadata service\n");
    EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
  }
  const std::vector<std::string> lines = log.Lines();
  // Answered and refused requests each log one line, so the index of a line is the index of its
  // case.
  ASSERT_EQ(lines.size(), std::size(cases));
  // Row 7 is the first refused one. 72B is the length of the 403 body, including its newline.
  EXPECT_NE(lines[7].find("\"GET http://attacker.example/metadata/region HTTP/1.1\" from "
                          "127.0.0.1:4000 - 403 72B in "),
            std::string::npos)
      << lines[7];
}

TEST(HostNames, NormalizesWellFormedNamesOnly) {
  struct Case {
    const char* name;
    const char* normal;  // nullptr: malformed
  };
  // The normal form is lowercase and without port 80; other ports from 1 to 65535 stay. An IPv6
  // address needs its brackets, so a bare "::1" is malformed.
  const Case cases[] = {
      {"169.254.169.254", "169.254.169.254"},
      {"169.254.169.254:80", "169.254.169.254"},
      {"Metadata.Internal", "metadata.internal"},
      {"metadata.internal:8080", "metadata.internal:8080"},
      {"[::1]", "[::1]"},
      {"[FE80::1]:80", "[fe80::1]"},
      {"my_host", "my_host"},
      {"", nullptr},
      {":80", nullptr},
      {"host:", nullptr},
      {"host:0", nullptr},
      {"host:65536", nullptr},
      {"host:8o", nullptr},
      {"two words", nullptr},
      {"user@host", nullptr},
      {"host/path", nullptr},
      {"[::1", nullptr},
      {"[::1]x", nullptr},
      {"[]", nullptr},
      {"::1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> normal = HostNames::Normalize(c.name);
    if (c.normal == nullptr) {
      // *normal is evaluated only when the expectation fails, and that is when there is a value to
      // print.
      EXPECT_FALSE(normal) << *normal;
    } else {
      // value_or turns an unexpected rejection into a readable mismatch instead of reading an
      // empty optional.
      EXPECT_EQ(normal.value_or("(malformed)"), c.normal);
    }
  }
}

TEST(Mux, StaticPatternsWinOverWildcards) {
  Mux m;
  std::string hit;
  // The wildcard is registered before the static pattern, so the static one cannot win by order of
  // registration. The last URL parameter is the part that the star matched.
  m.Get("/x/*", [&](ResponseWriter&, Request& req) { hit = "wild " + req.Route.URLParams.back(); });
  m.Get("/x/y", [&](ResponseWriter&, Request&) { hit = "static"; });
  m.Get("/x/y/*",
        [&](ResponseWriter&, Request& req) { hit = "deep " + req.Route.URLParams.back(); });
  struct Case {
    const char* path;
    const char* want;
  };
  // The star also matches an empty rest: "/x/" gives "wild " with nothing after it. "/x" lacks the
  // slash and matches no pattern, and the case of the path counts.
  const Case cases[] = {
      {"/x/y", "static"},   {"/x/yz", "wild yz"}, {"/x/", "wild "},
      {"/x/y/z", "deep z"}, {"/x", "404"},        {"/X/y", "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // No handler runs for an unmatched path, so this preset value is what remains in `hit`.
    hit = "404";
    recordedAnswer w;
    Request req = makeRequest("GET", c.path);
    // The test calls the Mux directly, without a Router in front, and so fills in the route path
    // itself.
    req.Route.RoutePath = c.path;
    m.Route(w, req);
    EXPECT_EQ(hit, c.want);
  }
}

// Plain paths take a shortcut past the URL parser; it must find the URL the parser finds.
TEST(ParseURL, ShortcutAgreesWithFullResolution) {
  // Dot segments, hidden names and repeated slashes are included because they are where a shortcut
  // could differ from the full resolution: "/metadata/.hidden" only looks like a dot segment,
  // while "/metadata/a/.." is one.
  const char* targets[] = {
      "/metadata/region",  "/metadata/region/", "/metadata/region///", "/metadata/a/b/c",
      "/metadata/a.b",     "/metadata/a..b",    "/metadata/.hidden",   "/metadata/a/.",
      "/metadata/a/..",    "/metadata//",       "/metadata",           "/",
      "/metadata/x~y_z-1", "/metadata/..",      "/metadata/./a",       "/a/b/../../..",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    const ResolvedURL fast = ParseURL(target);
    const ResolvedURL full = ResolveURL(target);
    ASSERT_EQ(fast.Error, "");
    ASSERT_EQ(full.Error, "");
    EXPECT_EQ(fast.Path, full.Path);
  }
}

// One whole log line: timestamp, request ID in brackets, quoted request, client, three-digit
// status, size in bytes and elapsed time. Group 9, the unit, lies inside group 8 and is not copied
// out.
const std::string logLine =
    R"re(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[([^\]]+)\] "(\S+) (\S+) (\S+)" from (\S+) - (\d{3}) (\d+)B in ([0-9.]+(ns|µs|ms|s))$)re";

// The members stand in the order of the pattern's groups 1 to 8, because parseLog fills them by
// position.
struct LoggedRequest {
  std::string id, method, url, proto, from, status, size, elapsed;
};

std::vector<LoggedRequest> parseLog(const ScratchFile& log) {
  std::vector<LoggedRequest> out;
  const std::regex line(logLine);
  for (const std::string& text : log.Lines()) {
    std::smatch m;
    // regex_match must cover the entire text, so a colour code in front of the ID also fails here.
    // A line that does not match is left out of the result, and the callers' count of lines then
    // fails too.
    EXPECT_TRUE(std::regex_match(text, m, line)) << text;
    if (!m.empty()) {
      out.push_back({m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]});
    }
  }
  return out;
}

TEST(Router, LogsEveryRequestPlainWhenOutputIsAFile) {
  ScratchFile log;
  auto r = testRouter(log.Fd());
  const std::pair<const char*, const char*> requests[] = {
      {"GET", "/metadata/region?x=1"}, {"GET", "/nothing"}, {"POST", "/metadata"}};
  for (const auto& [method, target] : requests) {
    recordedAnswer w;
    Request req = makeRequest(method, target);
    r->ServeHTTP(w, req);
  }
  const auto lines = parseLog(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].method, "GET");
  // The logged URL is put together from the request's host and its target, with the query kept.
  EXPECT_EQ(lines[0].url, "http://169.254.169.254/metadata/region?x=1");
  EXPECT_EQ(lines[0].proto, "HTTP/1.1");
  EXPECT_EQ(lines[0].from, "127.0.0.1:4000");
  EXPECT_EQ(lines[0].status, "200");
  EXPECT_EQ(lines[0].size, "13");  // "value /region"
  EXPECT_EQ(lines[1].status, "404");
  // "404 page not found" and its newline make 19 bytes.
  EXPECT_EQ(lines[1].size, "19");
  EXPECT_EQ(lines[2].status, "405");
  EXPECT_EQ(lines[2].size, "0");
  EXPECT_EQ(log.Text().find('\x1b'), std::string::npos);

  // Generated IDs share the prefix and count up by one.
  const std::regex id(R"((.+/[A-Za-z0-9]{10})-(\d{6,}))");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(lines[0].id, a, id)) << lines[0].id;
  ASSERT_TRUE(std::regex_match(lines[1].id, b, id)) << lines[1].id;
  EXPECT_EQ(a[1], b[1]);
  EXPECT_EQ(a[1], RequestIDPrefix());
  // Both requests came without an ID and were served one directly after the other, so their
  // numbers are neighbours. stoull reads leading zeros as decimal.
  EXPECT_EQ(std::stoull(b[2]), std::stoull(a[2]) + 1);
}

TEST(Router, RequestIdAndClientAddressFromHeaders) {
  ScratchFile log;
  auto r = testRouter(log.Fd());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string wantFrom;
    std::string wantID;  // empty: generated
  };
  const Case cases[] = {
      {{}, "127.0.0.1:4000", ""},
      {{{"X-Request-Id", "abc"}}, "127.0.0.1:4000", "abc"},
      {{{"x-request-id", ""}}, "127.0.0.1:4000", ""},
      {{{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1", ""},
      {{{"X-Forwarded-For", "10.0.0.1,10.0.0.2"}}, "10.0.0.1,10.0.0.2", ""},
      {{{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"X-Real-IP", "192.0.2.7"}}, "192.0.2.7", ""},
      {{{"X-Real-IP", ""}, {"X-Forwarded-For", "10.9.9.9"}}, "10.9.9.9", ""},
  };
  for (const Case& c : cases) {
    recordedAnswer w;
    Request req = makeRequest("GET", "/metadata");
    for (const auto& [name, value] : c.headers) {
      req.Header.Add(name, value);
    }
    r->ServeHTTP(w, req);
  }
  const auto lines = parseLog(log);
  ASSERT_EQ(lines.size(), std::size(cases));
  // Requests are served one at a time, so line i belongs to case i.
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].from, cases[i].wantFrom);
    if (cases[i].wantID.empty()) {
      EXPECT_TRUE(lines[i].id.starts_with(RequestIDPrefix() + "-")) << lines[i].id;
    } else {
      EXPECT_EQ(lines[i].id, cases[i].wantID);
    }
  }
}

TEST(Router, ColoursOnlyOnACharacterDevice) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  vmcommon::UniqueFd masterFd(master);
  vmcommon::UniqueFd slaveFd(slave);
  // Raw mode turns off output processing. Otherwise the terminal would turn the final "\n" into
  // "\r\n", and the check of the line's end would fail.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);

  auto r = testRouter(slave);
  recordedAnswer w;
  Request req = makeRequest("GET", "/nothing");
  // A given ID replaces the generated one, whose text could not be written into the expected line.
  req.Header.Add("X-Request-Id", "abc");
  r->ServeHTTP(w, req);

  std::string line;
  char c;
  // The emptiness test comes first because back() must not be called on an empty string. Reading
  // byte by byte stops exactly at the newline, where a further read would block.
  while (line.empty() || line.back() != '\n') {
    ASSERT_EQ(::read(master, &c, 1), 1);
    line.push_back(c);
  }
  const std::string want =
      "\x1b[33m[abc] \x1b[0m\x1b[36m\"\x1b[0m\x1b[35;1mGET \x1b[0m"
      "\x1b[36mhttp://169.254.169.254/nothing HTTP/1.1\" \x1b[0m"
      "from 127.0.0.1:4000 - \x1b[33;1m404\x1b[0m\x1b[34;1m 19B\x1b[0m in \x1b[32m";
  // The timestamp and the blank after it take 20 characters: 10 for the date, 1, 8 for the time,
  // 1. The check also keeps substr from throwing on a short line.
  ASSERT_GT(line.size(), 20u);
  // The expected text stops just before the elapsed time, which differs from run to run.
  EXPECT_EQ(line.substr(20, want.size()), want) << line;
  EXPECT_TRUE(line.ends_with("\x1b[0m\n")) << line;
}

TEST(Router, RecordsTheFirstStatus) {
  ScratchFile log;
  auto r = New(logger::Logger(log.Fd()));
  r->AddRoutes("/t", [](Mux& sub) {
    sub.Get("/created", [](ResponseWriter& w, Request&) {
      w.WriteHeader(201);
      // Comes too late: 201 is already recorded, for the client and for the log.
      w.WriteHeader(500);
      w.Write("ab");
    });
    sub.Get("/body", [](ResponseWriter& w, Request&) { w.Write("abc"); });
    sub.Get("/nothing", [](ResponseWriter&, Request&) {});
  });
  const std::pair<const char*, int> cases[] = {
      {"/t/created", 201}, {"/t/body", 200}, {"/t/nothing", 0}};
  for (const auto& [target, status] : cases) {
    recordedAnswer w;
    Request req = makeRequest("GET", target);
    r->ServeHTTP(w, req);
    EXPECT_EQ(w.status, status) << target;
  }
  const auto lines = parseLog(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].status + " " + lines[0].size, "201 2");
  EXPECT_EQ(lines[1].status + " " + lines[1].size, "200 3");
  // A handler that never answers is logged with status 0, padded to three digits, and the router
  // adds no status of its own.
  EXPECT_EQ(lines[2].status + " " + lines[2].size, "000 0");
}

TEST(Router, RecoversFromAFailingHandler) {
  ScratchFile log;
  auto r = New(logger::Logger(log.Fd()));
  r->AddRoutes("/t", [](Mux& sub) {
    // Its what() text appears in the report on stderr.
    sub.Get("/throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    sub.Get("/late", [](ResponseWriter& w, Request&) {
      w.Write("partial");
      // An int carries no message, so the report says "unknown failure". The bytes written before
      // it have already fixed the status at 200, and a 500 can no longer replace it.
      throw 42;
    });
  });
  ::testing::internal::CaptureStderr();
  recordedAnswer first;
  Request req1 = makeRequest("GET", "/t/throw");
  r->ServeHTTP(first, req1);
  recordedAnswer second;
  Request req2 = makeRequest("GET", "/t/late");
  r->ServeHTTP(second, req2);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(second.status, 200);  // already answered: the answer stands
  EXPECT_EQ(second.body, "partial");
  EXPECT_TRUE(err.starts_with("\n panic: boom\n\n")) << err;
  EXPECT_NE(err.find(" panic: unknown failure\n"), std::string::npos) << err;
  // A failed request is still logged, with the status that the client got.
  const auto lines = parseLog(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].status, "500");
  EXPECT_EQ(lines[1].status, "200");
}

TEST(Router, UnansweredRequestPastItsDeadlineGets504) {
  ScratchFile log;
  Options options;
  // The slow handlers sleep for 80 ms, well past this limit.
  options.Timeout = std::chrono::milliseconds(50);
  auto r = New(logger::Logger(log.Fd()), options);
  r->AddRoutes("/t", [](Mux& sub) {
    sub.Get("/slow", [](ResponseWriter&, Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
    });
    sub.Get("/slow-answered", [](ResponseWriter& w, Request&) {
      w.Write("ok");
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
    });
    sub.Get("/fast", [](ResponseWriter&, Request&) {});
    sub.Get("/slow-throw", [](ResponseWriter&, Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
      throw std::runtime_error("late failure");
    });
  });
  // 504 is given only when the time is up and nothing has been answered: "/t/slow-answered" keeps
  // its 200, and "/t/fast" stays at 0. A handler that throws after the deadline gets 504 and not
  // 500.
  const std::pair<const char*, int> cases[] = {
      {"/t/slow", 504}, {"/t/slow-answered", 200}, {"/t/fast", 0}, {"/t/slow-throw", 504}};
  ::testing::internal::CaptureStderr();
  for (const auto& [target, status] : cases) {
    recordedAnswer w;
    Request req = makeRequest("GET", target);
    r->ServeHTTP(w, req);
    EXPECT_EQ(w.status, status) << target;
  }
  (void)::testing::internal::GetCapturedStderr();
  const auto lines = parseLog(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].status, "504");
  // The handler sleeps for at least 80 ms, so the time is too long to be logged in µs.
  EXPECT_TRUE(lines[0].elapsed.ends_with("ms")) << lines[0].elapsed;
}

}  // namespace
}  // namespace vmmeta::router
