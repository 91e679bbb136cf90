/*
 * Runs real child processes through Exec and checks what it reports: exit code, the two output
 * streams and an optional error. The tests go from commands that cannot start, through PATH
 * lookup, exit statuses and signals, to large output, standard input and inherited descriptors.
 * The last two put a fake sw_vers on PATH, or none, to check how the OS version is read and
 * logged.
 */
#include "utils/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/os_version.h"

namespace vmtools::utils {
namespace {

using testkit::LogCapture;
using testkit::ScopedEnv;
using testkit::TempDir;

TEST(Exec, MissingCommandStartsNothing) {
  // A bare name fails in the PATH lookup, while a name with a slash skips the lookup and fails
  // when the program is started, hence the two forms of error text. The code is -1 both times, as
  // there is no exit status to report.
  ExecResult r = Exec("kivo-no-such-command", {});
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), R"(exec: "kivo-no-such-command": executable file not found in $PATH)");

  r = Exec("/nonexistent/tool", {});
  EXPECT_EQ(r.ExitCode, -1);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "fork/exec /nonexistent/tool: no such file or directory");
}

TEST(Exec, RefusesArgumentsWithNulBytes) {
  // The length 3 is needed because the literal alone would end at the NUL and pass just "a". A
  // program receives its arguments as NUL-ended strings, so this one could only arrive cut short,
  // and the call is refused instead.
  const ExecResult r = Exec("/bin/echo", {std::string("a\0b", 3)});
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stdout, "");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "fork/exec /bin/echo: invalid argument");
}

TEST(Exec, PathLookupSkipsFilesThatAreNotExecutable) {
  TempDir first, second;
  first.Write("tool", "#!/bin/sh\necho wrong\n", false);
  second.Write("tool", "#!/bin/sh\necho right\n", true);
  // The folder with the non-executable file comes first, so a lookup that settled for the first
  // matching name would not print "right".
  ScopedEnv path("PATH", (first.Path() + ":" + second.Path()).c_str());
  const ExecResult r = Exec("tool", {});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "right\n");
}

// An empty PATH entry, or an empty or unset PATH, names no folder: a command lying in the
// working directory is not found through it.
TEST(Exec, PathLookupNeverSearchesTheWorkingDirectory) {
  TempDir cwd, bin, empty;
  cwd.Write("tool", "#!/bin/sh\necho from the working directory\n", true);
  bin.Write("tool", "#!/bin/sh\necho from PATH\n", true);
  struct Case {
    const char* name;
    std::optional<std::string> path;  // nullopt: unset
    const char* found;                // the tool's output; empty when it is not found
  };
  const Case cases[] = {
      {"unset", std::nullopt, ""},
      {"empty", "", ""},
      {"one empty entry", ":", ""},
      {"empty entries", "::", ""},
      {"an empty entry before a folder without it", ":" + empty.Path(), ""},
      {"an empty entry after a folder without it", empty.Path() + ":", ""},
      {"empty entries around the folder with it", ":" + empty.Path() + "::" + bin.Path() + ":",
       "from PATH\n"},
  };
  // Puts the old working directory back on every way out of the test, failed assertions included.
  // `previous` is initialised before the constructor body runs, so it holds the folder from before
  // the change. Being declared after the TempDirs, this object is destroyed before them, so the
  // process has left `cwd` by the time that goes.
  const struct inWorkingDirectory {
    explicit inWorkingDirectory(const std::string& dir) { std::filesystem::current_path(dir); }
    ~inWorkingDirectory() { std::filesystem::current_path(previous); }
    std::filesystem::path previous = std::filesystem::current_path();
  } inCwd(cwd.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt becomes a null pointer, which unsets PATH; the empty string is a case of its own.
    ScopedEnv path("PATH", c.path ? c.path->c_str() : nullptr);
    const ExecResult r = Exec("tool", {});
    if (*c.found == '\0') {
      EXPECT_EQ(r.ExitCode, -1);
      EXPECT_EQ(r.Stdout, "");
      EXPECT_EQ(r.Err ? r.Err->Text() : "", R"(exec: "tool": executable file not found in $PATH)");
    } else {
      EXPECT_EQ(r.ExitCode, 0);
      EXPECT_EQ(r.Stdout, c.found);
    }
  }
}

TEST(Exec, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    int wantCode;
    std::string wantOut, wantErr, wantError;
  };
  // Output written before a failure is kept, and trailing line feeds are not trimmed. Death by
  // signal gives -1, the same code as a command that never started, so only the error text tells
  // the two apart.
  const Case cases[] = {
      {"printf out; printf err >&2; exit 3", 3, "out", "err", "exit status 3"},
      {"printf 'a\\n\\n'", 0, "a\n\n", "", ""},
      {"printf a", 0, "a", "", ""},
      {"printf partial; kill -KILL $$", -1, "partial", "", "signal: killed"},
      {"kill -TERM $$", -1, "", "", "signal: terminated"},
      {"exit 255", 255, "", "", "exit status 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ExecResult r = Exec("/bin/sh", {"-c", c.script});
    EXPECT_EQ(r.ExitCode, c.wantCode);
    EXPECT_EQ(r.Stdout, c.wantOut);
    EXPECT_EQ(r.Stderr, c.wantErr);
    EXPECT_EQ(r.Err ? r.Err->Text() : "", c.wantError);
  }
}

