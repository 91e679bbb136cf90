/*
 * Checks how the sentinel file decides whether a script runs, and what a run leaves in it. The
 * file holds the deployment id and then a UTC time. The same id is skipped, a run without an id is
 * skipped once the file exists, and another id runs and replaces it. Failed and timed-out runs are
 * recorded too, while trouble with the file itself is logged and does not stop the script. Each
 * Run depends on the sentinel left before it, so the order of steps matters.
 */
#include <regex>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "userdata_fixture.h"

namespace vmtools::userdata::userdata_test {
namespace {

using UserdataSentinel = UserdataTest;

const std::string vmVeto = "skip userdata execution: userdata already completed on this VM";
const std::string deploymentVeto =
    "skip userdata execution: userdata already completed for this deployment";

// Without a line feed, find gives npos and substr returns the whole text, so a missing final
// newline does no harm.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST_F(UserdataSentinel, RunsOncePerDeployment) {
  struct Step {
    std::string sentinelBefore;  // "-" leaves whatever the previous step left
    std::string deploymentID;
    std::string script;
    std::string status;
    std::string output;
    std::string firstLineAfter;
  };
  // White space around the stored id is trimmed before the comparison, but the requested id is
  // taken as it is. So a stored "\t A" matches "A", while " A" never matches even its own sentinel
  // and runs twice. A failed run counts as well: after "exit 1", D is skipped.
  const Step steps[] = {
      {"", "A", "echo run-A", "success", "run-A\n", "A"},
      {"-", "A", "echo again", "skipped", deploymentVeto, "A"},
      {"-", "B", "echo run-B", "success", "run-B\n", "B"},
      {"-", "", "echo none", "skipped", vmVeto, "B"},
      {"\n2025-01-01T00:00:00Z\n", "", "echo none", "skipped", vmVeto, ""},
      {"\n2025-01-01T00:00:00Z\n", "C", "echo run-C", "success", "run-C\n", "C"},
      {"A  \r\n2025-01-01T00:00:00Z\n", "A", "echo again", "skipped", deploymentVeto, "A  \r"},
      {"\t A", "A", "echo again", "skipped", deploymentVeto, "\t A"},
      {"A\n", " A", "echo spaced", "success", "spaced\n", " A"},
      {"-", " A", "echo spaced", "success", "spaced\n", " A"},
      {"-", "D", "exit 1", "failed", "", "D"},
      {"-", "D", "echo again", "skipped", deploymentVeto, "D"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.deploymentID + ": " + s.script);
    // An empty value means no file at all, which differs from a file with an empty first line:
    // that one records a run without an id and still vetoes the next such run.
    if (s.sentinelBefore.empty()) {
      ::unlink(config.userdataSentinelPath.c_str());
    } else if (s.sentinelBefore != "-") {
      std::filesystem::create_directories(dir / "db/kivo");
      WriteFile(config.userdataSentinelPath, s.sentinelBefore);
    }
    const std::string before = Sentinel();
    const host_link::Envelope report = Run(s.script, s.deploymentID);
    EXPECT_EQ(Field(report, "status"), s.status);
    EXPECT_EQ(Field(report, "output"), s.output);
    EXPECT_EQ(firstLine(Sentinel()), s.firstLineAfter);
    if (s.status == "skipped") {
      EXPECT_EQ(Sentinel(), before) << "a vetoed run leaves the sentinel untouched";
    } else {
      // The inner replace puts a backslash before each non-word character of the id, so " A" is
      // matched literally. regex_match has to cover the whole file, so nothing may follow the
      // time.
      EXPECT_TRUE(std::regex_match(
          Sentinel(), std::regex(std::regex_replace(s.deploymentID, std::regex("\\W"), "\\$&") +
                                 "\n\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
          << Sentinel();
    }
  }
}

TEST_F(UserdataSentinel, AnIdentifierWithALineFeedNeverMatches) {
  EXPECT_EQ(Field(Run("echo one", "X\nY"), "status"), "success");
  EXPECT_EQ(Sentinel().substr(0, 4), "X\nY\n");
  // Only the first line, "X", is compared with the full id "X\nY", so the second run is not
  // skipped.
  EXPECT_EQ(Field(Run("echo two", "X\nY"), "status"), "success");
}

TEST_F(UserdataSentinel, IsCreatedWithItsDirectoryAndKeepsAnExistingMode) {
  EXPECT_EQ(Field(Run("true", "A"), "status"), "success");
  struct stat st {};
  ASSERT_EQ(::stat(config.userdataSentinelPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir / "db/kivo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  ::chmod(config.userdataSentinelPath.c_str(), 0600);
  EXPECT_EQ(Field(Run("true", "B"), "status"), "success");
  ASSERT_EQ(::stat(config.userdataSentinelPath.c_str(), &st), 0);
  // The rename puts a new file in place, so 0600 lasts only because the old mode is carried over
  // to it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(firstLine(Sentinel()), "B");
  // Replaced by a rename: nothing but the sentinel is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "db/kivo"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(UserdataSentinel, UnwritableSentinelIsLoggedAndNeverBlocks) {
  std::filesystem::create_directories(config.userdataSentinelPath);
  // The first run cannot record itself, so the second one with the same id must run again.
  for (int i = 0; i < 2; ++i) {
    const host_link::Envelope report = Run("echo ran", "A");
    EXPECT_EQ(Field(report, "status"), "success") << "a directory there cannot be read: runs";
  }
  const std::string text = log.Unstamped();
  const std::string line =
      "Failed to write sentinel file: open " + config.userdataSentinelPath + ": is a directory\n";
  // The two positions differ only if the line occurs at least twice, once per run; without any
  // match both are npos and the check fails.
  EXPECT_NE(text.find(line), text.rfind(line)) << text;

  // A file where the sentinel's folder should be.
  config.userdataSentinelPath = dir / "file/userdata-done";
  dir.Write("file", "x");
  handler.reset();
  EXPECT_EQ(Field(Run("echo ran", "A"), "status"), "success");
  EXPECT_NE(log.Unstamped().find("Failed to create sentinel directory: mkdir " + (dir / "file") +
                                 ": not a directory\n"),
            std::string::npos)
      << log.Unstamped();
}

// A time-out that expires before the script has started ends the run like any other time-out:
// the deployment is not tried again.
TEST_F(UserdataSentinel, TimeoutBeforeTheScriptStartsIsWrittenToo) {
  ScopedEnv timeout("KIVO_USERDATA_TIMEOUT", "1ns");
  const host_link::Envelope report = Run("echo ran", "A");
  EXPECT_EQ(Field(report, "status"), "timeout");
  EXPECT_EQ(Field(report, "exit_code"), "-1");
  EXPECT_EQ(firstLine(Sentinel()), "A");
  EXPECT_EQ(Field(Run("echo again", "A"), "status"), "skipped");
}

#if defined(__linux__)
// Root passes permission bits; this drops that power from the calling thread's effective set
// while it lives, so that a folder without read permission cannot be opened.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    ok = ::syscall(SYS_capget, &header, saved) == 0;
    __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
    // Both capabilities have numbers below 32, so they sit in the first of the two words. Only the
    // effective set is reduced; the permitted set stays, which lets the destructor raise them
    // again.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok = ok && ::syscall(SYS_capset, &header, reduced) == 0;
  }
  ~WithoutPermissionOverride() {
    // If the change failed, nothing was altered and saved may not have been filled, so it is not
    // written back.
    if (ok) {
      ::syscall(SYS_capset, &header, saved);
    }
  }
  bool ok = false;

 private:
  // A pid of 0 names the calling thread; threads that already run keep their capabilities.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[2]{};
};

// The sentinel is renamed into a folder that can be written but not read, so the folder cannot
// be opened to sync it: the sentinel has been written all the same, and the log says so.
TEST_F(UserdataSentinel, FolderThatCannotBeSyncedStillHoldsTheSentinel) {
  // Mode 0333 grants write and search but not read, so files can be created and renamed inside
  // while opening the folder for reading fails.
  const std::string folder = dir / "db/kivo";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0333);
  {
    // Lives only for this block, so the capabilities are back before the mode is reset and the
    // sentinel is read.
    const WithoutPermissionOverride unprivileged;
    ASSERT_TRUE(unprivileged.ok);
    EXPECT_EQ(Field(Run("echo ran", "A"), "status"), "success");
  }
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(firstLine(Sentinel()), "A");
  const std::string text = log.Unstamped();
  EXPECT_EQ(text.find("Failed to write sentinel file"), std::string::npos) << text;
  EXPECT_NE(text.find("Wrote " + config.userdataSentinelPath +
                      " but could not sync its folder: open " + folder + ": permission denied\n"),
            std::string::npos)
      << text;
}
#endif

}  // namespace
}  // namespace vmtools::userdata::userdata_test
