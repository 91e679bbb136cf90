// Flushing a file through the drive's cache: the platform's answers put in where this system
// differs (only macOS has F_FULLFSYNC, and some of its file systems refuse it), and the real call
// on the volume that holds the completion sentinel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/unique_fd.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace vmtools::utils {
namespace {

using vmcommon::UniqueFd;

// The platform's answer to the full flush, and how often it was asked.
int fullSyncAnswer = 0;  // 0, or the errno of a refusal
int fullSyncCalls = 0;

int answeringFullSync(int /*fd*/) {
  ++fullSyncCalls;
  if (fullSyncAnswer == 0) {
    return 0;
  }
  errno = fullSyncAnswer;
  return -1;
}

TEST(FileFlush, FullFlushFallsBackToFsyncWhereTheFileSystemRefusesIt) {
  testkit::TempDir dir;
  const UniqueFd file(::open(dir.Write("f", "data").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(file);
  const struct {
    const char* name;
    Flush flush;
    int answer;
    int calls;
  } cases[] = {
      {"flushed through the cache", Flush::ThroughDriveCache, 0, 1},
      {"not supported by the file system", Flush::ThroughDriveCache, ENOTSUP, 1},
      {"refused as an invalid request", Flush::ThroughDriveCache, EINVAL, 1},
      {"an ordinary flush", Flush::ToDrive, EINVAL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fullSyncAnswer = c.answer;
    fullSyncCalls = 0;
    EXPECT_EQ(SyncFile(file.Get(), c.flush, answeringFullSync), 0) << std::strerror(errno);
    EXPECT_EQ(fullSyncCalls, c.calls);
  }

  // An interrupted full flush is asked again, not replaced by fsync.
  static int interruptions = 0;
  fullSyncCalls = 0;
  const auto interruptedOnce = +[](int) {
    ++fullSyncCalls;
    if (interruptions++ == 0) {
      errno = EINTR;
      return -1;
    }
    return 0;
  };
  EXPECT_EQ(SyncFile(file.Get(), Flush::ThroughDriveCache, interruptedOnce), 0);
  EXPECT_EQ(fullSyncCalls, 2);

  // The fallback's own failure is the answer.
  fullSyncAnswer = ENOTSUP;
  errno = 0;
  EXPECT_EQ(SyncFile(-1, Flush::ThroughDriveCache, answeringFullSync), -1);
  EXPECT_EQ(errno, EBADF);
}

// A file in a scratch folder on the volume that holds the sentinel (/var/db/kivo; /var where there
// is no /var/db yet); skips when the scratch folder is elsewhere.
class SentinelVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat scratch {};
    struct stat sentinelFolder {};
    if (dir.Path().empty() || ::stat(dir.Path().c_str(), &scratch) != 0 ||
        (::stat("/var/db", &sentinelFolder) != 0 && ::stat("/var", &sentinelFolder) != 0) ||
        scratch.st_dev != sentinelFolder.st_dev) {
      GTEST_SKIP() << "no scratch folder on the volume of /var/db";
    }
    file.Reset(::open(dir.Write("userdata-done", "d1\n").c_str(), O_RDWR | O_CLOEXEC));
    folder.Reset(::open(dir.Path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    ASSERT_TRUE(folder);
  }

  testkit::TempDir dir{"/var/tmp"};
  UniqueFd file;
  UniqueFd folder;
};

TEST_F(SentinelVolume, FlushThroughTheDriveCacheSucceeds) {
  EXPECT_EQ(SyncFile(file.Get(), Flush::ThroughDriveCache), 0) << std::strerror(errno);
  EXPECT_EQ(SyncFile(folder.Get(), Flush::ThroughDriveCache), 0) << std::strerror(errno);
}

TEST_F(SentinelVolume, PlatformFullFlushItselfSucceeds) {
#ifndef __APPLE__
  GTEST_SKIP() << "only macOS has F_FULLFSYNC; fsync here flushes the drive's cache already";
#endif
  EXPECT_EQ(PlatformFullSync(file.Get()), 0) << std::strerror(errno);
  EXPECT_EQ(PlatformFullSync(folder.Get()), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace vmtools::utils
