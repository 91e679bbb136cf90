// GCC 12 with AddressSanitizer sees std::regex's std::function members as maybe uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "server/server.h"

#include <gtest/gtest.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/process.h"

namespace vmmeta::server {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;
using testkit::HttpClient;
using testkit::OpenDescriptors;
using vmmeta::testing::MetadataAPI;

using vmmeta::testing::StoreOf;

std::shared_ptr<metadata::Store> regionStore() {
  return StoreOf({{"region", boost::json::string("eu")}});
}

// A client whose reads give up after `seconds`, so that a server that stalls fails the test
// instead of hanging it.
std::unique_ptr<HttpClient> patientClient(uint16_t port, int seconds = 5) {
  auto client = std::make_unique<HttpClient>(port);
  const timeval timeout{.tv_sec = seconds, .tv_usec = 0};
  ::setsockopt(client->Fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return client;
}

TEST(Server, KeepsConnectionsAliveAndAnswersInOrder) {
  MetadataAPI api({}, regionStore());
  HttpClient client(api.Port());
  for (int i = 0; i < 3; ++i) {
    const auto answer = client.Get("/metadata/region");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer->Body, R"({"value":"eu"})");
    EXPECT_EQ(answer->Header("Content-Length"), "14");
    EXPECT_TRUE(answer->Header("Date").has_value());
    EXPECT_EQ(answer->Header("Connection"), std::nullopt);
  }
  // Two requests in one packet are answered one after the other.
  ASSERT_TRUE(
      client.SendRaw("GET /metadata/region HTTP/1.1\r\nHost: x\r\n\r\nGET /metadata/zone "
                     "HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto first = client.Read();
  const auto second = client.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Status, 200);
  EXPECT_EQ(second->Status, 400);
  EXPECT_EQ(second->Body, R"({"error":"Unable to find metadata value by provided key zone"})");
}

// Requests sent all at once, far more than one read takes and than the sockets' buffers hold of
// their answers, are answered in order, the client reading only once the server has had to wait
// for room.
TEST(Server, AnswersRequestsSentAllAtOnce) {
  MetadataAPI api({}, regionStore());
  constexpr int count = 5000;
  std::string requests;
  for (int i = 0; i < count; ++i) {
    requests += i % 2 == 0 ? "GET /metadata/region HTTP/1.1\r\nHost: x\r\n\r\n"
                           : "GET /metadata/zone HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  const auto client = patientClient(api.Port(), 10);
  std::thread sender([&] { EXPECT_TRUE(client->SendRaw(requests)); });
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < count; ++i) {
    const auto answer = client->Read();
    if (!answer) {
      ADD_FAILURE() << "no answer " << i;
      ::shutdown(client->Fd(), SHUT_RDWR);
      break;
    }
    EXPECT_EQ(answer->Status, i % 2 == 0 ? 200 : 400) << i;
  }
  sender.join();
  // A line per request, and the JSON log's line for each key not found.
  EXPECT_EQ(api.Log().Lines().size(), static_cast<size_t>(count + count / 2));
}

// A client may close its sending end once its requests are out: the whole ones are answered all
// the same, then the connection closes.
TEST(Server, AnswersClientsThatCloseTheirEndAfterAsking) {
  MetadataAPI api({}, regionStore());
  const std::string region = "GET /metadata/region HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string sent;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {region, {200}},
      {region + "GET /metadata/zone HTTP/1.1\r\nHost: x\r\n\r\n", {200, 400}},
      {region + "GET /metadata/reg", {200}},
      {"GET /metadata/region HTTP/1.1\r\nHost", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const auto client = patientClient(api.Port());
    ASSERT_TRUE(client->SendRaw(c.sent));
    ASSERT_EQ(::shutdown(client->Fd(), SHUT_WR), 0);
    for (const int status : c.statuses) {
      const auto answer = client->Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->Status, status);
    }
    EXPECT_TRUE(client->ClosedByPeer());
  }
}

TEST(Server, ClosesWhenTheClientAsksOrSpeaksHttp10) {
  MetadataAPI api({}, regionStore());
  struct Case {
    const char* request;
    bool closes;
    std::optional<std::string> connectionHeader;
  };
  const Case cases[] = {
      {"GET /metadata HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET /metadata HTTP/1.0\r\n\r\n", true, "close"},
      {"GET /metadata HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      // The field is a list of tokens, which compare without regard to case.
      {"GET /metadata HTTP/1.1\r\nconnection: Upgrade, CLOSE\r\n\r\n", true, "close"},
      {"GET /metadata HTTP/1.1\r\nConnection: keep-alive, x-close\r\n\r\n", false, std::nullopt},
      {"GET /metadata HTTP/1.0\r\nCONNECTION: x, Keep-Alive\r\n\r\n", false, "keep-alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client(api.Port());
    ASSERT_TRUE(client.SendRaw(c.request));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, 200);
    EXPECT_EQ(answer->Header("Connection"), c.connectionHeader);
    if (c.closes) {
      EXPECT_TRUE(client.ClosedByPeer());
    } else {
      EXPECT_TRUE(client.Get("/metadata/region"));
    }
  }
}

TEST(Server, MalformedRequestGets400AndTheConnectionCloses) {
  MetadataAPI api({}, regionStore());
  const char* requests[] = {
      "G(ET /metadata HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /meta data HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /metadata HTTP/1.1\nHost: x\n\n",
      "GET /metadata HTTP/1.1\r\nHost: x\x01y\r\n\r\n",
      "GET /metadata HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      // Bodies whose length cannot be told for sure, the ground of request smuggling.
      "POST /metadata HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /metadata HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n",
      "POST /metadata HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      // Versions other than 1.0 and 1.1 (an HTTP/2 preface among them), or none.
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "GET /metadata HTTP/1.2\r\n\r\n",
      "GET /metadata\r\n\r\n",
      // Bytes that would reach the request log: controls in the target or in a header value.
      "GET /metadata/a\x1b[2Jb HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /metadata/a\x7f HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /metadata/a\tb HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /metadata/a\rb HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /metadata HTTP/1.1\r\nX-Request-Id: a\nb\r\n\r\n",
      "GET /metadata HTTP/1.1\r\nX-Request-Id: a\rb\r\n\r\n",
      "GET /metadata HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\x1b[31m\r\n\r\n",
      // Header names that are no tokens.
      "GET /metadata HTTP/1.1\r\nX-A : b\r\n\r\n",
      "GET /metadata HTTP/1.1\r\n: b\r\n\r\n",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    HttpClient client(api.Port());
    ASSERT_TRUE(client.SendRaw(request));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->StatusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(answer->Body, "400 Bad Request");
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // A NUL in the target, and a header section past its 64 KiB limit.
  const std::string binary[] = {
      std::string("GET /metadata/a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 39),
      "GET /metadata HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
  };
  for (const std::string& request : binary) {
    SCOPED_TRACE(request.substr(0, 40));
    HttpClient client(api.Port());
    ASSERT_TRUE(client.SendRaw(request));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->StatusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // Nothing of that reached the router, and the server still serves.
  EXPECT_TRUE(api.Log().Lines().empty());
  HttpClient client(api.Port());
  const auto answer = client.Get("/metadata/region");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, 200);
}

// What a client can put in a request that does reach the logs, a tab, a folded header line,
// and escapes of control characters in the key, leaves one line per request and per log event,
// each free of control characters but the tab (colours are off: the log is a file).
TEST(Server, RequestBytesCannotForgeLogLines) {
  MetadataAPI api({}, regionStore());
  struct Case {
    const char* request;
    int status;
    const char* inLog;  // what the logs show of the hostile part
  };
  const Case cases[] = {
      {"GET /metadata HTTP/1.1\r\nX-Request-Id: a\tb\r\n\r\n", 200, "[a\tb] "},
      {"GET /metadata HTTP/1.1\r\nX-Request-Id: a\r\n 2026/01/01 00:00:00 forged\r\n\r\n", 200,
       "[a 2026/01/01 00:00:00 forged] "},
      {"GET /metadata/a%0Aforged%20line%0D%1B[2J HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       R"(by provided key a\nforged line\r\u001b[2J"})"},
      {"GET /metadata/a%0Ab HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       "\"GET http://x/metadata/a%0Ab HTTP/1.1\" from "},
      {"GET /metadata HTTP/1.1\r\nX-Real-IP: 10.0.0.1\tforged\r\n\r\n", 200,
       "from 10.0.0.1\tforged - 200 "},
      // A second Host field changes nothing: the first one is the host.
      {"GET /metadata HTTP/1.1\r\nhost: y\r\nHost: forged\r\n\r\n", 200,
       "\"GET http://y/metadata HTTP/1.1\" from "},
  };
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client(api.Port());
    ASSERT_TRUE(client.SendRaw(c.request));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, c.status);
    // The request line, and for a failed lookup the service's JSON line.
    lines += c.status == 200 ? 1 : 2;
    EXPECT_EQ(api.Log().Lines().size(), lines);
    EXPECT_NE(api.Log().Text().find(c.inLog), std::string::npos) << api.Log().Text();
  }
  const std::regex requestLine(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[[^\]]*\] "GET .* - \d{3} \d+B in .*$)");
  for (const std::string& line : api.Log().Lines()) {
    SCOPED_TRACE(line);
    if (line.starts_with("{")) {
      EXPECT_NO_THROW((void)boost::json::parse(line));
    } else {
      EXPECT_TRUE(std::regex_match(line, requestLine));
    }
    for (const char byte : line) {
      EXPECT_TRUE(byte == '\t' || (static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7f))
          << "control character " << static_cast<int>(byte);
    }
  }
}

TEST(Server, HeadAnswersCarryNoBody) {
  MetadataAPI api;
  HttpClient client(api.Port());
  ASSERT_TRUE(client.Send("HEAD", "/nothing"));
  const auto answer = client.Read(/*head=*/true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, 404);
  EXPECT_EQ(answer->Header("Content-Length"), "19");
  // The next answer on the connection starts right after the headers.
  const auto next = client.Get("/nothing");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Body, "404 page not found\n");
}

TEST(Server, RequestBodiesAreReadAndDropped) {
  MetadataAPI api({}, regionStore());
  HttpClient client(api.Port());
  // As much as a request may carry (more is refused: RequestsThatNeverEndAreCutOff).
  const std::string body(64 << 10, 'b');
  ASSERT_TRUE(client.SendRaw("POST /metadata/region HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
  const auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, 405);
  ASSERT_TRUE(client.SendRaw(
      "GET /metadata/region HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  const auto next = client.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Body, R"({"value":"eu"})");
}

TEST(Server, AnswersExpectContinueBeforeTheBody) {
  MetadataAPI api({}, regionStore());
  HttpClient client(api.Port());
  // The field's name and value compare without regard to case.
  for (const char* expect : {"Expect: 100-continue", "expect: 100-Continue"}) {
    SCOPED_TRACE(expect);
    ASSERT_TRUE(
        client.SendRaw(std::string("POST /metadata HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n") +
                       expect + "\r\n\r\n"));
    const auto interim = client.Read(/*head=*/true);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->StatusLine, "HTTP/1.1 100 Continue");
    ASSERT_TRUE(client.SendRaw("hello"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, 405);
  }
}

class ServerLoops : public ::testing::TestWithParam<int> {};

TEST_P(ServerLoops, ServesConnectionsConcurrently) {
  MetadataAPI api({.Threads = GetParam()}, regionStore());
  // Every connection has half a request in; each is answered as soon as its request is whole,
  // whatever the others do.
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<HttpClient>(api.Port()));
    ASSERT_TRUE(clients.back()->SendRaw("GET /metadata/reg"));
  }
  for (int i = 19; i >= 0; --i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->SendRaw("ion HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto answer = clients[i]->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Body, R"({"value":"eu"})");
  }
  // And each connection goes on with its next request.
  for (auto& client : clients) {
    const auto answer = client->Get("/metadata");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Body, R"({"keys":["region"]})");
  }
}

// Every request's log line is in the log before its answer reaches the client, also when the
// lines of requests served together are written at once.
// Whether a connection shares its loop with others or is alone on it (and its answer goes out
// without a round through the loop), its request's log line is written before the answer.
TEST_P(ServerLoops, LogsEachRequestBeforeItsAnswer) {
  for (const size_t connections : {size_t{1}, size_t{10}}) {
    SCOPED_TRACE(connections);
    MetadataAPI api({.Threads = GetParam()}, regionStore());
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (size_t i = 0; i < connections; ++i) {
      clients.push_back(std::make_unique<HttpClient>(api.Port()));
    }
    const auto id = [](int round, size_t client) {
      return "r" + std::to_string(round) + "-c" + std::to_string(client);
    };
    for (int round = 1; round <= 3; ++round) {
      for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(
            clients[i]->Send("GET", "/metadata/region", "X-Request-Id: " + id(round, i) + "\r\n"));
      }
      for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i]->Read());
        EXPECT_NE(api.Log().Text().find("[" + id(round, i) + "]"), std::string::npos)
            << id(round, i);
      }
    }
    EXPECT_EQ(api.Log().Lines().size(), 3 * connections);
  }
}

