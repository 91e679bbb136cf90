/*
 * Runs the handler that mounts the host's shared folders, with a fake mount_virtiofs on PATH that
 * records its arguments and fails for tags starting with "fail". A JSON payload is logged and
 * checked as a whole, then the handler waits for the volumes folder, and after that creates and
 * mounts the entries in turn. The tests compare the log, the recorded calls and the folders left
 * on disk. They cover refused entries, odd payloads, folder modes, the wait and its cancellation,
 * and finally the same work reached through the message dispatcher.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/tools.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace vmtools::provisioning {
namespace {

using namespace std::chrono_literals;
using testkit::CountOf;
using testkit::Lines;
using testkit::LogCapture;
using testkit::ReadFile;
using testkit::ReplaceAll;
using testkit::ScopedEnv;
using testkit::TempDir;

// Records "argc:[arg][arg]" per call; a tag starting with "fail" fails like a refused mount.
constexpr const char* fakeMountVirtiofs = R"(#!/bin/bash
{ printf '%s:' "$#"; printf '[%s]' "$@"; echo; } >> "${0%/*}/../calls"
case "$1" in
  fail*) echo "mount_virtiofs: failed to mount $2" >&2; exit 5 ;;
esac
echo "mounted $1"
)";

// Gives a test a temporary folder that is both the place of the fake command and the current
// directory. Member order counts: the old directory is noted before the constructor body changes
// it, and dir exists before path is built from it.
class Mounts : public ::testing::Test {
 protected:
  Mounts()
      // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets variables meanwhile
      : path("PATH", (dir / "bin:" + std::string(::getenv("PATH"))).c_str()) {
    dir.Write("bin/mount_virtiofs", fakeMountVirtiofs, true);
    std::filesystem::create_directory(dir / "Volumes");
    // A relative dest lands in the temporary folder, never in the checkout.
    std::filesystem::current_path(dir.Path());
  }
  // This body runs before the members are destroyed, so the process has left the temporary folder
  // by the time dir goes away.
  ~Mounts() override { std::filesystem::current_path(previousCwd); }

  // `$T` in a text stands for the test's temporary folder.
  std::string T(const std::string& text) const { return ReplaceAll(text, "$T", dir.Path()); }

  // Short waits for the tests: three checks 20ms apart give up after about 60ms. Tests that need a
  // longer wait change their copy.
  provisioningSettings Config() const {
    provisioningSettings config;
    config.volumesDir = dir / "Volumes";
    config.volumesChecks = 3;
    config.volumesCheckInterval = 20ms;
    return config;
  }

  // Expands $T, parses the payload and handles it in the calling thread, so calls and log are
  // complete on return. The token comes from the fixture's stop source, which lets another thread
  // cancel the run.
  void Run(const std::string& payload, const provisioningSettings& config) {
    host_link::hostSender sender(std::make_shared<host_link::noopChannel>());
    provisioner(sender, stop.Token(), config).processMounts(boost::json::parse(T(payload)));
  }

  // One string for each recorded call. If the command was not run there is no record, and the list
  // is empty.
  std::vector<std::string> Calls() const { return Lines(ReadFile(dir / "calls")); }

  const std::filesystem::path previousCwd = std::filesystem::current_path();
  TempDir dir;
  ScopedEnv path;
  vmcommon::CancelSource stop;
};

TEST_F(Mounts, LogsTheOpeningLinesThenEachCommandAndItsOutput) {
  LogCapture log;
  // The folder name has spaces on purpose. The logged command line joins its arguments unquoted,
  // so it cannot show where one ends; the recorded call can, with its count of 2 and its brackets.
  Run(R"([{"tag":"com.example.share","dest":"$T/Volumes/My Shared Files"}])", Config());

  // The logged map lists dest before tag although the payload has them the other way round: the
  // keys are sorted, as Go prints a map.
  EXPECT_EQ(log.Unstamped(),
            T("Mounts: \n"
              "Underlying Type: []interface {}\n"
              "Underlying Value: [map[dest:$T/Volumes/My Shared Files tag:com.example.share]]\n"
              "Directory '$T/Volumes' exists!\n"
              "Executed mount cmd: 'mount_virtiofs com.example.share $T/Volumes/My Shared Files'\n"
              "Exit Code: 0\n"
              "Stdout: mounted com.example.share\n"
              "\n"
              "Stderr: \n"));
  EXPECT_EQ(Calls(),
            std::vector<std::string>{T("2:[com.example.share][$T/Volumes/My Shared Files]")});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Volumes/My Shared Files"));
}

TEST_F(Mounts, EachEntryIsCreatedAndMountedOrSkippedOnItsOwn) {
  struct Case {
    std::string name;
    std::string payload;
    std::vector<std::string> wantCalls;
    std::vector<std::string> wantLog;  // parts of the unstamped log, in this order
    std::string existingFile = "";     // made before the run, relative to $T
  };
  // A missing tag is passed on as an empty argument, but a missing or empty dest already fails at
  // mkdir and the command is not run. A failure ends its own entry and the next one still goes
  // ahead. When a file is in the way the error names that file, even if the dest lies deeper. The
  // command receives the dest as written, double and trailing slashes included.
  const Case cases[] = {
      {"empty list", "[]", {}, {"Underlying Value: []\n", "Directory '$T/Volumes' exists!\n"}},
      {"second of three fails",
       R"([{"tag":"a","dest":"$T/Volumes/a"},{"tag":"fail-b","dest":"$T/Volumes/b"},
           {"tag":"c","dest":"$T/Volumes/c"}])",
       {"2:[a][$T/Volumes/a]", "2:[fail-b][$T/Volumes/b]", "2:[c][$T/Volumes/c]"},
       {"Exit Code: 0\nStdout: mounted a\n",
        "Exit Code: 5\nStdout: \nStderr: mount_virtiofs: failed to mount $T/Volumes/b\n\n"
        "exit status 5\n",
        "Executed mount cmd: 'mount_virtiofs c $T/Volumes/c'\n"}},
      {"missing tag",
       R"([{"dest":"$T/Volumes/notag"}])",
       {"2:[][$T/Volumes/notag]"},
       {"Executed mount cmd: 'mount_virtiofs  $T/Volumes/notag'\n"}},
      {"missing dest",
       R"([{"tag":"a"},{"tag":"b","dest":"$T/Volumes/b"}])",
       {"2:[b][$T/Volumes/b]"},
       {"\nmkdir : no such file or directory\n"}},
      {"empty dest", R"([{"tag":"a","dest":""}])", {}, {"\nmkdir : no such file or directory\n"}},
      {"dest is a file",
       R"([{"tag":"a","dest":"$T/Volumes/file"}])",
       {},
       {"\nmkdir $T/Volumes/file: not a directory\n"},
       "Volumes/file"},
      {"dest below a file",
       R"([{"tag":"a","dest":"$T/Volumes/file/sub/dir"}])",
       {},
       {"\nmkdir $T/Volumes/file: not a directory\n"},
       "Volumes/file"},
      {"dest outside the volumes folder, with parents",
       R"([{"tag":"a","dest":"$T/elsewhere/deep//share/"}])",
       {"2:[a][$T/elsewhere/deep//share/]"},
       {"Directory '$T/Volumes' exists!\n"}},
      {"dest exists already", R"([{"tag":"a","dest":"$T/Volumes"}])", {"2:[a][$T/Volumes]"}, {}},
      {"extra members are ignored",
       R"([{"tag":"a","dest":"$T/Volumes/x","readonly":"true"}])",
       {"2:[a][$T/Volumes/x]"},
       {}},
      {"tag or dest that would be read as an option",
       R"([{"tag":"-o","dest":"$T/Volumes/opt"},{"tag":"a","dest":"-rf"},
           {"tag":"b","dest":"$T/Volumes/b"}])",
       {"2:[b][$T/Volumes/b]"},
       {"Refusing to mount tag \"-o\" at \"$T/Volumes/opt\": an argument beginning with \"-\" "
        "would be read as an option\n",
        "Refusing to mount tag \"a\" at \"-rf\": an argument beginning with \"-\" would be read as "
        "an option\n"}},
      {"shell text is an argument like any other",
       R"([{"tag":"$(touch pwned);`touch pwned`","dest":"$T/Volumes/a;touch pwned|x"}])",
       {"2:[$(touch pwned);`touch pwned`][$T/Volumes/a;touch pwned|x]"},
       {}},
      {"NUL byte in tag",
       R"([{"tag":"a\u0000b","dest":"$T/Volumes/nul"}])",
       {},
       {"Refusing to mount tag \"a\\x00b\" at \"$T/Volumes/nul\": an argument contains a NUL "
        "byte\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake appends to this file, so without the removal a case would also see the calls of the
    // cases before it.
    std::filesystem::remove(dir / "calls");
    if (!c.existingFile.empty()) {
      dir.Write(c.existingFile, "not a folder");
    }
    LogCapture log;
    Run(c.payload, Config());

    std::vector<std::string> want;
    for (const std::string& call : c.wantCalls) {
      want.push_back(T(call));
    }
    EXPECT_EQ(Calls(), want);
    const std::string text = log.Unstamped();
    // Finds the parts in order: the search goes on one character after the start of the last
    // match, so parts may overlap but must not begin earlier. A part that is not found leaves the
    // position alone, and the later ones are still looked for.
    size_t from = 0;
    for (const std::string& part : c.wantLog) {
      const size_t at = text.find(T(part), from);
      EXPECT_NE(at, std::string::npos) << "missing in order: " << T(part) << "\nlog:\n" << text;
      from = at == std::string::npos ? from : at + 1;
    }
    if (!c.existingFile.empty()) {
      // Cleared so that the next case can put its own file, or nothing, at this place.
      std::filesystem::remove(dir / c.existingFile);
    }
  }
  // Checked after the loop because nothing in it removes these paths. The missing folder for the
  // refused tag shows that the refusal comes before any mkdir. The other two names are relative
  // and would have appeared here, in the current directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "Volumes/opt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "-rf"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned")) << "no shell ran the host's text";
}

// The mode applies to the parents created on the way as well as to the mount point. For example
// 0777 with the umask 022 taken off gives 0755, and 077 leaves 0700.
TEST_F(Mounts, MountPointsAreMadeWithMode0777LessTheUmask) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  for (const Case c : {Case{022, 0755}, Case{0, 0777}, Case{077, 0700}}) {
    // The trace prints the umask in decimal, so 022 shows as 18 and 077 as 63.
    SCOPED_TRACE(c.umask);
    // The umask belongs to the whole process, so it is put back right after the run, before a
    // failing ASSERT can leave the test.
    const mode_t old = ::umask(c.umask);
    LogCapture log;
    Run(R"([{"tag":"a","dest":"$T/m/parent/share"}])", Config());
    ::umask(old);
    for (const char* made : {"m", "m/parent", "m/parent/share"}) {
      struct stat st {};
      ASSERT_EQ(::stat((dir / made).c_str(), &st), 0) << made;
      // The mask 07777 takes in the set-id and sticky bits too, so the check also shows that none
      // of them is set.
      EXPECT_EQ(st.st_mode & 07777, c.want) << made;
    }
    // Folders left from one case would keep their old mode and the next umask would not be tested.
    std::filesystem::remove_all(dir / "m");
  }
}

// The payload is checked to its end before anything is done: in the case with "b" the first entry
// is valid, yet it is not mounted either. The log stops at the error, without a line about the
// volumes folder, so the wait has not begun.
TEST_F(Mounts, PayloadOfAnotherShapeIsLoggedAndNothingIsMounted) {
  struct Case {
    std::string payload;
    std::string wantLine;
  };
  // Extra members may be there but must be texts: "readonly":"true" passes in the test above,
  // while true is refused here. The name with a line break is logged escaped, which keeps the
  // message on one line.
  const Case cases[] = {
      {R"({"tag":"a","dest":"$T/Volumes/a"})",
       "Invalid vm_initialize payload: data is map[string]interface {}, not an array"},
      {R"("text")", "Invalid vm_initialize payload: data is string, not an array"},
      {"null", "Invalid vm_initialize payload: data is <nil>, not an array"},
      {R"([{"tag":"a","dest":"$T/Volumes/a"},"b"])",
       "Invalid vm_initialize payload: data[1] is string, not an object"},
      {R"([{"tag":1,"dest":"$T/Volumes/a"}])",
       "Invalid vm_initialize payload: data[0][\"tag\"] is float64, not a string"},
      {R"([{"tag":"a","dest":"$T/Volumes/a","readonly":true}])",
       "Invalid vm_initialize payload: data[0][\"readonly\"] is bool, not a string"},
      {R"([{"tag":"a","dest":"$T/Volumes/a","x\ny":[]}])",
       "Invalid vm_initialize payload: data[0][\"x\\ny\"] is []interface {}, not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // Parsed here a second time so that the expected heading can use the program's own type and
    // value formatting. The test pins the layout and the error line, not those formats.
    const auto payload = boost::json::parse(T(c.payload));
    LogCapture log;
    Run(c.payload, Config());
    EXPECT_EQ(log.Unstamped(), "Mounts: \nUnderlying Type: " + host_link::TypeName(payload) +
                                   "\nUnderlying Value: " + host_link::FormatValue(payload) + "\n" +
                                   T(c.wantLine) + "\n");
    EXPECT_EQ(Calls(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dir / "Volumes/a"));
  }
}

TEST_F(Mounts, WaitsForTheVolumesFolderToAppear) {
  std::filesystem::remove(dir / "Volumes");
  provisioningSettings config = Config();
  // Thirty checks at 100ms allow about three seconds, far more than the three misses the test
  // needs.
  config.volumesChecks = 30;
  config.volumesCheckInterval = 100ms;
  const std::string missing = T("Directory '$T/Volumes' does not exist. Retrying in 100ms...\n");

  LogCapture log;
  // The folder comes into being once three checks have missed it.
  vmcommon::CancelSource stopCreator;
  std::thread creator([&, stopping = stopCreator.Token()] {
    // Watches the log instead of sleeping for a fixed time, so the folder appears after the third
    // miss however slow the machine is. The token ends the loop if those misses do not come.
    while (!stopping.Cancelled() && CountOf(log.Unstamped(), missing) < 3) {
      std::this_thread::sleep_for(2ms);
    }
    std::filesystem::create_directory(dir / "Volumes");
  });
  const auto start = std::chrono::steady_clock::now();
  Run(R"([{"tag":"a","dest":"$T/Volumes/a"}])", config);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Cancelled before the join, which could otherwise hang. The join in turn stands before the
  // ASSERT below, since returning with a running std::thread would end the process.
  stopCreator.Cancel();
  creator.join();

  const std::string text = log.Unstamped();
  const size_t misses = CountOf(text, missing);
  EXPECT_GE(misses, 3u);
  // The creator looks every 2ms, so normally the fourth check finds the folder; two more misses
  // are allowed for slow scheduling.
  EXPECT_LE(misses, 5u);
  const size_t lastMiss = text.rfind(missing);
  const size_t exists = text.find(T("Directory '$T/Volumes' exists!\n"));
  const size_t mounted = text.find("Executed mount cmd: 'mount_virtiofs a");
  ASSERT_NE(exists, std::string::npos) << text;
  EXPECT_LT(text.find("Underlying Value: "), text.find(missing));
  EXPECT_LT(lastMiss, exists);
  EXPECT_LT(exists, mounted);
  // Three misses, with a pause of 100ms after each.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(Calls(), std::vector<std::string>{T("2:[a][$T/Volumes/a]")});
}

TEST_F(Mounts, GivesUpWaitingAfterTheLastCheckAndMountsAnyway) {
  std::filesystem::remove(dir / "Volumes");
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  Run(R"([{"tag":"a","dest":"$T/elsewhere/a"}])", Config());
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const std::string text = log.Unstamped();
  // The pause follows the last check too, so three misses take at least 3 × 20ms, the 60ms asked
  // for below. The log has no line for giving up; the mount simply goes ahead.
  EXPECT_EQ(CountOf(text, T("Directory '$T/Volumes' does not exist. Retrying in 20ms...\n")), 3u);
  EXPECT_EQ(text.find("exists!"), std::string::npos);
  EXPECT_GE(elapsed, 60ms);
  EXPECT_EQ(Calls(), std::vector<std::string>{T("2:[a][$T/elsewhere/a]")});
}

TEST_F(Mounts, VolumesFolderThatCannotBeQueriedIsLoggedAndMountsGoOn) {
  // Looking up a path through a regular file fails with "not a directory", which is a different
  // error from a folder that does not exist. It is logged as an error and the entries are handled
  // all the same.
  dir.Write("file", "");
  provisioningSettings config = Config();
  config.volumesDir = dir / "file/Volumes";
  LogCapture log;
  Run(R"([{"tag":"a","dest":"$T/Volumes/a"}])", config);
  EXPECT_NE(log.Unstamped().find(T("\nError: stat $T/file/Volumes: not a directory\n")),
            std::string::npos)
      << log.Unstamped();
  EXPECT_EQ(Calls(), std::vector<std::string>{T("2:[a][$T/Volumes/a]")});
}

TEST_F(Mounts, StoppingTheProcessEndsTheWaitAndMountsNothing) {
  std::filesystem::remove(dir / "Volumes");
  provisioningSettings config = Config();
  // Left alone, this wait would last about 30 seconds, so finishing within 5 can only come from
  // the cancellation.
  config.volumesChecks = 30;
  config.volumesCheckInterval = 1s;
  LogCapture log;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Run(R"([{"tag":"a","dest":"$T/Volumes/a"}])", config);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
  // Unlike a wait that runs out, a cancelled one does not go on to the mounts.
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

TEST_F(Mounts, DispatcherRunsTheHandlerForVmInitialize) {
  LogCapture log;
  const provisioningSettings fast = Config();
  agent::ToolsConfig config;
  config.volumesDir = fast.volumesDir;
  config.volumesChecks = fast.volumesChecks;
  config.volumesCheckInterval = fast.volumesCheckInterval;
  // The tools get the fixture's token and a copy of the quick settings, so the wait for the
  // volumes folder is as short here as in Run().
  agent::Tools tools(stop.Token(), utils::EnvData{}, "1.0.0-test",
                     std::make_shared<host_link::noopChannel>(), config);
  tools.onMessageReceived(host_link::KivoEngineMessage{
      "vm_initialize", boost::json::parse(T(R"([{"tag":"t","dest":"$T/Volumes/d"}])"))});
  // The handler may still be at work when onMessageReceived returns, so the calls are read after
  // this wait.
  tools.WaitForHandlers();
  EXPECT_EQ(Calls(), std::vector<std::string>{T("2:[t][$T/Volumes/d]")});
}

}  // namespace
}  // namespace vmtools::provisioning
