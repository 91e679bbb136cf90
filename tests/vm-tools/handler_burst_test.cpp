// A host that floods the agent with messages while it does not read what the agent writes: the
// agent's threads stay bounded, and every vm_userdata message still gets exactly one report once
// the host reads again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <thread>

#include "agent/tools.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_channel.h"
#include "support/temp_dir.h"

namespace vmtools::agent {
namespace {

using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::RecordingChannel;
using testkit::ThreadCount;

TEST(HandlerBurst, ThreadsStayBoundedAndEveryUserdataMessageIsReportedOnce) {
  constexpr int perAction = 10000;
  testkit::TempDir dir;
  ToolsConfig config;
  config.userdataSentinelPath = dir / "sentinel";
  config.userdataLogPath = dir / "userdata.log";
  config.volumesDir = dir.Path();
  LogCapture log;
  vmcommon::CancelSource ctx;
  auto channel = std::make_shared<RecordingChannel>();
  // The host does not read: every send waits until it does again.
  std::promise<void> hostReads;
  std::shared_future<void> reading = hostReads.get_future().share();
  channel->onSend = [reading](const host_link::Envelope&) { reading.wait(); };
  Tools tools{ctx.Token(), utils::EnvData{}, "1.0.0-test", channel, config};

  const int before = ThreadCount();
  std::atomic<bool> dispatched{false};
  std::thread reader([&] {
    const std::pair<const char*, const char*> messages[] = {
        {"vm_userdata", R"("not an object")"},
        {"vm_metadata", R"({"region":"eu"})"},
        {"vm_initialize", "[]"},
        {"vm_repartition", "{}"},
        {"clipboard", R"({"clipboard":"x"})"},
    };
    for (int i = 0; i < perAction; ++i) {
      for (const auto& [action, data] : messages) {
        tools.onMessageReceived({action, boost::json::parse(data)});
      }
    }
    dispatched = true;
  });

  // The flood goes on while the host does not read: the reader is held back, not the agent's
  // thread count let grow.
  int peak = 0;
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, ThreadCount());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(dispatched) << "the reader was never held back";
  EXPECT_LE(peak, before + static_cast<int>(config.handlerThreads) + 1);

  hostReads.set_value();
  reader.join();
  tools.WaitForHandlers();
  peak = std::max(peak, ThreadCount());
  EXPECT_LE(peak, before + static_cast<int>(config.handlerThreads) + 1);
  const auto sent = channel->Sent();
  EXPECT_EQ(std::count_if(
                sent.begin(), sent.end(),
                [](const host_link::Envelope& e) { return e.Action == "vm_userdata_complete"; }),
            perAction);
}

}  // namespace
}  // namespace vmtools::agent
