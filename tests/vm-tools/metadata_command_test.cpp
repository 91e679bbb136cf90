// `kivo-vm-tools metadata` against the real metadata API on 127.0.0.1: what it prints for each
// command line and store, its exit statuses, and what it does when no daemon, a silent one or
// something else answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metadata/metadata.h"
#include "metadata_command/command.h"
#include "support/files.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "vm-metadata/server_fixture.h"

namespace vmtools::metadata_command {
namespace {

using namespace std::chrono_literals;
using testkit::ReadFile;
using testkit::TempDir;

// The outcome of one command run. The exit starts at -1, a status no test here expects, so a
// result that was not filled in cannot pass.
struct ran {
  int exit = -1;
  std::string out;
  std::string err;
};

// A listening socket on 127.0.0.1 and a free port, which accepts nothing by itself.
class listener {
 public:
  // The port in the address stays 0 for bind, so the kernel picks a free one, and getsockname
  // reads it back in network order. The checks are EXPECT because the ASSERT macros return from
  // the function and cannot be used in a constructor.
  listener() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    // With a backlog the kernel completes the TCP handshake by itself, so a client connects even
    // though no code here calls accept.
    EXPECT_EQ(::listen(fd.Get(), 4), 0);
    EXPECT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
  }
  uint16_t Port() const { return port; }
  int Fd() const { return fd.Get(); }
  // Gives up the socket while Port() keeps its number, which leaves a test with an address where
  // nothing listens.
  void Close() { fd.Reset(); }

 private:
  vmcommon::UniqueFd fd;
  uint16_t port = 0;
};

// Runs the command in this process against an API served from the test's own store. Member order
// matters: the store is made before the API that is given it, and the request log capture is set
// up before both.
class MetadataCommand : public ::testing::Test {
 protected:
  MetadataCommand() {
    settings.address = "127.0.0.1";
    settings.port = api.Port();
    // These two files take the place of the command's standard output and error. They stay open
    // for the whole test and run() reuses them.
    settings.out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    settings.err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  }
  ~MetadataCommand() override {
    ::close(settings.out);
    ::close(settings.err);
  }

  ran run(const std::vector<std::string>& args) {
    // Emptying a file does not move the offset of its descriptor, so both steps are needed. After
    // a run that printed "eu\n" the offset is 3, and without the seek the next output would follow
    // three NUL bytes.
    EXPECT_EQ(::ftruncate(settings.out, 0), 0);
    EXPECT_EQ(::ftruncate(settings.err, 0), 0);
    ::lseek(settings.out, 0, SEEK_SET);
    ::lseek(settings.err, 0, SEEK_SET);
    const int exit = runMetadata(args, settings);
    return {exit, ReadFile(dir / "out"), ReadFile(dir / "err")};
  }

  // Swaps in a whole new list, in the order given. The order matters to the callers: it is the
  // order of the printed object, and it settles which of two keys differing in case is kept. The
  // method can be const because it changes what the pointer refers to, not the fixture.
  void store(const std::vector<std::pair<std::string, std::string>>& items) const {
    std::vector<vmmeta::metadata::Item> converted;
    for (const auto& [key, value] : items) {
      converted.push_back({key, boost::json::string(value)});
    }
    metadataStore->ReplaceMetadata(std::move(converted));
  }

  // The router's request log goes to standard output.
  testkit::StdoutCapture requestLog;
  // A fresh store for each test, which the API answers from.
  std::shared_ptr<vmmeta::metadata::Store> metadataStore =
      std::make_shared<vmmeta::metadata::Store>();
  vmmeta::testing::MetadataAPI api{{}, metadataStore};
  TempDir dir;
  commandSettings settings;
};

constexpr const char* usageStart = "usage: kivo-vm-tools metadata [KEY] [--json]\n";
constexpr const char* notFound =
    "kivo-vm-tools metadata: Unable to find metadata value by provided key ";

// Nine items go in, of which five can be looked up through the API and are printed; the other four
// are reported on the error output. "Region" stands before "REGION", so the later one is the one
// left out.
TEST_F(MetadataCommand, PrintsWhatTheAPIAnswers) {
  store({{"Region", "eu"},
         {"my key", "with space"},
         {"tag", "a<b&\"c\"\n"},
         {"ünï", "ç"},
         {"-dash", "d"},
         {"a/b", "slash"},
         {"REGION", "shadowed"},
         {".", "dot"},
         {"", "nameless"}});
  // In the raw string \" and \n are JSON escapes, two characters each. The separate "\n" is the
  // real line end that closes the output.
  const std::string everything =
      R"({"Region":"eu","my key":"with space","tag":"a<b&\"c\"\n","ünï":"ç","-dash":"d"})"
      "\n";
  const std::string leftOut =
      "kivo-vm-tools metadata: left out \"a/b\": the metadata API cannot look up a key with a "
      "slash in it\n"
      "kivo-vm-tools metadata: left out \"REGION\": another key differs from it only in case\n"
      "kivo-vm-tools metadata: left out \".\": the metadata API cannot look up the key \".\"\n"
      "kivo-vm-tools metadata: left out \"\": the metadata API cannot look up an empty key\n";
  struct row {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;
  };
  // A plain value gets one newline added, so the tag, which ends in one already, prints two; with
  // --json it is a quoted JSON string instead. Keys match without regard to case, beyond ASCII too
  // ("ÜNÏ" finds "ünï"), and a failed lookup repeats the key as it was typed. After "--" a leading
  // dash belongs to the key.
  const row rows[] = {
      {{}, 0, everything, leftOut},
      {{"--json"}, 0, everything, leftOut},
      {{"region"}, 0, "eu\n", ""},
      {{"REGION"}, 0, "eu\n", ""},
      {{"my key"}, 0, "with space\n", ""},
      {{"ÜNÏ"}, 0, "ç\n", ""},
      {{"tag"}, 0, "a<b&\"c\"\n\n", ""},
      {{"tag", "--json"}, 0, "\"a<b&\\\"c\\\"\\n\"\n", ""},
      {{"--json", "Region"}, 0, "\"eu\"\n", ""},
      {{"--", "-dash"}, 0, "d\n", ""},
      {{"zone"}, 1, "", notFound + std::string("zone\n")},
      {{"ZONE"}, 1, "", notFound + std::string("ZONE\n")},
      {{"b"}, 1, "", notFound + std::string("b\n")},
      {{"a/b"},
       1,
       "",
       "kivo-vm-tools metadata: the metadata API cannot look up a key with a slash in it: "
       "\"a/b\"\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    const ran got = run(r.args);
    EXPECT_EQ(got.exit, r.exit);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
  }
}

