// The status record's JSON text: the layout scripts read, its way back into a record, and texts
// that are not plain (not UTF-8, controls) on their way through.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "status/condition.h"
#include "status/record.h"
#include "status_records.h"
#include "utils/utc_time.h"

namespace vmtools::status {
namespace {

using userdata::RunState;
using userdata::UserdataStatus;

Record fullRecord() {
  Record r;
  r.Agent = {"4.0.0-1a2b3c4d", "daemon", 312, "2025-03-01T09:30:00Z", "2025-03-01T09:31:40Z"};
  r.Host.Device = "/dev/tty.virtio";
  // Fills in the rest of the host, the metadata service, the mounts and the repartition. The
  // layout test below spells out those values, so a change there needs one here.
  testing::SetProvisioned(r);
  r.Userdata.State = RunState::Finished;
  r.Userdata.DeploymentID = "deploy-1";
  r.Userdata.Status = UserdataStatus::Success;
  r.Userdata.ExitCode = 0;
  r.Userdata.StartedAt = "2025-03-01T09:31:02Z";
  r.Userdata.FinishedAt = "2025-03-01T09:31:40Z";
  r.Userdata.Sentinel = true;
  return r;
}

// The layout is what scripts rely on: members in this order, null for what has not happened.
TEST(StatusRecord, WritesTheDocumentedLayout) {
  // Compared as a whole text, so indentation, member order and the final newline count too. The
  // userdata reason is not set and comes out as null rather than left out; the host has no line
  // members because Recovers is not set.
  EXPECT_EQ(WriteJSON(fullRecord()), R"({
  "format": 1,
  "agent": {
    "version": "4.0.0-1a2b3c4d",
    "mode": "daemon",
    "pid": 312,
    "started_at": "2025-03-01T09:30:00Z",
    "updated_at": "2025-03-01T09:31:40Z"
  },
  "host": {
    "device": "/dev/tty.virtio",
    "handshake": "done",
    "metadata": "received",
    "metadata_requests": 1,
    "metadata_requests_max": 3,
    "initialize": "replied",
    "os_version": "14.5",
    "last_message_at": "2025-03-01T09:31:02Z"
  },
  "metadata_service": {
    "state": "listening",
    "address": "169.254.169.254:80",
    "error": null,
    "link_local": "set",
    "link_local_tries": 1,
    "link_local_error": null
  },
  "mounts": {
    "state": "received",
    "error": null,
    "shares": [
      {
        "tag": "data",
        "dest": "/Volumes/data",
        "state": "mounted",
        "error": null
      },
      {
        "tag": "logs",
        "dest": "/dev/null/logs",
        "state": "failed",
        "error": "mkdir /dev/null: not a directory"
      }
    ],
    "shares_not_shown": 0
  },
  "repartition": {
    "size": "100g",
    "state": "success",
    "exit_code": 0,
    "error": null,
    "started_at": "2025-03-01T09:30:10Z",
    "finished_at": "2025-03-01T09:30:12Z"
  },
  "userdata": {
    "state": "finished",
    "since": null,
    "deployment_id": "deploy-1",
    "status": "success",
    "exit_code": 0,
    "started_at": "2025-03-01T09:31:02Z",
    "finished_at": "2025-03-01T09:31:40Z",
    "reason": null,
    "sentinel": true
  }
}
)");
}

TEST(StatusRecord, ReadsBackWhatItWrote) {
  Record fresh;
  Record failed = fullRecord();
  failed.Userdata.Status = UserdataStatus::Failed;
  failed.Userdata.ExitCode = -1;
  failed.Userdata.Reason = "failed to decode userdata: illegal base64 data at input byte 4";
  // A repartition without an exit code must stay apart from no repartition at all, which
  // noRepartition covers.
  failed.Repartition->ExitCode = std::nullopt;
  failed.Mounts.SharesNotShown = 12;
  Record noRepartition = fullRecord();
  noRepartition.Repartition.reset();
  // Recovers has no member of its own in the text, so the reader has to tell it from the line's
  // members being there.
  Record lineDown = fullRecord();
  lineDown.Host.Recovers = true;
  lineDown.Host.Up = false;
  lineDown.Host.DownSince = "2025-03-01T09:35:00Z";
  lineDown.Host.Returns = 2;
  Record lineUp = fullRecord();
  lineUp.Host.Recovers = true;
  lineUp.Host.Returns = 1;
  struct Case {
    const char* name;
    Record record;
  };
  const Case cases[] = {{"fresh", fresh},
                        {"full", fullRecord()},
                        {"failed", failed},
                        {"no repartition", noRepartition},
                        {"recovering line down", lineDown},
                        {"recovering line up", lineUp}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseJSON(WriteJSON(c.record));
    ASSERT_TRUE(parsed) << parsed.error().Text();
    // The whole record is compared, but a field is really tested only when some case gives it a
    // value other than its default, so a new field needs one above.
    EXPECT_EQ(*parsed, c.record);
  }
}

// A line that recovers adds its state after the host's other members; one that does not adds
// nothing, so the record reads as it always did.
TEST(StatusRecord, RecoveringLineAddsItsStateToTheHost) {
  Record r;
  r.Host.Recovers = true;
  r.Host.Up = false;
  r.Host.DownSince = "2025-03-01T09:35:00Z";
  r.Host.Returns = 2;
  // The searched text runs from the last ordinary host member to the closing brace, which fixes
  // both the place and the order of the three added members.
  EXPECT_NE(WriteJSON(r).find(R"(    "last_message_at": null,
    "line": "down",
    "down_since": "2025-03-01T09:35:00Z",
    "returns": 2
  },)"),
            std::string::npos)
      << WriteJSON(r);
  EXPECT_EQ(WriteJSON(Record{}).find("\"line\""), std::string::npos);
}

