// The metadata service of the real daemon, end to end: the simulated host sends vm_metadata, and
// a client inside the agent's network namespace reads it at 169.254.169.254:80.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/wire_texts.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::EmptyInitializeReply;

// A default Answer, status 0 with an empty body, stands for curl output that could not be split.
struct Answer {
  int Status = 0;
  std::string Body;
};

// curl inside the agent's namespaces; the status comes after the body on a line of its own.
Answer curl(const e2e::AgentRun& run, const std::string& path, const std::string& method = "GET",
            const std::vector<std::string>& options = {}) {
  // With no HTTP response curl writes 000 as the code, which becomes status 0. `-m 5` bounds each
  // call, so a silent service cannot hang the test.
  std::vector<std::string> command = {"curl", "-s",   "-m", "5",
                                      "-X",   method, "-w", "\n%{http_code}"};
  // Options come after the defaults and before the URL, so a case can add a header or replace the
  // request target.
  command.insert(command.end(), options.begin(), options.end());
  command.push_back("http://169.254.169.254" + path);
  const auto result = run.RunInside(command);
  // The search runs from the end because a body may hold newlines of its own. For "404 page not
  // found\n\n404" the cut is at index 19: the body keeps its own newline and 404 is the status.
  const size_t cut = result.Stdout.rfind('\n');
  if (cut == std::string::npos) {
    return {};
  }
  return {std::atoi(result.Stdout.c_str() + cut + 1), result.Stdout.substr(0, cut)};
}

// Waits until curl of `path` answers `body`.
bool waitForBody(const e2e::AgentRun& run, const std::string& path, const std::string& body,
                 std::chrono::nanoseconds timeout) {
  // The time is checked only before a try, so a slow last curl can run past the timeout by up to
  // its own 5 seconds.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // The whole body must match. While nothing listens yet, the body is empty, so the loop just
    // tries again.
    if (curl(run, path).Body == body) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(MetadataE2e, ProgramsInTheGuestReadTheHostsMetadata) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}}});
  // The answers are set before Start, so the agent's first requests already find them.
  run.Host().Answer("vm_metadata",
                    R"({"action":"vm_metadata","data":{"Region":"eu-west-1","tags":"<a&b>"}})");
  run.Host().Answer("vm_initialize", EmptyInitializeReply);
  ASSERT_TRUE(run.Start());
  // Seeing the key list proves both that the service listens and that the host's metadata has been
  // stored; the checks below rely on both.
  ASSERT_TRUE(waitForBody(run, "/metadata", R"({"keys":["Region","tags"]})", 10s));

  // The recorded calls are compared as a whole, so a repeated or additional call would fail the
  // test too.
  EXPECT_EQ(run.FakeCalls("ifconfig"),
            "ifconfig lo0 alias 169.254.169.254 netmask 255.255.255.255\n");
  EXPECT_EQ(run.FakeCalls("route"), "route add 169.254.169.254 -interface lo0\n");

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/metadata/", 200, R"({"keys":["Region","tags"]})"},
      {"GET", "/metadata/region", 200, R"({"value":"eu-west-1"})"},
      {"GET", "/metadata/REGION/", 200, R"({"value":"eu-west-1"})"},
      {"GET", "/metadata/tags", 200, R"({"value":"\u003ca\u0026b\u003e"})"},
      {"GET", "/metadata/zone", 400,
       R"({"error":"Unable to find metadata value by provided key zone"})"},
      {"GET", "/metadatax", 404, "404 page not found\n"},
      {"POST", "/metadata/region", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Answer answer = curl(run, c.path, c.method);
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_EQ(answer.Body, c.body);
  }

  // A later message replaces the whole store.
  ASSERT_TRUE(run.Host().Send(R"({"action":"vm_metadata","data":{"zone":"b"}})"));
  ASSERT_TRUE(waitForBody(run, "/metadata", R"({"keys":["zone"]})", 5s));
  // The old key now gives 400, so the second message was not merged into the first.
  EXPECT_EQ(curl(run, "/metadata/region").Status, 400);

  // The request log and the service's JSON log on standard output; the plain log stays quiet.
  const std::string out = run.Stdout();
  EXPECT_THAT(out, HasSubstr("\"GET http://169.254.169.254/metadata/region HTTP/1.1\" from "));
  // 21 is the length of {"value":"eu-west-1"}, the body of the region answers.
  EXPECT_THAT(out, HasSubstr(" - 200 21B in "));
  EXPECT_THAT(out, HasSubstr(R"("message":"GetValueByKey error: Unable to find metadata value )"
                             R"(by provided key zone"})"));
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("Link-Local")));
  // This is how the line begins that the agent logs when it cannot listen, as the last test shows.
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("Http Listen")));
  EXPECT_EQ(run.Stop(), 0);
}

