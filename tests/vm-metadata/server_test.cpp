#include "server/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "metadata/processor.h"
#include "server_fixture.h"
#include "test_util.h"

namespace vmmeta::server {
namespace {

using namespace std::chrono_literals;
using vmmeta::testing::HttpClient;
using vmmeta::testing::MetadataAPI;

void storeRegion() { metadata::ReplaceMetadata({{"region", boost::json::string("eu")}}); }

TEST(Server, KeepsConnectionsAliveAndAnswersInOrder) {
  storeRegion();
  MetadataAPI api;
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

TEST(Server, ClosesWhenTheClientAsksOrSpeaksHttp10) {
  storeRegion();
  MetadataAPI api;
  struct Case {
    const char* request;
    bool closes;
    const char* connectionHeader;
  };
  const Case cases[] = {
      {"GET /metadata HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET /metadata HTTP/1.0\r\n\r\n", true, "close"},
      {"GET /metadata HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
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
  storeRegion();
  MetadataAPI api;
  const char* requests[] = {
      "G(ET /metadata HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /meta data HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /metadata HTTP/1.1\nHost: x\n\n",
      "GET /metadata HTTP/1.1\r\nHost: x\x01y\r\n\r\n",
      "GET /metadata HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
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
  // Nothing of that reached the router, and the server still serves.
  EXPECT_TRUE(api.Log().Lines().empty());
  HttpClient client(api.Port());
  const auto answer = client.Get("/metadata/region");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, 200);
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
  storeRegion();
  MetadataAPI api;
  HttpClient client(api.Port());
  const std::string body(3 << 20, 'b');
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
  storeRegion();
  MetadataAPI api;
  HttpClient client(api.Port());
  ASSERT_TRUE(client.SendRaw(
      "POST /metadata HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  const auto interim = client.Read(/*head=*/true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->StatusLine, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.SendRaw("hello"));
  const auto answer = client.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, 405);
}

class ServerLoops : public ::testing::TestWithParam<int> {};

TEST_P(ServerLoops, ServesConnectionsConcurrently) {
  storeRegion();
  MetadataAPI api({.Threads = GetParam()});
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
TEST_P(ServerLoops, LogsEachRequestBeforeItsAnswer) {
  storeRegion();
  MetadataAPI api({.Threads = GetParam()});
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 10; ++i) {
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
      EXPECT_NE(api.Log().Read().find("[" + id(round, i) + "]"), std::string::npos) << id(round, i);
    }
  }
  EXPECT_EQ(api.Log().Lines().size(), 30u);
}

INSTANTIATE_TEST_SUITE_P(OneAndTwo, ServerLoops, ::testing::Values(1, 2));

TEST(Server, ClientsThatGoAwayCostNothing) {
  storeRegion();
  MetadataAPI api;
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
