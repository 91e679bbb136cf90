#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/handler_pool.h"
#include "clipboard/sync.h"
#include "host_link/channel.h"
#include "host_link/sender.h"
#include "standin_control.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/recording_channel.h"
#include "support/scoped_env.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace vmtools::clipboard {
namespace {

using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::ReadFile;
using testkit::RecordingChannel;
using testkit::ScopedEnv;
using testkit::StdoutCapture;
using testkit::TempDir;

// The clipboard_contents of each envelope sent, in order.
std::vector<std::string> sentTexts(RecordingChannel& channel) {
  std::vector<std::string> texts;
  for (const host_link::Envelope& e : channel.Sent()) {
    texts.push_back(e.Response ? e.Response->at("clipboard_contents") : "<no response>");
  }
  return texts;
}

// The clipboard subsystem as the agent runs it: each host message in a task of its own, and a
// "clipboard" message's arrival ticket taken as it arrives.
struct clipboardRig {
  clipboardRig(std::shared_ptr<host_link::Channel> channel, vmcommon::CancelToken ctx,
               std::chrono::nanoseconds pollInterval)
      : sender(std::move(channel)), sync(sender, std::move(ctx), pollInterval) {}

  void Receive(const std::string& action, boost::json::value data) {
    if (action == "clipboard") {
      tasks.Submit([this, data = std::move(data), arrival = sync.Ticket()] {
        sync.clipboard(data, arrival);
      });
    } else {
      tasks.Submit([this, data = std::move(data)] { sync.listenForClipboard(data); });
    }
  }
  // A "clipboard" message handled in the calling thread.
  void Put(const std::string& payload) {
    sync.clipboard(boost::json::parse(payload), sync.Ticket());
  }

  host_link::hostSender sender;
  clipboardSync sync;
  // Last: its threads end before what they use.
  agent::handlerPool tasks{16, 16};
};

const std::string fallbackLine =
    "Cannot read the pasteboard's change count, so pbpaste runs on every pass: ";

// The poller passes every few milliseconds here: a fine poll sees a count that holds for one
// pass only.
bool eventually(const std::function<bool()>& condition) {
  return testkit::Eventually(condition, 10s, 2ms);
}

// The guest pasteboard is a file: the fake pbpaste prints it (or fails while pbpaste.fail
// exists), the fake pbcopy replaces it with its standard input. Each run adds a line to its
// .calls file as it starts; pbpaste adds one to pbpaste.done once it has printed the pasteboard.
// Every write, the fake pbcopy's and SetGuestText's, then appends a byte to
// pasteboard.changes, the change counter of a machine that has one (ClipboardWithCounter).
class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("bin/pbpaste",
              "#!/bin/bash\n"
              "echo >> '" +
                  dir / "pbpaste.calls" +
                  "'\n"
                  "[ -n \"$PBPASTE_DELAY\" ] && sleep \"$PBPASTE_DELAY\"\n"
                  "if [ -e '" +
                  dir / "pbpaste.fail" +
                  "' ]; then echo 'no pasteboard'; exit 1; fi\n"
                  "cat '" +
                  dir / "pasteboard" + "'\nstatus=$?\necho >> '" + dir / "pbpaste.done" +
                  "'\nexit $status\n",
              true);
    dir.Write("bin/pbcopy",
              "#!/bin/bash\n"
              "echo >> '" +
                  dir / "pbcopy.calls" +
                  "'\n"
                  "cat > '" +
                  dir / "pasteboard.new" + "' && mv '" + dir / "pasteboard.new" + "' '" +
                  dir / "pasteboard" + "' && printf . >> '" + dir / "pasteboard.changes" + "'\n",
              true);
    SetGuestText("");
  }

  void TearDown() override {
    stop.Cancel();
    rig.tasks.WaitIdle();
  }

  // A copy in the guest: the whole file appears at once, as a pasteboard change does, and then
  // the change counter moves.
  void SetGuestText(const std::string& text) {
    PutGuestTextUncounted(text);
    RaiseChangeCount();
  }
  void PutGuestTextUncounted(const std::string& text) {
    dir.Write("pasteboard.guest", text);
    std::filesystem::rename(dir / "pasteboard.guest", dir / "pasteboard");
  }
  void RaiseChangeCount() const {
    std::ofstream(dir / "pasteboard.changes", std::ios::binary | std::ios::app) << '.';
  }
  std::string GuestText() const { return ReadFile(dir / "pasteboard"); }

  static size_t lines(const std::string& file) {
    const std::string text = ReadFile(file);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  size_t PastesRun() const { return lines(dir / "pbpaste.calls"); }
  size_t PastesDone() const { return lines(dir / "pbpaste.done"); }
  size_t CopiesRun() const { return lines(dir / "pbcopy.calls"); }

  // Waits until the poller has made `passes` more passes, so anything it would send is sent.
  void LetPollerPass(size_t passes = 3) {
    const size_t start = PastesRun();
    ASSERT_TRUE(eventually([&] { return PastesRun() >= start + passes; }));
  }

  void Receive(const std::string& action, const std::string& data) {
    rig.Receive(action, boost::json::parse(data));
  }

  static constexpr std::chrono::milliseconds fastPolling{5};

  TempDir dir;
  ScopedEnv path{"PATH", (dir / "bin:" + std::string(std::getenv("PATH"))).c_str()};
  ScopedEnv mode{"KIVO_MODE", "agent"};
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  vmcommon::CancelSource stop;
  clipboardRig rig{channel, stop.Token(), fastPolling};
};

