// Bad input from the host, end to end: the real agent in its namespaces is sent payloads of
// every wrong shape, garbage, a huge message, deeply nested ones and a burst, and meets a host
// that stops reading and one that goes away. After each it must still be up, have logged a
// bounded amount, handle the valid messages that follow, and end with status 0 on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "harness.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/scoped_limit.h"
#include "support/text.h"
#include "support/wire_texts.h"

namespace {

using namespace std::chrono_literals;
using namespace faults;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::CountOf;
using testkit::Eventually;
using testkit::HostMessage;
using testkit::ReadFile;
using testkit::RepartitionFailure;
using testkit::RepartitionSuccess;
using testkit::Repeat;
using testkit::ScopedLimit;
using testkit::UserdataMessage;
using testkit::UserdataReport;

const std::map<std::string, std::string> agentEnv{{"KIVO_AUTOMATICALLY_SET_RESOLUTION", "false"}};

// ---- Payloads of the wrong shape.

// What one message leads to: the reply on the wire (exact bytes) and a text the log must show;
// both empty when the message is dropped without a word.
struct Outcome {
  std::string reply;
  std::string log;
};

struct ShapeCase {
  std::string action;
  std::string data;
  Outcome want;
};

// Every shape of payload that `action` does not take: null (dropped by the reader, unread), a
// number, a text, a boolean, an array and an object, where the kind the action does take is
// replaced by `wrongMember`, a payload of that kind whose member has the wrong type (none when
// empty). Every other kind leads to `wrongKind`.
std::vector<ShapeCase> wrongShapes(const std::string& action, const std::string& rightKind,
                                   const std::string& wrongMember, const Outcome& wrongKind,
                                   const Outcome& wrongMemberOutcome) {
  const std::pair<std::string, std::string> kinds[] = {
      {"number", "80"},       {"string", R"("80")"},        {"bool", "true"},
      {"array", R"(["80"])"}, {"object", R"({"80":"80"})"},
  };
  std::vector<ShapeCase> cases{{action, "null", {}}};
  for (const auto& [kind, sample] : kinds) {
    if (kind != rightKind) {
      cases.push_back({action, sample, wrongKind});
    } else if (!wrongMember.empty()) {
      cases.push_back({action, wrongMember, wrongMemberOutcome});
    }
  }
  return cases;
}

// A handler's complaint about one payload stays within a few short lines.
constexpr size_t maxLinesPerCase = 6;
constexpr size_t maxBytesPerCase = 1024;

void runShapeCases(e2e::AgentRun& run, const std::vector<ShapeCase>& cases) {
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.action + " with data " + c.data);
    const logSince log(run);
    ASSERT_TRUE(run.Host().Send(HostMessage(c.action, c.data)));
    if (!c.want.reply.empty()) {
      const auto reply = run.Host().Next(10s);
      ASSERT_TRUE(reply) << "no reply";
      EXPECT_EQ(reply->Raw, c.want.reply);
    }
    if (!c.want.log.empty()) {
      EXPECT_TRUE(log.WaitFor(c.want.log, 10s)) << log.Text();
    }
    EXPECT_LE(log.Lines(), maxLinesPerCase) << log.Text();
    EXPECT_LE(log.Text().size(), maxBytesPerCase) << log.Text();
    ASSERT_TRUE(running(run));
  }
}

