// What the agent relies on of the platform, checked the same way against the real frameworks and
// commands on a Mac and against the stand-in and the fake commands elsewhere: the pasteboard's
// change counter, its text through the agent's pbcopy and pbpaste, AppKit loaded only on first
// use, the display probe and the main display's modes, the resolution notification, the OS
// version. On a Mac each test that needs what the machine lacks (a desktop session, the host's
// virtual display) skips and says why.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "apple_api.h"
#include "clipboard/change_counter.h"
#include "clipboard/pasteboard_commands.h"
#include "display/probe.h"
#include "display/resolution.h"
#include "scoped_cf.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/exec.h"
#include "utils/os_version.h"

#ifdef __APPLE__
#include <sys/sysctl.h>
#else
#include "support/files.h"
#endif

namespace vmtools::display {
namespace {

using clipboard::PasteboardChangeCounter;
using clipboard::readPasteboard;
using clipboard::writePasteboard;
using testkit::ScopedEnv;
using testkit::TempDir;

constexpr const char* resolutionNotification = "com.quarvelton.resolution.set";

#ifndef __APPLE__
// The stand-in's machine: a pasteboard whose counter the fake pbcopy raises, no virtual display,
// three modes of which the last is the current one; the fake sw_vers tells this version.
constexpr const char* standinVersion = "15.1.1";
#endif

class PlatformContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The locale launchd gives the agent (its property list), in which pbcopy and pbpaste read
    // and write UTF-8.
    lang.emplace("LANG", "en_US.UTF-8");
#ifndef __APPLE__
    const std::string clipboard = dir / "clipboard";
    machine.emplace(
        "KIVO_SIM_PLATFORM",
        dir.Write("machine.json", R"({"pasteboard": {"change_count_file": ")" + clipboard +
                                      R"(.changes"}, "display_service": false,
                                 "modes": [[1920, 1080], [2560, 1600], [1280, 800]],
                                 "current_mode": 2})")
            .c_str());
    journal.emplace("KIVO_SIM_JOURNAL", (dir / "journal").c_str());
    fakeClipboard.emplace("KIVO_FAKE_CLIPBOARD", clipboard.c_str());
    fakeVersion.emplace("KIVO_FAKE_OS_VERSION", standinVersion);
    const char* inherited = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    path.emplace("PATH", (std::string(KIVO_TEST_FAKES) +
                          "/bin:" + (inherited != nullptr ? inherited : "/usr/bin:/bin"))
                             .c_str());
#endif
  }

  // Why this machine cannot run what needs a logged-in desktop, or nullopt when it can.
  static std::optional<std::string> NoDesktop() {
#ifdef __APPLE__
    const vmplatform::ScopedCF<CFDictionaryRef> session(CGSessionCopyCurrentDictionary());
    if (!session) {
      return "no GUI session: this process runs outside a logged-in desktop "
             "(CGSessionCopyCurrentDictionary gives none), so it has no pasteboard server or "
             "display of its own";
    }
#endif
    return std::nullopt;
  }

  // The size that the I/O registry's command-line view gives the virtual display, when the
  // machine has one; nullopt when it has none.
  static std::optional<DisplayInfo> VirtualDisplayByIoreg() {
#ifdef __APPLE__
    const utils::ExecResult found =
        utils::Exec("/usr/sbin/ioreg", {"-r", "-c", "AppleParavirtDisplay", "-d", "1"});
    if (found.Stdout.find("AppleParavirtDisplay") == std::string::npos) {
      return std::nullopt;
    }
    DisplayInfo info{-1, -1};
    std::smatch match;
    if (std::regex_search(found.Stdout, match, std::regex(R"("DisplayWidth" = (\d+))"))) {
      info.DisplayWidth = std::stoll(match[1].str());
    }
    if (std::regex_search(found.Stdout, match, std::regex(R"("DisplayHeight" = (\d+))"))) {
      info.DisplayHeight = std::stoll(match[1].str());
    }
    return info;
#else
    return std::nullopt;
#endif
  }

  // This machine's OS version, found out without sw_vers.
  static std::string MachineVersion() {
#ifdef __APPLE__
    char version[64] = {};
    size_t size = sizeof version;
    if (::sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) != 0) {
      return "";
    }
    return version;
#else
    return standinVersion;
#endif
  }

  TempDir dir;
  std::optional<ScopedEnv> lang;
  std::optional<ScopedEnv> machine;
  std::optional<ScopedEnv> journal;
  std::optional<ScopedEnv> fakeClipboard;
  std::optional<ScopedEnv> fakeVersion;
  std::optional<ScopedEnv> path;
};

// One test, so that nothing else of this suite uses the machine's one pasteboard meanwhile. The
// text that was there is put back at the end.
TEST_F(PlatformContract, PasteboardCounterRisesOnWriteAndTextGoesThroughUnchanged) {
  if (auto why = NoDesktop()) {
    GTEST_SKIP() << *why;
  }
  const auto before = readPasteboard();
  struct restore {
    const vmcommon::Result<std::string>& text;
    ~restore() {
      if (text) {
        static_cast<void>(writePasteboard(*text));
      }
    }
  } restoreAtEnd{before};

  const PasteboardChangeCounter counter;
  const auto countBefore = counter.Read();
  ASSERT_TRUE(countBefore) << countBefore.error().Text();
  const std::string text = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // é€😀
  const auto written = writePasteboard(text);
  ASSERT_TRUE(written) << written.error().Text();
  const auto countAfter = counter.Read();
  ASSERT_TRUE(countAfter) << countAfter.error().Text();
  EXPECT_GT(*countAfter, *countBefore);

  // The agent's write, read back by the agent and by pbpaste itself.
  const auto read = readPasteboard();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, text);
  const utils::ExecResult pasted = utils::Exec("/bin/sh", {"-c", "pbpaste"});
  EXPECT_EQ(pasted.Stdout, text) << pasted.Stderr;

  // pbcopy's own copy, read by the agent.
  const std::string other = text + "\n" + text;
  const utils::ExecResult copied = utils::Exec("/bin/sh", {"-c", "pbcopy"}, other);
  ASSERT_FALSE(copied.Err) << copied.Stderr;
  const auto readOther = readPasteboard();
  ASSERT_TRUE(readOther) << readOther.error().Text();
  EXPECT_EQ(*readOther, other);
  const auto countLast = counter.Read();
  ASSERT_TRUE(countLast);
  EXPECT_GT(*countLast, *countAfter);
}