TEST_F(Clipboard, TextAlreadyThereIsNotSentButEachLaterChangeIsOnce) {
  SetGuestText("there before");
  Receive("clipboard_init", "true");
  LetPollerPass();
  EXPECT_TRUE(channel->Sent().empty());

  SetGuestText("first copy");
  ASSERT_TRUE(eventually([&] { return channel->Sent().size() == 1; }));
  const host_link::Envelope sent = channel->Sent()[0];
  EXPECT_EQ(host_link::EncodeEnvelope(sent),
            R"({"action":"clipboard","message":"","response":{"clipboard_contents":"first copy"},)"
            R"("type":"guest_vm"})");

  // The same text copied again is not news; another text, and then the first again, are.
  SetGuestText("first copy");
  LetPollerPass();
  SetGuestText("second copy");
  ASSERT_TRUE(eventually([&] { return channel->Sent().size() == 2; }));
  SetGuestText("first copy");
  ASSERT_TRUE(eventually([&] { return channel->Sent().size() == 3; }));
  LetPollerPass();
  EXPECT_EQ(sentTexts(*channel),
            (std::vector<std::string>{"first copy", "second copy", "first copy"}));
}

TEST_F(Clipboard, GuestTextIsSentByteForByte) {
  const std::string texts[] = {"ends in a newline\n", "\n\n", "crlf\r\nand tab\t",
                               "caf\xc3\xa9 \xe2\x9c\x93", " leading and trailing blanks "};
  Receive("clipboard_init", "true");
  LetPollerPass();
  for (const std::string& text : texts) {
    // Counted before the copy: the poller may send it before the next line runs.
    const size_t want = channel->Sent().size() + 1;
    SetGuestText(text);
    ASSERT_TRUE(eventually([&] { return channel->Sent().size() == want; })) << text;
    EXPECT_EQ(sentTexts(*channel).back(), text);
  }
}

TEST_F(Clipboard, EmptyGuestPasteboardIsNeverSent) {
  SetGuestText("something");
  Receive("clipboard_init", "true");
  LetPollerPass();
  SetGuestText("");
  LetPollerPass();
  EXPECT_TRUE(channel->Sent().empty());
  // The record kept "something", so copying it again is no change either.
  SetGuestText("something");
  LetPollerPass();
  EXPECT_TRUE(channel->Sent().empty());
}

