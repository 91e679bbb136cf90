/*
 * Tests the start of the metadata service: adding the link-local address and route, then serving
 * the store over HTTP. Fake ifconfig and route scripts, found first on PATH, record their calls
 * and fail on request, so the retry loop runs without touching the machine's network. The service
 * test follows the whole path: the loop ends in the calling thread, the server reports itself
 * through a callback from its own thread, and a plain socket client reads the answers. The other
 * tests cover the accepted host names, a port that is already taken and the log level read from
 * the environment.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "logger/logger.h"
#include "metadata/metadata.h"
#include "metadata_service/host_intake.h"
#include "metadata_service/service.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace vmtools::metadata_service {
namespace {

using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::ReadFile;
using testkit::Repeat;
using testkit::ScopedEnv;
using testkit::StdoutCapture;
using testkit::TempDir;

// Fake ifconfig and route: each call appends "name args" to calls; a command fails (exit 3,
// with both outputs) while its counter file says there are failures left ("always" fails
// every time).
constexpr const char* fakeCommand = R"(#!/bin/bash
name=${0##*/}
dir=${0%/*}/..
echo "$name $*" >> "$dir/calls"
left=$(cat "$dir/$name.fail" 2>/dev/null || echo 0)
if [ "$left" = always ] || [ "$left" -gt 0 ]; then
  [ "$left" = always ] || echo $((left - 1)) > "$dir/$name.fail"
  echo "$name: out"
  echo "$name: refused" >&2
  exit 3
fi
)";

// The fixture puts its own bin folder in front of the existing PATH, so the fakes win while the
// tools they use, such as cat, are still found.
class LinkLocal : public ::testing::Test {
 protected:
  LinkLocal()
      // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets variables meanwhile
      : path("PATH", (dir / "bin:" + std::string(::getenv("PATH"))).c_str()) {
    dir.Write("bin/ifconfig", fakeCommand, true);
    dir.Write("bin/route", fakeCommand, true);
  }
  // Sets how many of the next calls fail: with "1" the script fails once, writes 0 back and
  // succeeds from then on. "always" is not counted down.
  void failures(const std::string& command, const std::string& count) {
    dir.Write(command + ".fail", count + "\n");
  }
  std::string calls() const { return ReadFile(dir / "calls"); }

  // Must stay above path, whose initial value is built from this folder.
  TempDir dir;
  ScopedEnv path;
  // The functions under test take a state to report to; no test here reads it back.
  serviceState unrecorded;
};

constexpr const char* aliasCall = "ifconfig lo0 alias 169.254.169.254 netmask 255.255.255.255\n";
constexpr const char* routeCall = "route add 169.254.169.254 -interface lo0\n";
// The command's output ends in a newline and the entry adds its own after it, hence the blank
// lines. With empty output there is none, as the test without ifconfig shows.
constexpr const char* aliasEntry =
    "Add Link-Local Address -> Exit Code: 3\nStdout: ifconfig: out\n\nStderr: ifconfig: "
    "refused\n\n";
constexpr const char* routeEntry =
    "Add Link-Local Route -> Exit Code: 3\nStdout: route: out\n\nStderr: route: refused\n\n";

// The first attempt stops at the failed alias and does not go on to the route. The second runs
// both, so two alias calls stand before one route call, with a single pause of 200ms between the
// attempts.
TEST_F(LinkLocal, FirstAttemptFailsThenTheSecondSucceeds) {
  failures("ifconfig", "1");
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = setupLinkLocalWithRetries(15, 200ms, unrecorded);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(outcome);
  EXPECT_EQ(calls(), std::string(aliasCall) + aliasCall + routeCall);
  EXPECT_EQ(log.Unstamped(), aliasEntry);
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 5s);
}

// An attempt starts again from the alias even though the alias had worked, so four attempts make
// four pairs of calls. The error handed back is that of the failing command, with the fake's exit
// status 3.
TEST_F(LinkLocal, RouteFailingEveryTimeRetriesFromTheAlias) {
  failures("route", "always");
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = setupLinkLocalWithRetries(4, 50ms, unrecorded);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().Text(), "exit status 3");
  EXPECT_EQ(calls(), Repeat(std::string(aliasCall) + routeCall, 4));
  EXPECT_EQ(log.Unstamped(), Repeat(routeEntry, 4));
  // Each entry is one stamped entry over several lines.
  EXPECT_EQ(log.Text().size() - log.Unstamped().size(), 4u * 20u);
  // 3 × 50ms.
  EXPECT_GE(elapsed, 150ms);  // three pauses, none after the last attempt
  EXPECT_LT(elapsed, 5s);
}

TEST_F(LinkLocal, IfconfigMissingNeverRunsRoute) {
  // PATH now holds nothing but a folder with route in it, so ifconfig cannot be started and is
  // logged with exit code -1. The fake route would write to the same calls file before it needs
  // any other program, so an empty record proves that it was not run.
  ScopedEnv onlyRoute("PATH", (dir / "onlyroute").c_str());
  dir.Write("onlyroute/route", fakeCommand, true);
  LogCapture log;
  EXPECT_FALSE(setupLinkLocalWithRetries(3, 1ms, unrecorded));
  EXPECT_EQ(log.Unstamped(),
            Repeat("Add Link-Local Address -> Exit Code: -1\nStdout: \nStderr: \n", 3));
  EXPECT_EQ(calls(), "");
}

// Sends one GET and returns the raw answer, status line and headers included. "Connection: close"
// makes the server end the stream, which is what ends the read loop; without it recv would go on
// waiting. If the connection fails the result is empty.
std::string httpGet(uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

TEST_F(LinkLocal, ServiceStartsAfterTheLoopAndServesTheStore) {
  failures("ifconfig", "1");
  ScopedEnv level("KIVO_VM_LOG_LEVEL", "ERROR");  // not a level name: "info"
  auto store = std::make_shared<vmmeta::metadata::Store>();
  metadataIntake(store).processMetadata(boost::json::parse(R"({"Region":"eu"})"));
  LogCapture log;
  StdoutCapture out;
  // Carries the running server from its own thread to the test. The callback may set the value
  // once.
  std::promise<std::shared_ptr<vmmeta::server::Server>> listening;
  MetadataServiceOptions options;
  options.listenAddress = "127.0.0.1";
  // Port 0 lets the system choose, so the test has to ask the server for the number.
  options.port = 0;
  options.linkLocalPause = 10ms;
  options.store = store;
  // This is the Host that httpGet sends; the name has to be on the list for its requests to be
  // answered.
  options.hostNames.emplace_back("x");
  options.onListening = [&](std::shared_ptr<vmmeta::server::Server> s) { listening.set_value(s); };
  startMetadataService(options);
  // The loop has run in the calling thread by now; the server comes up in its own.
  EXPECT_EQ(calls(), std::string(aliasCall) + aliasCall + routeCall);
  auto future = listening.get_future();
  // A bounded wait turns a server that does not come up into a failed test instead of a hang.
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto server = future.get();
  // Asked for in capitals, stored as "Region": the lookup over HTTP ignores case as well.
  const std::string answer = httpGet(server->Port(), "/metadata/REGION");
  const std::string missing = httpGet(server->Port(), "/metadata/zone");
  server->Stop();

  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"value\":\"eu\"}")) << answer;
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 400 Bad Request\r\n")) << missing;
  // Request lines and the router's errors go to standard output, while the failed link-local
  // attempt goes to the program log checked at the end. The client's port changes from run to run,
  // so the match stops at the colon before it.
  const std::string stdoutText = out.Text();
  EXPECT_NE(stdoutText.find("\"GET http://x/metadata/REGION HTTP/1.1\" from 127.0.0.1:"),
            std::string::npos)
      << stdoutText;
  EXPECT_NE(stdoutText.find(R"({"level":"error","time":")"), std::string::npos) << stdoutText;
  EXPECT_NE(
      stdoutText.find(
          R"("message":"GetValueByKey error: Unable to find metadata value by provided key zone"})"),
      std::string::npos)
      << stdoutText;
  EXPECT_EQ(log.Unstamped(), aliasEntry);
}

TEST(MetadataHostNames, KeepsWellFormedEntriesAndLogsTheOthers) {
  {
    ScopedEnv unset("KIVO_METADATA_HOSTS", nullptr);
    EXPECT_TRUE(MetadataHostNames().empty());
  }
  // The list is cut at commas and the entries are trimmed. Blank ones, such as those between the
  // double comma and after the last, are passed over without a log line; an entry with a space or
  // an "@" inside is named in the log. A port and a bracketed IPv6 address are allowed.
  ScopedEnv hosts("KIVO_METADATA_HOSTS",
                  " metadata.internal,two words,, [fd00::1]:8080 ,attacker@example,");
  LogCapture log;
  EXPECT_EQ(MetadataHostNames(), (std::vector<std::string>{"metadata.internal", "[fd00::1]:8080"}));
  EXPECT_EQ(log.Unstamped(),
            "KIVO_METADATA_HOSTS: skipping \"two words\", which is not a host name or address\n"
            "KIVO_METADATA_HOSTS: skipping \"attacker@example\", which is not a host name or "
            "address\n");
}

// One server holds a port while a second call tries the same one. serveMetadata blocks while it
// serves, so the holder needs a thread, whereas the failing call has to return by itself for the
// test to go on.
TEST(ServeMetadata, ListenFailureLogsTwoLinesAndReturns) {
  serviceState unrecorded;
  auto router = vmmeta::router::New(vmmeta::logger::Logger(STDOUT_FILENO));
  std::promise<std::shared_ptr<vmmeta::server::Server>> first;
  std::thread holder([&] {
    serveMetadata(
        router, "127.0.0.1", 0, [&](auto s) { first.set_value(s); }, unrecorded);
  });
  // Waits until the first server listens, so the port is certainly in use when the second call
  // tries it.
  const auto taken = first.get_future().get();
  LogCapture log;
  serveMetadata(router, "127.0.0.1", taken->Port(), nullptr, unrecorded);
  // Stopping the server lets the first call return; joining before this would wait forever.
  taken->Stop();
  holder.join();
  EXPECT_EQ(log.Unstamped(),
            "Http Listen And Serve Error: listen tcp 127.0.0.1:" + std::to_string(taken->Port()) +
                ": bind: address already in use\n"
                "Failed to start the HTTP server on 127.0.0.1. Keeping "
                "kivo-vm-tools open until exit\n");
}

// Level names are matched in lower case exactly, so "ERROR" falls back to Info just as an unset,
// empty or unknown value does.
TEST(CreateLogger, ReadsTheLevelAndFallsBackToInfo) {
  struct Case {
    const char* value;  // nullptr: unset
    vmmeta::logger::LogLevel want;
  };
  using vmmeta::logger::LogLevel;
  const Case cases[] = {
      {nullptr, LogLevel::Info},   {"", LogLevel::Info},       {"ERROR", LogLevel::Info},
      {"verbose", LogLevel::Info}, {"trace", LogLevel::Trace}, {"warn", LogLevel::Warn},
      {"error", LogLevel::Error},  {"fatal", LogLevel::Fatal}, {"panic", LogLevel::Panic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Set before createLogger() because the level is read from the environment during that call.
    ScopedEnv level("KIVO_VM_LOG_LEVEL", c.value);
    EXPECT_EQ(createLogger().Threshold(), c.want);
  }
}

}  // namespace
}  // namespace vmtools::metadata_service
