#pragma once

// Helpers of the fault-injection runs (host_faults_e2e.cpp, machine_faults_e2e.cpp): host
// messages, the guest's reports as bytes, and what the agent logged since a point in its run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "harness.h"

namespace faults {

using namespace std::chrono_literals;

inline const std::string success =
    R"({"action":"vm_repartition","message":"Success","type":"guest_vm"})";
inline const std::string failure =
    R"({"action":"vm_repartition","message":"Failure","type":"guest_vm"})";

// The simulated host answers the daemon's handshake at once, with a macOS 14 guest.
inline const std::map<std::string, std::string> daemonEnv{{"KIVO_FAKE_OS_VERSION", "14.5"}};

inline std::string message(const std::string& action, const std::string& data) {
  return R"({"action":")" + action + R"(","data":)" + data + "}";
}

inline std::string metadataMessage(const std::string& region) {
  return message("vm_metadata", R"({"region":")" + region + R"("})");
}

inline std::string userdataMessage(std::string_view script, const std::string& deploymentID) {
  return message("vm_userdata", R"({"deployment_id":")" + deploymentID + R"(","script":")" +
                                    e2e::Base64(script) + R"("})");
}

// A vm_userdata_complete envelope as the agent writes it; `output` as written on the wire.
inline std::string report(const std::string& status, const std::string& exitCode,
                          const std::string& output) {
  return R"({"action":"vm_userdata_complete","message":")" + status +
         R"(","response":{"exit_code":")" + exitCode + R"(","output":")" + output +
         R"(","status":")" + status + R"("},"type":"guest_vm"})";
}

inline size_t countOf(std::string_view text, std::string_view piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

inline std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
  size_t Lines() const { return countOf(Text(), "\n"); }
  bool WaitFor(std::string_view text, std::chrono::nanoseconds limit) const {
    return e2e::Eventually([&] { return Text().find(text) != std::string::npos; }, limit);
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
  run.Host().Answer("vm_initialize", R"({"action":"vm_initialize","data":[]})");
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.Host().WaitFor("vm_userdata", 15s));
  ASSERT_TRUE(
      e2e::Eventually([&] { return metadataAnswer(run, "region") == R"({"value":"eu-1"})"; }, 15s));
}

// The agent still reads the stream and dispatches: the very next envelope is the "Success" of
// a resize request, and the request reached the script.
inline void expectDispatches(e2e::AgentRun& run, int sizeGB) {
  const std::string size = std::to_string(sizeGB);
  ASSERT_TRUE(run.Host().Send(message("vm_repartition", R"({"diskSizeGB":")" + size + R"("})")));
  const auto reply = run.Host().Next(15s);
  ASSERT_TRUE(reply) << "a valid message that followed was not handled";
  EXPECT_EQ(reply->Raw, success);
  EXPECT_THAT(run.FakeCalls("resize_partition.sh"),
              ::testing::HasSubstr("resize_partition.sh " + size + "g\n"));
}

}  // namespace faults