TEST_F(Clipboard, HostTextIsWrittenExactlyAndNotEchoedBack) {
  SetGuestText("guest");
  Receive("clipboard_init", "true");
  LetPollerPass();

  const std::string hostTexts[] = {"from the host\n", "line\r\n\ttabbed", "\xe2\x82\xac 5"};
  for (const std::string& text : hostTexts) {
    SCOPED_TRACE(text);
    boost::json::object data{{"clipboard", text}};
    rig.Receive("clipboard", data);
    ASSERT_TRUE(eventually([&] { return GuestText() == text; }));
    LetPollerPass();
  }
  EXPECT_EQ(sentTexts(*channel), std::vector<std::string>{});
  EXPECT_EQ(CopiesRun(), 3u);
}

TEST_F(Clipboard, HostTextsArrivingTogetherLeaveNothingToEcho) {
  Receive("clipboard_init", "true");
  LetPollerPass();
  // Each message is handled in a task of its own, so the writes race each other and the poller.
  for (int i = 0; i < 8; ++i) {
    Receive("clipboard", R"({"clipboard":"host text )" + std::to_string(i) + R"("})");
  }
  // The text that arrived last ends on the pasteboard; a task that runs late writes nothing.
  ASSERT_TRUE(eventually([&] { return GuestText() == "host text 7"; }));
  LetPollerPass(5);
  EXPECT_EQ(GuestText(), "host text 7");
  EXPECT_LE(CopiesRun(), 8u);
  EXPECT_EQ(sentTexts(*channel), std::vector<std::string>{});
  clipboardManagerState& state = rig.sync.clipboardManager();
  std::lock_guard lock(state.mutex);
  EXPECT_EQ(state.currentContents, GuestText());
}

TEST_F(Clipboard, HostTextTheGuestAlreadyHasRunsNoPbcopy) {
  SetGuestText("same");
  rig.Put(R"({"clipboard":"same"})");
  EXPECT_EQ(CopiesRun(), 0u);

  rig.Put(R"({"clipboard":"other"})");
  EXPECT_EQ(CopiesRun(), 1u);
  EXPECT_EQ(GuestText(), "other");
  rig.Put(R"({"clipboard":"other"})");
  EXPECT_EQ(CopiesRun(), 1u);
}

TEST_F(Clipboard, HostPayloadWithoutTextLeavesThePasteboardAlone) {
  struct Case {
    std::string payload;
    std::string wantLog;
  };
  const Case cases[] = {
      {R"({"clipboard":""})", ""},
      {"{}", ""},
      {R"({"other":"x"})", ""},
      {R"({"clipboard":5})",
       "Invalid clipboard payload: data[\"clipboard\"] is float64, not a string\n"},
      {R"({"clipboard":null})",
       "Invalid clipboard payload: data[\"clipboard\"] is <nil>, not a string\n"},
      {R"("text")", "Invalid clipboard payload: data is string, not an object\n"},
      {R"(["a"])", "Invalid clipboard payload: data is []interface {}, not an object\n"},
      {"null", "Invalid clipboard payload: data is <nil>, not an object\n"},
  };
  SetGuestText("kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    LogCapture log;
    rig.Put(c.payload);
    EXPECT_EQ(log.Unstamped(), c.wantLog);
  }
  EXPECT_EQ(CopiesRun(), 0u);
  EXPECT_EQ(GuestText(), "kept");
}

TEST_F(Clipboard, HostTextIsWrittenInEveryRunMode) {
  ScopedEnv daemon("KIVO_MODE", nullptr);
  rig.Put(R"({"clipboard":"to the daemon"})");
  EXPECT_EQ(GuestText(), "to the daemon");
}

TEST_F(Clipboard, FailedPbcopyIsSilentAndTheTextStaysKnown) {
  // As the agent does: this pbcopy may be gone before its input is written, which is then a
  // write error rather than the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  dir.Write("bin/pbcopy", "#!/bin/bash\necho >> '" + dir / "pbcopy.calls" + "'\nexit 1\n", true);
  LogCapture log;
  rig.Put(R"({"clipboard":"lost"})");
  rig.Put(R"({"clipboard":"lost"})");
  EXPECT_EQ(CopiesRun(), 1u);
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(channel->Sent().empty());
}

// Runs listenForClipboard in the test's own thread; true when it returned within the limit, as
// every request that does not become the poller must.
bool returnsPromptly(clipboardSync& sync, const char* payload) {
  auto done = std::async(std::launch::async, [&sync, payload] {
    sync.listenForClipboard(boost::json::parse(payload));
  });
  return done.wait_for(5s) == std::future_status::ready;
}