TEST(HostFaults, EveryActionWithEveryWrongPayloadShape) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = daemonEnv});
  startDaemon(run);
  const logSince whole(run);

  std::vector<ShapeCase> cases;
  const auto add = [&](std::vector<ShapeCase> more) {
    cases.insert(cases.end(), more.begin(), more.end());
  };
  add(wrongShapes("vm_metadata", "object", R"({"region":7,"zone":"z"})",
                  {"", "Ignoring vm_metadata: the payload is "},
                  {"", "Ignoring vm_metadata: the value of \"region\" is float64"}));
  add(wrongShapes("vm_initialize", "array", R"([{"tag":"t","dest":"/Volumes/t"},{"tag":7}])",
                  {"", "Invalid vm_initialize payload: data is "},
                  {"", "Invalid vm_initialize payload: data[1][\"tag\"] is float64"}));
  add(wrongShapes("vm_userdata", "object", R"({"deployment_id":"d","script":7})",
                  {UserdataReport("failed", "-1", "unexpected userdata payload"), ""},
                  {UserdataReport("failed", "-1", "userdata script is not a string"), ""}));
  add(wrongShapes(
      "vm_repartition", "object", R"({"diskSizeGB":80})",
      {RepartitionFailure, "Invalid vm_repartition payload: data is "},
      {RepartitionFailure, "Invalid vm_repartition payload: data[\"diskSizeGB\"] is float64"}));
  add(wrongShapes("clipboard", "object", R"({"clipboard":7})",
                  {"", "Invalid clipboard payload: data is "},
                  {"", "Invalid clipboard payload: data[\"clipboard\"] is float64"}));
  // The daemon leaves the clipboard poller to the user's agent, whatever the payload.
  add(wrongShapes("clipboard_init", "bool", "", {}, {}));
  runShapeCases(run, cases);

  // None of them changed anything: the metadata the handshake brought is still served, nothing
  // was mounted, resized or copied, no script ran.
  EXPECT_EQ(metadataAnswer(run, "region"), R"({"value":"eu-1"})");
  EXPECT_EQ(run.FakeCalls("mount_virtiofs"), "");
  EXPECT_EQ(run.FakeCalls("resize_partition.sh"), "");
  EXPECT_EQ(run.FakeCalls("pbcopy"), "");
  EXPECT_THAT(run.Stderr(), Not(HasSubstr("Executing userdata script")));
  EXPECT_LE(whole.Lines(), maxLinesPerCase * cases.size());

  // The valid message of every action that follows is handled.
  ASSERT_TRUE(run.Host().Send(metadataMessage("eu-2")));
  EXPECT_TRUE(
      Eventually([&] { return metadataAnswer(run, "region") == R"({"value":"eu-2"})"; }, 10s));
  ASSERT_TRUE(
      run.Host().Send(HostMessage("vm_initialize", R"([{"tag":"t","dest":"/Volumes/t"}])")));
  EXPECT_TRUE(run.WaitForStderr("Executed mount cmd: 'mount_virtiofs t /Volumes/t'", 10s));
  ASSERT_TRUE(run.Host().Send(HostMessage("clipboard", R"({"clipboard":"from the host"})")));
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(run.FakesDir() / "clipboard") == "from the host"; }, 10s));
  ASSERT_TRUE(run.Host().Send(UserdataMessage("echo ok", "d")));
  const auto ran = run.Host().Next(10s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->Raw, UserdataReport("success", "0", "ok\\n"));
  expectDispatches(run, 80);
  EXPECT_EQ(run.FakeCalls("mount_virtiofs"), "mount_virtiofs t /Volumes/t\n");
  EXPECT_EQ(run.FakeCalls("resize_partition.sh"), "resize_partition.sh 80g\n");
  EXPECT_EQ(run.Stop(), 0);
}

TEST(HostFaults, ClipboardRequestsOfEveryWrongShapeInAgentMode) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Mode = "agent", .Env = agentEnv});
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("agent_init", 10s));
  auto cases = wrongShapes("clipboard_init", "bool", "",
                           {"", "Invalid clipboard_init payload: data is "}, {});
  cases.push_back({"clipboard_init", "false", {}});
  runShapeCases(run, cases);
  EXPECT_EQ(run.FakeCalls("pbpaste"), "") << "no request started the poller";

  ASSERT_TRUE(run.Host().Send(HostMessage("clipboard_init", "true")));
  EXPECT_TRUE(Eventually([&] { return !run.FakeCalls("pbpaste").empty(); }, 10s));
  expectDispatches(run, 81);
  EXPECT_EQ(run.Stop(), 0);
}

// ---- Garbage, size and depth.

