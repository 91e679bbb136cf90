// GCC 12 with AddressSanitizer sees std::regex's std::function members as maybe uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/log_level.h"
#include "support/scratch_file.h"

namespace vmmeta::logger {
namespace {

using testkit::ScratchFile;

// Matching is exact in case and blanks. The empty string is the one input that gives NoLevel
// without an error; other unknown names fail, with the text quoted in the error so that stray
// blanks show.
TEST(ParseLevel, NamesAreExactAndTheRestIsNoLevel) {
  struct Case {
    const char* text;
    LogLevel want;
    const char* error;  // nullptr: no error
  };
  const Case cases[] = {
      {"trace", LogLevel::Trace, nullptr},
      {"debug", LogLevel::Debug, nullptr},
      {"info", LogLevel::Info, nullptr},
      {"warn", LogLevel::Warn, nullptr},
      {"error", LogLevel::Error, nullptr},
      {"fatal", LogLevel::Fatal, nullptr},
      {"panic", LogLevel::Panic, nullptr},
      {"", LogLevel::NoLevel, nullptr},
      {"ERROR", LogLevel::NoLevel, "Unknown Level String: 'ERROR', defaulting to NoLevel"},
      {" info", LogLevel::NoLevel, "Unknown Level String: ' info', defaulting to NoLevel"},
      {"info ", LogLevel::NoLevel, "Unknown Level String: 'info ', defaulting to NoLevel"},
      {"warning", LogLevel::NoLevel, "Unknown Level String: 'warning', defaulting to NoLevel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = ParseLevel(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, c.want);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Text(), c.error);
    }
  }
}

// Sets TZ for the life of the object. tzset follows each change so that the C library's local time
// conversions pick it up. The environment belongs to the whole process, so no other thread may be
// using it meanwhile.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      // Copied, because the pointer from getenv may not survive the setenv that follows.
      saved = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved) {
      ::setenv("TZ", saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string, so the
  // destructor knows whether to set or unset it.
  std::optional<std::string> saved;
};

// Fixes the member order level, time, message and the absence of blanks between them.
TEST(Logger, WritesOneCompactJsonLinePerEvent) {
  // With a zero offset the time ends in Z, which both patterns below rely on.
  ScopedTimeZone utc("UTC0");
  ScratchFile out;
  const Logger log = New(LogLevel::Info, out.Fd());
  log.Error().Msg("GetMetadataKeys error: No metadata is provided.");
  log.Error().Msg("");
  const auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex first(
      R"(\{"level":"error","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","message":"GetMetadataKeys error: No metadata is provided\."\})");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  // An empty message leaves the member out.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\{"level":"error","time":"[^"]+Z"\})")))
      << lines[1];
}

// Formats one fixed instant in several zones, so the expected texts do not depend on the clock or
// on the machine's own zone.
TEST(Logger, TimeCarriesTheLocalOffset) {
  const time_t when = 1700000000;  // 2023-11-14T22:13:20Z
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count the offset westwards, so the signs are reversed: EET-2 is two hours
  // ahead of UTC and moves 22:13:20 to 00:13:20 the next day, while NST+3:30 is behind and gives
  // 18:43:20.
  const Case cases[] = {
      {"UTC0", "2023-11-14T22:13:20Z"},
      {"EET-2", "2023-11-15T00:13:20+02:00"},
      {"NST+3:30", "2023-11-14T18:43:20-03:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatRFC3339Local(when), c.want);
  }
}

// The logger's level is the lowest severity it writes: an error event passes thresholds up to
// Error and is dropped by Fatal and Panic. NoLevel drops it as well.
TEST(Logger, ThresholdDecidesWhetherErrorLinesAppear) {
  struct Case {
    LogLevel level;
    bool written;
  };
  const Case cases[] = {
      {LogLevel::Trace, true},  {LogLevel::Debug, true},    {LogLevel::Info, true},
      {LogLevel::Warn, true},   {LogLevel::Error, true},    {LogLevel::Fatal, false},
      {LogLevel::Panic, false}, {LogLevel::NoLevel, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    // A new file for each case, so the count of 0 or 1 belongs to this threshold alone.
    ScratchFile out;
    New(c.level, out.Fd()).Error().Msg("x");
    EXPECT_EQ(out.Lines().size(), c.written ? 1u : 0u);
  }
  New(LogLevel::Info, STDOUT_FILENO);
}

TEST(Logger, EscapesControlsButNotMarkup) {
  ScopedTimeZone utc("UTC0");
  struct Case {
    std::string message;
    std::string wantJson;  // the message member as written
  };
  const Case cases[] = {
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("nul\0x\x01\x1f\x7f", 8), R"("nul\u0000x\u0001\u001f\u007f")"},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},
      {"über \xe2\x80\xa8 ok", "\"über \xe2\x80\xa8 ok\""},
      {"bad \xff\xc3 end", R"("bad \ufffd\ufffd end")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantJson);
    ScratchFile out;
    New(LogLevel::Info, out.Fd()).Error().Msg(c.message);
    const auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // The 11 skips ,"message": itself; the message is the last member, so only the closing brace
    // follows it.
    EXPECT_EQ(line.substr(line.find(",\"message\":") + 11), c.wantJson + "}");
    // Parsing the whole line proves that the escapes also form valid JSON, not just the expected
    // text.
    boost::system::error_code ec;
    (void)boost::json::parse(line, ec);
    EXPECT_FALSE(ec) << line;
  }
}

// Four threads share one logger and write 200 lines each, which must give exactly 800 whole lines.
TEST(Logger, ConcurrentLinesNeverInterleave) {
  ScratchFile out;
  const Logger log = New(LogLevel::Info, out.Fd());
  const std::string big(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        log.Error().Msg(big);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 800u);
  // Every event has the same message and a time of the same width, so whole lines are equally
  // long; a line broken into by another would differ in length.
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), lines[0].size());
  }
}

// A write that fails must neither throw nor pass silently: the logger reports it on standard
// error.
TEST(Logger, WriteFailureIsReportedOnStandardError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  // Writing to the read end fails at once with an error code. The write end of a pipe without a
  // reader would raise SIGPIPE instead, which by default ends the process.
  const int closedFd = fds[0];  // a read-only end: writing fails with EBADF
  ::testing::internal::CaptureStderr();
  New(LogLevel::Info, closedFd).Error().Msg("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::close(closedFd);
  // The whole output is compared, so the lost event's text must not appear; the system's reason is
  // in lower case, unlike strerror's usual "Bad file descriptor".
  EXPECT_EQ(err, "logger: could not write event: write: bad file descriptor\n");
}

}  // namespace
}  // namespace vmmeta::logger
