// The one translation unit of the service that includes Beast: its HTTP/1.1 parser reads the
// requests; answers are small and written whole by hand.
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <thread>

#include "common/eintr.h"
#include "common/format.h"

namespace vmmeta::server {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using vmcommon::UniqueFd;

#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Where close-on-exec cannot be asked for at creation, it is set at once; the agent's
// spawner closes inherited descriptors in the child as well.
[[maybe_unused]] void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

void setNoSigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

UniqueFd openSocket(int family) {
#ifdef SOCK_CLOEXEC
  return UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  UniqueFd fd(::socket(family, SOCK_STREAM, 0));
  if (fd) {
    setCloseOnExec(fd.Get());
  }
  return fd;
#endif
}

UniqueFd acceptConnection(int listenFd, sockaddr_storage& peer) {
  socklen_t length = sizeof peer;
  auto* address = reinterpret_cast<sockaddr*>(&peer);
#ifdef SOCK_CLOEXEC
  return UniqueFd(::accept4(listenFd, address, &length, SOCK_CLOEXEC));
#else
  UniqueFd fd(::accept(listenFd, address, &length));
  if (fd) {
    setCloseOnExec(fd.Get());
  }
  return fd;
#endif
}

// "ip:port", with brackets around an IPv6 address.
std::string formatAddress(const sockaddr_storage& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    return fmt::format("[{}]:{}", text.data(), ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
  return fmt::format("{}:{}", text.data(), ntohs(in->sin_port));
}

// A connected socket as Beast's synchronous reads want it.
class socketStream {
 public:
  explicit socketStream(int descriptor) : fd(descriptor) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    const boost::asio::mutable_buffer buffer = *boost::asio::buffer_sequence_begin(buffers);
    const ssize_t n =
        vmcommon::RetryEintr([&] { return ::recv(fd, buffer.data(), buffer.size(), 0); });
    if (n < 0) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    if (n == 0 && buffer.size() > 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    return static_cast<size_t>(n);
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

 private:
  int fd;
};

// A request body that is counted and dropped: no handler of the service reads one.
struct discardBody {
  using value_type = uint64_t;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : size(body) {}
    void init(const boost::optional<uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const size_t n = boost::asio::buffer_size(buffers);
      size += n;
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& size;
  };
};

// Sends all of `data`; false when the peer has gone.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n =
        vmcommon::RetryEintr([&] { return ::send(fd, data.data(), data.size(), sendFlags); });
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The Date header's value, "Mon, 02 Jan 2006 15:04:05 GMT", made once per second per thread.
std::string_view httpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local std::array<char, 40> cached{};
  thread_local size_t cachedLength = 0;
  const time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto end = fmt::format_to_n(cached.data(), cached.size(),
                                      "{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT",
                                      days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon],
                                      utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    cachedLength = end.size;
    cachedSecond = now;
  }
  return {cached.data(), cachedLength};
}

// Collects a handler's answer; the connection sends it whole once the router returns.
class bufferedResponse final : public router::ResponseWriter {
 public:
  router::Headers& Header() override { return header; }
  void WriteHeader(int code) override {
    if (status != 0) {
      return;
    }
    status = code;
    sent = header;
  }
  size_t Write(std::string_view data) override {
    WriteHeader(200);
    if (bodyAllowed()) {
      body.append(data);
    }
    return data.size();
  }

  // The status line, the headers and (unless `head`) the body.
  std::string Serialize(bool head, bool close, bool http10) {
    WriteHeader(200);
    std::string out;
    out.reserve(160 + body.size());
    std::string_view text = router::StatusText(status);
    fmt::format_to(std::back_inserter(out), "HTTP/1.1 {:03d} {}\r\n", status,
                   text.empty() ? "status code" : text);
    for (const auto& [name, value] : sent.All()) {
      out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("Date: ").append(httpDate()).append("\r\n");
    if (bodyAllowed()) {
      fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", body.size());
    }
    if (close) {
      out.append("Connection: close\r\n");
    } else if (http10) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    if (!head) {
      out.append(body);
    }
    return out;
  }

 private:
  bool bodyAllowed() const { return !(status < 200 || status == 204 || status == 304); }

  int status = 0;
  router::Headers header;
  router::Headers sent;  // the header as it was when the status was set
  std::string body;
};

constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

// Whether the failure of a read is the client's malformed request, which gets an answer, and
// not the connection's end or loss.
bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

Server::Server(UniqueFd listenFd, UniqueFd wakeReadFd, UniqueFd wakeWriteFd, uint16_t boundPort,
               std::shared_ptr<const router::Router> r)
    : listener(std::move(listenFd)),
      wakeRead(std::move(wakeReadFd)),
      wakeWrite(std::move(wakeWriteFd)),
      port(boundPort),
      router(std::move(r)) {}

Server::~Server() = default;

vmcommon::Result<std::shared_ptr<Server>> Server::Listen(const std::string& address, uint16_t port,
                                                         std::shared_ptr<const router::Router> r) {
  const std::string hostPort = address.find(':') == std::string::npos
                                   ? fmt::format("{}:{}", address, port)
                                   : fmt::format("[{}]:{}", address, port);
  const auto failure = [&](std::string_view op, int errnum) {
    return vmcommon::Error(
        fmt::format("listen tcp {}: {}: {}", hostPort, op, vmcommon::ErrnoText(errnum)));
  };
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    length = sizeof *in;
  } else if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    length = sizeof *in6;
  } else {
    return vmcommon::Error(
        fmt::format("listen tcp {}: address {}: no suitable address found", hostPort, address));
  }
  UniqueFd fd = openSocket(storage.ss_family);
  if (!fd) {
    return failure("socket", errno);
  }
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return failure("bind", errno);
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return failure("listen", errno);
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  const uint16_t boundPort =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  int pipeFds[2];
#ifdef SOCK_CLOEXEC  // the systems that have it have pipe2 as well
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return failure("pipe", errno);
  }