// The stacks that secondary threads have on macOS: with glibc the stack limit the agent
// inherits is also the size of every thread's stack. Sanitizer builds pad every frame (ASan's
// red zones, TSan's shadow bookkeeping), so their agent gets proportionally more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr rlim_t macThreadStack = 4 * 512 * 1024;
#else
constexpr rlim_t macThreadStack = 512 * 1024;
#endif

// The decoder's nesting limit: a message may be this deep, counting its own object.
constexpr size_t depthLimit = 1000;

std::string nestedArrays(size_t depth) { return Repeat("[", depth) + Repeat("]", depth); }

TEST(HostFaults, GarbageHugeAndDeeplyNestedMessages) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  // Lowered for the agent's start only.
  std::optional<ScopedLimit> macStacks(std::in_place, RLIMIT_STACK, macThreadStack);
  e2e::AgentRun run({.Env = daemonEnv});
  startDaemon(run);
  macStacks.reset();

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  std::string garbage(1 << 20, '\0');
  for (char& byte : garbage) {
    byte = static_cast<char>(random());
  }
  // Garbage may end inside a value. A line feed (which ends a number and is not allowed in a
  // text) and a byte that no JSON value can hold make the decoder give that value up, as a
  // recovering host would, so that the next message starts clean.
  garbage += "\n#";

  std::string big(64 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) {
    big.replace(i, 2, "\xc3\xa9");  // é: texts are checked for UTF-8 along the way
  }

  struct Case {
    std::string name;
    std::string bytes;
    Outcome want;
    size_t maxLines;
    size_t maxBytes;
  };
  const Case cases[] = {
      // A burst of ten error lines, then the count of the rest.
      {"a megabyte of random bytes", garbage, {"", "Error reading message"}, 12, 1024},
      // Beyond the burst errors are logged one a second, so these may be counted in a later
      // line.
      {"arrays nested one level deeper than the decoder allows",
       HostMessage("vm_userdata", nestedArrays(depthLimit)),
       {},
       4,
       1024},
      {"objects nested one level deeper than the decoder allows",
       HostMessage("vm_userdata", Repeat(R"({"a":)", depthLimit) + "1" + Repeat("}", depthLimit)),
       {},
       4,
       1024},
      {"a script nested as deep as the decoder allows",
       HostMessage("vm_userdata", R"({"script":)" + nestedArrays(depthLimit - 2) + "}"),
       {UserdataReport("failed", "-1", "userdata script is not a string"), ""},
       2,
       1024},
      {"a share list nested as deep as the decoder allows, logged whole",
       HostMessage("vm_initialize", nestedArrays(depthLimit - 1)),
       {"", "Invalid vm_initialize payload: data[0] is []interface {}, not an object"},
       5,
       3 * depthLimit},
      {"one 64 MiB message",
       HostMessage("vm_metadata", R"({"big":")" + big + R"(","region":"eu-big"})"),
       {},
       0,
       0},
  };
  int size = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const logSince log(run);
    ASSERT_TRUE(run.Host().Send(c.bytes, c.name));
    if (!c.want.reply.empty()) {
      const auto reply = run.Host().Next(15s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->Raw, c.want.reply);
    }
    if (!c.want.log.empty()) {
      EXPECT_TRUE(log.WaitFor(c.want.log, 15s)) << log.Text().substr(0, 4096);
    }
    expectDispatches(run, ++size);
    EXPECT_LE(log.Lines(), c.maxLines) << log.Text().substr(0, 4096);
    EXPECT_LE(log.Text().size(), c.maxBytes) << log.Text().substr(0, 4096);
    ASSERT_TRUE(running(run));
  }

  // The huge message was stored whole: the service answers {"value":...} with all of it. Its
  // handler runs in a task of its own and copies 64 MiB into the store; wait for it.
  const std::string stored = R"({"value":"eu-big"})";
  std::string region;
  Eventually(
      [&] {
        region = metadataAnswer(run, "region");
        return region == stored;
      },
      30s);
  EXPECT_EQ(region, stored);
  const auto fetched = run.RunInside({"curl", "-s", "-m", "30", "-o", "/dev/null", "-w",
                                      "%{size_download}", "http://169.254.169.254/metadata/big"});
  EXPECT_EQ(fetched.Stdout, std::to_string(big.size() + std::string(R"({"value":""})").size()));
  EXPECT_EQ(run.Stop(), 0);
}

