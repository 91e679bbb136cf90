#include "common/rotated_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/write_all.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vmcommon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ReadFile;

// Runs `body` in a child whose standard error is the file `log` (as launchd would give it), so
// that the test's own output is left alone; the child's exit status is the result.
int inChildWithStderrOn(const fs::path& log, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
      ::_exit(2);
    }
    ::close(fd);
    FollowRotatedOutput(20ms);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RotatedOutput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.Path().empty()); }
  testkit::TempDir dir;
};

// newsyslog's cycle: the file is renamed to .0 and an empty one takes its name; the next lines,
// after the check interval, go to the new file, and so on at the next rotation.
TEST_F(RotatedOutput, LinesFollowTheFileThroughTwoRotations) {
  const fs::path log = dir / "daemon.log";
  const int status = inChildWithStderrOn(log, [&] {
    (void)WriteAll(STDERR_FILENO, "first\n");
    for (const char* line : {"second\n", "third\n"}) {
      if (fs::exists(dir / "daemon.log.0")) {
        fs::rename(dir / "daemon.log.0", dir / "daemon.log.1");
      }
      fs::rename(log, dir / "daemon.log.0");
      std::ofstream{log};
      std::this_thread::sleep_for(50ms);
      (void)WriteAll(STDERR_FILENO, line);
    }
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ReadFile(dir / "daemon.log.1"), "first\n");
  EXPECT_EQ(ReadFile(dir / "daemon.log.0"), "second\n");
  EXPECT_EQ(ReadFile(log), "third\n");
}

TEST_F(RotatedOutput, MissingOrPlantedFileKeepsTheOldDescriptor) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& log)> replace;
  };
  const Case cases[] = {
      {"removed, none made", [](const fs::path& log) { fs::remove(log); }},
      {"a symbolic link",
       [this](const fs::path& log) {
         std::ofstream{dir / "elsewhere"};
         fs::remove(log);
         fs::create_symlink(dir / "elsewhere", log);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir / "agent.log";
    const int status = inChildWithStderrOn(log, [&] {
      fs::rename(log, dir / "agent.log.0");
      c.replace(log);
      std::this_thread::sleep_for(50ms);
      (void)WriteAll(STDERR_FILENO, "still here\n");
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(ReadFile(dir / "agent.log.0"), "still here\n");
    EXPECT_FALSE(fs::exists(dir / "elsewhere") && !ReadFile(dir / "elsewhere").empty());
    fs::remove_all(dir.Path());
    fs::create_directory(dir.Path());
  }
}

}  // namespace
}  // namespace vmcommon