TEST(Exec, CapturesMegabytesOnBothStreamsAtOnce) {
  // Both streams far beyond a pipe's buffer, interleaved: reading one while the other fills
  // would deadlock.
  const ExecResult r = Exec("/bin/bash", {"-c",
                                          "for i in $(seq 1 64); do head -c 65536 /dev/zero; "
                                          "head -c 65536 /dev/zero | tr '\\0' e >&2; done"});
  EXPECT_EQ(r.ExitCode, 0);
  // 64 rounds of 65536 bytes make 4194304 bytes on each stream.
  EXPECT_EQ(r.Stdout.size(), 64u * 65536);
  EXPECT_EQ(r.Stderr, std::string(64u * 65536, 'e'));
}

TEST(Exec, FeedsStandardInputAndOtherwiseGivesTheNullDevice) {
  const std::string big(1 << 20, 'x');
  // cat writes back while it is still being fed. Over pipes, sending the whole mebibyte before
  // reading any output would leave both sides waiting for each other.
  ExecResult r = Exec("/bin/cat", {}, big);
  EXPECT_EQ(r.Stdout, big);
  r = Exec("/bin/cat", {}, std::string_view("no newline"));
  EXPECT_EQ(r.Stdout, "no newline");
  // With no input given, cat must meet end of file at once; a terminal inherited from the test run
  // would leave it waiting.
  r = Exec("/bin/cat", {});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "");
}

TEST(Exec, ChildInheritsOnlyItsThreeStreams) {
  TempDir dir;
  // An extra descriptor is open in this process while the child runs. O_CLOEXEC closes it when the
  // child's program starts, so it must not appear in the listing.
  const int leaked = ::open(dir.Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leaked, 0);
  const ExecResult r = Exec("/bin/sh", {"-c", "ls /proc/self/fd"});
  ::close(leaked);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(r.Stdout, "0\n1\n2\n3\n");
}

TEST(GetOSVersion, RemovesOneLineFeedAndAlwaysLogs) {
  struct Case {
    std::string script;
    std::string wantVersion;
    std::string wantLog;
    std::string wantError;
  };
  // Exactly one line feed is removed: " 12.7.1\r\n\n" becomes " 12.7.1\r\n", with the leading
  // blank and the carriage return kept. The log shows the output as it was before the removal,
  // hence the blank line after 14.5 in the first row.
  const Case cases[] = {
      {"printf '14.5\\n'", "14.5", "Exit Code: 0\nStdout: 14.5\n\nStderr: \n", ""},
      {"printf '14.5'", "14.5", "Exit Code: 0\nStdout: 14.5\nStderr: \n", ""},
      {"printf ' 12.7.1\\r\\n\\n'", " 12.7.1\r\n",
       "Exit Code: 0\nStdout:  12.7.1\r\n\n\nStderr: \n", ""},
      {"echo broken >&2; exit 2", "", "Exit Code: 2\nStdout: \nStderr: broken\n\n",
       "exit status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir bin;
    // The fake exits with 9 unless its first argument is -productVersion, so a wrong call fails
    // the row.
    bin.Write("sw_vers", "#!/bin/sh\n[ \"$1\" = -productVersion ] || exit 9\n" + c.script + "\n",
              true);
    // Only the fake's folder is on PATH, so the system's own sw_vers cannot answer. The scripts
    // can do without other folders because they use nothing but shell built-ins.
    ScopedEnv path("PATH", bin.Path().c_str());
    LogCapture log;
    // Goes through getOSVersion, the replaceable hook that the handshake tests assign to; the next
    // test calls GetOSVersion itself.
    auto version = getOSVersion();
    EXPECT_EQ(log.Unstamped(), c.wantLog);
    if (c.wantError.empty()) {
      ASSERT_TRUE(version) << version.error().Text();
      EXPECT_EQ(*version, c.wantVersion);
    } else {
      ASSERT_FALSE(version);
      EXPECT_EQ(version.error().Text(), c.wantError);
    }
  }
}

TEST(GetOSVersion, MissingSwVersLogsEmptyEntry) {
  TempDir empty;
  ScopedEnv path("PATH", empty.Path().c_str());
  LogCapture log;
  auto version = GetOSVersion();
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Text(), R"(exec: "sw_vers": executable file not found in $PATH)");
  // The entry is logged even though nothing ran; the reason appears in the returned error, not in
  // the log.
  EXPECT_EQ(log.Unstamped(), "Exit Code: -1\nStdout: \nStderr: \n");
}

}  // namespace
}  // namespace vmtools::utils
