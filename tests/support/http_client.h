#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

// Linux only (SOCK_CLOEXEC, MSG_NOSIGNAL): the tests that include it are listed as such.
namespace testkit {

struct HttpResponse {
  int Status = 0;
  std::string StatusLine;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : Headers) {
      if (n.size() == name.size() && ::strncasecmp(n.c_str(), name.data(), name.size()) == 0) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// A plain HTTP/1.1 client on one TCP connection, bytes as they are.
class HttpClient {
 public:
  // Connects to 127.0.0.1:`port`.
  explicit HttpClient(uint16_t port) {
    fd = vmcommon::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Takes a socket connected already; an empty one stands for a connection that failed.
  explicit HttpClient(vmcommon::UniqueFd connectedSocket)
      : fd(std::move(connectedSocket)), connected(fd.Valid()) {}

  [[nodiscard]] bool Connected() const { return connected; }
  [[nodiscard]] int Fd() const { return fd.Get(); }
  void Close() { fd.Reset(); }

  bool SendRaw(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends "METHOD target HTTP/1.1" with a Host header and `extra` header lines.
  bool Send(std::string_view method, std::string_view target, std::string_view extra = "") {
    std::string request = std::string(method) + " " + std::string(target) +
                          " HTTP/1.1\r\nHost: 169.254.169.254\r\n" + std::string(extra) + "\r\n";
    return SendRaw(request);
  }

  // Reads one answer; HEAD answers have no body whatever their Content-Length says.
  std::optional<HttpResponse> Read(bool head = false) {
    size_t headerEnd;
    while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        return std::nullopt;
      }
    }
    HttpResponse response;
    const std::string headLines = pending.substr(0, headerEnd);
    pending.erase(0, headerEnd + 4);
    size_t lineEnd = headLines.find("\r\n");
    response.StatusLine = headLines.substr(0, lineEnd);
    response.Status = std::atoi(response.StatusLine.substr(9, 3).c_str());
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = headLines.find("\r\n", start);
      const std::string line = headLines.substr(
          start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      response.Headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    size_t length = 0;
    if (const auto cl = response.Header("Content-Length"); cl && !head) {
      length = std::stoul(*cl);
    } else if (!head && response.Header("Connection") == "close") {
      while (fill()) {
      }
      length = pending.size();
    }
    while (pending.size() < length) {
      if (!fill()) {
        return std::nullopt;
      }
    }
    response.Body = pending.substr(0, length);
    pending.erase(0, length);
    return response;
  }

  std::optional<HttpResponse> Get(std::string_view target, std::string_view extra = "") {
    if (!Send("GET", target, extra)) {
      return std::nullopt;
    }
    return Read();
  }

  // True when the server has closed the connection (reads end of file).
  bool ClosedByPeer() {
    while (fill()) {
    }
    return eof;
  }

  // Whether an answer, or the end, is waiting to be read.
  bool Readable() {
    if (!pending.empty()) {
      return true;
    }
    pollfd p{.fd = fd.Get(), .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  bool fill() {
    char buffer[4096];
    const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof = n == 0;
      return false;
    }
    pending.append(buffer, static_cast<size_t>(n));
    return true;
  }

  vmcommon::UniqueFd fd;
  bool connected = false;
  bool eof = false;
  std::string pending;
};

}  // namespace testkit