// ---- A burst.

// The value of `state` once it has not changed for a while (handlers that run late would still
// change it); empty when it keeps changing for half a minute.
std::string settled(const std::function<std::string()>& state) {
  constexpr auto quiet = 1500ms;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string value = state();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    std::string now = state();
    if (now != value) {
      value = std::move(now);
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return value;
    }
  }
  return {};
}

struct BurstCase {
  std::string name;
  std::optional<std::string> mode;
  std::map<std::string, std::string> env;
  std::function<std::string(int)> message;
  std::function<std::string(int)> dispatched;  // the debug line of message i
  std::function<std::string(const e2e::AgentRun&)> state;
  std::function<std::string(int)> wantState;  // after message i was the last
};

TEST(HostFaults, BurstOfAThousandMessagesIsHandledAndTheLastOneWins) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  constexpr int burst = 1000;
  auto debug = [](std::map<std::string, std::string> env) {
    env["DEBUG"] = "true";
    return env;
  };
  const BurstCase cases[] = {
      {"metadata", std::nullopt, debug(daemonEnv),
       [](int i) { return metadataMessage("r" + std::to_string(i)); },
       [](int i) { return "&{vm_metadata map[region:r" + std::to_string(i) + "]}\n"; },
       [](const e2e::AgentRun& run) { return metadataAnswer(run, "region"); },
       [](int i) { return R"({"value":"r)" + std::to_string(i) + R"("})"; }},
      {"host clipboard", "agent", debug(agentEnv),
       [](int i) {
         return HostMessage("clipboard", R"({"clipboard":"c)" + std::to_string(i) + R"("})");
       },
       [](int i) { return "&{clipboard map[clipboard:c" + std::to_string(i) + "]}\n"; },
       [](const e2e::AgentRun& run) { return ReadFile(run.FakesDir() / "clipboard"); },
       [](int i) { return "c" + std::to_string(i); }},
  };
  for (const BurstCase& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::AgentRun run({.Mode = c.mode, .Env = c.env});
    if (c.mode) {
      ASSERT_TRUE(run.Start());
      ASSERT_TRUE(run.Host().WaitFor("agent_init", 10s));
    } else {
      startDaemon(run);
    }
    const logSince log(run);
    std::string bytes;
    for (int i = 0; i < burst; ++i) {
      bytes += c.message(i);
    }
    ASSERT_TRUE(run.Host().Send(bytes, "a burst"));
    expectDispatches(run, 90);

    // Every message was dispatched, in order.
    const std::string text = log.Text();
    size_t at = 0;
    for (int i = 0; i < burst; ++i) {
      at = text.find(c.dispatched(i), at);
      ASSERT_NE(at, std::string::npos) << "message " << i << " was lost or came out of order";
    }
    // However the handlers were scheduled, the state settles on the last message's value.
    EXPECT_EQ(settled([&] { return c.state(run); }), c.wantState(burst - 1));
    EXPECT_LE(log.Lines(), burst + maxLinesPerCase);
    EXPECT_EQ(run.Stop(), 0);
  }
}

