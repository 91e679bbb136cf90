// The daemon's status record as its state changes, and its file: modes, a planted link, the
// sentinel, and what it must never hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "status/recorder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "userdata/userdata.h"
#include "utils/utc_time.h"

namespace vmtools::status {
namespace {

using namespace std::chrono_literals;
using testkit::ModeOf;
using testkit::ReadFile;
using testkit::TempDir;
using vm::UserdataResult;

struct step {
  const char* what;
  std::function<void(const Recorder&)> act;
  std::function<void(const Record&)> check;
};

void play(const Recorder& recorder, const std::vector<step>& steps) {
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(recorder);
    s.check(recorder.Snapshot());
  }
}

TEST(StatusRecorder, StartsWithWhoKeepsIt) {
  const Recorder recorder({"4.0.0-test", "daemon", "/dev/tty.virtio", ""});
  const Record r = recorder.Snapshot();
  EXPECT_EQ(r.Agent.Version, "4.0.0-test");
  EXPECT_EQ(r.Agent.Mode, "daemon");
  EXPECT_EQ(r.Agent.Pid, ::getpid());
  EXPECT_TRUE(utils::ParseUtcTime(r.Agent.StartedAt));
  EXPECT_EQ(r.Host.Device, "/dev/tty.virtio");
  EXPECT_EQ(r.Host.Handshake, Condition::metadata);
  EXPECT_EQ(r.Host.Metadata, Condition::waiting);
  EXPECT_EQ(r.Userdata.State, Condition::waiting);
  EXPECT_EQ(r.Userdata.Since, "") << "not asked yet";
  EXPECT_EQ(r.MetadataService.State, Condition::starting);
}

TEST(StatusRecorder, HandshakeStepsInTurn) {
  play(Recorder(),
       {
           {"a metadata request unanswered",
            [](const Recorder& s) { s.MetadataAttempt(1, 3, false); },
            [](const Record& r) {
              EXPECT_EQ(r.Host.Metadata, Condition::waiting);
              EXPECT_EQ(r.Host.MetadataRequests, 1);
              EXPECT_EQ(r.Host.Handshake, Condition::metadata);
            }},
           {"the second answered", [](const Recorder& s) { s.MetadataAttempt(2, 3, true); },
            [](const Record& r) {
              EXPECT_EQ(r.Host.Metadata, Condition::received);
              EXPECT_EQ(r.Host.MetadataRequests, 2);
              EXPECT_EQ(r.Host.MetadataRequestsMax, 3);
              EXPECT_EQ(r.Host.Handshake, Condition::initialize);
            }},
           {"initialize sent, awaited",
            [](const Recorder& s) { s.InitializeRequested("14.5", true); },
            [](const Record& r) {
              EXPECT_EQ(r.Host.Initialize, Condition::waiting);
              EXPECT_EQ(r.Host.OSVersion, "14.5");
            }},
           {"no reply", [](const Recorder& s) { s.InitializeReplied(false); },
            [](const Record& r) { EXPECT_EQ(r.Host.Initialize, Condition::noReply); }},
           {"userdata announced", [](const Recorder& s) { s.UserdataAnnounced(); },
            [](const Record& r) {
              EXPECT_EQ(r.Host.Handshake, Condition::done);
              EXPECT_EQ(r.Userdata.State, Condition::waiting);
              EXPECT_TRUE(utils::ParseUtcTime(r.Userdata.Since)) << r.Userdata.Since;
            }},
           {"a message", [](const Recorder& s) { s.HostMessage(); },
            [](const Record& r) { EXPECT_TRUE(utils::ParseUtcTime(r.Host.LastMessageAt)); }},
       });
}

TEST(StatusRecorder, MetadataNeverReceivedAndInitializeNotAwaited) {
  play(Recorder(),
       {
           {"three requests unanswered",
            [](const Recorder& s) {
              for (int attempt = 1; attempt <= 3; ++attempt) {
                s.MetadataAttempt(attempt, 3, false);
              }
            },
            [](const Record& r) {
              EXPECT_EQ(r.Host.Metadata, Condition::notReceived);
              EXPECT_EQ(r.Host.MetadataRequests, 3);
            }},
           {"macOS 12", [](const Recorder& s) { s.InitializeRequested("12.7.1", false); },
            [](const Record& r) { EXPECT_EQ(r.Host.Initialize, Condition::notAwaited); }},
       });
}

TEST(StatusRecorder, MetadataServiceTriesAndListens) {
  play(Recorder(),
       {
           {"first try fails",
            [](const Recorder& s) { s.LinkLocalTried(1, 15, vmcommon::Error("exit status 1")); },
            [](const Record& r) {
              EXPECT_EQ(r.MetadataService.LinkLocal, Condition::pending);
              EXPECT_EQ(r.MetadataService.LinkLocalTries, 1);
              EXPECT_EQ(r.MetadataService.LinkLocalError, "exit status 1");
            }},
           {"second succeeds", [](const Recorder& s) { s.LinkLocalTried(2, 15, vmcommon::Ok()); },
            [](const Record& r) {
              EXPECT_EQ(r.MetadataService.LinkLocal, Condition::set);
              EXPECT_EQ(r.MetadataService.LinkLocalTries, 2);
              EXPECT_EQ(r.MetadataService.LinkLocalError, "");
            }},
           {"listening",
            [](const Recorder& s) { s.MetadataServiceListening("169.254.169.254", 80); },
            [](const Record& r) {
              EXPECT_EQ(r.MetadataService.State, Condition::listening);
              EXPECT_EQ(r.MetadataService.Address, "169.254.169.254:80");
            }},
       });
  play(Recorder(),
       {
           {"last try fails",
            [](const Recorder& s) { s.LinkLocalTried(15, 15, vmcommon::Error("exit status 1")); },
            [](const Record& r) { EXPECT_EQ(r.MetadataService.LinkLocal, Condition::failed); }},
           {"cannot listen",
            [](const Recorder& s) { s.MetadataServiceFailed("bind: address not available"); },
            [](const Record& r) {
              EXPECT_EQ(r.MetadataService.State, Condition::failed);
              EXPECT_EQ(r.MetadataService.Error, "bind: address not available");
            }},
       });
}

TEST(StatusRecorder, EachShareOfTheLastRequestHasItsOutcome) {
  play(
      Recorder(),
      {
          {"four shares",
           [](const Recorder& s) {
             s.MountsRequested({{{"tag", "a"}, {"dest", "/Volumes/a"}},
                                {{"tag", "b"}, {"dest", "/Volumes/b"}},
                                {{"tag", "-o"}, {"dest", "/Volumes/c"}},
                                {{"dest", "/Volumes/d"}, {"other", "x"}}});
           },
           [](const Record& r) {
             EXPECT_EQ(r.Mounts.State, Condition::received);
             ASSERT_EQ(r.Mounts.Shares.size(), 4u);
             EXPECT_EQ(r.Mounts.Shares[3], (ShareRecord{"", "/Volumes/d", Condition::pending, ""}));
           }},
          {"outcomes",
           [](const Recorder& s) {
             s.ShareMounted("a", "/Volumes/a", std::nullopt);
             s.ShareMounted("b", "/Volumes/b", vmcommon::Error("exit status 71"));
             s.ShareRefused("-o", "/Volumes/c", "an argument beginning with \"-\"");
             s.ShareFailed("", "/Volumes/d", "mkdir /Volumes/d: permission denied");
           },
           [](const Record& r) {
             ASSERT_EQ(r.Mounts.Shares.size(), 4u);
             EXPECT_EQ(r.Mounts.Shares[0],
                       (ShareRecord{"a", "/Volumes/a", Condition::mounted, ""}));
             EXPECT_EQ(r.Mounts.Shares[1],
                       (ShareRecord{"b", "/Volumes/b", Condition::failed, "exit status 71"}));
             EXPECT_EQ(r.Mounts.Shares[2].State, Condition::refused);
             EXPECT_EQ(r.Mounts.Shares[3].State, Condition::failed);
           }},
          {"a refused payload replaces them",
           [](const Recorder& s) { s.MountsRefused("data is string, not an array"); },
           [](const Record& r) {
             EXPECT_EQ(r.Mounts.State, Condition::invalid);
             EXPECT_EQ(r.Mounts.Error, "data is string, not an array");
             EXPECT_TRUE(r.Mounts.Shares.empty());
           }},
      });
}

TEST(StatusRecorder, ManySharesAreCountedAndLongTextsCut) {
  const Recorder recorder;
  std::vector<std::map<std::string, std::string>> shares(100);
  shares[0] = {{"tag", std::string(10000, 't')},
               {"dest", "/Volumes/\u00e9" + std::string(600, 'x')}};
  recorder.MountsRequested(shares);
  const Record r = recorder.Snapshot();
  EXPECT_EQ(r.Mounts.Shares.size(), 64u);
  EXPECT_EQ(r.Mounts.SharesNotShown, 36);
  EXPECT_EQ(r.Mounts.Shares[0].Tag, std::string(512, 't') + "\u2026");
  EXPECT_LE(r.Mounts.Shares[0].Dest.size(), 512u + 3);
  // A cut never leaves half a character.
  EXPECT_EQ(r.Mounts.Shares[0].Dest.rfind("/Volumes/\u00e9", 0), 0u);
}

TEST(StatusRecorder, RepartitionKeepsTheLastRequest) {
  play(Recorder(),
       {
           {"started", [](const Recorder& s) { s.RepartitionStarted("100g"); },
            [](const Record& r) {
              ASSERT_TRUE(r.Repartition);
              EXPECT_EQ(r.Repartition->Size, "100g");
              EXPECT_EQ(r.Repartition->State, Condition::running);
            }},
           {"succeeded", [](const Recorder& s) { s.RepartitionFinished(0, std::nullopt); },
            [](const Record& r) {
              EXPECT_EQ(r.Repartition->State, Condition::success);
              EXPECT_EQ(r.Repartition->ExitCode, 0);
            }},
           {"the next fails",
            [](const Recorder& s) {
              s.RepartitionStarted("0");
              s.RepartitionFinished(-1,
                                    vmcommon::Error("fork/exec /x/resize_partition.sh: enoent"));
            },
            [](const Record& r) {
              EXPECT_EQ(r.Repartition->Size, "0");
              EXPECT_EQ(r.Repartition->State, Condition::failure);
              EXPECT_EQ(r.Repartition->ExitCode, -1);
              EXPECT_EQ(r.Repartition->Error, "fork/exec /x/resize_partition.sh: enoent");
            }},
           {"a refused payload", [](const Recorder& s) { s.RepartitionRefused("data is array"); },
            [](const Record& r) {
              EXPECT_EQ(r.Repartition->Size, "");
              EXPECT_EQ(r.Repartition->State, Condition::failure);
              EXPECT_EQ(r.Repartition->Error, "data is array");
            }},
       });
}

// The outcome of a script that ran stays until another script runs; messages that run nothing
// (skipped by the sentinel, refused) say why only while no script has run.
TEST(StatusRecorder, UserdataOutcomes) {
  struct Case {
    const char* name;
    std::function<void(const Recorder&)> act;
    UserdataRecord want;  // times are checked apart
    bool started = true;  // a script was about to start: the record has its start time
  };
  const auto reported = [](UserdataResult result) {
    return [result](const Recorder& s) { s.UserdataReported(result); };
  };
  const Case cases[] = {
      {"ran and succeeded",
       [](const Recorder& s) {
         s.UserdataRunning("d-1");
         s.UserdataReported({"success", 0, "secret output", true});
       },
       {Condition::finished, "", "d-1", "success", 0, "", "", "", false}},
      {"ran and failed",
       [](const Recorder& s) {
         s.UserdataRunning("");
         s.UserdataReported({"failed", 3, "secret output", true});
       },
       {Condition::finished, "", "", "failed", 3, "", "", "", false}},
      {"stopped before its script started",
       [](const Recorder& s) {
         s.UserdataRunning("d-1");
         s.UserdataReported({"failed", -1, "", false});
       },
       {Condition::finished, "", "d-1", "failed", -1, "", "", "", false}},
      {"no script",
       reported({"skipped", 0, "no userdata configured", false}),
       {Condition::skipped, "", "", "skipped", 0, "", "", "no userdata configured", false},
       false},
      {"refused payload",
       reported({"failed", -1, "unexpected userdata payload", false}),
       {Condition::finished, "", "", "failed", -1, "", "", "unexpected userdata payload", false},
       false},
      {"a run, then the same deployment skipped by the sentinel",
       [](const Recorder& s) {
         s.UserdataRunning("d-1");
         s.UserdataReported({"failed", 2, "out", true});
         s.UserdataReported({"skipped", 0,
                             "skip userdata execution: userdata already completed for this "
                             "deployment",
                             false});
       },
       {Condition::finished, "", "d-1", "failed", 2, "", "", "", false}},
      {"a run, then a refused payload",
       [](const Recorder& s) {
         s.UserdataRunning("d-1");
         s.UserdataReported({"success", 0, "out", true});
         s.UserdataReported({"failed", -1, "unexpected userdata payload", false});
       },
       {Condition::finished, "", "d-1", "success", 0, "", "", "", false}},
      {"a run, then another deployment's",
       [](const Recorder& s) {
         s.UserdataRunning("d-1");
         s.UserdataReported({"success", 0, "out", true});
         s.UserdataRunning("d-2");
         s.UserdataReported({"timeout", -1, "out", true});
       },
       {Condition::finished, "", "d-2", "timeout", -1, "", "", "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Recorder recorder;
    c.act(recorder);
    UserdataRecord got = recorder.Snapshot().Userdata;
    EXPECT_TRUE(utils::ParseUtcTime(got.FinishedAt)) << got.FinishedAt;
    EXPECT_EQ(utils::ParseUtcTime(got.StartedAt).has_value(), c.started) << got.StartedAt;
    got.StartedAt.clear();
    got.FinishedAt.clear();
    EXPECT_EQ(got, c.want);
  }
}

TEST(StatusRecorder, RunningShowsItsDeploymentAndStart) {
  const Recorder recorder;
  recorder.UserdataAnnounced();
  recorder.UserdataRunning("d-9");
  const UserdataRecord u = recorder.Snapshot().Userdata;
  EXPECT_EQ(u.State, Condition::running);
  EXPECT_EQ(u.DeploymentID, "d-9");
  EXPECT_EQ(u.Since, "");
  EXPECT_TRUE(utils::ParseUtcTime(u.StartedAt));
}

TEST(StatusRecorder, SentinelIsARegularFileAtItsPath) {
  TempDir dir;
  const Recorder recorder({"v", "daemon", "/dev/tty.virtio", dir / "db/userdata-done"});
  EXPECT_FALSE(recorder.Snapshot().Userdata.Sentinel);
  std::filesystem::create_directories(dir / "db/userdata-done");
  EXPECT_FALSE(recorder.Snapshot().Userdata.Sentinel) << "a folder is no sentinel";
  std::filesystem::remove(dir / "db/userdata-done");
  dir.Write("db/userdata-done", "d-1\n2025-03-01T09:30:00Z\n");
  EXPECT_TRUE(recorder.Snapshot().Userdata.Sentinel);
}

// Everyone may read the record whatever the daemon's umask: folder 0755, file 0644. Each change
// is written; the file always holds a whole record.
TEST(StatusRecorder, WritesTheRecordForEveryone) {
  TempDir dir;
  testkit::LogCapture log;
  const std::string path = dir / "run/kivo/status.json";
  const mode_t umask = ::umask(077);
  const Recorder recorder({"v", "daemon", "/dev/tty.virtio", ""}, 20ms);
  recorder.WriteTo(path);
  recorder.Flush();
  ::umask(umask);
  EXPECT_EQ(ModeOf(dir / "run/kivo"), 0755u);
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ReadFile(path), WriteJSON(recorder.Snapshot()));

  recorder.MetadataAttempt(1, 3, true);
  recorder.UserdataRunning("d-1");
  recorder.Flush();
  auto written = ParseJSON(ReadFile(path));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, recorder.Snapshot());
  EXPECT_EQ(written->Userdata.State, Condition::running);

  // A folder that others could write to is made private to its owner again.
  ::chmod((dir / "run/kivo").c_str(), 0777);
  recorder.HostMessage();
  recorder.UserdataReported({"success", 0, "", true});
  recorder.Flush();
  EXPECT_EQ(ModeOf(dir / "run/kivo"), 0755u);
  EXPECT_EQ(log.Text(), "");
}

// The daemon writes as root: a link planted where its folder belongs is not followed, and the
// failure is logged once, not at every change.
TEST(StatusRecorder, LinkAtTheFolderIsNotFollowed) {
  TempDir dir;
  testkit::LogCapture log;
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "run/kivo");
  const Recorder recorder({"v", "daemon", "/dev/tty.virtio", ""}, 10ms);
  recorder.WriteTo(dir / "run/kivo/status.json");
  for (int i = 1; i <= 3; ++i) {
    recorder.MetadataAttempt(i, 3, false);
    recorder.Flush();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
  EXPECT_EQ(log.Unstamped(), "Failed to write the status record: open " + dir.Path() +
                                 "/run/kivo: a symbolic link, not a folder\n");
}

TEST(StatusRecorder, FolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give the folder away";
  }
  TempDir dir;
  testkit::LogCapture log;
  std::filesystem::create_directories(dir / "run/kivo");
  ASSERT_EQ(::chown((dir / "run/kivo").c_str(), 65534, 65534), 0);
  const Recorder recorder({"v", "daemon", "/dev/tty.virtio", ""}, 10ms);
  recorder.WriteTo(dir / "run/kivo/status.json");
  recorder.Flush();
  EXPECT_FALSE(std::filesystem::exists(dir / "run/kivo/status.json"));
  EXPECT_NE(log.Unstamped().find("run/kivo: owned by user 65534, not 0\n"), std::string::npos)
      << log.Unstamped();
}

// What the host sends in confidence, and what a script prints, stay out of the record.
TEST(StatusRecorder, ScriptOutputNeverReachesTheFile) {
  TempDir dir;
  const std::string path = dir / "status.json";
  const Recorder recorder({"v", "daemon", "/dev/tty.virtio", ""}, 10ms);
  recorder.WriteTo(path);
  recorder.UserdataRunning("d-1");
  recorder.UserdataReported({"failed", 1, "password=hunter2\n", true});
  recorder.Flush();
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("\"d-1\""), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

}  // namespace
}  // namespace vmtools::status