// A page that rebinds its own site's name to 169.254.169.254 sends that name as the host.
TEST(MetadataE2e, RequestsForAnotherHostAreRefusedAndLogged) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  // The list mixes a usable name, written with capitals, and an entry with a space in it. The
  // first must match a lower-case Host header below; the second must be skipped with a log line
  // and not keep the service from starting.
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"},
                             {"KIVO_METADATA_HOSTS", "Metadata.Internal, bad entry"}}});
  run.Host().Answer("vm_metadata", R"({"action":"vm_metadata","data":{"secret":"s3cr3t"}})");
  run.Host().Answer("vm_initialize", EmptyInitializeReply);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(waitForBody(run, "/metadata", R"({"keys":["secret"]})", 10s));

  const std::string refusal =
      "403 forbidden: the request's host is not a name of the metadata service\n";
  struct Case {
    std::vector<std::string> options;
    int status;
  };
  // In the second case curl still sends the service's own address as Host, so the refusal rests on
  // the host in the request target. The accepted cases are the address with its port, the
  // configured name in lower case, and a request that names no host at all.
  const Case cases[] = {
      {{"-H", "Host: attacker.example"}, 403},
      {{"--request-target", "http://attacker.example/metadata/secret"}, 403},
      {{"-H", "Host: 169.254.169.254:80"}, 200},
      {{"-H", "Host: metadata.internal"}, 200},
      {{"-0", "-H", "Host:"}, 200},  // HTTP/1.0 without Host
  };
  for (const Case& c : cases) {
    // The last option tells the cases apart in a failure message; each case has at least two, so
    // back() is valid.
    SCOPED_TRACE(c.options.back());
    const Answer answer = curl(run, "/metadata/secret", "GET", c.options);
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_EQ(answer.Body, c.status == 403 ? refusal : R"({"value":"s3cr3t"})");
  }
  EXPECT_TRUE(run.WaitForStdout(
      "\"GET http://attacker.example/metadata/secret HTTP/1.1\" from 169.254.169.254:", 5s));
  // 72 is the length of the refusal text with its newline.
  EXPECT_THAT(run.Stdout(), HasSubstr(" - 403 72B in "));
  EXPECT_THAT(run.Stderr(), HasSubstr("KIVO_METADATA_HOSTS: skipping \"bad entry\", which is not "
                                      "a host name or address\n"));
  EXPECT_EQ(run.Stop(), 0);
}

TEST(MetadataE2e, AddressMissingLogsTheTwoServerLinesAndKeepsRunning) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  // ifconfig says yes but adds nothing: the server cannot listen on the address.
  e2e::AgentRun run({.Env = {{"KIVO_FAKE_OS_VERSION", "14.5"}, {"KIVO_FAKE_IFCONFIG_EXIT", "0"}}});
  run.Host().Answer("vm_metadata", R"({"action":"vm_metadata","data":{"a":"b"}})");
  run.Host().Answer("vm_initialize", EmptyInitializeReply);
  ASSERT_TRUE(run.Start());
  // The awaited text ends the second of the two lines, so once it is there both can be checked in
  // a single read.
  ASSERT_TRUE(run.WaitForStderr("Keeping kivo-vm-tools open until exit", 10s));
  // The pattern spans the line break, so the two lines must follow each other directly, with only
  // the second line's date and time left open.
  EXPECT_THAT(run.Stderr(),
              testing::ContainsRegex(
                  "Http Listen And Serve Error: listen tcp 169.254.169.254:80: bind: cannot "
                  "assign requested address\n"
                  "[0-9/]{10} [0-9:]{8} Failed to start the HTTP server on 169.254.169.254. "
                  "Keeping kivo-vm-tools open until exit\n"));
  // The agent still talks to the host.
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 10s));
  // A server that never started must not spoil the exit code of a normal stop.
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
