// The host simulator itself: stream splitting, scenario lines, the pty it offers, its rules and
// steps, and the kivo-host-sim program. None of this needs root.
#include "host_sim.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "scenario.h"
#include "support/temp_dir.h"
#include "transcript.h"
#include "utils/exec.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vmsim::Clock;
using vmsim::GuestStreamSplitter;

// Entries of envelopes and actions with the same index belong together. Garbage is kept apart, so
// its position relative to the envelopes is not recorded.
struct Split {
  std::vector<std::string> envelopes;  // raw bytes
  std::vector<std::string> actions;
  std::vector<std::string> garbage;
};

// One splitter takes all the pieces in turn, so an object begun in one piece can be finished by a
// later one. Nothing is flushed at the end: bytes still held back by the splitter do not appear in
// the result.
Split feedInPieces(const std::vector<std::string_view>& pieces) {
  GuestStreamSplitter splitter;
  Split out;
  for (std::string_view piece : pieces) {
    // An item is either an envelope or garbage; std::get would throw on anything else and so fail
    // the test.
    splitter.Feed(piece, Clock::now(), [&](auto item) {
      if (auto* envelope = std::get_if<vmsim::GuestEnvelope>(&item)) {
        out.envelopes.push_back(envelope->Raw);
        out.actions.push_back(envelope->Action);
      } else {
        out.garbage.push_back(std::get<GuestStreamSplitter::Garbage>(item).Bytes);
      }
    });
  }
  return out;
}

TEST(GuestStreamSplitter, GivesTheSameEnvelopesWhereverTheStreamIsCut) {
  const std::string a = R"({"action":"vm_metadata","message":"","type":"guest_vm"})";
  const std::string b =
      R"({"action":"vm_initialize","message":"","response":{"tools_version":"1.0.0-abc","vm_os_version":"é \u003c"},"type":"guest_vm"})";
  // The braces and the escaped quote sit inside a string value. Counting braces without following
  // strings would end this object too early.
  const std::string c =
      R"({"action":"clipboard","message":"","response":{"clipboard_contents":"}{\"x"},"type":"guest_vm"})";
  const std::string stream = a + b + c;
  // Two cuts make three pieces, and any of them may be empty: with both cuts at 0, the first two
  // are. The first cut visits every position, while the second moves in steps of 7 to keep the
  // number of combinations down.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= stream.size(); cut2 += 7) {
      SCOPED_TRACE(testing::Message() << "cuts at " << cut << " and " << cut2);
      const std::string_view s = stream;
      const Split split =
          feedInPieces({s.substr(0, cut), s.substr(cut, cut2 - cut), s.substr(cut2)});
      // An assertion rather than an expectation, so the first bad pair of cuts ends the test
      // instead of repeating the failure for the pairs after it.
      ASSERT_EQ(split.envelopes, (std::vector<std::string>{a, b, c}));
      EXPECT_EQ(split.actions,
                (std::vector<std::string>{"vm_metadata", "vm_initialize", "clipboard"}));
      EXPECT_TRUE(split.garbage.empty());
    }
  }
}