TEST(HostFaults, UserdataMessagesInQuickSuccessionAreRunAndReportedInArrivalOrder) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = daemonEnv});
  startDaemon(run);
  // The host tells reports apart by their order alone. Each script ends with its own status;
  // the last message repeats the deployment of the one before it, which has run by then.
  std::string bytes;
  for (int i = 1; i <= 4; ++i) {
    bytes += UserdataMessage("exit " + std::to_string(i) + "\n", "d" + std::to_string(i));
  }
  bytes += UserdataMessage("exit 9\n", "d4");
  ASSERT_TRUE(run.Host().Send(bytes, "five vm_userdata at once"));
  for (int i = 1; i <= 4; ++i) {
    const auto reported = run.Host().Next(15s);
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->Raw, UserdataReport("failed", std::to_string(i), "")) << "report " << i;
  }
  const auto skipped = run.Host().Next(15s);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(
      skipped->Raw,
      UserdataReport("skipped", "0",
                     "skip userdata execution: userdata already completed for this deployment"));
  EXPECT_EQ(run.Stop(), 0);
}

// ---- A host that stops reading, and one that goes away.

TEST(HostFaults, HostThatStopsReadingAndResumesLosesNothing) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = daemonEnv});
  startDaemon(run);

  // A report larger than the pty holds: 4096 bytes of "<", each written as \u003c. Its write
  // blocks until the host reads again.
  const std::string loud = "printf '%4096s' '' | tr ' ' '<'\n";
  run.Host().PauseReading();
  const logSince first(run);
  ASSERT_TRUE(run.Host().Send(UserdataMessage(loud, "d1")));
  ASSERT_TRUE(first.WaitFor("Userdata completed with status \"success\"\n", 10s));
  // Meanwhile the agent goes on reading and handling; its replies wait their turn.
  ASSERT_TRUE(run.Host().Send(HostMessage("vm_repartition", R"({"diskSizeGB":"80"})")));
  ASSERT_TRUE(run.Host().Send(metadataMessage("while the host was busy")));
  EXPECT_TRUE(Eventually(
      [&] { return metadataAnswer(run, "region") == R"({"value":"while the host was busy"})"; },
      10s));
  EXPECT_TRUE(Eventually([&] { return !run.FakeCalls("resize_partition.sh").empty(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(run.Host().Next(0s));
  run.Host().ResumeReading();

  const auto ran = run.Host().Next(10s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->Raw, UserdataReport("success", "0", Repeat("\\u003c", 4096)));
  const auto resized = run.Host().Next(10s);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->Raw, RepartitionSuccess);
  EXPECT_GE(resized->At - ran->At, 900ms) << "the write gap counts from the end of a blocked write";

  // A host that stops reading for good does not keep the agent from stopping.
  run.Host().PauseReading();
  const logSince second(run);
  ASSERT_TRUE(run.Host().Send(UserdataMessage(loud, "d2")));
  ASSERT_TRUE(second.WaitFor("Userdata completed with status \"success\"\n", 10s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(run.Stop(15s), 0);
}

TEST(HostFaults, HostThatGoesAwayDuringARunLeavesTheAgentUp) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  e2e::AgentRun run({.Env = daemonEnv});
  startDaemon(run);
  const logSince log(run);
  ASSERT_TRUE(run.Host().Send(UserdataMessage("sleep 1; echo done", "d1")));
  ASSERT_TRUE(run.WaitForStderr("Executing userdata script", 10s));
  run.Host().CloseMaster();

  // The report cannot reach the host (the device fails, or the reader has closed it at the end
  // of the stream): said once. The run is remembered all the same.
  EXPECT_TRUE(
      log.WaitFor("Failed to send \"vm_userdata_complete\" message: write /dev/tty.virtio: ", 10s))
      << log.Text();
  EXPECT_THAT(run.ReadInside("/var/db/kivo/userdata-done"), HasSubstr("d1\n"));
  // Whether the reader retries quietly or has stopped at the end of the stream, it says so once
  // (a pty whose master is gone fails a read, then reads as ended).
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(running(run));
  const std::string text = log.Text();
  EXPECT_LE(CountOf(text, "Error reading message"), 1u) << text;
  EXPECT_LE(CountOf(text, "End of stream, stopping reading"), 1u) << text;
  EXPECT_EQ(CountOf(text, "Failed to send"), 1u) << text;
  EXPECT_LE(log.Lines(), 8u) << text;
  EXPECT_EQ(run.Stop(), 0);
}

}  // namespace
