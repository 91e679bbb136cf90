// The daemon's status record as the subsystems' states change, and its file: modes, a planted
// link, the sentinel, and what it must never hold.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "host_link/link_state.h"
#include "metadata_service/service_state.h"
#include "provisioning/provisioning_state.h"
#include "status/recorder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "userdata/run_state.h"
#include "userdata/userdata.h"
#include "utils/utc_time.h"

namespace vmtools::status {
namespace {

using namespace std::chrono_literals;
using host_link::HandshakeStep;
using host_link::InitializeReply;
using host_link::MetadataReply;
using metadata_service::LinkLocalState;
using metadata_service::ServerState;
using provisioning::RepartitionState;
using provisioning::ShareState;
using testkit::ModeOf;
using testkit::ReadFile;
using testkit::TempDir;
using userdata::RunState;
using userdata::UserdataResult;
using userdata::UserdataStatus;

// The subsystems' own states, each announcing its changes to one recorder that composes them, as
// the agent wires them.
struct subsystems {
  // The states are constructed before recorder exists, which works because changed() only captures
  // this. A state that called its callback from its own constructor would reach an unconstructed
  // recorder. The lambdas hold this as well, so a copied or moved subsystems would still read and
  // notify the old object. Tests that write a file pass a gap of 10ms or 20ms in place of
  // RecordWriteGap.
  explicit subsystems(std::string sentinel = "", std::chrono::nanoseconds writeGap = RecordWriteGap)
      : link("/dev/tty.virtio", changed()),
        service(changed()),
        provision(changed()),
        runs(std::move(sentinel), changed()),
        recorder({"4.0.0-test", "daemon"},
                 {.Host = [this] { return link.Snapshot(); },
                  .MetadataService = [this] { return service.Snapshot(); },
                  .Provisioning = [this] { return provision.Snapshot(); },
                  .Userdata = [this] { return runs.Snapshot(); }},
                 writeGap) {}

  // The callback carries no data. It only tells the recorder that something changed; the values
  // come from the Snapshot lambdas given to the recorder's constructor.
  utils::StateChanged changed() {
    return [this] { recorder.Changed(); };
  }

  // The handshake's end: the daemon asks the host for userdata.
  void Announced() {
    // Both calls are needed: the link's moves the handshake to Done, and HostAsked gives the
    // waiting userdata its Since time.
    link.Announced();
    runs.HostAsked();
  }