TEST_F(Clipboard, FalseThenTrueStartsThePollerAndASecondTrueStartsNoOther) {
  ASSERT_TRUE(returnsPromptly(rig.sync, "false"));
  EXPECT_EQ(PastesRun(), 0u);

  Receive("clipboard_init", "true");
  LetPollerPass();
  // The poller never returns; the second request must, leaving one poller.
  EXPECT_TRUE(returnsPromptly(rig.sync, "true"));
  SetGuestText("once");
  ASSERT_TRUE(eventually([&] { return channel->Sent().size() == 1; }));
  LetPollerPass();
  EXPECT_EQ(sentTexts(*channel), std::vector<std::string>{"once"});
}

TEST_F(Clipboard, DaemonModeStartsNoPoller) {
  const char* daemonModes[] = {nullptr, "daemon"};
  for (const char* value : daemonModes) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    ScopedEnv daemon("KIVO_MODE", value);
    EXPECT_TRUE(returnsPromptly(rig.sync, "true"));
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(PastesRun(), 0u);

  // Any other value is agent behaviour, and the refused requests used up nothing.
  ScopedEnv other("KIVO_MODE", "Daemon");
  Receive("clipboard_init", "true");
  LetPollerPass();
}

TEST_F(Clipboard, InitPayloadOfAnotherShapeIsLoggedAndStartsNothing) {
  struct Case {
    std::string payload;
    std::string wantLog;
  };
  const Case cases[] = {
      {R"("true")", "Invalid clipboard_init payload: data is string, not a bool\n"},
      {"1", "Invalid clipboard_init payload: data is float64, not a bool\n"},
      {"null", "Invalid clipboard_init payload: data is <nil>, not a bool\n"},
      {R"({"enabled":true})",
       "Invalid clipboard_init payload: data is map[string]interface {}, not a bool\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    LogCapture log;
    EXPECT_TRUE(returnsPromptly(rig.sync, c.payload.c_str()));
    EXPECT_EQ(log.Unstamped(), c.wantLog);
  }
  EXPECT_EQ(PastesRun(), 0u);
  Receive("clipboard_init", "true");
  LetPollerPass();
}

TEST_F(Clipboard, ReadErrorsGoToStandardOutputOnEveryPass) {
  dir.Write("pbpaste.fail", "");
  std::optional<StdoutCapture> stdoutCapture(std::in_place);
  LogCapture log;
  Receive("clipboard_init", "true");
  const bool passed = eventually([&] { return PastesRun() >= 4; });
  // Reads now succeed: the first successful read makes the record, so its text is not sent.
  SetGuestText("after the failures");
  std::filesystem::remove(dir / "pbpaste.fail");
  stop.Cancel();
  rig.tasks.WaitIdle();
  const std::string out = stdoutCapture->Text();
  stdoutCapture.reset();

  ASSERT_TRUE(passed);
  ASSERT_GE(out.size(), 2 * std::string("exit status 1\n").size());
  for (size_t pos = 0; pos < out.size(); pos += std::string("exit status 1\n").size()) {
    ASSERT_EQ(out.substr(pos, 14), "exit status 1\n") << out;
  }
  // The machine has no pasteboard counter; that is the log's one line.
  EXPECT_EQ(log.Unstamped(), fallbackLine + "class NSPasteboard not found\n");
  EXPECT_TRUE(channel->Sent().empty());
}

TEST_F(Clipboard, ConcurrentFirstCallsReadThePasteboardOnce) {
  SetGuestText("initial");
  ScopedEnv delay("PBPASTE_DELAY", "0.2");
  std::vector<std::future<clipboardManagerState*>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(
        std::async(std::launch::async, [this] { return &rig.sync.clipboardManager(); }));
  }
  clipboardManagerState* first = callers[0].get();
  for (size_t i = 1; i < callers.size(); ++i) {
    EXPECT_EQ(callers[i].get(), first);
  }
  EXPECT_EQ(PastesRun(), 1u);
  std::lock_guard lock(first->mutex);
  EXPECT_EQ(first->currentContents, "initial");
}

