// The command line of the real binary, run as launchd's daemon would be run (root, its device
// linked to the simulated host): each command line's exit status and streams, and that one that
// is not understood starts nothing: no envelope reaches the host, no address is added, nothing
// is logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// What one finished run left behind. An exit of -1 is what WaitForExit gives for a process still
// running at its limit, so it matches no expected status.
struct ran {
  int exit = -1;
  std::string out;
  std::string err;
  std::string received;  // what the host got
  std::string ifconfig;  // the fake's calls
};

// Runs the binary once to its end and copies out all that the checks need, because the AgentRun
// and its simulated host are gone when this returns.
ran runWith(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            std::optional<std::string> mode = std::nullopt) {
  e2e::AgentRun run({.Mode = std::move(mode), .Env = env, .Args = args});
  // EXPECT, not ASSERT: a fatal assertion can only be used in a function that returns void.
  EXPECT_TRUE(run.Start());
  // The wait comes before the reads below, so that they see the complete output of the run.
  const int exit = run.WaitForExit(10s);
  return {exit, run.Stdout(), run.Stderr(), run.Host().Received(), run.FakeCalls("ifconfig")};
}

TEST(CommandLineE2e, EachCommandLineAndWhatItPrints) {
  KIVO_E2E_REQUIRE_NAMESPACES();
  const ran help = runWith({"--help"}, {});
  // Fatal, because the usage text taken from this run is the reference for the refused command
  // lines below.
  ASSERT_EQ(help.exit, 0) << help.err;
  const std::string& usage = help.out;
  ASSERT_THAT(usage, ::testing::StartsWith("usage: kivo-vm-tools [COMMAND]\n"));
  for (const char* documented :
       {"version", "status [--json] [--wait [--timeout DURATION]]", "metadata [KEY] [--json]",
        "KIVO_MODE", "KIVO_VM_TOOLS_DIR", "DEBUG", "KIVO_USERDATA_TIMEOUT",
        "KIVO_AUTOMATICALLY_SET_RESOLUTION", "KIVO_VM_LOG_LEVEL", "/var/log/kivo/daemon.log",
        "/var/run/kivo/status.json", "kivo-vm-tools(8)"}) {
    EXPECT_THAT(usage, ::testing::HasSubstr(documented));
  }

  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  struct row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit;
    // Matched against the whole stream, so "" demands that nothing was printed.
    std::string out;  // a regular expression, like err
    std::string err;
    std::optional<std::string> mode{};
  };
  // Turns a literal first line into a pattern: each regex metacharacter gets a backslash (a.b
  // becomes a\.b), then a newline and any further text may follow. [\s\S] is used because a dot
  // does not match a newline.
  const auto refused = [&](const std::string& line) {
    return std::regex_replace(line, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)") +
           R"(\n[\s\S]*)";
  };
  const row rows[] = {
      {{"-h"}, {}, 0, "usage: kivo-vm-tools \\[COMMAND\\][\\s\\S]*", ""},
      {{"help"}, {}, 0, "usage: kivo-vm-tools \\[COMMAND\\][\\s\\S]*", ""},
      {{"stauts"}, {}, 64, "", refused("kivo-vm-tools: unknown command \"stauts\"")},
      // Nothing is logged first, not even a malformed setting.
      {{"stauts"},
       {{"DEBUG", "yes"}},
       64,
       "",
       refused("kivo-vm-tools: unknown command \"stauts\"")},
      {{"stauts"}, {}, 64, "", refused("kivo-vm-tools: unknown command \"stauts\""), "agent"},
      {{"--version"}, {}, 64, "", refused("kivo-vm-tools: unknown option \"--version\"")},
      {{"Version"}, {}, 64, "", refused("kivo-vm-tools: unknown command \"Version\"")},
      {{"daemon"}, {}, 64, "", refused("kivo-vm-tools: unknown command \"daemon\"")},
      {{""}, {}, 64, "", refused("kivo-vm-tools: unknown command \"\"")},
      {{"-"}, {}, 64, "", refused("kivo-vm-tools: unknown option \"-\"")},
      {{"version", "extra"},
       {{"DEBUG", "yes"}},
       0,
       "",
       stamp + "DEBUG not set correctly; defaulting to false\n" + stamp + "Version: \\S+\n"},
      {{"status", "--bogus"},
       {},
       64,
       "",
       refused("kivo-vm-tools status: unknown argument \"--bogus\"")},
      {{"status", "--help"}, {}, 0, "usage: kivo-vm-tools status [\\s\\S]*", ""},
      {{"metadata", "--bogus"},
       {},
       64,
       "",
       refused("kivo-vm-tools metadata: unknown option \"--bogus\"")},
      {{"metadata", "-h"}, {}, 0, "usage: kivo-vm-tools metadata [\\s\\S]*", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args) + " " + ::testing::PrintToString(r.env));
    const ran got = runWith(r.args, r.env, r.mode);
    EXPECT_EQ(got.exit, r.exit);
    EXPECT_TRUE(std::regex_match(got.out, std::regex(r.out))) << got.out;
    EXPECT_TRUE(std::regex_match(got.err, std::regex(r.err))) << got.err;
    // The two subcommands are left out: their refusals are held to the first line only, not to the
    // general usage. args[0] needs a non-empty args; the {""} row has one element, an empty
    // string.
    if (r.exit == 64 && r.args[0] != "status" && r.args[0] != "metadata") {
      // Drops the error line and compares the rest with the --help text. Without a newline, npos +
      // 1 wraps to 0 and the whole text is compared, so substr cannot throw.
      EXPECT_EQ(got.err.substr(got.err.find('\n') + 1), usage);
    }
    // Holds for the rows that exit with 0 as well as for the refused ones.
    EXPECT_EQ(got.received, "") << "an envelope reached the host";
    EXPECT_EQ(got.ifconfig, "") << "the link-local address was added";
  }
}

}  // namespace
