// Serves the metadata API of the vm_metadata library on 127.0.0.1:PORT, exactly as the daemon
// wires it, with a store of a few keys and the service's output (request log and JSON log) going
// to LOGFILE. Runs until SIGINT or SIGTERM. THREADS overrides the server's event-loop threads.
//
//   kivo-bench-http-server PORT LOGFILE [THREADS]
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "api/api.h"
#include "logger/logger.h"
#include "metadata/metadata.h"
#include "router/router.h"
#include "server/server.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PORT LOGFILE [THREADS]\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const int logFd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) {
    std::perror(argv[2]);
    return 1;
  }
  auto store = std::make_shared<vmmeta::metadata::Store>();
  store->ReplaceMetadata({
      {"instance-id", boost::json::string("i-0123456789")},
      {"name", boost::json::string("vm-1")},
      {"zone", boost::json::string("a")},
      {"region", boost::json::string("eu")},
  });
  auto router = vmmeta::router::New(vmmeta::logger::New(vmmeta::logger::LogLevel::Info, logFd));
  vmmeta::api::AddMetadataRoutes(*router, store);
  vmmeta::server::Options options;
  if (argc == 4) {
    options.Threads = std::atoi(argv[3]);
  }
  auto server = vmmeta::server::Server::Listen(
      "127.0.0.1", static_cast<uint16_t>(std::atoi(argv[1])), router, options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  std::thread([s = *server] {
    if (auto served = s->Serve(); !served) {
      std::fprintf(stderr, "%s\n", served.error().Text().c_str());
      std::_Exit(1);
    }
  }).detach();
  std::printf("listening on 127.0.0.1:%u\n", (*server)->Port());
  std::fflush(stdout);
  int signal = 0;
  while (sigwait(&stop, &signal) != 0) {
  }
  std::_Exit(0);
}