#else
  if (::pipe(pipeFds) != 0) {
    return failure("pipe", errno);
  }
  setCloseOnExec(pipeFds[0]);
  setCloseOnExec(pipeFds[1]);
#endif
  return std::make_shared<Server>(std::move(fd), UniqueFd(pipeFds[0]), UniqueFd(pipeFds[1]),
                                  boundPort, std::move(r));
}

vmcommon::Result<void> Server::Serve() {
  auto self = shared_from_this();
  for (;;) {
    std::array<pollfd, 2> waits{{{listener.Get(), POLLIN, 0}, {wakeRead.Get(), POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return vmcommon::Error(fmt::format("poll: {}", vmcommon::ErrnoText(errno)));
    }
    if (waits[1].revents != 0) {
      return vmcommon::Ok();
    }
    if (waits[0].revents == 0) {
      continue;
    }
    sockaddr_storage peer{};
    UniqueFd connection = acceptConnection(listener.Get(), peer);
    if (!connection) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait for connections to end, as other
        // servers do, rather than give up serving.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return vmcommon::Error(fmt::format("accept tcp {}: {}", port, vmcommon::ErrnoText(err)));
    }
    const int on = 1;
    ::setsockopt(connection.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setNoSigpipe(connection.Get());
    const std::string remote = formatAddress(peer);
    const int fd = connection.Get();
    {
      std::lock_guard lock(connectionsMutex);
      if (stopping) {
        return vmcommon::Ok();
      }
      connections.insert(fd);
      ++connectionThreads;
    }
    try {
      std::thread([self, owned = std::move(connection), remote]() mutable {
        self->serveConnection(owned.Get(), remote);
        std::lock_guard lock(self->connectionsMutex);
        self->connections.erase(owned.Get());
        owned.Reset();
        if (--self->connectionThreads == 0) {
          self->connectionsDone.notify_all();
        }
      }).detach();
    } catch (const std::exception&) {
      // No thread to be had: this connection is dropped, the next may fare better.
      std::lock_guard lock(connectionsMutex);
      connections.erase(fd);
      --connectionThreads;
      connection.Reset();
    }
  }
}

void Server::Stop() {
  std::unique_lock lock(connectionsMutex);
  if (!stopping) {
    stopping = true;
    const char wake = 1;
    (void)::write(wakeWrite.Get(), &wake, 1);
    for (const int fd : connections) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  connectionsDone.wait(lock, [&] { return connectionThreads == 0; });
}

void Server::serveConnection(int fd, const std::string& remoteAddr) {
  socketStream stream(fd);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<discardBody> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) {
      if (isParseError(ec)) {
        (void)sendAll(fd, badRequest);
      }
      return;
    }
    const auto& message = parser.get();
    router::Request request;
    request.Method = std::string(message.method_string());
    request.Target = std::string(message.target());
    request.Proto = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    request.RemoteAddr = remoteAddr;
    for (const auto& field : message) {
      request.Header.Add(std::string(field.name_string()), std::string(field.value()));
    }
    request.Host = router::RequestHost(request.Target, request.Header.Get("Host"));
    const bool keepAlive = message.keep_alive();

    bufferedResponse answer;
    try {
      router->ServeHTTP(answer, request);
    } catch (const std::exception&) {
      // The router answers its own failures; this guards the connection thread alone.
      answer.WriteHeader(500);
    }
    if (!sendAll(fd,
                 answer.Serialize(request.Method == "HEAD", !keepAlive, message.version() == 10)) ||
        !keepAlive) {
      return;
    }
  }
}

}  // namespace vmmeta::server
