/*
 * Checks the userdata log that each run appends to: its exact text, its file modes, and what a run
 * does when the log cannot be opened or written. Expected sections are built as regular
 * expressions, since their time stamps vary. Runs that must not be skipped within one test use
 * different deployment IDs, because the sentinel of the run before is still there.
 */
#include <regex>

#include "support/scoped_limit.h"
#include "userdata_fixture.h"

namespace vmtools::userdata::userdata_test {
namespace {

using UserdataLog = UserdataTest;

const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";

// The output is used as a pattern, so a caller must escape special characters, or may pass
// alternatives. A line end always follows it: "partial" gets its line finished, while output that
// already ends in one leaves an empty line before the closing line.
std::string section(const std::string& output, const std::string& status, int exitCode) {
  return "\\[kivo-vm-tools\\] userdata started at " + stamp + "\n" + output +
         "\n\\[kivo-vm-tools\\] userdata finished with status \"" + status + "\" \\(exit code " +
         std::to_string(exitCode) + "\\) at " + stamp + "\n";
}

TEST_F(UserdataLog, EachRunAppendsOneSection) {
  EXPECT_EQ(Field(Run("echo one; echo two >&2", "A"), "status"), "success");
  EXPECT_EQ(Field(Run("printf partial; exit 4", "B"), "status"), "failed");
  EXPECT_EQ(Field(Run(":", "C"), "status"), "success");
  // The same ID as the run before, so this one is skipped. As the match below covers the whole
  // text, it must have added nothing.
  EXPECT_EQ(Field(Run("echo skipped", "C"), "status"), "skipped");
  const std::string text = LogFileText();
  // Two pipes deliver in either order; the rest is fixed.
  const std::string first = "(one\ntwo\n|two\none\n)";
  EXPECT_TRUE(std::regex_match(
      text, std::regex(section(first, "success", 0) + section("partial", "failed", 4) +
                       section("", "success", 0))))
      << text;

  struct stat st {};
  ASSERT_EQ(::stat(config.userdataLogPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "script output may hold secrets";
  ASSERT_EQ(::stat((dir / "log/kivo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UserdataLog, ExistingFileKeepsItsModeAndContent) {
  std::filesystem::create_directories(dir / "log/kivo");
  // The mode set next differs from the 0600 of a new log, so a run that reset the mode would show.
  WriteFile(config.userdataLogPath, "earlier\n");
  ::chmod(config.userdataLogPath.c_str(), 0640);
  EXPECT_EQ(Field(Run("echo now"), "status"), "success");
  EXPECT_TRUE(
      std::regex_match(LogFileText(), std::regex("earlier\n" + section("now\n", "success", 0))));
  struct stat st {};
  ASSERT_EQ(::stat(config.userdataLogPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(UserdataLog, HoldsTheWholeOutputWhileTheReportHoldsItsTail) {
  // 100,000 numbered lines: far more than the tail, far more than a pipe holds.
  const host_link::Envelope report = Run("seq 1 100000");
  std::string all;
  for (int i = 1; i <= 100000; ++i) {
    all += std::to_string(i) + "\n";
  }
  // The tail is cut by bytes, not lines. 4096 bytes hold "100000" with its line end (7), 681 lines
  // of 6 bytes, and 3 bytes more, so the report starts with "18", the end of 99318.
  EXPECT_EQ(Field(report, "output"), all.substr(all.size() - 4096));
  const std::string text = LogFileText();
  EXPECT_NE(text.find("\n" + all + "\n[kivo-vm-tools] userdata finished"), std::string::npos);
}

TEST_F(UserdataLog, UnavailableLogLeavesTheRunAsItWouldBe) {
  // A plain file where the log's parent folder belongs makes creating the folder fail.
  dir.Write("log", "not a folder");
  const host_link::Envelope report = Run("echo out; echo err >&2; exit 2");
  EXPECT_EQ(Field(report, "status"), "failed");
  EXPECT_EQ(Field(report, "exit_code"), "2");
  EXPECT_EQ(Field(report, "output"), "out\nerr\n") << "one shared pipe keeps the order";
  EXPECT_NE(log.Unstamped().find("Failed to create userdata log directory: mkdir " + (dir / "log") +
                                 ": not a directory\n"),
            std::string::npos)
      << log.Unstamped();

  ::unlink((dir / "log").c_str());
  std::filesystem::create_directories(config.userdataLogPath);  // a folder at the file's path
  // A new ID is needed to get past the sentinel of the first run, which is written for failed runs
  // too.
  EXPECT_EQ(Field(Run("echo fine", "B"), "status"), "success");
  EXPECT_NE(log.Unstamped().find("Failed to open userdata log " + config.userdataLogPath +
                                 ": open " + config.userdataLogPath + ": is a directory\n"),
            std::string::npos)
      << log.Unstamped();
}

TEST_F(UserdataLog, WriteFailureDuringTheRunFailsAnOtherwiseGoodRun) {
  const host_link::Envelope report = [&] {
    // Room for the script and the start line, not for the output.
    const testkit::ScopedFileSizeLimit small(1000);
    // The 3000 bytes of output pass the limit of 1000, so copying them to the log fails. The
    // script itself ends with 0, so the -1 can only come from that copy.
    return Run("head -c 3000 /dev/zero | tr '\\0' x; exit 0");
  }();
  EXPECT_EQ(Field(report, "status"), "failed");
  EXPECT_EQ(Field(report, "exit_code"), "-1");
}

}  // namespace
}  // namespace vmtools::userdata::userdata_test
