// The files a userdata run writes as root, at fixed or guessable paths, against things planted
// there beforehand: a symbolic link to a file the run must not touch, or a FIFO that would stall
// it. The run never writes or reads through a link, never blocks, and reports what it would
// have reported anyway.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>

#include "userdata_fixture.h"
#include "utils/files.h"

namespace {

// How many of the next draws from the system's random source give bytes of 1: the names of
// temporary files become predictable, as if an attacker had guessed them.
std::atomic<int> predictableDraws = 0;

}  // namespace

// This test program's own getentropy: the real source, unless predictableDraws says otherwise.
extern "C" int getentropy(void* buffer, size_t length) noexcept {
  if (predictableDraws.load() > 0) {
    predictableDraws.fetch_sub(1);
    std::memset(buffer, 1, length);
    return 0;
  }
  if (length > 256) {
    errno = EIO;
    return -1;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t got = 0;
  while (got < length) {
    const long n = ::syscall(SYS_getrandom, bytes + got, length - got, 0);
    if (n < 0) {
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

namespace vmtools::userdata::userdata_test {
namespace {

using UserdataPlantedPaths = UserdataTest;

bool isSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A link planted at the path of the userdata log or of the completion sentinel is never
// followed: the file it points to stays as it was, and the run goes on as without the file.
TEST_F(UserdataPlantedPaths, LinksAtTheLogAndSentinelPathsAreNotFollowed) {
  const std::string victimText = "A\nprecious, owned by someone else\n";
  const std::string victim = dir.Write("victim", victimText);
  std::filesystem::create_directories(dir / "log/kivo");
  std::filesystem::create_directories(dir / "db/kivo");
  std::filesystem::create_symlink(victim, config.userdataLogPath);
  std::filesystem::create_symlink(victim, config.userdataSentinelPath);

  // The victim's first line is this deployment: read through the link, the sentinel would veto.
  const host_link::Envelope report = Run("echo ran", "A");
  EXPECT_EQ(Field(report, "status"), "success");
  EXPECT_EQ(Field(report, "output"), "ran\n");
  EXPECT_EQ(ReadFile(victim), victimText);
  EXPECT_NE(
      log.Unstamped().find("Failed to open userdata log " + config.userdataLogPath + ": open " +
                           config.userdataLogPath + ": too many levels of symbolic links\n"),
      std::string::npos)
      << log.Unstamped();
  // The sentinel link has been replaced by a file of the agent's own; the log link stays.
  EXPECT_FALSE(isSymlink(config.userdataSentinelPath));
  EXPECT_EQ(Sentinel().substr(0, 2), "A\n");
  EXPECT_TRUE(isSymlink(config.userdataLogPath));
  struct stat st {};
  ASSERT_EQ(::stat(config.userdataSentinelPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the mode of a new sentinel, not the link target's";
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A FIFO at the log's path has no reader: opening it to write would wait for one for ever,
// with the run lock held. The run goes on without the log instead.
TEST_F(UserdataPlantedPaths, FifoAtTheLogPathDoesNotStallTheRun) {
  std::filesystem::create_directories(dir / "log/kivo");
  ASSERT_EQ(::mkfifo(config.userdataLogPath.c_str(), 0600), 0);
  auto run = std::async(std::launch::async, [&] { return Run("echo ran", "A"); });
  vmcommon::UniqueFd reader;
  if (run.wait_for(5s) != std::future_status::ready) {
    // Release the stalled writer so that the test can end.
    reader.Reset(::open(config.userdataLogPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ADD_FAILURE() << "the run waits for a reader of the FIFO";
  }
  const host_link::Envelope report = run.get();
  EXPECT_EQ(Field(report, "status"), "success");
  EXPECT_EQ(Field(report, "output"), "ran\n");
  EXPECT_NE(log.Unstamped().find("Failed to open userdata log " + config.userdataLogPath + ": "),
            std::string::npos)
      << log.Unstamped();
}

// The temporary script's name is drawn at random, and the file is created only where nothing
// stands: a link planted at a guessed name is neither followed nor replaced.
TEST_F(UserdataPlantedPaths, LinkAtTheScriptsNameIsNeverWrittenThrough) {
  predictableDraws = 1;
  const auto digits = utils::RandomDigits(19);
  ASSERT_TRUE(digits);
  const std::string guessed = dir / ("tmp/kivo-userdata-" + *digits + ".sh");
  const std::string victim = dir / "victim";
  std::filesystem::create_symlink(victim, guessed);

  // Every draw guessed: no free name is ever found, and the run fails without a write.
  predictableDraws = 1 << 30;
  const host_link::Envelope guessedAlways = Run("echo ran", "A");
  predictableDraws = 0;
  EXPECT_EQ(Field(guessedAlways, "status"), "failed");
  EXPECT_EQ(Field(guessedAlways, "output"),
            "failed to write userdata script: open " + guessed + ": file exists");
  EXPECT_FALSE(std::filesystem::exists(victim));
  EXPECT_FALSE(SentinelExists());

  // The first draw guessed: the run takes another name and goes on.
  predictableDraws = 1;
  const host_link::Envelope guessedOnce = Run("echo \"$0\"", "A");
  EXPECT_EQ(Field(guessedOnce, "status"), "success");
  EXPECT_NE(Field(guessedOnce, "output"), guessed + "\n");
  EXPECT_FALSE(std::filesystem::exists(victim));
  EXPECT_TRUE(isSymlink(guessed));
  ::unlink(guessed.c_str());
}

}  // namespace
}  // namespace vmtools::userdata::userdata_test