TEST_F(Clipboard, RecordStartsEmptyWhenTheFirstReadFails) {
  dir.Write("pbpaste.fail", "");
  // Had the record kept a failed read's output, this text would be taken as already there.
  rig.Put(R"({"clipboard":"no pasteboard"})");
  EXPECT_EQ(CopiesRun(), 1u);
  clipboardManagerState& state = rig.sync.clipboardManager();
  std::lock_guard lock(state.mutex);
  EXPECT_EQ(state.currentContents, "no pasteboard");
}

TEST_F(Clipboard, WithoutACounterEveryPassRunsPbpasteAndTheLogSaysWhyOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> machine;  // nullopt: KIVO_SIM_PLATFORM unset
    std::string reason;
  };
  const Case cases[] = {
      {"no pasteboard class", std::nullopt, "class NSPasteboard not found"},
      {"no pasteboard server",
       R"({"pasteboard": {"change_count_file": ")" + dir / "pasteboard.changes" +
           R"(", "server": false}})",
       "no general pasteboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vmplatform::standin::ResetCounters();
    ScopedEnv platform("KIVO_SIM_PLATFORM",
                       c.machine ? dir.Write("machine.json", *c.machine).c_str() : nullptr);
    auto sink = std::make_shared<RecordingChannel>();
    vmcommon::CancelSource poller;
    clipboardRig own{sink, poller.Token(), fastPolling};
    LogCapture log;
    SetGuestText("there before");
    own.Receive("clipboard_init", true);
    const size_t start = PastesRun();
    // The counter stands still, yet every pass reads, and so a change is sent.
    ASSERT_TRUE(eventually([&] { return PastesRun() >= start + 10; }));
    PutGuestTextUncounted("changed");
    ASSERT_TRUE(eventually([&] { return sentTexts(*sink).size() == 1; }));
    poller.Cancel();
    own.tasks.WaitIdle();
    EXPECT_EQ(sentTexts(*sink), std::vector<std::string>{"changed"});
    EXPECT_EQ(log.Unstamped(), fallbackLine + c.reason + "\n");
    EXPECT_EQ(vmplatform::standin::LiveObjects(), 0);
    EXPECT_EQ(vmplatform::standin::GetCounters().Misuses, 0);
  }
}

// The same guest on a machine whose pasteboard has a change counter: the stand-in's NSPasteboard
// reads pasteboard.changes, which SetGuestText and the fake pbcopy raise.
class ClipboardWithCounter : public Clipboard {
 protected:
  void SetUp() override {
    Clipboard::SetUp();
    vmplatform::standin::ResetCounters();
  }
  void TearDown() override {
    Clipboard::TearDown();
    EXPECT_EQ(vmplatform::standin::LiveObjects(), 0);
    EXPECT_EQ(vmplatform::standin::GetCounters().Misuses, 0);
  }

  // Passes the poller has made: each reads the counter once.
  static size_t CounterReads() {
    const auto calls = vmplatform::standin::Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), "objc_msgSend changeCount"));
  }
  void LetCounterPass(size_t passes = 5) {
    const size_t start = CounterReads();
    ASSERT_TRUE(eventually([&] { return CounterReads() >= start + passes; }));
  }

  ScopedEnv platform{"KIVO_SIM_PLATFORM",
                     dir.Write("machine.json", R"({"pasteboard": {"change_count_file": ")" +
                                                   dir / "pasteboard.changes" + R"("}})")
                         .c_str()};
};