INSTANTIATE_TEST_SUITE_P(OneAndTwo, ServerLoops, ::testing::Values(1, 2));

TEST(Server, ClientsThatGoAwayCostNothing) {
  MetadataAPI api({}, regionStore());
  for (int i = 0; i < 50; ++i) {
    HttpClient client(api.Port());
    // Half a request, or a whole one whose answer nobody reads.
    ASSERT_TRUE(
        client.SendRaw(i % 2 == 0 ? "GET /metadata/reg" : "GET /metadata HTTP/1.1\r\n\r\n"));
  }
  HttpClient client(api.Port());
  const auto answer = client.Get("/metadata/region");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, 200);
}

// One event loop serves every connection: a client that sends its request a byte at a time,
// or never finishes its headers, must not keep it from the others.
TEST(Server, SlowClientsHoldUpNoOne) {
  MetadataAPI api({}, regionStore());
  const std::string request = "GET /metadata/region HTTP/1.1\r\nHost: x\r\n\r\n";
  auto stalled = patientClient(api.Port());
  ASSERT_TRUE(stalled->SendRaw("GET /metadata/region HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  auto trickling = patientClient(api.Port());
  std::atomic<bool> trickled = false;
  std::thread trickler([&] {
    for (const char byte : request) {
      if (!trickling->SendRaw(std::string_view(&byte, 1))) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    trickled = true;
  });
  // While the two are under way, another client is answered at once, again and again.
  auto other = patientClient(api.Port());
  int answered = 0;
  while (!trickled && answered < 1000) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = other->Get("/metadata/region");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Body, R"({"value":"eu"})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ++answered;
    std::this_thread::sleep_for(5ms);
  }
  trickler.join();
  EXPECT_GT(answered, 10);
  // The trickled request, whole at last, is answered like any other; the stalled one is not.
  const auto slow = trickling->Read();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->Body, R"({"value":"eu"})");
  EXPECT_EQ(api.Log().Lines().size(), static_cast<size_t>(answered) + 1);
}

// A client that goes away in the middle of a request, by closing or by resetting its
// connection, leaves no descriptor behind, and only whole requests reach the request log.
TEST(Server, ClientsThatVanishMidRequestLeaveNoDescriptor) {
  // An answer far larger than the sockets' buffers: the server is still writing it when its
  // client goes.
  const auto store =
      StoreOf({{"region", boost::json::string("eu")}, {"big", boost::json::string(8 << 20, 'x')}});
  MetadataAPI api({}, store);
  struct Case {
    const char* name;
    const char* sent;
    size_t requests;  // whole requests in `sent`: only those are served and logged
  };
  const Case cases[] = {
      {"in the request line", "GET /metadata/reg", 0},
      {"in the headers", "GET /metadata/region HTTP/1.1\r\nHost: x\r\nX-A", 0},
      {"in a body", "POST /metadata HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789",
       0},
      {"in a chunked body",
       "POST /metadata HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 0},
      {"after 100 Continue",
       "POST /metadata HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       0},
      {"with answers unread",
       "GET /metadata/region HTTP/1.1\r\nHost: x\r\n\r\nGET /metadata HTTP/1.1\r\nHost: x\r\n\r\n",
       2},
      {"while the server writes", "GET /metadata/big HTTP/1.1\r\nHost: x\r\n\r\n", 1},
  };
  // Settle the server's own descriptors first.
  ASSERT_TRUE(HttpClient(api.Port()).Get("/metadata"));
  const int before = OpenDescriptors(::getpid());
  size_t logged = 1;
  for (const bool reset : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reset ? ", reset" : ", closed"));
      {
        HttpClient client(api.Port());
        ASSERT_TRUE(client.SendRaw(c.sent));
        // Let the server read what came, and serve what was whole, before the client goes.
        logged += c.requests;
        EXPECT_TRUE(Eventually([&] { return api.Log().Lines().size() == logged; }, 5s));
        std::this_thread::sleep_for(20ms);
        if (reset) {
          const linger hard{.l_onoff = 1, .l_linger = 0};
          ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
      }
      EXPECT_TRUE(Eventually([&] { return OpenDescriptors(::getpid()) <= before; }, 5s))
          << OpenDescriptors(::getpid()) << " descriptors open, " << before << " before";
    }
  }
  EXPECT_EQ(api.Log().Lines().size(), logged);
  const auto answer = HttpClient(api.Port()).Get("/metadata/region");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, 200);
}

