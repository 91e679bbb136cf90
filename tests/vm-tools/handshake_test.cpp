/*
 * Drives a Tools object over a channel that records what is sent, and checks the opening exchange
 * with the host: up to three vm_metadata requests, one vm_initialize with the OS version, then the
 * userdata announcement. Replies enter through onMessageReceived, which wakes the sender waiting
 * for that action and also passes the message on to be handled. The tests vary the host's answers,
 * the OS version, the mode and the state of the line, then compare the recorded messages, the log
 * and the time taken. Where replies set handlers going, WaitForHandlers comes before the log is
 * read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <future>

#include "agent/tools.h"
#include "support/log_capture.h"
#include "support/recording_channel.h"
#include "support/scoped_env.h"
#include "support/wire_texts.h"
#include "utils/os_version.h"

namespace vmtools::agent {
namespace {

using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::MetadataRequest;
using testkit::RecordingChannel;
using testkit::ScopedEnv;
using testkit::UserdataAnnouncement;

std::string initializeRequest(const std::string& os) {
  return testkit::InitializeRequest("1.0.0-test", os);
}

// A Tools object over a recording channel, with short reply time-outs and a fake OS probe.
struct HandshakeFixture {
  // Members are built in the order they are declared, so `config`, `ctx` and `channel` must stay
  // above `tools`, whose constructor takes all three.
  ToolsConfig config = [] {
    ToolsConfig c;
    // The two time-outs differ so that the log and the elapsed time show which wait ran out.
    c.metadataReplyTimeout = 100ms;
    c.initializeReplyTimeout = 150ms;
    c.userdataSentinelPath = "/nonexistent/kivo-test/sentinel";
    c.userdataLogPath = "/nonexistent/kivo-test/log";
    c.volumesDir = "/tmp";  // the mount handler that a vm_initialize reply starts finds it
    return c;
  }();
  vmcommon::CancelSource ctx;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  Tools tools{ctx.Token(), utils::EnvData{"/tools", false}, "1.0.0-test", channel, config};
  // The probe is one global shared by all tests. It is saved here, before the constructor body
  // replaces it, and the destructor puts it back; otherwise later tests would see this fixture's
  // version.
  decltype(utils::getOSVersion) savedProbe = utils::getOSVersion;

  explicit HandshakeFixture(vmcommon::Result<std::string> os) {
    utils::getOSVersion = [os] { return os; };
  }
  ~HandshakeFixture() { utils::getOSVersion = savedProbe; }

  // Answers every request for `action` at once, from inside the send, as a fast host does.
  void AnswerAtOnce(const std::string& action, const std::string& data) {
    // The callback set so far is captured before it is overwritten, and is called first, so
    // answers for several actions add up. The reply arrives while the sender is still inside Send,
    // which works only if the sender registers its wait before sending.
    channel->onSend = [this, action, data,
                       previous = channel->onSend](const host_link::Envelope& e) {
      if (previous) {
        previous(e);
      }
      if (e.Action == action) {
        tools.onMessageReceived({action, boost::json::parse(data)});
      }
    };
  }
};

TEST(Handshake, SilentHostGetsThreeMetadataRequestsAndNoWaitOnMacOS12) {
  ScopedEnv mode("KIVO_MODE", nullptr);
  // Major version 12 is below 13, so no wait follows vm_initialize although the host stays silent.
  // The exact log comparison below shows this, as a wait that ran out would add a line of its own.
  HandshakeFixture f(std::string("12.7.1"));
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  f.tools.SendInitMessages();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.channel->Wire(),
            (std::vector<std::string>{MetadataRequest, MetadataRequest, MetadataRequest,
                                      initializeRequest("12.7.1"), UserdataAnnouncement}));
  EXPECT_EQ(log.Unstamped(),
            "no \"vm_metadata\" reply after 100ms (attempt 1 of 3)\n"
            "no \"vm_metadata\" reply after 100ms (attempt 2 of 3)\n"
            "no \"vm_metadata\" reply after 100ms (attempt 3 of 3)\n");
  // Three waits of 100 ms make the lower bound; the loose upper one leaves room for a slow
  // machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST(Handshake, WaitsForInitializeOnMacOS13AndLaterOrUnreadableVersions) {
  struct Case {
    std::string os;
    bool waits;
  };
  // A version that cannot be read as a number waits, as "abc" and " 15" do, while "-14" is a
  // number below 13 and does not. The empty string, checked after the loop, is what a failed probe
  // yields and does not wait either.
  const Case cases[] = {{"14.5", true},    {"13.0", true},     {"abc", true}, {" 15", true},
                        {"12.7.1", false}, {"10.15.7", false}, {"-14", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    EXPECT_EQ(expectsInitializeReply(c.os), c.waits);
  }
  EXPECT_FALSE(expectsInitializeReply(""));

  ScopedEnv mode("KIVO_MODE", "daemon");
  HandshakeFixture f(std::string("14.5"));
  // With metadata answered at once, the 150 ms measured below can come only from the unanswered
  // vm_initialize.
  f.AnswerAtOnce("vm_metadata", R"({"region":"eu"})");
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  f.tools.SendInitMessages();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(f.channel->Wire(), (std::vector<std::string>{MetadataRequest, initializeRequest("14.5"),
                                                         UserdataAnnouncement}));
  f.tools.WaitForHandlers();
  EXPECT_NE(log.Unstamped().find("no \"vm_initialize\" reply after 150ms\n"), std::string::npos)
      << log.Unstamped();
}

TEST(Handshake, PromptHostMeansNoWaitingAndNoLog) {
  ScopedEnv mode("KIVO_MODE", nullptr);
  HandshakeFixture f(std::string("14.5"));
  f.AnswerAtOnce("vm_metadata", R"({"region":"eu"})");
  f.AnswerAtOnce("vm_initialize", R"([])");
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  f.tools.SendInitMessages();
  // 100 ms is the shorter of the two time-outs, so staying below it shows that neither wait ran
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(f.channel->Sent().size(), 3u);
  f.tools.WaitForHandlers();
  EXPECT_EQ(log.Unstamped().find("reply after"), std::string::npos) << log.Unstamped();
}

TEST(Handshake, ProbeFailureSendsEmptyVersionWithoutWaiting) {
  ScopedEnv mode("KIVO_MODE", nullptr);
  // A failed probe does not stop the handshake: vm_initialize goes out with an empty version, for
  // which expectsInitializeReply is false, so the announcement follows without a wait.
  HandshakeFixture f(vmcommon::Error("exit status 1"));
  f.AnswerAtOnce("vm_metadata", R"({})");
  LogCapture log;
  f.tools.SendInitMessages();
  EXPECT_EQ(f.channel->Wire(), (std::vector<std::string>{MetadataRequest, initializeRequest(""),
                                                         UserdataAnnouncement}));
  f.tools.WaitForHandlers();
  EXPECT_NE(log.Unstamped().find("Failed to get OS version: exit status 1\n"), std::string::npos);
}

TEST(Handshake, SendFailuresAreLoggedAndTheHandshakeGoesOn) {
  ScopedEnv mode("KIVO_MODE", nullptr);
  HandshakeFixture f(std::string("14.5"));
  // Every send fails. A failed metadata send uses up one of the three attempts, while
  // vm_initialize and vm_userdata are tried once each. No "no reply" lines are expected, since
  // there is nothing to wait for after a failed send.
  f.channel->failWith = "write /dev/test: broken pipe";
  LogCapture log;
  f.tools.SendInitMessages();
  EXPECT_EQ(
      log.Unstamped(),
      "failed to send \"vm_metadata\" message: write /dev/test: broken pipe (attempt 1 of 3)\n"
      "failed to send \"vm_metadata\" message: write /dev/test: broken pipe (attempt 2 of 3)\n"
      "failed to send \"vm_metadata\" message: write /dev/test: broken pipe (attempt 3 of 3)\n"
      "failed to send \"vm_initialize\" message: write /dev/test: broken pipe\n"
      "Failed to send \"vm_userdata\" message: write /dev/test: broken pipe\n");
}

TEST(Handshake, AgentModeSendsOnlyItsAnnouncement) {
  // Each of these is a set value other than the exact "daemon", so none of the daemon's handshake
  // may appear on the wire.
  for (const char* mode : {"agent", "Daemon", ""}) {
    ScopedEnv kivoMode("KIVO_MODE", mode);
    HandshakeFixture f(std::string("14.5"));
    f.tools.SendInitMessages();
    EXPECT_EQ(f.channel->Wire(), std::vector<std::string>{testkit::AgentAnnouncement});
  }
}

// A recorded line that can go down, and that keeps the owner's listener so the test can tell it.
class switchedLine : public RecordingChannel {
 public:
  vmcommon::Result<void> Send(const host_link::Envelope& envelope) override {
    // Returning before the base class is called keeps a refused envelope out of Wire() and out of
    // the count that WaitForCount watches. Wrapping ErrHostLineDown lets a caller tell a lost line
    // from other failures.
    if (down) {
      return vmcommon::Error::Wrap("write /dev/test: the host line is down",
                                   host_link::ErrHostLineDown);
    }
    return RecordingChannel::Send(envelope);
  }
  // Only stores the listener; the test then calls it by hand to play the loss and the return of
  // the line.
  void Start(const vmcommon::CancelToken&, host_link::LineListener lineListener) override {
    listener = std::move(lineListener);
  }
  // Atomic because the test thread sets it while a handshake on another thread may be in Send.
  std::atomic<bool> down{false};
  host_link::LineListener listener;
};

// With KIVO_HOST_RECONNECT, a line that goes down ends the handshake in progress at once, and the
// line's return starts the whole handshake again.
TEST(Handshake, RecoveringLineEndsTheHandshakeWhenDownAndRunsItAgainWhenBack) {
  ScopedEnv mode("KIVO_MODE", nullptr);
  decltype(utils::getOSVersion) savedProbe = utils::getOSVersion;
  utils::getOSVersion = [] { return vmcommon::Result<std::string>(std::string("12.7.1")); };
  ToolsConfig config;
  // Far above the 1 s and 2 s limits below, so a handshake that ends within them was ended by
  // onLineDown and not by its time-out.
  config.metadataReplyTimeout = 5s;
  config.userdataSentinelPath = "/nonexistent/kivo-test/sentinel";
  config.userdataLogPath = "/nonexistent/kivo-test/log";
  vmcommon::CancelSource ctx;
  auto line = std::make_shared<switchedLine>();
  LogCapture log;
  {
    Tools tools{ctx.Token(), utils::EnvData{"/tools", false, true}, "1.0.0-test", line, config};
    ASSERT_TRUE(line->listener.onLineDown && line->listener.onLineBack);
    auto first = std::async(std::launch::async, [&] { tools.SendInitMessages(); });
    // The first request must be on record before the line drops, so that a handshake is in
    // progress to be ended.
    ASSERT_TRUE(line->WaitForCount(1));
    const auto down = std::chrono::steady_clock::now();
    // Sends must be refused before the listener is told; a retry slipping in between would be
    // recorded and break the check for a single request.
    line->down = true;
    line->listener.onLineDown();
    ASSERT_EQ(first.wait_for(2s), std::future_status::ready) << "the wait went on";
    EXPECT_LT(std::chrono::steady_clock::now() - down, 1s);
    EXPECT_EQ(line->Wire(), std::vector<std::string>{MetadataRequest});

    line->down = false;
    // Set before onLineBack, because the new handshake may send its first request as soon as that
    // is called.
    line->onSend = [&](const host_link::Envelope& e) {
      if (e.Action == "vm_metadata") {
        tools.onMessageReceived({"vm_metadata", boost::json::parse("{}")});
      }
    };
    line->listener.onLineBack();
    // Four messages in all: one request from the ended handshake, then request, initialize and
    // announcement from the new one. Nothing here calls SendInitMessages again, so onLineBack must
    // have started it.
    ASSERT_TRUE(line->WaitForCount(4));
    tools.WaitForHandlers();
  }
  utils::getOSVersion = savedProbe;
  EXPECT_EQ(line->Wire(),
            (std::vector<std::string>{MetadataRequest, MetadataRequest, initializeRequest("12.7.1"),
                                      UserdataAnnouncement}));
  // The ended wait is not a failed attempt.
  EXPECT_EQ(log.Unstamped().find("attempt"), std::string::npos) << log.Unstamped();
}

// A request that waits for an action without a handler is woken by its message all the same,
// long before its time-out, and the message is logged as unhandled.
TEST(Dispatch, NotifiesWaitersForEveryActionAndLogsUnhandledOnes) {
  HandshakeFixture f(std::string("14.5"));
  LogCapture log;
  struct Case {
    const char* action;
    boost::json::value data;
  };
  // VM_METADATA counts as unhandled because action names are matched with their case.
  const Case cases[] = {
      {"vm_shutdown", boost::json::value(1)},
      {"VM_METADATA", boost::json::object()},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    auto waited = std::async(std::launch::async, [&] {
      // The 60 s time-out is longer than the 30 s allowed below, so a result in time means that
      // the message woke the waiter.
      return f.tools.sendAndWait(host_link::Envelope{c.action, "", std::nullopt}, c.action, 60s);
    });
    // Once the send is recorded the wait is already registered, so the message that follows cannot
    // come too early. The count goes on rising because both rows share one channel.
    ASSERT_TRUE(f.channel->WaitForCount(++sent));
    f.tools.onMessageReceived({c.action, c.data});
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    const auto replied = waited.get();
    EXPECT_TRUE(replied) << (replied ? "" : replied.error().Text());
  }
  f.tools.WaitForHandlers();
  EXPECT_EQ(log.Unstamped(), "Unhandled action: vm_shutdown\nUnhandled action: VM_METADATA\n");
}

TEST(Dispatch, DebugLineComesFirstWithTwoBlanks) {
  vmcommon::CancelSource ctx;
  Tools tools{ctx.Token(), utils::EnvData{"/tools", true}, "1.0.0-test",
              std::make_shared<RecordingChannel>()};
  LogCapture log;
  // The keys go in as b, a and are logged as a, b, so the text does not depend on the order in
  // which the host wrote them.
  tools.onMessageReceived({"vm_shutdown", boost::json::parse(R"({"b":[1,"x"],"a":true})")});
  EXPECT_EQ(
      log.Unstamped(),
      "Message Received:  &{vm_shutdown map[a:true b:[1 x]]}\nUnhandled action: vm_shutdown\n");
}

}  // namespace
}  // namespace vmtools::agent