TEST(GuestStreamSplitter, ReportsBytesThatAreNoEnvelopeAndGoesOn) {
  struct Case {
    std::string name;
    std::string stream;
    std::vector<std::string> envelopes;
    std::vector<std::string> garbage;
  };
  // In the broken object the second { stands where a comma or } is due. The bytes before it,
  // trailing space included, become garbage, and reading starts afresh at that brace. An array is
  // valid JSON but no envelope, so it is garbage too.
  const Case cases[] = {
      {"junk between objects",
       R"({"action":"a"}xx]{"action":"b"})",
       {R"({"action":"a"})", R"({"action":"b"})"},
       {"xx]"}},
      {"a broken object followed by a good one",
       R"({"action":"a" {"action":"b"})",
       {R"({"action":"b"})"},
       {R"({"action":"a" )"}},
      {"a value that is not an object", R"([1,2]{"action":"b"})", {R"({"action":"b"})"}, {"[1,2]"}},
      {"whitespace goes with the envelope", "{\"action\":\"a\"}\n", {"{\"action\":\"a\"}\n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Split split = feedInPieces({c.stream});
    EXPECT_EQ(split.envelopes, c.envelopes);
    EXPECT_EQ(split.garbage, c.garbage);
  }
}

TEST(ScenarioLine, ParsesRulesAndSteps) {
  // The leading spaces are part of the test: indentation before a command is accepted. The
  // optional parts stand in the order once, then after TIME, and the fraction in 1.5s must survive
  // as 1500ms.
  auto rule = vmsim::ParseScenarioLine(
      R"(  on vm_userdata once after 1.5s send {"action":"vm_userdata","data":{"script":"ZWNobw=="}})");
  ASSERT_TRUE(rule);
  const auto& r = std::get<vmsim::Rule>(*rule);
  EXPECT_EQ(r.Action, "vm_userdata");
  EXPECT_TRUE(r.Once);
  EXPECT_EQ(r.Delay, 1500ms);
  EXPECT_EQ(r.Reply, R"({"action":"vm_userdata","data":{"script":"ZWNobw=="}})");

  struct Case {
    std::string line;
    vmsim::Step::Kind kind;
    std::string text;
    std::chrono::nanoseconds duration;
    std::optional<std::chrono::nanoseconds> at;
  };
  using K = vmsim::Step::Kind;
  // The raw case needs the explicit length 11: its text holds a zero byte after five characters,
  // and a plain C string would stop there. A wait without a time gets 30s. A bare "at 5s" becomes
  // a sleep of no length with a start time, while "at 1m send null" puts that time on the send
  // itself.
  const Case cases[] = {
      {R"(send {"action":"x", "data": [1, 2]})",
       K::Send,
       R"({"action":"x", "data": [1, 2]})",
       0s,
       {}},
      {R"(raw {"act\x00ion\\\n)", K::Raw, std::string("{\"act\0ion\\\n", 11), 0s, {}},
      {"wait vm_repartition", K::Wait, "vm_repartition", 30s, {}},
      {"wait * 250ms", K::Wait, "*", 250ms, {}},
      {"sleep 2s", K::Sleep, "", 2s, {}},
      {"at 5s", K::Sleep, "", 0s, 5s},
      {"at 1m send null", K::Send, "null", 0s, 60s},
      {"say hello, world", K::Say, "hello, world", 0s, {}},
      {"run curl -s http://169.254.169.254/metadata",
       K::Run,
       "curl -s http://169.254.169.254/metadata",
       0s,
       {}},
      {"close", K::Close, "", 0s, {}},
      {"reopen", K::Reopen, "", 0s, {}},
      {"reopen /proc/$KIVO_SIM_PID/root/dev/tty.virtio",
       K::Reopen,
       "/proc/$KIVO_SIM_PID/root/dev/tty.virtio",
       0s,
       {}},
      {"stop 3s", K::Stop, "", 3s, {}},
  };
  // Every field is compared in each case, so a parser that leaves a stray duration or start time
  // on a step that takes none is caught.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = vmsim::ParseScenarioLine(c.line);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    const auto& step = std::get<vmsim::Step>(*parsed);
    EXPECT_EQ(step.What, c.kind);
    EXPECT_EQ(step.Text, c.text);
    EXPECT_EQ(step.Duration, c.duration);
    EXPECT_EQ(step.At, c.at);
  }
  // Lines with nothing to do succeed with an empty result, so callers can tell them from mistakes.
  // The last one shows that # hides even a well-formed rule.
  for (const char* blank : {"", "   ", "# on x send {}"}) {
    auto parsed = vmsim::ParseScenarioLine(blank);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*parsed));
  }
}

TEST(ScenarioLine, RejectsMistakesWithTheirLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"snd {}", R"(line 1: unknown command "snd")"},
      {"# fine\nsend {\"a\":}", "line 2: not a JSON value"},
      {"\n\nwait", "line 3: wait needs an action"},
      {"sleep soon",
       R"(line 1: the length of sleep must be a duration like 500ms or 2s, not "soon")"},
      {"on x after 1s {}", R"(line 1: a rule ends in "send JSON" or "raw TEXT")"},
      {"raw \\q", R"(line 1: unknown escape \q in raw text)"},
      {"close now", R"(line 1: unexpected "now" after close)"},
      {"reopen /a /b", R"(line 1: unexpected "/b" after reopen)"},
      {"at 1s on x send {}", R"(line 1: at TIME takes a step, not "on")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = vmsim::ParseScenario(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().Text(), HasSubstr(c.error));
  }
}

TEST(Printable, EscapesControlAndInvalidBytesOnly) {
  // The two-byte character and the backslash followed by n pass unchanged. The real newline, the
  // carriage return, 0x7f and the lone 0xff each become \x and two hex digits.
  EXPECT_EQ(vmsim::Printable("{\"a\":\"é\\n\"}\n\r\x7f\xff"),
            "{\"a\":\"é\\n\"}\\x0a\\x0d\\x7f\\xff");
}