// Sends `start`, then `more` over and over, until the server answers (or goes) or `most` bytes
// are sent; returns the bytes sent.
size_t sendUntilAnswered(HttpClient& client, const std::string& start, const std::string& more,
                         size_t most) {
  std::string block;
  while (block.size() < 4096) {
    block += more;
  }
  if (!client.SendRaw(start)) {
    return 0;
  }
  size_t sent = start.size();
  pollfd answer{.fd = client.Fd(), .events = POLLIN, .revents = 0};
  while (sent < most && ::poll(&answer, 1, 0) == 0 && client.SendRaw(block)) {
    sent += block.size();
  }
  return sent;
}

// A request that never ends, however its bytes come, is answered 400 and its connection closed
// once it passes the request's bounds: a client cannot make the daemon hold what it sends.
TEST(Server, RequestsThatNeverEndAreCutOff) {
  MetadataAPI api({}, regionStore());
  const std::string chunked =
      "GET /metadata HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;  // sent once
    std::string more;   // then sent for ever
  };
  const Case cases[] = {
      {"a chunk-size line", chunked + "1;", "a"},
      {"a trailer field", chunked + "0\r\nX-T: ", "a"},
      {"a trailer section", chunked + "0\r\n", "X-T: a\r\n"},
      {"one-byte chunks", chunked, "1\r\nx\r\n"},
      {"one-byte chunks with long extensions", chunked,
       "1;" + std::string(8000, 'e') + "\r\nx\r\n"},
      {"a chunk past the body limit", chunked + "100000\r\n", "x"},
      {"a body past the body limit",
       "POST /metadata HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n", "x"},
      {"a header section", "GET /metadata HTTP/1.1\r\nHost: x\r\n", "X-A: a\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = patientClient(api.Port(), 10);
    const timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(client->Fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int sendBuffer = 64 << 10;
    ::setsockopt(client->Fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const size_t sent = sendUntilAnswered(*client, c.start, c.more, 64 << 20);
    // The server reads some hundred KiB at most; the rest sat in the sockets' buffers.
    EXPECT_LT(sent, 8u << 20);
    const auto answer = client->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->StatusLine, "HTTP/1.1 400 Bad Request");
    // Closed, or reset for what the server left unread.
    char byte;
    const ssize_t n = ::recv(client->Fd(), &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
  }
  EXPECT_TRUE(api.Log().Lines().empty());
  const auto answer = HttpClient(api.Port()).Get("/metadata/region");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, 200);
}

#ifdef __GLIBC__
// What the allocator has handed out and not had back, over all its arenas.
size_t allocatedBytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Reads one answer of `fd` through a small buffer, keeping none of it; returns its status.
int drainAnswer(int fd) {
  std::string head;
  char buffer[64 << 10];
  size_t headerEnd;
  while ((headerEnd = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return 0;
    }
    head.append(buffer, static_cast<size_t>(n));
  }
  const size_t length = head.find("Content-Length: ");
  if (length == std::string::npos) {
    return 0;
  }
  size_t left = std::stoul(head.substr(length + 16)) - (head.size() - headerEnd - 4);
  while (left > 0) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, left), 0);
    if (n <= 0) {
      return 0;
    }
    left -= static_cast<size_t>(n);
  }
  return std::atoi(head.c_str() + 9);
}
#endif

