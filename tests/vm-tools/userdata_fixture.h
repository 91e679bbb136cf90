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

#include "common/cancel.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vm/tools.h"

// A Tools object whose userdata paths, temporary folder and output grace point into a fresh
// test folder, with a channel that records what the agent sends.
namespace vmtools::vm::userdata_test {

using namespace std::chrono_literals;
using vmtools::testing::LogCapture;
using vmtools::testing::ScopedEnv;
using vmtools::testing::TempDir;

inline std::string Base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v =
        static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Records every envelope; can be told to fail like a closed device, or to throw once before
// anything is written, as an encoder out of memory would.
class RecordingChannel : public Channel {
 public:
  vmcommon::Result<void> Send(const Envelope& envelope) override {
    std::lock_guard lock(mutex);
    if (std::exchange(throwOnce, false)) {
      throw std::runtime_error("out of memory");
    }
    sent.push_back(envelope);
    if (failing) {
      return vmcommon::Error("write /dev/tty.virtio: file already closed");
    }
    return vmcommon::Ok();
  }
  std::vector<Envelope> Sent() {
    std::lock_guard lock(mutex);
    return sent;
  }
  bool failing = false;
  bool throwOnce = false;  // set before the message that is handled with it

 private:
  std::mutex mutex;
  std::vector<Envelope> sent;
};

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
inline bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) {
    return true;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
}

// The processes of a group that are still alive (zombies do not count).
inline std::vector<pid_t> LiveGroupMembers(pid_t group) {
  std::vector<pid_t> live;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) {
      continue;
    }
    std::istringstream fields(text.substr(paren + 2));
    std::string state;
    long parent = 0;
    long pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") {
      live.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return live;
}

// Waits up to `limit` for a file to appear with content (a script announcing its PIDs).
inline std::string AwaitFile(const std::string& path, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string text = TempDir::Read(path);
    if (!text.empty() && text.back() == '\n') {
      return text;
    }
    std::this_thread::sleep_for(10ms);
  }
  return TempDir::Read(path);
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

  ToolsConfig Config() const {
    ToolsConfig c;
    c.userdataSentinelPath = dir / "db/kivo/userdata-done";
    c.userdataLogPath = dir / "log/kivo/userdata.log";
    c.userdataOutputGrace = 500ms;
    return c;
  }

  Tools& T() {
    if (!tools) {
      tools = std::make_unique<Tools>(stop.Token(), utils::EnvData{}, "1.0.0-test", config);
      tools->SetChannel(channel);
    }
    return *tools;
  }

  // Handles one vm_userdata payload given as JSON text, and returns its one report.
  Envelope Handle(const std::string& payload) {
    const size_t before = channel->Sent().size();
    T().processUserdata(boost::json::parse(payload));
    const auto sent = channel->Sent();
    EXPECT_EQ(sent.size(), before + 1) << "exactly one report per message";
    return sent.empty() ? Envelope{} : sent.back();
  }

  // Handles a payload that carries `script` (base64-encoded here) and `deploymentID`.
  Envelope Run(std::string_view script, const std::string& deploymentID = "") {
    std::string payload = R"({"script":")" + Base64(script) + "\"";
    if (!deploymentID.empty()) {
      payload += R"(,"deployment_id":)" + boost::json::serialize(boost::json::value(deploymentID));
    }
    return Handle(payload + "}");
  }

  static std::string Field(const Envelope& e, const std::string& key) {
    if (!e.Response) {
      return "<no response>";
    }
    auto it = e.Response->find(key);
    return it == e.Response->end() ? "<missing>" : it->second;
  }

  std::string Sentinel() const { return TempDir::Read(config.userdataSentinelPath); }
  std::string LogFileText() const { return TempDir::Read(config.userdataLogPath); }
  // Writes a file at an absolute path, creating its folders.
  static void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  bool SentinelExists() const { return std::filesystem::exists(config.userdataSentinelPath); }

  TempDir dir;
  ScopedEnv tmpdirEnv;
  ScopedEnv timeoutEnv;
  LogCapture log;
  ToolsConfig config = Config();
  vmcommon::CancelSource stop;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::unique_ptr<Tools> tools;
};

}  // namespace vmtools::vm::userdata_test