// A guest end for the tests: the simulator's slave, opened as the agent opens its device.
vmcommon::UniqueFd openGuestEnd(const vmsim::HostSim& host) {
  // O_NOCTTY keeps the pty from becoming the test process's controlling terminal, whose hang-up
  // could otherwise signal the tests. The descriptor may be invalid; callers check it where it
  // matters.
  return vmcommon::UniqueFd(::open(host.SlavePath().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
}

// Reads until `count` bytes have come or `timeout` has passed.
std::string readBytes(int fd, size_t count, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = Clock::now() + timeout;
  while (out.size() < count && Clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    // The deadline can pass between the loop's check and this line. A negative timeout would make
    // poll wait without end, so the remainder is held at zero or above.
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                 std::chrono::milliseconds::zero());
    // A timeout and a poll error both end the read, and the caller gets the bytes gathered so far;
    // a short result is how a test sees that something did not arrive.
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buffer[4096];
    // Never asks for more than is still missing, so bytes beyond count stay in the pty for the
    // next call. Tests that read an answer in two parts depend on this.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) {
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TEST(HostSim, OffersARawTerminalBothWays) {
  auto host = vmsim::HostSim::Open();
  ASSERT_TRUE(host) << host.error().Text();
  auto guest = openGuestEnd(**host);
  ASSERT_TRUE(guest);
  // Host to guest: no line buffering (no newline needed), no translation.
  ASSERT_TRUE((*host)->Send("{\"a\":\"\r\"}"));
  // The nine bytes include a bare carriage return and no newline. A terminal in its usual line
  // mode would turn the \r into \n and hold everything back until a line was complete.
  EXPECT_EQ(readBytes(guest.Get(), 9, 2s), "{\"a\":\"\r\"}");
  // Guest to host: a \n stays a \n, and nothing the host sent is echoed back to it.
  const std::string envelope = "{\"action\":\"x\"}\n";
  ASSERT_EQ(::write(guest.Get(), envelope.data(), envelope.size()),
            static_cast<ssize_t>(envelope.size()));
  const auto seen = (*host)->Next(2s);
  ASSERT_TRUE(seen);
  // The newline belongs to the envelope's raw bytes. An echo of the host's own text would show up
  // here or in Received.
  EXPECT_EQ(seen->Raw, envelope);
  EXPECT_EQ((*host)->Received(), envelope);
}

TEST(HostSim, RulesAnswerAfterTheirDelayAndOnceRulesOnlyOnce) {
  auto host = vmsim::HostSim::Open();
  ASSERT_TRUE(host);
  (*host)->AddRule({"ping", R"({"action":"pong"})", 300ms, true});
  (*host)->Answer("*", "!");
  auto guest = openGuestEnd(**host);
  ASSERT_TRUE(guest);
  const std::string ping = R"({"action":"ping"})";
  // Taken before the write, so the time measured below cannot come out shorter than the rule's
  // delay.
  const auto sent = Clock::now();
  ASSERT_GT(::write(guest.Get(), ping.data(), ping.size()), 0);
  // Both rules match the ping. The immediate answer overtakes the delayed one although its rule
  // was added second.
  EXPECT_EQ(readBytes(guest.Get(), 1, 2s), "!");
  EXPECT_EQ(readBytes(guest.Get(), 17, 2s), R"({"action":"pong"})");
  EXPECT_GE(Clock::now() - sent, 300ms);
  // The read that follows asks for two bytes and waits 600ms, twice the spent rule's delay. A
  // second pong would therefore arrive in time and spoil the single "!".
  ASSERT_GT(::write(guest.Get(), ping.data(), ping.size()), 0);
  // Only the rule for every envelope answers the second ping.
  EXPECT_EQ(readBytes(guest.Get(), 2, 600ms), "!");
}

TEST(HostSim, WaitForPassesOverOtherActionsAndTimesOut) {
  auto host = vmsim::HostSim::Open();
  ASSERT_TRUE(host);
  auto guest = openGuestEnd(**host);
  const std::string stream = R"({"action":"a"}{"action":"b"}{"action":"c"})";
  // All three envelopes go out in one write, so they are queued in a known order before anything
  // is asked for.
  ASSERT_GT(::write(guest.Get(), stream.data(), stream.size()), 0);
  // Waiting for b consumes a on the way, which is why the next envelope is c and a later wait for
  // a finds nothing.
  const auto b = (*host)->WaitFor("b", 2s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Raw, R"({"action":"b"})");
  EXPECT_EQ((*host)->Next(2s)->Action, "c");
  const auto before = Clock::now();
  EXPECT_FALSE((*host)->WaitFor("a", 200ms)) << "a was passed over already";
  EXPECT_GE(Clock::now() - before, 200ms);
  // Passing over an envelope takes it out of the waiting order only; the full record still holds
  // all three.
  EXPECT_EQ((*host)->Envelopes().size(), 3u);
}

TEST(HostSim, ClosingTheMasterHangsUpTheGuestsEnd) {
  auto host = vmsim::HostSim::Open();
  ASSERT_TRUE(host);
  auto guest = openGuestEnd(**host);
  (*host)->CloseMaster();
  // A read blocked at that moment fails with EIO; later ones see the end of the stream.
  char byte;
  EXPECT_LE(::read(guest.Get(), &byte, 1), 0);
  // With the master closed a write fails immediately instead of filling a buffer, and errno has to
  // be read before another call can change it.
  EXPECT_EQ(::write(guest.Get(), "{}", 2), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE((*host)->Send("{}"));
}

// The host comes back on a new pty: the link moves to it in one step, the guest's new end talks
// both ways, and what the simulator knew (rules, envelopes) carries on.
TEST(HostSim, ReopenComesBackOnANewLineAtTheLink) {
  auto host = vmsim::HostSim::Open();
  ASSERT_TRUE(host);
  (*host)->Answer("ping", R"({"action":"pong","data":{}})");
  const testkit::TempDir dir;
  const std::string link = dir / "tty.virtio";
  ASSERT_TRUE(vmsim::LinkPty(link, (*host)->SlavePath()));
  // Opened through the link, but the descriptor stays with the first pty when the link moves. That
  // lets the test watch the old line hang up.
  auto oldEnd = vmcommon::UniqueFd(::open(link.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  ASSERT_TRUE(oldEnd);
  const vmsim::Step reopen{vmsim::Step::Kind::Reopen, link, {}, {}, 0};
  ASSERT_TRUE(vmsim::RunStep(**host, reopen, {}, {}));
  // SlavePath is asked again after the step and now names the new pty; the link must point to the
  // same one.
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), (*host)->SlavePath());
  char byte;
  EXPECT_LE(::read(oldEnd.Get(), &byte, 1), 0) << "the old line is hung up";
  auto newEnd = vmcommon::UniqueFd(::open(link.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  ASSERT_TRUE(newEnd);
  const std::string ping = R"({"action":"ping","message":"","type":"guest_vm"})";
  ASSERT_EQ(::write(newEnd.Get(), ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  const auto envelope = (*host)->WaitFor("ping", 5s);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->Raw, ping);
  const std::string pong = R"({"action":"pong","data":{}})";
  // The rule was added before the reopening, so this answer shows that it still applies on the new
  // pty.
  EXPECT_EQ(readBytes(newEnd.Get(), pong.size(), 5000ms), pong);
}

TEST(ScenarioSteps, RunInOrderAndCountFailedWaits) {
  // The callback uses both of these by reference. Declared before the host, they are destroyed
  // after it, so an event raised while the host shuts down still finds them. The lock covers calls
  // from another thread.
  std::mutex mutex;
  std::vector<std::string> notes;
  auto host = vmsim::HostSim::Open([&](const vmsim::Event& event) {
    if (event.What == vmsim::Event::Kind::Note) {
      std::lock_guard lock(mutex);
      notes.push_back(event.Text);
    }
  });
  ASSERT_TRUE(host);
  auto guest = openGuestEnd(**host);
  // The wait for never is meant to fail, and the steps after it show that a failed wait is counted
  // without ending the scenario. The time in "at 0s" is already past when its turn comes, so that
  // step runs at once.
  auto scenario = vmsim::ParseScenario(
      "wait hello 5s\nsend {\"action\":\"world\"}\nwait never 100ms\nsay done\n"
      "at 0s raw \\x01\n");
  ASSERT_TRUE(scenario);
  // RunSteps blocks this thread in the first wait, so the greeting has to come from another one.
  // The pause makes it likely that the wait has begun by then.
  std::thread greeter([&] {
    std::this_thread::sleep_for(100ms);
    const std::string hello = R"({"action":"hello"})";
    [[maybe_unused]] auto n = ::write(guest.Get(), hello.data(), hello.size());
  });
  const int failures = vmsim::RunSteps(**host, scenario->Steps, {}, {});
  greeter.join();
  EXPECT_EQ(failures, 1);
  // The 18 bytes of the sent object and the one raw byte make 19, in the order of their steps.
  EXPECT_EQ(readBytes(guest.Get(), 19, 2s), "{\"action\":\"world\"}\x01");
  std::lock_guard lock(mutex);
  // The exact list also shows that the sends and the successful wait leave no notes.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "FAILED: no never from the guest within 100ms (line 3)", "done"}));
}

TEST(HostSimProgram, PlaysAScenarioWithAGuestProgramAndShowsItAll) {
  const std::string sim = (std::filesystem::path(KIVO_BINARY_DIR) / "kivo-host-sim").string();
  // The guest program greets through the pty and prints the host's answer.
  const auto result = vmtools::utils::Exec(
      sim, {"-e", R"(on hello send {"action":"world"})", "-e", "wait hello 5s", "-e", "sleep 300ms",
            "-e", "say over", "--", "/bin/bash", "-c",
            R"(exec 3<>"$1"; printf '{"action":"hello"}' >&3; read -r -N 18 -u 3 reply; )"
            R"(echo "guest got $reply"; echo "to the log" >&2; )"
            R"(trap 'kill $!; exit 0' TERM; sleep 30 & wait)",
            "guest", "{pty}"});
  EXPECT_EQ(result.ExitCode, 0) << result.Stdout << result.Stderr;
  EXPECT_THAT(result.Stdout, HasSubstr("kivo-host-sim: the guest's device is /dev/pts/"));
  EXPECT_THAT(result.Stdout,
              HasSubstr("guest  hello  (18 bytes)\n           {\"action\":\"hello\"}\n"));
  EXPECT_THAT(result.Stdout,
              HasSubstr("host   answer to hello\n           {\"action\":\"world\"}\n"));
  // The guest's standard output is shown under "out" and its standard error under "log", so the
  // two streams stay distinguishable.
  EXPECT_THAT(result.Stdout, HasSubstr("out    guest got {\"action\":\"world\"}\n"));
  EXPECT_THAT(result.Stdout, HasSubstr("log    to the log\n"));
  EXPECT_THAT(result.Stdout, HasSubstr("----   over\n"));
  // The steps are done, so the guest program is stopped rather than awaited.
  EXPECT_THAT(result.Stdout, HasSubstr("sending SIGTERM to the guest program"));
  EXPECT_THAT(result.Stdout, HasSubstr("the guest program ended: exit status 0"));
}

TEST(HostSimProgram, SendsTypedJsonAndRunsTypedScenarioLines) {
  const std::string sim = (std::filesystem::path(KIVO_BINARY_DIR) / "kivo-host-sim").string();
  // The three input lines take different paths: bare JSON is sent without a send command, the
  // bogus line is refused, and the last runs as a scenario step. Its one second lets the guest
  // read and print before the end of input closes the session.
  const auto result =
      vmtools::utils::Exec(sim,
                           {"-i", "--", "/bin/bash", "-c",
                            R"(exec 3<>"$1"; read -r -N 18 -u 3 got; echo "guest got $got"; )"
                            R"(trap 'kill $!; exit 0' TERM; sleep 30 & wait)",
                            "guest", "{pty}"},
                           std::string_view("{\"action\":\"typed\"}\nbogus line\nsleep 1s\n"));
  EXPECT_EQ(result.ExitCode, 0) << result.Stdout << result.Stderr;
  EXPECT_THAT(result.Stdout, HasSubstr("host   typed\n           {\"action\":\"typed\"}\n"));
  // A mistyped line is only reported: the session goes on, and the exit code above is still 0.
  EXPECT_THAT(result.Stdout, HasSubstr("----   not sent: unknown command \"bogus\"\n"));
  EXPECT_THAT(result.Stdout, HasSubstr("out    guest got {\"action\":\"typed\"}\n"));
  EXPECT_THAT(result.Stdout, HasSubstr("ending: end of input"));
}

TEST(HostSimProgram, RejectsABadScenarioBeforeStarting) {
  const std::string sim = (std::filesystem::path(KIVO_BINARY_DIR) / "kivo-host-sim").string();
  // No guest program is given, since parsing fails first. Exit code 2 and a message on standard
  // error mark the bad scenario.
  const auto result = vmtools::utils::Exec(sim, {"-e", "send {oops"});
  EXPECT_EQ(result.ExitCode, 2);
  EXPECT_THAT(result.Stderr, HasSubstr("not a JSON value"));
}

}  // namespace