// An empty store has its own messages, which differ between asking for the whole object and asking
// for one key. Both leave standard output empty, with --json too.
TEST_F(MetadataCommand, NoMetadataYet) {
  store({});
  const ran all = run({});
  EXPECT_EQ(all.exit, 1);
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(all.err,
            "kivo-vm-tools metadata: Unable to get KIVO_VM_METADATA env or is provided an "
            "invalid json object.\n");
  const ran one = run({"region", "--json"});
  EXPECT_EQ(one.exit, 1);
  EXPECT_EQ(one.out, "");
  EXPECT_EQ(one.err, "kivo-vm-tools metadata: No metadata is provided.\n");
}

TEST_F(MetadataCommand, WrongCommandLinesAndHelp) {
  std::string usage;
  // The help text is kept from this loop because the wrong command lines below must print the same
  // text after their own first line, on the error output instead.
  for (const char* help : {"--help", "-h"}) {
    const ran got = run({help});
    EXPECT_EQ(got.exit, 0);
    EXPECT_EQ(got.out.rfind(usageStart, 0), 0u) << got.out;
    EXPECT_EQ(got.err, "");
    usage = got.out;
  }
  struct row {
    std::vector<std::string> args;
    std::string firstLine;
  };
  // "--help" counts as help when it stands alone; next to a key it is an unknown option like
  // "--jsn".
  const row wrong[] = {
      {{"-x"}, "kivo-vm-tools metadata: unknown option \"-x\"\n"},
      {{"--jsn"}, "kivo-vm-tools metadata: unknown option \"--jsn\"\n"},
      {{"a", "b"}, "kivo-vm-tools metadata: one key at most: \"a\" and \"b\"\n"},
      {{""}, "kivo-vm-tools metadata: the key is empty\n"},
      {{"--help", "region"}, "kivo-vm-tools metadata: unknown option \"--help\"\n"},
  };
  for (const row& r : wrong) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    const ran got = run(r.args);
    EXPECT_EQ(got.exit, 64);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, r.firstLine + usage);
  }
}

TEST_F(MetadataCommand, NoDaemonAnswers) {
  listener closed;
  const uint16_t port = closed.Port();
  // The port was free a moment ago and is closed again, so connecting to it is refused at once
  // rather than timing out.
  closed.Close();
  settings.port = port;
  const ran refused = run({"region"});
  EXPECT_EQ(refused.exit, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "kivo-vm-tools metadata: no daemon answers at 127.0.0.1:" +
                             std::to_string(port) + ": connect: connection refused\n");

  // Connected, but no answer ever comes: the command gives up after its time-out.
  listener silent;
  settings.port = silent.Port();
  settings.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const ran waited = run({});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(waited.exit, 3);
  EXPECT_EQ(waited.err, "kivo-vm-tools metadata: no daemon answers at 127.0.0.1:" +
                            std::to_string(silent.Port()) + ": no answer within 300ms\n");
  // The lower bound shows that the command really waited for its time-out; the upper one is wide
  // so that a slow machine does not fail the test.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
}

// Something other than the metadata API at the address: its answer is not taken for a value.
// What the command sends is what the service expects: its own name as the Host.
TEST_F(MetadataCommand, AnswerOfAnotherServer) {
  listener other;
  std::string request;
  std::thread serving([&] {
    vmcommon::UniqueFd connection(::accept(other.Fd(), nullptr, nullptr));
    char buffer[4096];
    // A read may return part of the request, so the pieces are gathered until the blank line that
    // ends the headers. An end of stream or an error leaves the loop too, so the thread can finish
    // and be joined.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(connection.Get(), buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      request.append(buffer, static_cast<size_t>(n));
    }
    // A well-formed reply with status 200 and a 16-byte JSON body. Status and type alone must not
    // satisfy the command, since the body has no value member.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n"
        R"({"other":"page"})";
    EXPECT_EQ(::write(connection.Get(), answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
  });
  settings.port = other.Port();
  const ran got = run({"my key"});
  // The thread writes to request, so it has to end before the checks below read it.
  serving.join();
  EXPECT_EQ(got.exit, 3);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            "kivo-vm-tools metadata: the answer at 127.0.0.1:" + std::to_string(other.Port()) +
                " is not the metadata API's (HTTP status 200)\n");
  // The space in the key travels as %20, and the Host names the link-local address although the
  // connection goes to 127.0.0.1.
  EXPECT_EQ(request.rfind("GET /metadata/my%20key HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nHost: 169.254.169.254\r\n"), std::string::npos) << request;
}

}  // namespace
}  // namespace vmtools::metadata_command