TEST_F(ClipboardWithCounter, PbpasteRunsOnlyAfterTheCounterMoved) {
  LogCapture log;
  SetGuestText("there before");
  Receive("clipboard_init", "true");
  LetCounterPass();
  // The first pass read the pasteboard, and the record was made from a read of its own.
  const size_t atStart = PastesRun();
  EXPECT_GE(atStart, 1u);
  EXPECT_LE(atStart, 2u);
  LetCounterPass(20);
  EXPECT_EQ(PastesRun(), atStart);
  EXPECT_TRUE(channel->Sent().empty());

  SetGuestText("first copy\n");
  ASSERT_TRUE(eventually([&] { return channel->Sent().size() == 1; }));
  EXPECT_EQ(host_link::EncodeEnvelope(channel->Sent()[0]),
            R"({"action":"clipboard","message":"","response":{"clipboard_contents":)"
            R"("first copy\n"},"type":"guest_vm"})");
  EXPECT_EQ(PastesRun(), atStart + 1);

  // The host's text: its pbcopy moves the counter, so one pass reads it, and sends nothing.
  Receive("clipboard", R"({"clipboard":"from the host"})");
  ASSERT_TRUE(eventually([&] { return PastesRun() == atStart + 2; }));
  LetCounterPass(20);
  EXPECT_EQ(PastesRun(), atStart + 2);
  EXPECT_EQ(GuestText(), "from the host");

  // The same text copied again is read, but is no news.
  SetGuestText("first copy\n");
  SetGuestText("from the host");
  ASSERT_TRUE(eventually([&] { return PastesRun() >= atStart + 3; }));
  LetCounterPass(20);
  EXPECT_EQ(sentTexts(*channel), std::vector<std::string>{"first copy\n"});
  EXPECT_EQ(log.Text(), "");
}

TEST_F(ClipboardWithCounter, EmptyPasteboardIsReadOnceMoreThenLeftAlone) {
  Receive("clipboard_init", "true");
  LetCounterPass();
  const size_t atStart = PastesRun();
  // Non-text content (or a writer between its clear and its text) reads as empty: two reads.
  SetGuestText("");
  ASSERT_TRUE(eventually([&] { return PastesRun() == atStart + 2; }));
  LetCounterPass(20);
  EXPECT_EQ(PastesRun(), atStart + 2);
  EXPECT_TRUE(channel->Sent().empty());
}

TEST_F(ClipboardWithCounter, TextPutThereAfterTheCountMovedIsSentOnTheNextPass) {
  // A writer clears the pasteboard, which raises the counter, and puts its text there a moment
  // later; a pass in between finds it empty. Passes 300 ms apart leave time to put the text
  // before the next one.
  SetGuestText("there before");
  auto sink = std::make_shared<RecordingChannel>();
  vmcommon::CancelSource poller;
  clipboardRig own{sink, poller.Token(), 300ms};
  own.Receive("clipboard_init", true);
  // The second pass has begun, so the first one, and its reads, are over.
  ASSERT_TRUE(eventually([&] { return CounterReads() >= 2; }));
  const size_t atStart = PastesDone();
  SetGuestText("");
  ASSERT_TRUE(eventually([&] { return PastesDone() == atStart + 1; }));
  PutGuestTextUncounted("after the clear");
  ASSERT_TRUE(eventually([&] { return sentTexts(*sink).size() == 1; }));
  poller.Cancel();
  own.tasks.WaitIdle();
  EXPECT_EQ(sentTexts(*sink), std::vector<std::string>{"after the clear"});
  EXPECT_EQ(PastesDone(), atStart + 2);
}

TEST_F(ClipboardWithCounter, FailedReadIsTriedOnEveryPassUntilOneSucceeds) {
  SetGuestText("there before");
  dir.Write("pbpaste.fail", "");
  ::testing::internal::CaptureStdout();
  Receive("clipboard_init", "true");
  // The counter stands still, but nothing has been read yet.
  const bool retried = eventually([&] { return PastesRun() >= 5; });
  std::filesystem::remove(dir / "pbpaste.fail");
  // Every pass but the first of these began after the removal, and read.
  LetCounterPass(5);
  const size_t afterSuccess = PastesRun();
  LetCounterPass(10);
  stop.Cancel();
  rig.tasks.WaitIdle();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(retried);
  EXPECT_EQ(PastesRun(), afterSuccess);
  EXPECT_EQ(out.substr(0, 28), "exit status 1\nexit status 1\n");
  // The first successful read made the record, so the text there before is not sent.
  EXPECT_TRUE(channel->Sent().empty());
}

}  // namespace
}  // namespace vmtools::clipboard
