// `kivo-vm-tools status` for a person: records in, the summary and the exit status out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "cli/exit_status.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "status/record_file.h"
#include "status/summary.h"
#include "status_command/command.h"
#include "status_records.h"
#include "support/temp_dir.h"

namespace vmtools::status {
namespace {

using namespace cli;  // the exit statuses
using metadata_service::LinkLocalState;
using metadata_service::ServerState;
using provisioning::ShareState;
using userdata::RunState;
using userdata::UserdataStatus;

// Summary takes the current time as an argument, so ages can be fixed texts. The tables pass
// startedAt + 340, which is 09:35:40: hence "up 5m40s", and the other ages in their expected texts
// count back from the same moment.
constexpr std::time_t startedAt = 1740821400;  // 2025-03-01T09:30:00Z

// A daemon that has only started. All that is not set here keeps the record's defaults, which the
// "just started" case prints as waiting, pending or no request.
Record started() {
  Record r;
  r.Agent = {"4.0.0-test", "daemon", 312, "2025-03-01T09:30:00Z", "2025-03-01T09:30:00Z"};
  r.Host.Device = "/dev/tty.virtio";
  return r;
}

// The handshake done, the service up, two shares, a resize.
Record provisioned() {
  Record r = started();
  testing::SetProvisioned(r);
  // Since is 09:30:03, which is 5m37s before 09:35:40. The cases that replace Userdata as a whole
  // lose it again.
  r.Userdata.Since = "2025-03-01T09:30:03Z";
  return r;
}

// The script starts at 09:31:02 and ends at 09:31:40, which gives "ran 38s" and, at 09:35:40,
// "4m0s ago". The final true is the sentinel.
Record finished(UserdataStatus status, int64_t exitCode) {
  Record r = provisioned();
  r.Userdata = {RunState::Finished,     "", "deploy-1", status, exitCode, "2025-03-01T09:31:02Z",
                "2025-03-01T09:31:40Z", "", true};
  return r;
}

// The exit status of `kivo-vm-tools status` for the record, kept by a live daemon: this process.
int exitStatusOf(Record record) {
  testkit::TempDir dir;
  // The records carry the made-up pid 312, so it is replaced with one that is surely alive. The
  // record is a copy, so the caller's keeps 312 for the expected text.
  record.Agent.Pid = ::getpid();
  status_command::commandSettings settings;
  settings.path = dir / "status.json";
  // The command reads its record from a file, so it is written out first. The error text is asked
  // for only when the check fails, when there is an error to show.
  auto written = WriteRecordFile(settings.path, WriteJSON(record));
  EXPECT_TRUE(written) << written.error().Text();
  // The text is compared elsewhere and is thrown away here. The settings hold just the
  // descriptor's number, so its owner must live until runStatus returns.
  const vmcommon::UniqueFd nowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  settings.out = nowhere.Get();
  return status_command::runStatus({}, settings);
}

// The end of the summary, shared by the cases built on provisioned(). At 09:35:40 the last message
// of 09:31:02 is 4m38s old. The resize is dated by its end at 09:30:12, hence 5m28s, not by its
// start. A change to SetProvisioned must be matched here.
const std::string provisionedRest =
    "host link     /dev/tty.virtio, handshake done, last message 4m38s ago\n"
    "  metadata    received (request 1 of 3)\n"
    "  initialize  replied (macOS 14.5)\n"
    "metadata API  listening on 169.254.169.254:80\n"
    "  link-local  set (1 try)\n"
    "mounts        data on /Volumes/data: mounted\n"
    "              logs on /dev/null/logs: failed: mkdir /dev/null: not a directory\n"
    "repartition   100g: success, 5m28s ago\n";

TEST(StatusSummary, EachStateOfTheDaemon) {
  // No status or exit code exists while the script runs, so both are nullopt. The elapsed time
  // counts from the start at 09:31:02.
  Record running = provisioned();
  running.Userdata = {RunState::Running,      "", "deploy-1", std::nullopt, std::nullopt,
                      "2025-03-01T09:31:02Z", "", "",         false};
  Record skipped = provisioned();
  // The stored reason begins with "skip userdata execution: ", which the summary leaves out
  // because the line already says "skipped".
  skipped.Userdata = {RunState::Skipped,
                      "",
                      "",
                      UserdataStatus::Skipped,
                      0,
                      "",
                      "2025-03-01T09:30:05Z",
                      "skip userdata execution: userdata already completed on this VM",
                      true};
  Record refused = provisioned();
  // Without a start time there is no duration, so the expected text has "5m35s ago" but no "ran".
  // The reason follows the exit code.
  refused.Userdata = {RunState::Finished,
                      "",
                      "",
                      UserdataStatus::Failed,
                      -1,
                      "",
                      "2025-03-01T09:30:05Z",
                      "unexpected userdata payload",
                      false};
  // Starts from started(), not provisioned(), so that userdata has not been asked for while
  // everything around it has failed.
  Record unanswered = started();
  unanswered.Host.Metadata = host_link::MetadataReply::NotReceived;
  unanswered.Host.MetadataRequests = 3;
  unanswered.Host.MetadataRequestsMax = 3;
  unanswered.Host.Handshake = host_link::HandshakeStep::Initialize;
  // The OS version is left empty, which the summary gives in brackets as "no OS version".
  unanswered.Host.Initialize = host_link::InitializeReply::NotAwaited;
  unanswered.MetadataService = {
      ServerState::Failed,    "", "listen tcp 169.254.169.254:80: bind: refused",
      LinkLocalState::Failed, 15, "exit status 1"};
  unanswered.Mounts.State = provisioning::MountsState::Invalid;
  unanswered.Mounts.Error = "data is string, not an array";
  unanswered.Repartition = RepartitionRecord{"0",
                                             provisioning::RepartitionState::Failure,
                                             -1,
                                             "fork/exec: no such file",
                                             "2025-03-01T09:30:10Z",
                                             "2025-03-01T09:30:12Z"};

  // The exit status follows userdata alone. Success and a skip give ExitDone; a failure, a timeout
  // and a refusal give ExitFailed; anything still waiting or running gives ExitWaiting. In
  // "nothing answered" the metadata API, the mounts and the resize have all failed, and the status
  // is still ExitWaiting.
  struct Case {
    const char* name;
    Record record;
    std::string want;
    int exit;
  };
  const Case cases[] = {
      {"just started", started(),
       "kivo-vm-tools 4.0.0-test (daemon), pid 312, up 5m40s\n"
       "userdata      waiting for the host's script; not asked yet\n"
       "  sentinel    absent\n"
       "host link     /dev/tty.virtio, handshake asking for metadata, no message yet\n"
       "  metadata    waiting\n"
       "  initialize  not sent yet\n"
       "metadata API  starting\n"
       "  link-local  pending\n"
       "mounts        no request yet\n"
       "repartition   no request\n",
       ExitWaiting},
      {"asked for userdata", provisioned(),
       "kivo-vm-tools 4.0.0-test (daemon), pid 312, up 5m40s\n"
       "userdata      waiting for the host's script, asked 5m37s ago\n"
       "  sentinel    absent\n" +
           provisionedRest,
       ExitWaiting},
      {"running", running,
       "kivo-vm-tools 4.0.0-test (daemon), pid 312, up 5m40s\n"
       "userdata      running since 09:31:02 UTC (4m38s)\n"
       "  deployment  deploy-1\n"
       "  sentinel    absent\n" +
           provisionedRest,
       ExitWaiting},
      {"succeeded", finished(UserdataStatus::Success, 0),
       "kivo-vm-tools 4.0.0-test (daemon), pid 312, up 5m40s\n"
       "userdata      success (exit code 0)\n"
       "              finished at 09:31:40 UTC, 4m0s ago; ran 38s\n"
       "  deployment  deploy-1\n"
       "  sentinel    present (a script has run on this VM)\n" +
           provisionedRest,
       ExitDone},
      {"failed", finished(UserdataStatus::Failed, 3),
       "kivo-vm-tools 4.0.0-test (daemon), pid 312, up 5m40s\n"
       "userdata      failed (exit code 3)\n"
       "              finished at 09:31:40 UTC, 4m0s ago; ran 38s\n"
       "  deployment  deploy-1\n"
       "  sentinel    present (a script has run on this VM)\n" +
           provisionedRest,
       ExitFailed},
      {"timed out", finished(UserdataStatus::Timeout, -1),
       "kivo-vm-tools 4.0.0-test (daemon), pid 312, up 5m40s\n"
       "userdata      timeout (exit code -1)\n"
       "              finished at 09:31:40 UTC, 4m0s ago; ran 38s\n"
       "  deployment  deploy-1\n"
       "  sentinel    present (a script has run on this VM)\n" +
           provisionedRest,
       ExitFailed},
      {"skipped", skipped,
       "kivo-vm-tools 4.0.0-test (daemon), pid 312, up 5m40s\n"
       "userdata      skipped: userdata already completed on this VM\n"
       "  sentinel    present (a script has run on this VM)\n" +
           provisionedRest,
       ExitDone},
      {"refused", refused,
       "kivo-vm-tools 4.0.0-test (daemon), pid 312, up 5m40s\n"
       "userdata      failed (exit code -1): unexpected userdata payload\n"
       "              finished at 09:30:05 UTC, 5m35s ago\n"
       "  sentinel    absent\n" +
           provisionedRest,
       ExitFailed},
      {"nothing answered", unanswered,
       "kivo-vm-tools 4.0.0-test (daemon), pid 312, up 5m40s\n"
       "userdata      waiting for the host's script; not asked yet\n"
       "  sentinel    absent\n"
       "host link     /dev/tty.virtio, handshake initializing, no message yet\n"
       "  metadata    not received (request 3 of 3)\n"
       "  initialize  sent without waiting for a reply (no OS version)\n"
       "metadata API  failed: listen tcp 169.254.169.254:80: bind: refused\n"
       "  link-local  failed after 15 tries: exit status 1\n"
       "mounts        refused: data is string, not an array\n"
       "repartition   0: failure, 5m28s ago (exit code -1): fork/exec: no such file\n",
       ExitWaiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Summary(c.record, startedAt + 340, false), c.want);
    // Goes through a file and the command itself, while the line above calls Summary directly with
    // the fixed time and pid.
    EXPECT_EQ(exitStatusOf(c.record), c.exit);
  }
}

// A line that recovers shows whether it is up, since when it is down and how often it came back;
// one that does not recover shows none of it (EachStateOfTheDaemon).
TEST(StatusSummary, RecoveringHostLine) {
  Record down = provisioned();
  down.Host.Recovers = true;
  down.Host.Up = false;
  // 40 seconds before the 09:35:40 at which the summary is made.
  down.Host.DownSince = "2025-03-01T09:35:00Z";
  down.Host.Returns = 1;
  Record back = provisioned();
  back.Host.Recovers = true;
  // Returns selects the wording: 1 gives "once", 3 gives "3 times", and 0 leaves the phrase out.
  // Up is not set in this record, so the expected "up" rests on its default.
  back.Host.Returns = 3;
  Record never = provisioned();
  never.Host.Recovers = true;
  // Part of each expected text, so that the search also proves that the new line comes directly
  // below the host link.
  const std::string hostLine =
      "host link     /dev/tty.virtio, handshake done, last message 4m38s ago\n";
  struct Case {
    const char* name;
    Record record;
    std::string want;
  };
  const Case cases[] = {
      {"down", down, hostLine + "  line        down since 09:35:00 UTC, 40s ago, came back once\n"},
      {"back", back, hostLine + "  line        up, came back 3 times\n"},
      {"never down", never, hostLine + "  line        up\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(Summary(c.record, startedAt + 340, false).find(c.want), std::string::npos)
        << Summary(c.record, startedAt + 340, false);
  }
}

// Splits at line breaks and drops them. The break that ends the text does not produce an extra
// empty line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// Counts characters, not bytes, so an ellipsis of three bytes is one column. Each is taken as one
// column wide, which suits the texts used here. The loop ends only if DecodeRune gives a length
// above zero for invalid bytes too.
size_t columns(std::string_view line) {
  size_t count = 0;
  for (size_t i = 0; i < line.size(); i += vmcommon::DecodeRune(line.substr(i)).length) {
    ++count;
  }
  return count;
}

// Whatever the host sent, the summary fits 80 columns, and nothing in it reaches the terminal
// as a control sequence.
TEST(StatusSummary, HostTextsNeitherWidenNorControlTheTerminal) {
  Record r = provisioned();
  // Three kinds of trouble: texts far too long in each field, control sequences with a line break,
  // and accented letters beside a byte that is not valid UTF-8.
  r.Mounts.Shares = {{std::string(200, 't'), "/Volumes/" + std::string(200, 'd'),
                      ShareState::Failed, std::string(300, 'e')},
                     {"\x1b[2J\x1b]0;owned\x07", "/Volumes/a\nb", ShareState::Mounted, ""},
                     {"\u00e9\u00e9\u00e9", "/Volumes/\xff", ShareState::Pending, ""}};
  // The deployment comes from outside as well and has a line of its own, so it too is made far too
  // long.
  r.Userdata = {
      RunState::Finished, "", std::string(500, 'i'), UserdataStatus::Failed, 1, "", "", "", false};
  const std::string text = Summary(r, startedAt + 60, false);
  for (const std::string& line : lines(text)) {
    SCOPED_TRACE(line);
    EXPECT_LE(columns(line), 80u);
  }
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  // A raw string: the backslashes are expected in the output as such. A value with control
  // characters is put in quotes with those characters escaped, so its line break cannot start a
  // new line.
  EXPECT_NE(text.find(R"(              "\x1b[2J\x1b]0;owned\a" on "/Volumes/a\nb": mounted)"),
            std::string::npos)
      << text;
  // Quoting is decided for each value by itself: the accented tag is printable and stays as it is,
  // while the destination is quoted for its invalid byte.
  EXPECT_NE(text.find("\u00e9\u00e9\u00e9 on \"/Volumes/\\xff\": pending\n"), std::string::npos)
      << text;
  // The label takes 14 columns, 65 letters follow and the ellipsis takes one: 14 + 65 + 1 = 80.
  // The cut applies to the whole line, so the destination and the error fall away.
  EXPECT_NE(text.find("mounts        " + std::string(200, 't').substr(0, 65) + "\u2026\n"),
            std::string::npos)
      << text;
}

TEST(StatusSummary, ColourOnlyOnStates) {
  // The last argument turns colour on. It is set by the caller, so the test needs no terminal.
  const std::string text = Summary(finished(UserdataStatus::Failed, 3), startedAt + 340, true);
  // Only the state word stands between the colour code and the reset; the exit code after it stays
  // plain. Failed is red (31), received green (32) and waiting yellow (33).
  EXPECT_NE(text.find("userdata      \x1b[31mfailed\x1b[0m (exit code 3)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  metadata    \x1b[32mreceived\x1b[0m (request 1 of 3)\n"),
            std::string::npos)
      << text;
  const std::string waiting = Summary(started(), startedAt, true);
  EXPECT_NE(waiting.find("userdata      \x1b[33mwaiting\x1b[0m for the host's script"),
            std::string::npos)
      << waiting;
  // With colour off, the same record must give no escape character at all.
  EXPECT_EQ(Summary(finished(UserdataStatus::Failed, 3), startedAt, false).find('\x1b'),
            std::string::npos);
}

}  // namespace
}  // namespace vmtools::status
