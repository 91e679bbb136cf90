#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/tools.h"
#include "common/cancel.h"
#include "support/base64.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_channel.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// The userdata subsystem (and, for the dispatcher's tests, the whole agent) with its paths,
// temporary folder and output grace in a fresh test folder, and a channel that records what the
// agent sends.
namespace vmtools::userdata::userdata_test {

using namespace std::chrono_literals;
using testkit::Base64;
using testkit::Eventually;
using testkit::LiveGroupMembers;
using testkit::LogCapture;
using testkit::ProcessGone;
using testkit::ReadFile;
using testkit::RecordingChannel;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::WriteFile;

// Waits up to `limit` for a file to appear with content (a script announcing its PIDs).
inline std::string AwaitFile(const std::string& path, std::chrono::milliseconds limit = 5s) {
  Eventually(
      [&] {
        const std::string text = ReadFile(path);
        return !text.empty() && text.back() == '\n';
      },
      limit, 10ms);
  return ReadFile(path);
}

class UserdataTest : public ::testing::Test {
 protected:
  UserdataTest()
      : tmpdirEnv("TMPDIR", (dir / "tmp").c_str()), timeoutEnv("KIVO_USERDATA_TIMEOUT", nullptr) {
    std::filesystem::create_directories(dir / "tmp");
  }

  ~UserdataTest() override {
    // The script file never outlives its run, whatever the outcome.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << "a temporary script was left behind";
  }

  agent::ToolsConfig Config() const {
    agent::ToolsConfig c;
    c.userdataSentinelPath = dir / "db/kivo/userdata-done";
    c.userdataLogPath = dir / "log/kivo/userdata.log";
    c.userdataOutputGrace = 500ms;
    return c;
  }

  // The userdata subsystem, made on first use from `config` as it is then; it sends through
  // `channel` unless the test has named another one (SendThrough).
  userdataHandler& T() {
    if (!handler) {
      if (!sender) {
        sender = std::make_unique<host_link::hostSender>(channel);
      }
      handler = std::make_unique<userdataHandler>(*sender, stop.Token(), config.Userdata());
    }
    return *handler;
  }

  // The subsystem made by T() sends through `line`.
  void SendThrough(std::shared_ptr<host_link::Channel> line) {
    sender = std::make_unique<host_link::hostSender>(std::move(line));
  }

  // The whole agent, for the tests of how its dispatcher hands vm_userdata messages on.
  agent::Tools& Agent() {
    if (!tools) {
      tools = std::make_unique<agent::Tools>(stop.Token(), utils::EnvData{}, "1.0.0-test", channel,
                                             config);
    }
    return *tools;
  }

  // Handles one vm_userdata payload given as JSON text, and returns its one report.
  host_link::Envelope Handle(const std::string& payload) {
    const size_t before = channel->Sent().size();
    T().processUserdata(boost::json::parse(payload), T().Ticket());
    const auto sent = channel->Sent();
    EXPECT_EQ(sent.size(), before + 1) << "exactly one report per message";
    return sent.empty() ? host_link::Envelope{} : sent.back();
  }

  // Handles a payload that carries `script` (base64-encoded here) and `deploymentID`.
  host_link::Envelope Run(std::string_view script, const std::string& deploymentID = "") {
    std::string payload = R"({"script":")" + Base64(script) + "\"";
    if (!deploymentID.empty()) {
      payload += R"(,"deployment_id":)" + boost::json::serialize(boost::json::value(deploymentID));
    }
    return Handle(payload + "}");
  }

  static std::string Field(const host_link::Envelope& e, const std::string& key) {
    if (!e.Response) {
      return "<no response>";
    }
    auto it = e.Response->find(key);
    return it == e.Response->end() ? "<missing>" : it->second;
  }

  std::string Sentinel() const { return ReadFile(config.userdataSentinelPath); }
  std::string LogFileText() const { return ReadFile(config.userdataLogPath); }
  bool SentinelExists() const { return std::filesystem::exists(config.userdataSentinelPath); }

  TempDir dir;
  ScopedEnv tmpdirEnv;
  ScopedEnv timeoutEnv;
  LogCapture log;
  agent::ToolsConfig config = Config();
  vmcommon::CancelSource stop;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::unique_ptr<host_link::hostSender> sender;
  std::unique_ptr<userdataHandler> handler;
  std::unique_ptr<agent::Tools> tools;
};

}  // namespace vmtools::userdata::userdata_test