  // Members are constructed in the order declared here, whatever the order of the initializer
  // list, and destroyed in reverse. A new state therefore belongs above recorder.
  host_link::linkState link;
  metadata_service::serviceState service;
  provisioning::provisioningState provision;
  userdata::runRecord runs;
  // Last: destroyed first, so that its writes, which read the states above, have ended.
  Recorder recorder;
};

// One row of a scenario: act changes the states, and check then gets a snapshot taken right after
// it. The label names the row in a failure message.
struct step {
  const char* what;
  std::function<void(subsystems&)> act;
  std::function<void(const Record&)> check;
};

// Runs the steps against one set of subsystems, so state builds up from row to row and a check may
// depend on the rows before it. A second call starts afresh. An ASSERT inside a check leaves only
// that lambda, so the later steps still run.
void play(const std::vector<step>& steps) {
  subsystems s;
  for (const step& st : steps) {
    SCOPED_TRACE(st.what);
    st.act(s);
    st.check(s.recorder.Snapshot());
  }
}

TEST(StatusRecorder, StartsWithWhoKeepsIt) {
  const subsystems s;
  const Record r = s.recorder.Snapshot();
  EXPECT_EQ(r.Agent.Version, "4.0.0-test");
  EXPECT_EQ(r.Agent.Mode, "daemon");
  // The recorder runs inside the test process, so the daemon's pid is the test's own.
  EXPECT_EQ(r.Agent.Pid, ::getpid());
  // The time comes from the clock, so the test can ask only that it parses.
  EXPECT_TRUE(utils::ParseUtcTime(r.Agent.StartedAt));
  EXPECT_EQ(r.Host.Device, "/dev/tty.virtio");
  // The handshake has no "not started" value: a new link already counts as asking for metadata.
  EXPECT_EQ(r.Host.Handshake, HandshakeStep::Metadata);
  EXPECT_EQ(r.Host.Metadata, MetadataReply::Waiting);
  EXPECT_EQ(r.Userdata.State, RunState::Waiting);
  EXPECT_EQ(r.Userdata.Since, "") << "not asked yet";
  EXPECT_EQ(r.MetadataService.State, ServerState::Starting);
}

// The rows depend on their order, each starting from the link state that the one before it left.
TEST(StatusRecorder, HandshakeStepsInTurn) {
  play({
      {"a metadata request unanswered", [](subsystems& s) { s.link.MetadataAttempt(1, 3, false); },
       [](const Record& r) {
         // Request 1 of 3 failed and two remain, so the reply is still awaited.
         // MetadataReply::NotReceived is kept for the last request.
         EXPECT_EQ(r.Host.Metadata, MetadataReply::Waiting);
         EXPECT_EQ(r.Host.MetadataRequests, 1);
         EXPECT_EQ(r.Host.Handshake, HandshakeStep::Metadata);
       }},
      {"the second answered", [](subsystems& s) { s.link.MetadataAttempt(2, 3, true); },
       [](const Record& r) {
         EXPECT_EQ(r.Host.Metadata, MetadataReply::Received);
         EXPECT_EQ(r.Host.MetadataRequests, 2);
         EXPECT_EQ(r.Host.MetadataRequestsMax, 3);
         // The answer alone moves the handshake on; initialize has not been sent yet at this
         // point.
         EXPECT_EQ(r.Host.Handshake, HandshakeStep::Initialize);
       }},
      {"initialize sent, awaited", [](subsystems& s) { s.link.InitializeRequested("14.5", true); },
       [](const Record& r) {
         // The second argument of InitializeRequested says whether a reply is awaited: true gives
         // Waiting here, while false gives NotAwaited in the next test.
         EXPECT_EQ(r.Host.Initialize, InitializeReply::Waiting);
         EXPECT_EQ(r.Host.OSVersion, "14.5");
       }},
      {"no reply", [](subsystems& s) { s.link.InitializeReplied(false); },
       [](const Record& r) { EXPECT_EQ(r.Host.Initialize, InitializeReply::NoReply); }},
      {"userdata announced", [](subsystems& s) { s.Announced(); },
       [](const Record& r) {
         // The previous row ended in NoReply and the handshake still reaches Done: a missing reply
         // to initialize does not hold it back.
         EXPECT_EQ(r.Host.Handshake, HandshakeStep::Done);
         // The run state is Waiting both before and after the host is asked. Only Since tells the
         // two apart, being empty until then.
         EXPECT_EQ(r.Userdata.State, RunState::Waiting);
         EXPECT_TRUE(utils::ParseUtcTime(r.Userdata.Since)) << r.Userdata.Since;
       }},
      {"a message", [](subsystems& s) { s.link.MessageArrived(); },
       [](const Record& r) { EXPECT_TRUE(utils::ParseUtcTime(r.Host.LastMessageAt)); }},
  });
}

TEST(StatusRecorder, MetadataNeverReceivedAndInitializeNotAwaited) {
  play({
      {"three requests unanswered",
       [](subsystems& s) {
         // The third call, with the attempt equal to the maximum of 3, is the one that turns
         // Waiting into NotReceived.
         for (int attempt = 1; attempt <= 3; ++attempt) {
           s.link.MetadataAttempt(attempt, 3, false);
         }
       },
       [](const Record& r) {
         EXPECT_EQ(r.Host.Metadata, MetadataReply::NotReceived);
         EXPECT_EQ(r.Host.MetadataRequests, 3);
       }},
      {"macOS 12", [](subsystems& s) { s.link.InitializeRequested("12.7.1", false); },
       [](const Record& r) { EXPECT_EQ(r.Host.Initialize, InitializeReply::NotAwaited); }},
  });
}

TEST(StatusRecorder, MetadataServiceTriesAndListens) {
  play({
      {"first try fails",
       [](subsystems& s) { s.service.LinkLocalTried(1, 15, vmcommon::Error("exit status 1")); },
       [](const Record& r) {
         // Try 1 of 15 failed, so the state stays Pending, but the error is shown already while
         // tries remain.
         EXPECT_EQ(r.MetadataService.LinkLocal, LinkLocalState::Pending);
         EXPECT_EQ(r.MetadataService.LinkLocalTries, 1);
         EXPECT_EQ(r.MetadataService.LinkLocalError, "exit status 1");
       }},
      {"second succeeds", [](subsystems& s) { s.service.LinkLocalTried(2, 15, vmcommon::Ok()); },
       [](const Record& r) {
         EXPECT_EQ(r.MetadataService.LinkLocal, LinkLocalState::Set);
         EXPECT_EQ(r.MetadataService.LinkLocalTries, 2);
         // A success clears the error of the earlier try, so a stale text does not stand beside
         // Set.
         EXPECT_EQ(r.MetadataService.LinkLocalError, "");
       }},
      {"listening", [](subsystems& s) { s.service.Listening("169.254.169.254", 80); },
       [](const Record& r) {
         EXPECT_EQ(r.MetadataService.State, ServerState::Listening);
         // Address and port arrive as two arguments and are kept as one text joined by a colon.
         EXPECT_EQ(r.MetadataService.Address, "169.254.169.254:80");
       }},
  });
  // A second scenario with a fresh service, since the first ended with the address set. The
  // attempt number decides the outcome: 15 of 15 is the first call this service gets, and it still
  // ends in Failed rather than Pending.
  play({
      {"last try fails",
       [](subsystems& s) { s.service.LinkLocalTried(15, 15, vmcommon::Error("exit status 1")); },
       [](const Record& r) { EXPECT_EQ(r.MetadataService.LinkLocal, LinkLocalState::Failed); }},
      {"cannot listen", [](subsystems& s) { s.service.Failed("bind: address not available"); },
       [](const Record& r) {
         // The server's failure has its own state and text, apart from those of the link-local
         // address.
         EXPECT_EQ(r.MetadataService.State, ServerState::Failed);
         EXPECT_EQ(r.MetadataService.Error, "bind: address not available");
       }},
  });
}

TEST(StatusRecorder, EachShareOfTheLastRequestHasItsOutcome) {
  play({
      {"four shares",
       [](subsystems& s) {
         // Shares arrive as maps of strings, so a key may be absent or unknown. The fourth has no
         // tag and carries a key that the record has no place for.
         s.provision.MountsRequested({{{"tag", "a"}, {"dest", "/Volumes/a"}},
                                      {{"tag", "b"}, {"dest", "/Volumes/b"}},
                                      {{"tag", "-o"}, {"dest", "/Volumes/c"}},
                                      {{"dest", "/Volumes/d"}, {"other", "x"}}});
       },
       [](const Record& r) {
         EXPECT_EQ(r.Mounts.State, provisioning::MountsState::Received);
         ASSERT_EQ(r.Mounts.Shares.size(), 4u);
         // The missing tag is recorded as an empty string, the unknown key leaves no trace, and
         // the share waits as Pending until its outcome is reported.
         EXPECT_EQ(r.Mounts.Shares[3], (ShareRecord{"", "/Volumes/d", ShareState::Pending, ""}));
       }},
      {"outcomes",
       [](subsystems& s) {
         // An outcome finds its share by tag and destination, so the share without a tag is
         // reported with an empty one. ShareMounted means success only with nullopt; with an error
         // it ends in Failed, as ShareFailed does.
         s.provision.ShareMounted("a", "/Volumes/a", std::nullopt);
         s.provision.ShareMounted("b", "/Volumes/b", vmcommon::Error("exit status 71"));
         s.provision.ShareRefused("-o", "/Volumes/c", "an argument beginning with \"-\"");
         s.provision.ShareFailed("", "/Volumes/d", "mkdir /Volumes/d: permission denied");
       },
       [](const Record& r) {
         // The indexing below needs all four shares. It also shows that outcomes update the
         // entries in place and add none.
         ASSERT_EQ(r.Mounts.Shares.size(), 4u);
         EXPECT_EQ(r.Mounts.Shares[0], (ShareRecord{"a", "/Volumes/a", ShareState::Mounted, ""}));
         EXPECT_EQ(r.Mounts.Shares[1],
                   (ShareRecord{"b", "/Volumes/b", ShareState::Failed, "exit status 71"}));
         EXPECT_EQ(r.Mounts.Shares[2].State, ShareState::Refused);
         EXPECT_EQ(r.Mounts.Shares[3].State, ShareState::Failed);
       }},
      {"a refused payload replaces them",
       [](subsystems& s) { s.provision.MountsRefused("data is string, not an array"); },
       [](const Record& r) {
         // A refused payload counts as the last request: the four earlier shares go, and one error
         // for the whole request takes their place.
         EXPECT_EQ(r.Mounts.State, provisioning::MountsState::Invalid);
         EXPECT_EQ(r.Mounts.Error, "data is string, not an array");
         EXPECT_TRUE(r.Mounts.Shares.empty());
       }},
  });
}

TEST(StatusRecorder, ManySharesAreCountedAndLongTextsCut) {
  subsystems s;
  // The other 99 entries stay empty maps; they are there only to pass the limit on the number of
  // shares.
  std::vector<std::map<std::string, std::string>> shares(100);
  shares[0] = {{"tag", std::string(10000, 't')},
               {"dest", "/Volumes/\u00e9" + std::string(600, 'x')}};
  s.provision.MountsRequested(shares);
  const Record r = s.recorder.Snapshot();
  EXPECT_EQ(r.Mounts.Shares.size(), 64u);
  // 100 requested less 64 kept leaves 36, so the reader can tell that the list is not complete.
  EXPECT_EQ(r.Mounts.SharesNotShown, 36);
  // The 10000 letters are cut to 512, and the ellipsis is added beyond that limit.
  EXPECT_EQ(r.Mounts.Shares[0].Tag, std::string(512, 't') + "\u2026");
  // The limit counts bytes, not characters. The destination has 9 + 2 + 600 = 611 bytes, so it is
  // cut as well, to at most 512 plus the 3 bytes of the ellipsis.
  EXPECT_LE(r.Mounts.Shares[0].Dest.size(), 512u + 3);
  // A cut never leaves half a character.
  EXPECT_EQ(r.Mounts.Shares[0].Dest.rfind("/Volumes/\u00e9", 0), 0u);
}

TEST(StatusRecorder, RepartitionKeepsTheLastRequest) {
  play({
      {"started", [](subsystems& s) { s.provision.RepartitionStarted("100g"); },
       [](const Record& r) {
         // The repartition record is optional and empty until a request comes. The ASSERT guards
         // the dereferences that follow it.
         ASSERT_TRUE(r.Repartition);
         EXPECT_EQ(r.Repartition->Size, "100g");
         EXPECT_EQ(r.Repartition->State, RepartitionState::Running);
       }},
      {"succeeded", [](subsystems& s) { s.provision.RepartitionFinished(0, std::nullopt); },
       [](const Record& r) {
         EXPECT_EQ(r.Repartition->State, RepartitionState::Success);
         EXPECT_EQ(r.Repartition->ExitCode, 0);
       }},
      {"the next fails",
       [](subsystems& s) {
         // A new start replaces the whole earlier record, so neither the size of 100g nor the exit
         // code 0 survives.
         s.provision.RepartitionStarted("0");
         s.provision.RepartitionFinished(
             -1, vmcommon::Error("fork/exec /x/resize_partition.sh: enoent"));
       },
       [](const Record& r) {
         EXPECT_EQ(r.Repartition->Size, "0");
         EXPECT_EQ(r.Repartition->State, RepartitionState::Failure);
         // The error says that the program could not be started, and the -1 passed with it is kept
         // as it came.
         EXPECT_EQ(r.Repartition->ExitCode, -1);
         EXPECT_EQ(r.Repartition->Error, "fork/exec /x/resize_partition.sh: enoent");
       }},
      {"a refused payload", [](subsystems& s) { s.provision.RepartitionRefused("data is array"); },
       [](const Record& r) {
         // A refused payload replaces the earlier request too. No size is known, so it is empty,
         // and the state is Failure: there is no separate state for invalid requests as mounts
         // have.
         EXPECT_EQ(r.Repartition->Size, "");
         EXPECT_EQ(r.Repartition->State, RepartitionState::Failure);
         EXPECT_EQ(r.Repartition->Error, "data is array");
       }},
  });
}

// The outcome of a script that ran stays until another script runs; messages that run nothing
// (skipped by the sentinel, refused) say why only while no script has run.
TEST(StatusRecorder, UserdataOutcomes) {
  using enum UserdataStatus;
  // Each case drives the run record alone and compares the whole userdata part of the snapshot, so
  // a field that changes by accident fails the test too.
  struct Case {
    const char* name;
    std::function<void(userdata::runRecord&)> act;
    UserdataRecord want;  // times are checked apart
    // False in the rows that report a result without calling Running first, because only Running
    // sets the start time.
    bool started = true;  // a script was about to start: the record has its start time
  };
  // Builds the action for a message that ran nothing. The result is captured by value, since the
  // action runs after this call has returned.
  const auto reported = [](UserdataResult result) {
    return [result](userdata::runRecord& s) { s.Reported(result); };
  };
  // The last field of a UserdataResult tells whether a script ran. With true, its text is the
  // script's output and must not appear in the record; with false, the text is the reason and is
  // kept when no script has run before.
  const Case cases[] = {
      {"ran and succeeded",
       [](userdata::runRecord& s) {
         s.Running("d-1");
         s.Reported({Success, 0, "secret output", true});
       },
       {RunState::Finished, "", "d-1", Success, 0, "", "", "", false}},
      {"ran and failed",
       [](userdata::runRecord& s) {
         s.Running("");
         s.Reported({Failed, 3, "secret output", true});
       },
       {RunState::Finished, "", "", Failed, 3, "", "", "", false}},
      {"stopped before its script started",
       [](userdata::runRecord& s) {
         // Running was called, so the start time and the deployment are recorded although the
         // result says that no script ran.
         s.Running("d-1");
         s.Reported({Failed, -1, "", false});
       },
       {RunState::Finished, "", "d-1", Failed, -1, "", "", "", false}},
      {"no script",
       reported({Skipped, 0, "no userdata configured", false}),
       {RunState::Skipped, "", "", Skipped, 0, "", "", "no userdata configured", false},
       false},
      {"refused payload",
       reported({Failed, -1, "unexpected userdata payload", false}),
       {RunState::Finished, "", "", Failed, -1, "", "", "unexpected userdata payload", false},
       false},
      {"a run, then the same deployment skipped by the sentinel",
       [](userdata::runRecord& s) {
         // The skip arrives last, yet the record keeps exit code 2 of the run, and the reason for
         // the skip is dropped.
         s.Running("d-1");
         s.Reported({Failed, 2, "out", true});
         s.Reported({Skipped, 0,
                     "skip userdata execution: userdata already completed for this deployment",
                     false});
       },
       {RunState::Finished, "", "d-1", Failed, 2, "", "", "", false}},
      {"a run, then a refused payload",
       [](userdata::runRecord& s) {
         // Here the later message is a failure, and it must not turn the recorded success into
         // one.
         s.Running("d-1");
         s.Reported({Success, 0, "out", true});
         s.Reported({Failed, -1, "unexpected userdata payload", false});
       },
       {RunState::Finished, "", "d-1", Success, 0, "", "", "", false}},
      {"a run, then another deployment's",
       [](userdata::runRecord& s) {
         // Only a new call to Running replaces an outcome: the deployment, status and exit code
         // are then those of d-2.
         s.Running("d-1");
         s.Reported({Success, 0, "out", true});
         s.Running("d-2");
         s.Reported({Timeout, -1, "out", true});
       },
       {RunState::Finished, "", "d-2", Timeout, -1, "", "", "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    subsystems s;
    c.act(s.runs);
    UserdataRecord got = s.recorder.Snapshot().Userdata;
    // Each row ends with a finish time, also those that were skipped or refused and have no start
    // time.
    EXPECT_TRUE(utils::ParseUtcTime(got.FinishedAt)) << got.FinishedAt;
    EXPECT_EQ(utils::ParseUtcTime(got.StartedAt).has_value(), c.started) << got.StartedAt;
    // The times come from the clock and cannot be written in the table. They are cleared after
    // their own checks so that the rest can be compared as a whole.
    got.StartedAt.clear();
    got.FinishedAt.clear();
    EXPECT_EQ(got, c.want);
  }
}

TEST(StatusRecorder, RunningShowsItsDeploymentAndStart) {
  subsystems s;
  // Gives Since a value first. Without this call the check for an empty Since below would pass
  // even if Running did not clear it.
  s.Announced();
  s.runs.Running("d-9");
  const UserdataRecord u = s.recorder.Snapshot().Userdata;
  EXPECT_EQ(u.State, RunState::Running);
  EXPECT_EQ(u.DeploymentID, "d-9");
  EXPECT_EQ(u.Since, "");
  EXPECT_TRUE(utils::ParseUtcTime(u.StartedAt));
}

TEST(StatusRecorder, SentinelIsARegularFileAtItsPath) {
  TempDir dir;
  // The recorder is not told of the file changes below. Each snapshot looks at the path anew,
  // which is why three snapshots in a row can differ.
  const subsystems s(dir / "db/userdata-done");
  EXPECT_FALSE(s.recorder.Snapshot().Userdata.Sentinel);
  std::filesystem::create_directories(dir / "db/userdata-done");
  EXPECT_FALSE(s.recorder.Snapshot().Userdata.Sentinel) << "a folder is no sentinel";
  // Removes only the empty folder at the end of the path; db stays, for the file written next.
  std::filesystem::remove(dir / "db/userdata-done");
  dir.Write("db/userdata-done", "d-1\n2025-03-01T09:30:00Z\n");
  EXPECT_TRUE(s.recorder.Snapshot().Userdata.Sentinel);
}

// Everyone may read the record whatever the daemon's umask: folder 0755, file 0644. Each change
// is written; the file always holds a whole record.
TEST(StatusRecorder, WritesTheRecordForEveryone) {
  TempDir dir;
  testkit::LogCapture log;
  const std::string path = dir / "run/kivo/status.json";
  // This umask would turn 0755 into 0700 and 0644 into 0600. It applies to the whole process, and
  // it is put back only after Flush, so that the folder and the file are made under it.
  const mode_t umask = ::umask(077);
  subsystems s("", 20ms);
  s.recorder.WriteTo(path);
  s.recorder.Flush();
  ::umask(umask);
  // The test did not create run/kivo: the recorder makes the missing folders of its path.
  EXPECT_EQ(ModeOf(dir / "run/kivo"), 0755u);
  EXPECT_EQ(ModeOf(path), 0644u);
  // Nothing changes between the Flush and this snapshot, so the two texts can be compared exactly.
  EXPECT_EQ(ReadFile(path), WriteJSON(s.recorder.Snapshot()));

  // Two subsystems change before a single Flush, and the file must show both changes.
  s.link.MetadataAttempt(1, 3, true);
  s.runs.Running("d-1");
  s.recorder.Flush();
  // Reading the file back compares values rather than text, and so also checks that ParseJSON
  // undoes WriteJSON.
  auto written = ParseJSON(ReadFile(path));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, s.recorder.Snapshot());
  EXPECT_EQ(written->Userdata.State, RunState::Running);

  // A folder that others could write to is made private to its owner again.
  ::chmod((dir / "run/kivo").c_str(), 0777);
  // The folder's mode is put right in the course of writing, so these changes give the recorder
  // something to write before the mode is checked.
  s.link.MessageArrived();
  s.runs.Reported({UserdataStatus::Success, 0, "", true});
  s.recorder.Flush();
  EXPECT_EQ(ModeOf(dir / "run/kivo"), 0755u);
  // Covers all the writes above: neither creating the folder nor correcting its mode may log
  // anything.
  EXPECT_EQ(log.Text(), "");
}

// The daemon writes as root: a link planted where its folder belongs is not followed, and the
// failure is logged once, not at every change.
TEST(StatusRecorder, LinkAtTheFolderIsNotFollowed) {
  TempDir dir;
  testkit::LogCapture log;
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directories(dir / "run");
  // If the recorder followed this link, status.json would appear in elsewhere, which is checked to
  // be empty below.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "run/kivo");
  subsystems s("", 10ms);
  s.recorder.WriteTo(dir / "run/kivo/status.json");
  // Flushing after each change keeps the three from being covered by a single write, so the
  // failure has the chance to repeat.
  for (int i = 1; i <= 3; ++i) {
    s.link.MetadataAttempt(i, 3, false);
    s.recorder.Flush();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
  // The whole log is compared, not searched: a second line for the same failure would break the
  // test.
  EXPECT_EQ(log.Unstamped(), "Failed to write the status record: open " + dir.Path() +
                                 "/run/kivo: a symbolic link, not a folder\n");
}

TEST(StatusRecorder, FolderOfAnotherUserIsRefused) {
  // Only root may give a folder to another user, so without root the situation cannot be set up.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give the folder away";
  }
  TempDir dir;
  testkit::LogCapture log;
  std::filesystem::create_directories(dir / "run/kivo");
  ASSERT_EQ(::chown((dir / "run/kivo").c_str(), 65534, 65534), 0);
  subsystems s("", 10ms);
  s.recorder.WriteTo(dir / "run/kivo/status.json");
  s.recorder.Flush();
  // The owner of a folder can replace what is in it, so the record is not written there at all.
  EXPECT_FALSE(std::filesystem::exists(dir / "run/kivo/status.json"));
  // The 0 is the user the test runs as, which the skip above guarantees. Only the end of the line
  // is searched for, as the path before it differs from run to run.
  EXPECT_NE(log.Unstamped().find("run/kivo: owned by user 65534, not 0\n"), std::string::npos)
      << log.Unstamped();
}

// What the host sends in confidence, and what a script prints, stay out of the record.
TEST(StatusRecorder, ScriptOutputNeverReachesTheFile) {
  TempDir dir;
  const std::string path = dir / "status.json";
  subsystems s("", 10ms);
  s.recorder.WriteTo(path);
  s.runs.Running("d-1");
  // The third field is the script's output. It reaches the run record, and the file is where it
  // must not arrive.
  s.runs.Reported({UserdataStatus::Failed, 1, "password=hunter2\n", true});
  s.recorder.Flush();
  const std::string text = ReadFile(path);
  // Shows that the file does hold this run. Otherwise an empty or outdated file would pass the
  // check for the missing password.
  EXPECT_NE(text.find("\"d-1\""), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

}  // namespace
}  // namespace vmtools::status