// Host texts may hold anything: the file stays valid JSON, escape sequences stay escaped, and
// bytes that are not UTF-8 become U+FFFD.
TEST(StatusRecord, HostTextsThatAreNotPlainStayValidJSON) {
  Record r;
  r.Mounts.State = provisioning::MountsState::Received;
  // The tag holds an escape character, a quote and a backslash; the path holds 0xff and 0xfe, two
  // bytes that never occur in UTF-8, and a newline.
  r.Mounts.Shares = {
      {"t\x1b[31m\"\\", "/Volumes/\xff\xfe\n", provisioning::ShareState::Pending, ""}};
  const std::string text = WriteJSON(r);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find(R"("tag": "t\u001b[31m\"\\")"), std::string::npos) << text;
  // Given an error code, parse reports bad JSON there instead of throwing, so the check can show
  // the message.
  boost::system::error_code ec;
  (void)boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << ec.message();
  auto parsed = ParseJSON(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Mounts.Shares.at(0).Tag, "t\x1b[31m\"\\");
  // Each bad byte turns into a U+FFFD of its own, two for two. The path therefore does not read
  // back as it was set, while the tag does.
  EXPECT_EQ(parsed->Mounts.Shares.at(0).Dest, "/Volumes/\uFFFD\uFFFD\n");
}

// A record of another version, or a hand-edited one, reads as far as it goes.
TEST(StatusRecord, ReadsWhatItCanOfOtherRecords) {
  struct Case {
    const char* text;
    bool ok;
    pid_t pid;
    RunState userdata;
    std::optional<int64_t> exitCode;
  };
  // Refused are an array, a text cut short and an empty one. Inside an object, unknown members are
  // ignored, and a member of the wrong type or out of range leaves the default: "42" is a string,
  // -5 is negative and 99999999999 exceeds a 32-bit pid_t, so each gives pid 0.
  const Case cases[] = {
      {R"({})", true, 0, RunState::Waiting, std::nullopt},
      {R"({"agent":{"pid":42},"userdata":{"state":"finished","exit_code":3,"extra":[1]}})", true,
       42, RunState::Finished, 3},
      {R"({"agent":{"pid":"42"},"userdata":{"state":7,"exit_code":"3"}})", true, 0,
       RunState::Waiting, std::nullopt},
      {R"({"agent":{"pid":-5}})", true, 0, RunState::Waiting, std::nullopt},
      {R"({"agent":{"pid":99999999999}})", true, 0, RunState::Waiting, std::nullopt},
      {R"([])", false, 0, RunState::Waiting, std::nullopt},
      {R"({"agent":)", false, 0, RunState::Waiting, std::nullopt},
      {"", false, 0, RunState::Waiting, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseJSON(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(parsed.error().Text().rfind("not a status record: ", 0), 0u);
      continue;
    }
    EXPECT_EQ(parsed->Agent.Pid, c.pid);
    EXPECT_EQ(parsed->Userdata.State, c.userdata);
    EXPECT_EQ(parsed->Userdata.ExitCode, c.exitCode);
  }
}

// Every condition is written by one name and read back from it; the names are the record's.
TEST(StatusRecord, ConditionNamesReadBack) {
  // Walks the conditions by number, so it covers them all only while metadata is the first and
  // timeout the last; one added outside that range needs the bounds moved.
  for (auto c = static_cast<uint8_t>(Condition::metadata);
       c <= static_cast<uint8_t>(Condition::timeout); ++c) {
    const auto condition = static_cast<Condition>(c);
    SCOPED_TRACE(std::string(ConditionName(condition)));
    EXPECT_EQ(ParseCondition(ConditionName(condition)), condition);
  }
  // The loop would also pass if a name were changed for writing and reading alike, so this one is
  // fixed as text.
  EXPECT_EQ(ConditionName(Condition::notReceived), "not_received");
  EXPECT_EQ(ConditionWords(Condition::notAwaited), "sent without waiting for a reply");
  // An unknown name and an empty one give no condition, not some default.
  EXPECT_EQ(ParseCondition("Waiting"), std::nullopt);
  EXPECT_EQ(ParseCondition(""), std::nullopt);
}

TEST(StatusRecord, TimesAreWholeSecondsOfUTC) {
  EXPECT_EQ(utils::FormatUtcTime(0), "1970-01-01T00:00:00Z");
  // 20148 days of 86400 seconds, plus 34200 seconds for 09:30, make 1740821400.
  EXPECT_EQ(utils::FormatUtcTime(1740821400), "2025-03-01T09:30:00Z");
  EXPECT_EQ(utils::ParseUtcTime("2025-03-01T09:30:00Z"), 1740821400);
  struct Case {
    const char* text;
  };
  // The parser takes one form alone. A missing Z, a space for the T, a fraction of a second and a
  // letter O in the year break that form; month 13 and hour 24 have the right shape but are out of
  // range.
  const Case refused[] = {{""},
                          {"2025-03-01T09:30:00"},
                          {"2025-03-01 09:30:00Z"},
                          {"2025-13-01T09:30:00Z"},
                          {"2025-03-01T24:30:00Z"},
                          {"2025-03-01T09:30:00.5Z"},
                          {"2O25-03-01T09:30:00Z"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(utils::ParseUtcTime(c.text));
  }
}

}  // namespace
}  // namespace vmtools::status
