#include "host_link/read_error_limiter.h"

#include <gtest/gtest.h>

namespace vmtools::host_link {
namespace {

using namespace std::chrono_literals;
using Clock = readErrorLimiter::Clock;

// A burst of ten lines goes out at once, then one a second; what is held back is counted with
// the next line out, or on its own once the burst is over.
TEST(ReadErrorLimiter, BurstThenOneASecondWithTheHeldBackCounted) {
  struct Step {
    std::chrono::milliseconds at;
    bool flush;  // a quiet moment of the stream rather than an error
    std::vector<std::string> want;
  };
  auto error = [](int n) { return "Error reading message e" + std::to_string(n); };
  std::vector<Step> steps;
  for (int i = 0; i < 10; ++i) {
    steps.push_back({0ms, false, {error(i)}});
  }
  steps.push_back({0ms, false, {}});    // e10 held
  steps.push_back({100ms, false, {}});  // e11 held
  steps.push_back({200ms, true, {}});   // no room yet
  steps.push_back({1100ms, false, {error(13) + " (2 more errors not shown)"}});
  steps.push_back({1200ms, false, {}});  // e14 held
  steps.push_back({2300ms, true, {"1 more errors reading messages not shown"}});
  steps.push_back({2400ms, true, {}});             // nothing held any more
  steps.push_back({20000ms, false, {error(17)}});  // the burst has come back whole

  readErrorLimiter limiter;
  const Clock::time_point start{};
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    const auto got = step.flush ? limiter.Flush(start + step.at)
                                : limiter.Report("e" + std::to_string(i), start + step.at);
    EXPECT_EQ(got, step.want);
  }
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(limiter.Report("x", start + 20000ms).size(), 1u);
  }
}

TEST(ReadErrorLimiter, EndOfStreamWritesTheCountWhateverTheRoom) {
  readErrorLimiter limiter;
  const Clock::time_point start{};
  for (int i = 0; i < 15; ++i) {
    (void)limiter.Report("e", start);
  }
  EXPECT_TRUE(limiter.Holding());
  EXPECT_EQ(limiter.FlushAll(),
            std::vector<std::string>{"5 more errors reading messages not shown"});
  EXPECT_FALSE(limiter.Holding());
}

}  // namespace
}  // namespace vmtools::host_link
