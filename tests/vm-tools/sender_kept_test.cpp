// What hostSender keeps while the host line is down, and how it hands it over once the host has
// been greeted again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "host_link/sender.h"
#include "support/log_capture.h"
#include "support/text.h"

namespace vmtools::host_link {
namespace {

using testkit::CountOf;
using testkit::LogCapture;

// A line that is up or down, and keeps the messages of every envelope that got through.
class switchedChannel : public Channel {
 public:
  vmcommon::Result<void> Send(const Envelope& envelope) override {
    if (down) {
      return vmcommon::Error::Wrap("write /dev/test: the host line is down", ErrHostLineDown);
    }
    if (failOthers) {
      return vmcommon::Error("write /dev/test: input/output error");
    }
    std::lock_guard lock(mutex);
    sent.push_back(envelope.Action + ":" + envelope.Message);
    return vmcommon::Ok();
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mutex);
    return sent;
  }
  std::atomic<bool> down{false};
  std::atomic<bool> failOthers{false};

 private:
  std::mutex mutex;
  std::vector<std::string> sent;
};

Envelope envelope(const std::string& action, const std::string& message) {
  return {action, message, std::nullopt};
}

TEST(KeptEnvelopes, ReportsAllInOrderTextsOnlyTheNewestOthersFail) {
  auto line = std::make_shared<switchedChannel>();
  hostSender sender(line);
  LogCapture log;
  line->down = true;
  sender.send(envelope("report", "1"), WhileLineDown::KeepAll);
  sender.send(envelope("clipboard", "old"), WhileLineDown::KeepNewest);
  sender.send(envelope("report", "2"), WhileLineDown::KeepAll);
  sender.send(envelope("clipboard", "new"), WhileLineDown::KeepNewest);
  sender.send(envelope("vm_repartition", "Success"));
  line->down = false;
  // Up again but not greeted yet: a report joins the kept ones rather than overtake them; an
  // ordinary send goes at once.
  sender.send(envelope("report", "3"), WhileLineDown::KeepAll);
  sender.send(envelope("agent_init", ""));
  EXPECT_EQ(line->Sent(), std::vector<std::string>{"agent_init:"});
  sender.sendKept();
  EXPECT_EQ(line->Sent(), (std::vector<std::string>{"agent_init:", "report:1", "report:2",
                                                    "clipboard:new", "report:3"}));
  // Nothing kept any more: the next report goes straight out.
  sender.send(envelope("report", "4"), WhileLineDown::KeepAll);
  EXPECT_EQ(line->Sent().back(), "report:4");
  const std::string text = log.Unstamped();
  EXPECT_EQ(CountOf(text, "Keeping \"report\" message until the host line is back\n"), 3u) << text;
  EXPECT_EQ(CountOf(text,
                    "Failed to send \"vm_repartition\" message: write /dev/test: the host "
                    "line is down\n"),
            1u)
      << text;
}

TEST(KeptEnvelopes, HandOverStopsWhenTheLineGoesDownAgainAndKeepsTheRest) {
  auto line = std::make_shared<switchedChannel>();
  hostSender sender(line);
  LogCapture log;
  line->down = true;
  for (const char* n : {"1", "2", "3"}) {
    sender.send(envelope("report", n), WhileLineDown::KeepAll);
  }
  sender.sendKept();  // still down: nothing leaves, nothing is lost
  line->down = false;
  sender.sendKept();
  EXPECT_EQ(line->Sent(), (std::vector<std::string>{"report:1", "report:2", "report:3"}));

  // A failure that is not the line's is logged and not kept.
  line->failOthers = true;
  sender.send(envelope("report", "4"), WhileLineDown::KeepAll);
  line->failOthers = false;
  sender.sendKept();
  EXPECT_EQ(line->Sent().size(), 3u);
  EXPECT_EQ(CountOf(log.Unstamped(),
                    "Failed to send \"report\" message: write /dev/test: "
                    "input/output error\n"),
            1u);
}

TEST(KeptEnvelopes, KeepsAtMostTheLimitDroppingTheOldest) {
  auto line = std::make_shared<switchedChannel>();
  hostSender sender(line);
  LogCapture log;
  line->down = true;
  for (size_t i = 0; i < hostSender::KeepLimit + 2; ++i) {
    sender.send(envelope("report", std::to_string(i)), WhileLineDown::KeepAll);
  }
  line->down = false;
  sender.sendKept();
  const auto sent = line->Sent();
  ASSERT_EQ(sent.size(), hostSender::KeepLimit);
  EXPECT_EQ(sent.front(), "report:2");
  EXPECT_EQ(sent.back(), "report:" + std::to_string(hostSender::KeepLimit + 1));
  EXPECT_EQ(CountOf(log.Unstamped(),
                    "Dropped a kept \"report\" message: more than 64 wait for the "
                    "host line\n"),
            2u);
}

}  // namespace
}  // namespace vmtools::host_link