// AppKit is in no process until the pasteboard is first used, as the agent's poller uses it: on
// a thread of its own. Checked in a fresh process (a death test that runs the test binary
// again), since another test of this process may have loaded it already.
TEST_F(PlatformContract, AppKitIsLoadedOnlyWhenThePasteboardIsFirstUsed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto loaded = [] {
    void* image = ::dlopen(vmplatform::AppKitImage, RTLD_LAZY | RTLD_NOLOAD);
    if (image != nullptr) {
      ::dlclose(image);
    }
    return image != nullptr;
  };
  EXPECT_EXIT(
      {
        if (loaded()) {
          std::fputs("AppKit was loaded before the pasteboard was used\n", stderr);
          std::exit(1);
        }
        std::optional<std::string> readError;
        std::thread poller([&] {
          const PasteboardChangeCounter counter;
          if (auto count = counter.Read(); !count) {
            readError = count.error().Text();
          }
        });
        poller.join();
        if (!loaded()) {
          std::fputs("AppKit is not loaded after the pasteboard was used\n", stderr);
          std::exit(2);
        }
        // Without a desktop the class is there but the pasteboard server may not be.
        if (readError && *readError != "no general pasteboard") {
          std::fprintf(stderr, "the counter could not be read: %s\n", readError->c_str());
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PlatformContract, DisplayProbeReportsTheVirtualDisplayOrItsAbsence) {
  const auto probed = VirtualDisplayInfo();
  const auto registry = VirtualDisplayByIoreg();
  if (!registry) {
    ASSERT_FALSE(probed) << "a display of " << probed->DisplayWidth << "x" << probed->DisplayHeight;
    EXPECT_EQ(probed.error().Text(), "no AppleParavirtDisplay found");
    return;
  }
  if (registry->DisplayWidth < 0 || registry->DisplayHeight < 0) {
    GTEST_SKIP() << "this Mac has the virtual display, but ioreg shows not both of its sizes";
  }
  ASSERT_TRUE(probed) << probed.error().Text();
  EXPECT_EQ(probed->DisplayWidth, registry->DisplayWidth);
  EXPECT_EQ(probed->DisplayHeight, registry->DisplayHeight);
}

// SetDisplayResolution looks for the size it wants among the modes that
// CGDisplayCopyAllDisplayModes lists: the size the display has now is one of them.
TEST_F(PlatformContract, MainDisplayModesIncludeTheCurrentModesSize) {
  if (auto why = NoDesktop()) {
    GTEST_SKIP() << *why;
  }
  const CGDirectDisplayID display = CGMainDisplayID();
  CGDisplayModeRef current = CGDisplayCopyDisplayMode(display);
  ASSERT_NE(current, nullptr);
  const std::size_t width = CGDisplayModeGetWidth(current);
  const std::size_t height = CGDisplayModeGetHeight(current);
  CGDisplayModeRelease(current);
  const vmplatform::ScopedCF<CFArrayRef> modes(CGDisplayCopyAllDisplayModes(display, nullptr));
  ASSERT_TRUE(modes);
  bool listed = false;
  const CFIndex count = CFArrayGetCount(modes.get());
  for (CFIndex i = 0; i < count && !listed; ++i) {
    auto* mode =
        static_cast<CGDisplayModeRef>(const_cast<void*>(CFArrayGetValueAtIndex(modes.get(), i)));
    listed = CGDisplayModeGetWidth(mode) == width && CGDisplayModeGetHeight(mode) == height;
  }
  EXPECT_TRUE(listed) << "the current mode, " << width << "x" << height << ", is not among the "
                      << count << " modes listed";
}

TEST_F(PlatformContract, ResolutionNotificationIsPosted) {
#ifdef __APPLE__
  // A registration of this process sees the post.
  int token = 0;
  ASSERT_EQ(notify_register_check(resolutionNotification, &token), NOTIFY_STATUS_OK);
  int posted = 0;
  ASSERT_EQ(notify_check(token, &posted), NOTIFY_STATUS_OK);  // the first check is always 1
#endif
  const auto result = postChangeNotification();
  ASSERT_TRUE(result) << result.error().Text();
#ifdef __APPLE__
  ASSERT_EQ(notify_check(token, &posted), NOTIFY_STATUS_OK);
  EXPECT_EQ(posted, 1);
  static_cast<void>(notify_cancel(token));
#else
  EXPECT_EQ(testkit::ReadFile(dir / "journal"),
            std::string("notify_post ") + resolutionNotification + "\n");
#endif
}

TEST_F(PlatformContract, OsVersionIsThisMachines) {
  const std::string expected = MachineVersion();
  ASSERT_FALSE(expected.empty());
  const auto version = utils::GetOSVersion();
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(*version, expected);
}

}  // namespace
}  // namespace vmtools::display