// A connection that stays open after one large answer does not keep the buffers it grew.
TEST(Server, KeepAliveConnectionsGiveBackWhatALargeAnswerTook) {
#ifndef __GLIBC__
  GTEST_SKIP() << "reads glibc's allocator statistics";
#else
  constexpr size_t valueSize = 4 << 20;
  const size_t empty = allocatedBytes();
  const auto store = StoreOf({{"big", boost::json::string(valueSize, 'v')}});
  if (allocatedBytes() < empty + valueSize) {
    GTEST_SKIP() << "the allocator in use is not glibc's (a sanitizer's)";
  }
  MetadataAPI api({}, store);
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(patientClient(api.Port()));
    ASSERT_TRUE(clients.back()->Get("/metadata"));
  }
  const size_t before = allocatedBytes();
  for (const auto& client : clients) {
    ASSERT_TRUE(client->Send("GET", "/metadata/big"));
    EXPECT_EQ(drainAnswer(client->Fd()), 200);
  }
  // Each connection held its answer twice over (the body and the bytes sent): 32 MiB in all.
  EXPECT_TRUE(Eventually([&] { return allocatedBytes() < before + (4 << 20); }, 5s))
      << allocatedBytes() / 1024 << " KiB allocated, " << before / 1024 << " KiB before";
  for (const auto& client : clients) {
    const auto answer = client->Get("/metadata");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, 200);
  }
#endif
}

TEST(Server, StopEndsOpenConnections) {
  MetadataAPI api;
  auto running = std::make_unique<MetadataAPI>();
  HttpClient idle(running->Port());
  ASSERT_TRUE(idle.Connected());
  ASSERT_TRUE(idle.Get("/metadata"));
  const auto start = std::chrono::steady_clock::now();
  running.reset();  // stops the server and waits for its connection threads
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(idle.ClosedByPeer());
}

TEST(Server, ListenFailureNamesTheAddress) {
  auto r = router::New(logger::Logger(STDOUT_FILENO));
  MetadataAPI api;
  const auto taken = Server::Listen("127.0.0.1", api.Port(), r);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "listen tcp 127.0.0.1:" + std::to_string(api.Port()) +
                                      ": bind: address already in use");
  const auto bad = Server::Listen("not-an-address", 80, r);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("listen tcp not-an-address:80: "))
      << bad.error().Text();
}

}  // namespace
}  // namespace vmmeta::server
