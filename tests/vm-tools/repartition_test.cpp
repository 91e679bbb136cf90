/*
 * Drives the handler of the host's vm_repartition message against a fake resize_partition.sh in a
 * temporary folder and compares what comes out: the script's argument, the reply, the report on
 * standard output and, in some tests, the log. Most tests call the handler directly through the
 * fixture, which pairs it with a recording channel; the last sends two messages over a socket pair
 * through the agent's dispatcher. A failed start or run gives a report and the failure reply,
 * while a payload of the wrong shape gives a log line and the same reply.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>

#include "agent/tools.h"
#include "host_link/channel.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/recording_channel.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "support/wire_texts.h"

namespace vmtools::provisioning {
namespace {

using namespace std::chrono_literals;
using testkit::Lines;
using testkit::LogCapture;
using testkit::ReadFile;
using testkit::RecordingChannel;
using testkit::RepartitionFailure;
using testkit::RepartitionSuccess;
using testkit::ReplaceAll;
using testkit::StdoutCapture;
using testkit::TempDir;

// What `run` wrote to descriptor 1 (the report bypasses stdio, so the descriptor itself is
// redirected).
std::string captureStdout(const std::function<void()>& run) {
  const StdoutCapture out;
  run();
  return out.Text();
}

// Tables run many cases on one fixture, so state left by one case has to be cleared before the
// next: the fake appends to its calls file, and a channel keeps what was sent through it.
class Repartition : public ::testing::Test {
 protected:
  // A resize_partition.sh that records "argc:[$0][args]" per call, then runs `body`.
  void WriteScript(const std::string& body) {
    dir.Write("tools/resize_partition.sh",
              "#!/bin/bash\n"
              "{ printf '%s:' \"$#\"; printf '[%s]' \"$0\" \"$@\"; echo; } >> \"${0%/*}/calls\"\n" +
                  body + "\n",
              true);
  }

  // The temporary folder is known only at run time, so the tables write $T for it and expand it
  // here.
  std::string T(const std::string& text) const { return ReplaceAll(text, "$T", dir.Path()); }

  // Runs the handler; returns what it wrote to standard output.
  std::string Run(const std::string& payload, const std::string& toolsDir) {
    // The sender takes the channel as it is now: a test that wants a fresh one must replace
    // `channel` before calling Run.
    host_link::hostSender sender(channel);
    provisioningSettings settings;
    settings.toolsDir = toolsDir;
    provisioner provision(sender, stop.Token(), settings);
    return captureStdout([&] { provision.repartition(boost::json::parse(payload)); });
  }

  // A script that never ran leaves no calls file, which reads as an empty list.
  std::vector<std::string> Calls() const { return Lines(ReadFile(dir / "tools/calls")); }

  TempDir dir;
  vmcommon::CancelSource stop;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

TEST_F(Repartition, RunsTheScriptWithTheSizeAndRepliesWithItsOutcome) {
  struct Case {
    std::string name;
    std::string payload;
    std::string script;  // body of the fake; empty means exit 0
    std::string wantCall;
    std::string wantReply;
    std::string wantReport;
    // Last and with a default, so that a row can leave it out.
    std::string toolsDir = "$T/tools";
  };
  // The handler appends "g" to whatever text it gets, so "100" becomes "100g" and an empty size a
  // bare "g"; a missing member gives "0" with no unit. In the reports, the blank line after
  // "resized" is the script's own newline followed by the report's, and "half" was printed without
  // one. Death by a signal counts as exit code -1.
  const Case cases[] = {
      {"size in gigabytes", R"({"diskSizeGB":"100"})", "", "1:[$T/tools/resize_partition.sh][100g]",
       RepartitionSuccess, ""},
      {"no size", "{}", "", "1:[$T/tools/resize_partition.sh][0]", RepartitionSuccess, ""},
      {"empty size", R"({"diskSizeGB":""})", "", "1:[$T/tools/resize_partition.sh][g]",
       RepartitionSuccess, ""},
      {"extra text members are ignored", R"({"note":"x","diskSizeGB":"64"})", "",
       "1:[$T/tools/resize_partition.sh][64g]", RepartitionSuccess, ""},
      {"standard error with status 0", R"({"diskSizeGB":"64"})", "echo warning >&2",
       "1:[$T/tools/resize_partition.sh][64g]", RepartitionSuccess, ""},
      {"tools folder ending in a slash", R"({"diskSizeGB":"64"})", "",
       "1:[$T/tools//resize_partition.sh][64g]", RepartitionSuccess, "", "$T/tools/"},
      {"non-zero status", R"({"diskSizeGB":"64"})", "echo resized; echo 'no space' >&2; exit 3",
       "1:[$T/tools/resize_partition.sh][64g]", RepartitionFailure,
       "repartition.sh - exitCode: 3\n output: resized\n\n stderr: no space\n\n"
       " err: exit status 3\n"},
      {"killed by a signal", R"({"diskSizeGB":"64"})", "printf half; kill -KILL $$",
       "1:[$T/tools/resize_partition.sh][64g]", RepartitionFailure,
       "repartition.sh - exitCode: -1\n output: half\n stderr: \n err: signal: killed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "tools/calls");
    WriteScript(c.script);
    channel = std::make_shared<RecordingChannel>();
    LogCapture log;
    const std::string report = Run(c.payload, T(c.toolsDir));
    EXPECT_EQ(Calls(), std::vector<std::string>{T(c.wantCall)});
    EXPECT_EQ(channel->Wire(), std::vector<std::string>{c.wantReply});
    EXPECT_EQ(report, c.wantReport);
    EXPECT_EQ(log.Text(), "");  // the outcome is the reply; the report never goes to the log
  }
}

TEST_F(Repartition, ScriptThatCannotBeStartedFails) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string toolsDir;
    std::string wantErr;
  };
  // The folder and the script's name are joined with a slash, so an empty folder means the root
  // directory, not the current one.
  const Case cases[] = {
      {"missing", [] {}, "$T/tools",
       "fork/exec $T/tools/resize_partition.sh: no such file or directory"},
      {"not executable", [&] { dir.Write("tools/resize_partition.sh", "#!/bin/sh\n", false); },
       "$T/tools", "fork/exec $T/tools/resize_partition.sh: permission denied"},
      {"empty tools folder", [] {}, "",
       "fork/exec /resize_partition.sh: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "tools");
    c.prepare();
    channel = std::make_shared<RecordingChannel>();
    const std::string report = Run(R"({"diskSizeGB":"64"})", T(c.toolsDir));
    // Exit code -1 also stands for a script that never started; the err text tells this from a
    // signal.
    EXPECT_EQ(report,
              "repartition.sh - exitCode: -1\n output: \n stderr: \n err: " + T(c.wantErr) + "\n");
    EXPECT_EQ(channel->Wire(), std::vector<std::string>{RepartitionFailure});
  }
}

TEST_F(Repartition, PayloadOfAnotherShapeIsLoggedAndAnsweredWithFailure) {
  struct Case {
    std::string payload;
    std::string wantLine;
  };
  // All members must be strings, not just the size: a null "force" spoils a payload whose
  // "diskSizeGB" is fine.
  const Case cases[] = {
      {"[]", "Invalid vm_repartition payload: data is []interface {}, not an object\n"},
      {R"("64")", "Invalid vm_repartition payload: data is string, not an object\n"},
      {"true", "Invalid vm_repartition payload: data is bool, not an object\n"},
      {R"({"diskSizeGB":64})",
       "Invalid vm_repartition payload: data[\"diskSizeGB\"] is float64, not a string\n"},
      {R"({"diskSizeGB":"64","force":null})",
       "Invalid vm_repartition payload: data[\"force\"] is <nil>, not a string\n"},
  };
  WriteScript("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    channel = std::make_shared<RecordingChannel>();
    LogCapture log;
    const std::string report = Run(c.payload, dir / "tools");
    EXPECT_EQ(log.Unstamped(), c.wantLine);
    EXPECT_EQ(report, "");
    EXPECT_EQ(channel->Wire(), std::vector<std::string>{RepartitionFailure});
  }
  // The loop never removes the calls file, so this one check covers all the payloads.
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

TEST_F(Repartition, SizeWithANulByteIsRefusedNotCutShort) {
  WriteScript("");
  const std::string report = Run(R"({"diskSizeGB":"6\u00004"})", dir / "tools");
  EXPECT_EQ(Calls(), std::vector<std::string>{});
  EXPECT_EQ(report, T("repartition.sh - exitCode: -1\n output: \n stderr: \n"
                      " err: fork/exec $T/tools/resize_partition.sh: invalid argument\n"));
  EXPECT_EQ(channel->Wire(), std::vector<std::string>{RepartitionFailure});
}

// The host's text reaches the script as one argument, whatever it holds: no shell reads it, and
// one that looks like an option is the script's to refuse (it accepts only sizes).
TEST_F(Repartition, SizeReachesTheScriptAsOneArgumentWithoutAShell) {
  const std::string sizes[] = {
      "$(touch $T/pwned)", "`touch $T/pwned`", "1; touch $T/pwned", "-rf /", "1 2\t3", "*"};
  for (const std::string& size : sizes) {
    SCOPED_TRACE(size);
    std::filesystem::remove(dir / "tools/calls");
    WriteScript("");
    channel = std::make_shared<RecordingChannel>();
    // Serializing escapes the tab and quotes the text, so the payload stays valid JSON.
    const std::string payload =
        R"({"diskSizeGB":)" + boost::json::serialize(boost::json::value(T(size))) + "}";
    EXPECT_EQ(Run(payload, dir / "tools"), "");
    EXPECT_EQ(Calls(),
              std::vector<std::string>{T("1:[$T/tools/resize_partition.sh][" + size + "g]")});
    EXPECT_EQ(channel->Wire(), std::vector<std::string>{RepartitionSuccess});
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

// The whole road over a real socket: inbound messages through the reader and the dispatcher,
// replies as bytes on the wire. Two messages run concurrently and each gets its reply.
TEST_F(Repartition, RepliesReachTheHostAsBytes) {
  // "failg" is the second message's size "fail" with the unit appended.
  WriteScript(R"([ "$1" = failg ] && exit 1; exit 0)");
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  vmcommon::UniqueFd host(fds[1]);

  std::string received;
  const std::string report = captureStdout([&] {
    auto serial =
        std::make_shared<host_link::serialChannel>(vmcommon::UniqueFd(fds[0]), "socket", 50ms);
    agent::Tools tools(stop.Token(), utils::EnvData{dir / "tools", false}, "1.0.0-test", serial);

    // The second message spells its keys in another case and has no newline after it; both must
    // still be handled.
    const std::string requests = R"({"action":"vm_repartition","data":{"diskSizeGB":"64"}})"
                                 "\n"
                                 R"({"Action":"vm_repartition","DATA":{"diskSizeGB":"fail"}})";
    ASSERT_EQ(::write(host.Get(), requests.data(), requests.size()),
              static_cast<ssize_t>(requests.size()));

    // Replies may arrive in pieces or together, so the loop counts bytes; the deadline turns a
    // lost reply into a failure instead of a hang.
    const size_t want = RepartitionSuccess.size() + RepartitionFailure.size();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (received.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{host.Get(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) {
        continue;
      }
      char buf[512];
      const ssize_t n = ::read(host.Get(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      received.append(buf, static_cast<size_t>(n));
    }
    ::shutdown(host.Get(), SHUT_WR);
    // The half-close above ends the inbound stream, letting Join return. Both waits happen inside
    // the capture, so a report written after its reply is still caught.
    serial->Join();
    tools.WaitForHandlers();
  });

  // The handlers run concurrently, so either order is right, but one reply must not be mixed into
  // the other.
  EXPECT_TRUE(received == RepartitionSuccess + RepartitionFailure ||
              received == RepartitionFailure + RepartitionSuccess)
      << received;
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_EQ(report, "repartition.sh - exitCode: 1\n output: \n stderr: \n err: exit status 1\n");
}

}  // namespace
}  // namespace vmtools::provisioning
