/*
 * Runs ProcessEnv and IsDaemonMode against tables of environment values, where a null pointer
 * stands for an unset variable. Each row sets its variables for its own turn only, and the
 * ProcessEnv tests start the log capture just before the call, so that the text they compare
 * belongs to that one row. A bad boolean and an unset one both give false; only the log line tells
 * them apart.
 */
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "utils/settings.h"

namespace vmtools::utils {
namespace {

using testkit::LogCapture;
using testkit::ScopedEnv;

TEST(ProcessEnv, ReadsDebugAndToolsDir) {
  struct Case {
    const char* debug;  // nullptr: unset
    const char* toolsDir;
    bool wantDebug;
    std::string wantDir;
    bool wantWarning;
  };
  // An unset DEBUG is silent, while an empty one counts as badly set and warns. The folder has no
  // such check: only an unset variable gives the default path, and an empty or blank-padded value
  // is kept as it is.
  const Case cases[] = {
      {nullptr, nullptr, false, "/Applications/kivo-vm-tools", false},
      {"T", "/opt/kivo/", true, "/opt/kivo/", false},
      {"1", "", true, "", false},
      {"false", " spaced ", false, " spaced ", false},
      {"", nullptr, false, "/Applications/kivo-vm-tools", true},
      {"yes", nullptr, false, "/Applications/kivo-vm-tools", true},
      {"on", nullptr, false, "/Applications/kivo-vm-tools", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug == nullptr ? "<unset>" : c.debug);
    ScopedEnv debug("DEBUG", c.debug);
    ScopedEnv dir("KIVO_VM_TOOLS_DIR", c.toolsDir);
    LogCapture log;
    const EnvData env = ProcessEnv();
    EXPECT_EQ(env.Debug, c.wantDebug);
    EXPECT_EQ(env.KivoVMToolsDir, c.wantDir);
    EXPECT_EQ(log.Unstamped(),
              c.wantWarning ? "DEBUG not set correctly; defaulting to false\n" : "");
  }
}

TEST(ProcessEnv, ReadsHostReconnectAsABooleanThatDefaultsToOff) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
    bool wantWarning;
  };
  const Case cases[] = {{nullptr, false, false}, {"true", true, false},   {"T", true, false},
                        {"1", true, false},      {"False", false, false}, {"0", false, false},
                        {"", false, true},       {"yes", false, true},    {"on", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "<unset>" : c.value);
    // Unset so that a bad DEBUG in the tester's own environment cannot add its warning to the log
    // compared below.
    ScopedEnv debug("DEBUG", nullptr);
    ScopedEnv reconnect("KIVO_HOST_RECONNECT", c.value);
    LogCapture log;
    EXPECT_EQ(ProcessEnv().HostReconnect, c.want);
    EXPECT_EQ(log.Unstamped(),
              c.wantWarning ? "KIVO_HOST_RECONNECT not set correctly; defaulting to false\n" : "");
  }
}

TEST(RunMode, OnlyExactDaemonOrUnsetIsDaemon) {
  struct Case {
    const char* mode;
    bool daemon;
  };
  // The empty string is a set value, not an unset one, and case matters, so neither "" nor
  // "Daemon" is daemon mode.
  const Case cases[] = {{nullptr, true}, {"daemon", true}, {"Daemon", false},
                        {"", false},     {"agent", false}, {"other", false}};
  for (const Case& c : cases) {
    ScopedEnv mode("KIVO_MODE", c.mode);
    EXPECT_EQ(IsDaemonMode(), c.daemon) << (c.mode ? c.mode : "<unset>");
  }
}

}  // namespace
}  // namespace vmtools::utils
