// The metadata service's HTTP handling, two ways. An input whose first byte is even goes, as raw
// bytes, through a real connection to the real server on the loopback (Beast's parser, the request
// built from it, the router, the answer): every answer must come within seconds and be a
// well-formed HTTP/1.1 answer with an expected status. An odd first byte builds a request from
// the input's lines (method, target, header lines) and hands it straight to the router, which
// sees bytes there that the parser would refuse. Either way a 500 must be an answer of the
// handlers, never a caught failure, and every JSON body must parse strictly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api.h"
#include "common/unique_fd.h"
#include "fuzz_check.h"
#include "logger/logger.h"
#include "metadata/metadata.h"
#include "router/router.h"
#include "server/server.h"

namespace {

namespace json = boost::json;
using vmcommon::UniqueFd;
using vmmeta::router::Headers;

// The service as the daemon runs it, with a few stored values; its logs go to /dev/null. Made
// once and never torn down: the serving thread lives as long as the fuzzing process.
struct service {
  std::shared_ptr<vmmeta::router::Router> router;
  std::shared_ptr<vmmeta::server::Server> server;
};

const service& theService() {
  static const service* const running = [] {
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(devNull >= 0);
    auto* s = new service;
    // The daemon's own name, and one as an operator adds it (the corpus's requests use "x").
    s->router = vmmeta::router::New(vmmeta::logger::New(vmmeta::logger::LogLevel::Trace, devNull),
                                    {.HostNames = {"169.254.169.254", "x"}});
    auto store = std::make_shared<vmmeta::metadata::Store>();
    vmmeta::api::AddMetadataRoutes(*s->router, store);
    store->ReplaceMetadata({
        {"region", json::value("eu-west-1")},
        {"Stra\xc3\x9f"
         "e",
         json::value(1.5)},
        {"\xce\xa3\xce\x91\xce\xa3", json::value({{"a", json::array{1.0, "b", nullptr}}})},
        {"empty", json::value("")},
    });
    auto listening = vmmeta::server::Server::Listen("127.0.0.1", 0, s->router);
    FUZZ_CHECK(listening);
    s->server = *listening;
    std::thread([server = s->server] { (void)server->Serve(); }).detach();
    return s;
  }();
  return *running;
}

bool allowedStatus(int status) {
  return status == 200 || status == 400 || status == 403 || status == 404 || status == 405 ||
         status == 500;
}

// A body that the router's handlers wrote: JSON bodies parse strictly (UTF-8 included), and a 500
// carries the handlers' error object; an empty 500 is the router's catch of a failure.
void checkAnswer(int status, std::string_view contentType, std::string_view body, bool head) {
  FUZZ_CHECK(allowedStatus(status));
  if (contentType == "application/json" && !head) {
    boost::system::error_code ec;
    const json::value parsed = json::parse(body, ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(parsed.is_object());
  }
  if (status == 500 && !head) {
    FUZZ_CHECK(contentType == "application/json");
  }
  if (status == 403 && !head) {
    FUZZ_CHECK(body == "403 forbidden: the request's host is not a name of the metadata service\n");
  }
}

// Sends `request` and shuts the sending side; returns all that came back until the server
// closed. Reads while writing, so that answers to many pipelined requests never block either side.
std::string exchange(uint16_t port, std::string_view request) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  FUZZ_CHECK(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Interrupted by one of libFuzzer's timer signals, the connection is still being made: wait
    // for it and take its outcome.
    int error = errno;
    if (error == EINTR) {
      pollfd wait{fd.Get(), POLLOUT, 0};
      while (::poll(&wait, 1, 10000) < 0 && errno == EINTR) {
      }
      socklen_t size = sizeof error;
      FUZZ_CHECK(::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0);
    }
    if (error != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(error));
      FUZZ_CHECK(!"the server takes connections");
    }
  }
  // Closed with a reset once the server has closed its side: hundreds of thousands of
  // connections must not leave the loopback's ports in TIME_WAIT.
  const linger abort{1, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  FUZZ_CHECK(::fcntl(fd.Get(), F_SETFL, O_NONBLOCK) == 0);
  bool sending = true;
  if (request.empty()) {
    ::shutdown(fd.Get(), SHUT_WR);
    sending = false;
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pollfd wait{fd.Get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = ::poll(&wait, 1, 1000);
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);  // the server hangs
    if (ready <= 0) {
      continue;
    }
    if (sending && (wait.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL);
      if (n > 0) {
        request.remove_prefix(static_cast<size_t>(n));
      }
      if (n < 0 || request.empty()) {
        // Sent, or the server has closed its side (after a 400): either way nothing more goes.
        ::shutdown(fd.Get(), SHUT_WR);
        sending = false;
      }
    }
    if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[16384];
      const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        answer.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || errno == ECONNRESET || errno == EPIPE) {
        return answer;
      }
      FUZZ_CHECK(errno == EAGAIN || errno == EINTR);
    }
  }
}

