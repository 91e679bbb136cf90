#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.h"
#include "logger/logger.h"
#include "metadata/metadata.h"
#include "router/router.h"
#include "server/server.h"
#include "support/scratch_file.h"

namespace vmmeta::testing {

// A server on 127.0.0.1 and a free port, serving `router` from a thread of its own; the log goes
// to a temporary file.
class RunningServer {
 public:
  explicit RunningServer(std::shared_ptr<router::Router> r, server::Options options = {}) {
    auto listening = server::Server::Listen("127.0.0.1", 0, r, options);
    EXPECT_TRUE(listening) << listening.error().Text();
    if (listening) {
      srv = *listening;
      thread = std::thread([s = srv] { (void)s->Serve(); });
    }
  }
  ~RunningServer() {
    if (srv) {
      srv->Stop();
      thread.join();
    }
  }
  uint16_t Port() const { return srv ? srv->Port() : 0; }
  server::Server& Get() { return *srv; }

 private:
  std::shared_ptr<server::Server> srv;
  std::thread thread;
};

// The metadata API as the daemon serves it, answering from `store`, with its log in a temporary
// file.
class MetadataAPI {
 public:
  explicit MetadataAPI(server::Options options = {}, std::shared_ptr<const metadata::Store> store =
                                                         std::make_shared<metadata::Store>())
      : router(makeRouter(log.Fd(), store)), running(router, options) {}
  uint16_t Port() const { return running.Port(); }
  const testkit::ScratchFile& Log() const { return log; }

 private:
  static std::shared_ptr<router::Router> makeRouter(
      int fd, const std::shared_ptr<const metadata::Store>& store) {
    auto r = router::New(logger::New(logger::LogLevel::Info, fd));
    api::AddMetadataRoutes(*r, store);
    return r;
  }

  testkit::ScratchFile log;
  std::shared_ptr<router::Router> router;
  RunningServer running;
};

// A fresh store holding `items`.
inline std::shared_ptr<metadata::Store> StoreOf(std::vector<metadata::Item> items) {
  auto store = std::make_shared<metadata::Store>();
  store->ReplaceMetadata(std::move(items));
  return store;
}

}  // namespace vmmeta::testing
