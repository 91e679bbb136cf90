#pragma once

// Helpers of the fault-injection runs (host_faults_e2e.cpp, machine_faults_e2e.cpp): a daemon
// started with its handshake answered, and what the agent logged since a point in its run. The
// protocol's texts come from support/wire_texts.h.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "harness.h"
#include "support/eventually.h"
#include "support/text.h"
#include "support/wire_texts.h"

namespace faults {

using namespace std::chrono_literals;

// The simulated host answers the daemon's handshake at once, with a macOS 14 guest.
inline const std::map<std::string, std::string> daemonEnv{{"KIVO_FAKE_OS_VERSION", "14.5"}};

inline std::string metadataMessage(const std::string& region) {
  return testkit::HostMessage("vm_metadata", R"({"region":")" + region + R"("})");
}

inline bool running(e2e::AgentRun& run) { return run.WaitForExit(0ns) == -1; }

// What the agent logged after a point in its run.
class logSince {
 public:
  explicit logSince(const e2e::AgentRun& agent) : run(agent), from(agent.Stderr().size()) {}
  std::string Text() const {
    const std::string all = run.Stderr();
    return all.size() > from ? all.substr(from) : std::string();
  }
  size_t Lines() const { return testkit::CountOf(Text(), "\n"); }
  bool WaitFor(std::string_view text, std::chrono::nanoseconds limit) const {
    return testkit::Eventually([&] { return Text().find(text) != std::string::npos; }, limit);
  }

 private:
  const e2e::AgentRun& run;
  const size_t from;
};

// curl inside the agent's namespaces: the metadata service's answer for `key`.
inline std::string metadataAnswer(const e2e::AgentRun& run, const std::string& key) {
  return run.RunInside({"curl", "-s", "-m", "10", "http://169.254.169.254/metadata/" + key}).Stdout;
}

// Starts the daemon with a host that answers its handshake at once; returns when the handshake
// is over and the metadata service answers.
inline void startDaemon(e2e::AgentRun& run) {
  run.Host().Answer("vm_metadata", metadataMessage("eu-1"));
  run.Host().Answer("vm_initialize", testkit::EmptyInitializeReply);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 15s));
  ASSERT_TRUE(testkit::Eventually(
      [&] { return metadataAnswer(run, "region") == R"({"value":"eu-1"})"; }, 15s));
}

// The agent still reads the stream and dispatches: the very next envelope is the "Success" of
// a resize request, and the request reached the script.
inline void expectDispatches(e2e::AgentRun& run, int sizeGB) {
  const std::string size = std::to_string(sizeGB);
  ASSERT_TRUE(run.Host().Send(
      testkit::HostMessage("vm_repartition", R"({"diskSizeGB":")" + size + R"("})")));
  const auto reply = run.Host().Next(15s);
  ASSERT_TRUE(reply) << "a valid message that followed was not handled";
  EXPECT_EQ(reply->Raw, testkit::RepartitionSuccess);
  EXPECT_THAT(run.FakeCalls("resize_partition.sh"),
              ::testing::HasSubstr("resize_partition.sh " + size + "g\n"));
}

}  // namespace faults