// Checks a stream of answers. Only the first request is known to be HEAD or not; past it, an
// answer is taken to carry the body its length announces when what follows that body fits.
void checkAnswers(std::string_view stream, bool firstIsHead) {
  bool head = firstIsHead;
  while (!stream.empty()) {
    FUZZ_CHECK(stream.starts_with("HTTP/1.1 "));
    const size_t end = stream.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    const std::string_view header = stream.substr(0, end + 2);
    stream.remove_prefix(end + 4);
    FUZZ_CHECK(header.size() >= 13 && header[12] == ' ');
    const std::string_view code = header.substr(9, 3);
    FUZZ_CHECK(code.find_first_not_of("0123456789") == std::string_view::npos);
    const int status = std::atoi(std::string(code).c_str());
    std::string_view contentType;
    size_t length = 0;
    bool hasLength = false;
    for (size_t at = header.find("\r\n") + 2; at < header.size();) {
      const size_t lineEnd = header.find("\r\n", at);
      const std::string_view line = header.substr(at, lineEnd - at);
      at = lineEnd + 2;
      const size_t colon = line.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos);
      if (line.substr(0, colon) == "Content-Type") {
        contentType = line.substr(colon + 2);
      } else if (line.substr(0, colon) == "Content-Length") {
        hasLength = true;
        length = std::strtoul(std::string(line.substr(colon + 2)).c_str(), nullptr, 10);
      }
    }
    if (!hasLength) {
      // Delimited by the close: the answer to a request that could not be parsed.
      FUZZ_CHECK(status == 400);
      checkAnswer(status, contentType, stream, head);
      return;
    }
    // A HEAD answer announces a length but carries no body.
    if (!head && length <= stream.size() &&
        (length == stream.size() || stream.substr(length).starts_with("HTTP/1.1 ") ||
         !stream.starts_with("HTTP/1.1 "))) {
      checkAnswer(status, contentType, stream.substr(0, length), false);
      stream.remove_prefix(length);
    } else {
      checkAnswer(status, contentType, {}, true);
    }
    head = false;
  }
}

// Collects what the router answers when called directly.
class recorder final : public vmmeta::router::ResponseWriter {
 public:
  Headers& Header() override { return header; }
  void WriteHeader(int code) override {
    if (status == 0) {
      status = code;
      contentType = std::string(header.Get("Content-Type"));
    }
  }
  size_t Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
    return data.size();
  }

  int status = 0;
  std::string contentType;
  std::string body;

 private:
  Headers header;
};

void direct(std::string_view input) {
  std::vector<std::string_view> lines;
  while (!input.empty()) {
    const size_t end = input.find('\n');
    lines.push_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  vmmeta::router::Request request;
  request.Method = lines.size() > 0 ? std::string(lines[0]) : "GET";
  request.Target = lines.size() > 1 ? std::string(lines[1]) : "/metadata";
  request.RemoteAddr = "127.0.0.1:40000";
  for (size_t i = 2; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    request.Header.Add(
        std::string(lines[i].substr(0, colon)),
        colon == std::string_view::npos ? std::string() : std::string(lines[i].substr(colon + 1)));
  }
  request.Host = vmmeta::router::RequestHost(request.Target, request.Header.Get("Host"));
  recorder answer;
  theService().router->ServeHTTP(answer, request);
  answer.WriteHeader(200);
  checkAnswer(answer.status, answer.contentType, answer.body, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view input = kivofuzz::AsText(data + 1, size - 1);
  if ((data[0] & 1) != 0) {
    direct(input);
    return 0;
  }
  const std::string answers = exchange(theService().server->Port(), input);
  checkAnswers(answers, input.starts_with("HEAD "));
  return 0;
}
