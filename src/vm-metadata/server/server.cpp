// The one translation unit of the service that includes Asio and Beast: Beast's HTTP/1.1 parser
// reads the requests, Asio's event loops drive one coroutine per connection; answers are small
// and written whole by hand.

#include "server/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/optional/optional.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "common/cloexec_fd.h"
#include "common/format.h"
#include "common/no_sigpipe.h"
#include "common/return_free_memory.h"
#include "common/second_stamp.h"

namespace vmmeta::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using vmcommon::UniqueFd;

// Sockets and tasks on a loop's own executor type, which saves the type-erased dispatch of
// every completion.
using loopExecutor = asio::io_context::executor_type;
using socketType = asio::basic_stream_socket<tcp, loopExecutor>;
template <class T>
using task = asio::awaitable<T, loopExecutor>;
constexpr auto awaitTuple = asio::as_tuple(asio::use_awaitable_t<loopExecutor>());
// The accepting task is not on a hot path and keeps the general executor.
constexpr auto acceptTuple = asio::as_tuple(asio::use_awaitable);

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

// Beast's parser, with the request line and the header fields going straight into the router's
// request: Beast's own message would hold them first, each field in an allocation of its own, only
// to be copied. A body is counted and dropped: no handler of the service reads one.
class requestReader final : public http::basic_parser<true> {
 public:
  explicit requestReader(router::Request& r) : request(r) { request.Header.Clear(); }

  // The protocol version, 10 or 11.
  [[nodiscard]] int Version() const { return version; }

  // Whether the client waits for "100 Continue" before it sends the body.
  [[nodiscard]] bool ExpectsContinue() const {
    return beast::iequals(first(expect), "100-continue");
  }

  // Whether the connection stays open after the answer, as the first Connection field says.
  [[nodiscard]] bool KeepAlive() const {
    http::token_list tokens{first(connection)};
    return version < 11 ? tokens.exists("keep-alive") : !tokens.exists("close");
  }

  // The value of the first Host field, or the empty text.
  [[nodiscard]] std::string_view Host() const {
    const beast::string_view value = first(host);
    return {value.data(), value.size()};
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int protocol, boost::system::error_code&) override {
    request.Method.assign(method.data(), method.size());
    request.Target.assign(target.data(), target.size());
    version = protocol;
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field known, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    // The fields that the server reads itself are noted as they come, so that it need not look
    // for them among the others.
    const size_t at = request.Header.All().size();
    if (known == http::field::host && host == none) {
      host = at;
    } else if (known == http::field::connection && connection == none) {
      connection = at;
    } else if (known == http::field::expect && expect == none) {
      expect = at;
    }
    request.Header.Add(std::string(name.data(), name.size()),
                       std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<uint64_t>&, boost::system::error_code& ec) override {
    ec = {};
  }
  size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(uint64_t, beast::string_view, boost::system::error_code& ec) override {
    ec = {};
  }
  size_t on_chunk_body_impl(uint64_t, beast::string_view body,
                            boost::system::error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(boost::system::error_code& ec) override { ec = {}; }

  // The fields of a chunked body's trailer. Newer Beast hands them here, apart from the header's,
  // so that they never carry a header field's meaning (Host, Connection, Content-Length); it
  // makes this function pure, and Boost 1.81's Beast, which has no such function and passes
  // trailer fields to on_field_impl, never calls it. Hence no `override`.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
  void on_trailer_field_impl(http::field, beast::string_view name, beast::string_view value,
                             boost::system::error_code& ec) {
    ec = {};
    request.Header.Add(std::string(name.data(), name.size()),
                       std::string(value.data(), value.size()));
  }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

  // The value of the field at `index` of the request's header, or the empty text.
  [[nodiscard]] beast::string_view first(size_t index) const {
    if (index == none) {
      return {};
    }
    const std::string& value = request.Header.All()[index].second;
    return {value.data(), value.size()};
  }

  static constexpr size_t none = ~size_t{0};
  router::Request& request;
  int version = 11;
  size_t host = none;
  size_t connection = none;
  size_t expect = none;
};

// The Date header's line, "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n".
size_t writeDateLine(std::time_t second, char* out) {
  std::tm utc{};
  gmtime_r(&second, &utc);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format_to_n(out, vmcommon::SecondStamp::Capacity,
                          "Date: {}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT\r\n",
                          days[utc.tm_wday], utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900,
                          utc.tm_hour, utc.tm_min, utc.tm_sec)
      .size;
}

std::string_view dateLine() {
  thread_local vmcommon::SecondStamp stamp(writeDateLine);
  return stamp.Now();
}

// The status line of an answer, made again only when the status differs from the last one's.
std::string_view statusLine(int status) {
  thread_local int madeFor = -1;
  thread_local std::string line;
  if (status != madeFor) {
    const std::string_view text = router::StatusText(status);
    line.assign("HTTP/1.1 ");
    vmcommon::AppendDecimal(line, static_cast<uint64_t>(status));
    line.append(" ").append(text.empty() ? "status code" : text).append("\r\n");
    madeFor = status;
  }
  return line;
}

// Collects a handler's answer; the connection sends it whole once the router returns. Header
// changes after the status has been set go to a scratch copy that is never sent.
class bufferedResponse final : public router::ResponseWriter {
 public:
  router::Headers& Header() override { return status == 0 ? header : late; }
  void WriteHeader(int code) override {
    if (status == 0) {
      status = code;
    }
  }
  size_t Write(std::string_view data) override {
    WriteHeader(200);
    if (bodyAllowed()) {
      body.append(data);
    }
    return data.size();
  }

  // Ready for the next answer; the buffers are kept (the connection drops them when too large).
  void Reset() {
    status = 0;
    header.Clear();
    late.Clear();
    body.clear();
  }

  // Appends the status line, the headers and (unless `head`) the body to `out`. The literals are
  // views, so that none is measured again on every answer.
  void Serialize(std::string& out, bool head, bool close, bool http10) {
    using namespace std::string_view_literals;
    WriteHeader(200);
    out.append(statusLine(status));
    for (const auto& [name, value] : header.All()) {
      out.append(name).append(": "sv).append(value).append("\r\n"sv);
    }
    out.append(dateLine());
    if (bodyAllowed()) {
      out.append("Content-Length: "sv);
      vmcommon::AppendDecimal(out, body.size());
      out.append("\r\n"sv);
    }
    if (close) {
      out.append("Connection: close\r\n"sv);
    } else if (http10) {
      out.append("Connection: keep-alive\r\n"sv);
    }
    out.append("\r\n"sv);
    if (!head) {
      out.append(body);
    }
  }

 private:
  [[nodiscard]] bool bodyAllowed() const {
    return !(status < 200 || status == 204 || status == 304);
  }

  int status = 0;
  router::Headers header;
  router::Headers late;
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

constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// What one request may make a connection read and hold. The API's requests are a request line and
// a few headers with no body; these bounds are far above anything its clients send, and keep one
// client from growing the daemon's memory: past any of them the request is malformed.
constexpr uint32_t headerLimit = 64 * 1024;          // the request line and the header fields
constexpr uint64_t bodyLimit = uint64_t{64} * 1024;  // body bytes, counted and dropped as they come
// What the parser holds back once the header is complete: an unfinished chunk-size line with its
// extensions, or the trailer section, which it takes only whole.
constexpr size_t heldLimit = size_t{16} * 1024;
// Every byte of one request, chunk framing and trailers included.
constexpr size_t requestLimit = size_t{256} * 1024;
constexpr size_t readSize = size_t{16} * 1024;

// Reads one request into `parser`, starting with what `buffer` holds already (a client may send
// the next request before it has the answer to this one); `parsed` counts the bytes it takes.
// Returns the read or parse error; http::error::buffer_overflow when the request outgrows its
// bounds.
task<boost::system::error_code> readRequest(socketType& socket, beast::flat_buffer& buffer,
                                            requestReader& parser, size_t& parsed) {
  bool continueSent = false;
  parsed = 0;
  for (;;) {
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      parsed += used;
      if (!ec && parser.is_done()) {
        co_return ec;
      }
      if (ec && ec != http::error::need_more) {
        co_return ec;
      }
      if (!ec && used > 0) {
        continue;
      }
    }
    // All that is buffered now is this request's and waits for more of it. Before the header is
    // complete the parser enforces its own limit.
    if (parsed + buffer.size() > requestLimit ||
        (parser.is_header_done() && buffer.size() > heldLimit)) {
      co_return boost::system::error_code(http::error::buffer_overflow);
    }
    if (!continueSent && parser.is_header_done() && parser.ExpectsContinue()) {
      // The client waits for this before it sends the body.
      continueSent = true;
      const auto [writeError, written] =
          co_await asio::async_write(socket, asio::buffer(continueAnswer), awaitTuple);
      if (writeError) {
        co_return writeError;
      }
    }
    const auto [readError, n] =
        co_await socket.async_read_some(buffer.prepare(readSize), awaitTuple);
    buffer.commit(n);
    if (readError == asio::error::eof) {
      // A client that closes between requests has sent nothing of a next one.
      if (!parser.got_some()) {
        co_return boost::system::error_code(http::error::end_of_stream);
      }
      parser.put_eof(ec);
      co_return ec ? ec : boost::system::error_code(http::error::partial_message);
    }
    if (readError) {
      co_return readError;
    }
  }
}

// Sends what the socket takes of `data` at once and drops that from `data`; the error, unless
// the socket only had no room.
boost::system::error_code sendNow(socketType& socket, std::string_view& data) {
  boost::system::error_code ec;
  const size_t n = socket.write_some(asio::buffer(data), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    return {};
  }
  data.remove_prefix(ec ? 0 : n);
  return ec;
}

// Sends the rest of `data` once the socket has room.
task<boost::system::error_code> sendRest(socketType& socket, std::string_view data) {
  const auto [writeError, written] =
      co_await asio::async_write(socket, asio::buffer(data), awaitTuple);
  co_return writeError;
}

// Sends all of `data`: at once when the socket takes it, which is the usual case, else by
// waiting for room.
task<boost::system::error_code> writeAll(socketType& socket, std::string_view data) {
  if (const boost::system::error_code ec = sendNow(socket, data); ec || data.empty()) {
    co_return ec;
  }
  co_return co_await sendRest(socket, data);
}

// Open connections of the process and the most there were since memory was last given back.
std::atomic<int> openConnections = 0;
std::atomic<int> busiestSinceTrim = 0;
// Below this many connections at once there is too little freed memory to be worth a trim.
constexpr int trimAfter = 64;

// Counts a connection for as long as it lives. When the last of a burst of connections ends,
// the memory their buffers and tasks took goes back to the system: the allocator would keep it
// for the life of an agent that idles in every guest.
class connectionCount {
 public:
  connectionCount() {
    const int open = openConnections.fetch_add(1, std::memory_order_relaxed) + 1;
    int busiest = busiestSinceTrim.load(std::memory_order_relaxed);
    while (open > busiest &&
           !busiestSinceTrim.compare_exchange_weak(busiest, open, std::memory_order_relaxed)) {
    }
  }
  ~connectionCount() {
    if (openConnections.fetch_sub(1, std::memory_order_relaxed) == 1 &&
        busiestSinceTrim.exchange(0, std::memory_order_relaxed) >= trimAfter) {
      vmcommon::ReturnFreeMemory();
    }
  }
  connectionCount(const connectionCount&) = delete;
  connectionCount& operator=(const connectionCount&) = delete;
};

// A buffer that one large request or answer grew past this is given back once that request is
// served: a keep-alive connection otherwise holds its largest answer for as long as it stays.
constexpr size_t keptCapacity = size_t{64} * 1024;

// Puts a new `value` in place and frees what the old one held (assigning an empty string keeps
// the old capacity).
template <class T>
void giveBack(T& value) {
  T fresh;
  std::swap(value, fresh);
}

// An event loop and the number of connections it serves, which only its own thread touches.
struct eventLoop {
  int connections = 0;  // declared first: the loop's tasks still count down as it is destroyed
  asio::io_context context{1};
};

// Counts a connection on its loop for as long as it lives.
class loopShare {
 public:
  explicit loopShare(eventLoop& l) : loop(l) { ++loop.connections; }
  ~loopShare() { --loop.connections; }
  loopShare(const loopShare&) = delete;
  loopShare& operator=(const loopShare&) = delete;
  // Whether other connections share the loop.
  [[nodiscard]] bool Shared() const { return loop.connections > 1; }

 private:
  eventLoop& loop;
};

// One connection: its requests one after another until it closes, fails or asks to close.
task<void> serveConnection(socketType socket, std::string remoteAddr,
                           std::shared_ptr<const router::Router> router, eventLoop& loop) {
  const connectionCount counted;
  const loopShare share(loop);
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  beast::flat_buffer buffer;
  std::string out;
  // One request and one answer, reused: their buffers are allocated once per connection, and
  // again only after one outgrew keptCapacity.
  router::Request request;
  bufferedResponse answer;
  for (;;) {
    requestReader parser(request);
    parser.eager(true);
    parser.header_limit(headerLimit);
    parser.body_limit(bodyLimit);
    size_t requestSize = 0;
    const boost::system::error_code readError =
        co_await readRequest(socket, buffer, parser, requestSize);
    if (readError) {
      if (isParseError(readError)) {
        co_await writeAll(socket, badRequest);
      }
      co_return;
    }
    request.Proto.assign(parser.Version() == 10 ? std::string_view("HTTP/1.0")
                                                : std::string_view("HTTP/1.1"));
    request.RemoteAddr.assign(remoteAddr);
    request.Host = router::RequestHost(request.Target, parser.Host());
    request.RequestID.clear();
    request.Deadline = {};
    request.Route.RoutePath.clear();
    request.Route.URLParams.clear();
    const bool keepAlive = parser.KeepAlive();

    answer.Reset();
    try {
      router->ServeHTTP(answer, request);
    } catch (const std::exception&) {
      // The router answers its own failures; this guards the event loop alone.
      answer.WriteHeader(500);
    }
    out.clear();
    answer.Serialize(out, request.Method == "HEAD", !keepAlive, parser.Version() == 10);
    // Let the other connections whose requests came in with this one be served and logged, then
    // write all their log lines at once, before the first of the answers. A connection alone on
    // its loop has no one to wait for: the round through the loop would only cost it a look at
    // the descriptors, a system call, for nothing.
    if (share.Shared()) {
      co_await asio::post(socket.get_executor(), asio::use_awaitable_t<loopExecutor>());
    }
    router::RequestLogBatch::Flush();
    // The answer goes out here without a task of its own unless the socket is full.
    std::string_view unsent = out;
    boost::system::error_code sendError = sendNow(socket, unsent);
    if (!sendError && !unsent.empty()) {
      sendError = co_await sendRest(socket, unsent);
    }
    if (sendError || !keepAlive) {
      co_return;
    }
    if (requestSize > keptCapacity || out.capacity() > keptCapacity ||
        buffer.capacity() > keptCapacity) {
      giveBack(request);
      giveBack(answer);
      giveBack(out);
      buffer.shrink_to_fit();  // keeps what the client has sent of its next request
    }
  }
}

// Hands a new connection to its event loop, which starts the connection's task there. The
// socket is registered with the loop here, on the accepting thread, so that the small record the
// loop keeps for every descriptor it has ever served (and reuses, but never frees) comes from this
// thread's memory and not from between the connections' buffers, where each would pin a page
// after the connections have gone. The descriptor is closed if the loop ends before it gets to
// the socket.
void startConnection(eventLoop& loop, UniqueFd fd, bool ipv6, std::string remoteAddr,
                     std::shared_ptr<const router::Router> router) {
  socketType socket(loop.context.get_executor());
  boost::system::error_code ec;
  socket.assign(ipv6 ? tcp::v6() : tcp::v4(), fd.Get(), ec);
  if (ec) {
    return;
  }
  fd.Release();
  asio::post(loop.context, [&loop, socket = std::move(socket), remoteAddr = std::move(remoteAddr),
                            router = std::move(router)]() mutable {
    asio::co_spawn(loop.context.get_executor(),
                   serveConnection(std::move(socket), std::move(remoteAddr), router, loop),
                   asio::detached);
  });
}

// Runs a loop until it is stopped. A failure that escapes a task ends that task alone.
void runLoop(asio::io_context& loop) {
  const auto work = asio::make_work_guard(loop);
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
    }
  }
}

struct acceptOutcome {
  std::optional<std::string> failure;  // why accepting stopped for good
};

// Accepts connections as they come and deals them out to the loops in turn.
asio::awaitable<void> acceptConnections(tcp::acceptor acceptor, std::vector<eventLoop*> loops,
                                        std::shared_ptr<const router::Router> router, uint16_t port,
                                        acceptOutcome& outcome, std::function<void()> stopAll) {
  size_t next = 0;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    const auto [waitError] = co_await acceptor.async_wait(tcp::acceptor::wait_read, acceptTuple);
    if (waitError) {
      if (waitError != asio::error::operation_aborted) {
        outcome.failure = fmt::format("accept tcp {}: {}", port, waitError.message());
        stopAll();
      }
      co_return;
    }
    for (;;) {
      sockaddr_storage peer{};
      UniqueFd connection = vmcommon::Accept(acceptor.native_handle(), peer);
      if (!connection) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          break;
        }
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
          continue;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: wait for connections to end, as other
          // servers do, rather than give up serving.
          pause.expires_after(std::chrono::milliseconds(50));
          co_await pause.async_wait(acceptTuple);
          break;
        }
        outcome.failure = fmt::format("accept tcp {}: {}", port, vmcommon::ErrnoText(err));
        stopAll();
        co_return;
      }
      const int on = 1;
      ::setsockopt(connection.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      vmcommon::SetNoSigpipe(connection.Get());
      startConnection(*loops[next++ % loops.size()], std::move(connection),
                      peer.ss_family == AF_INET6, formatAddress(peer), router);
    }
  }
}

// One loop accepts; the others serve the connections, each its own share of them. A handler
// runs on its connection's loop, so the service's handlers never block.
using loopList = std::vector<std::unique_ptr<eventLoop>>;

loopList makeLoops(int count) {
  loopList loops;
  for (int i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<eventLoop>());
  }
  return loops;
}

// Stops every loop of `loops`; any thread may call it for as long as the loops exist.
std::function<void()> stopperOf(const loopList& loops) {
  std::vector<asio::io_context*> all;
  for (const auto& loop : loops) {
    all.push_back(&loop->context);
  }
  return [all] {
    for (asio::io_context* loop : all) {
      loop->stop();
    }
  };
}

// Accepts on `listener` in the first loop, on the calling thread, and runs each other loop on a
// thread of its own, until `stopAll` stops them or accepting fails for good, which `outcome`
// then says; the coroutines stay in the loops until these are destroyed, and `outcome` must
// outlive them. The listening descriptor passes to the accepting loop.
void runLoops(loopList& loops, UniqueFd& listener, uint16_t port,
              const std::shared_ptr<const router::Router>& router,
              const std::function<void()>& stopAll, acceptOutcome& outcome) {
  asio::io_context& acceptLoop = loops[0]->context;
  tcp::acceptor acceptor(acceptLoop);
  boost::system::error_code ec;
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  acceptor.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.Get(), ec);
  if (ec) {
    outcome.failure = fmt::format("accept tcp {}: {}", port, ec.message());
    return;
  }
  listener.Release();
  acceptor.non_blocking(true, ec);
  std::vector<eventLoop*> connectionLoops;
  for (size_t i = 1; i < loops.size(); ++i) {
    connectionLoops.push_back(loops[i].get());
  }
  asio::co_spawn(
      acceptLoop,
      acceptConnections(std::move(acceptor), connectionLoops, router, port, outcome, stopAll),
      asio::detached);
  std::vector<std::thread> threads;
  threads.reserve(connectionLoops.size());
  for (eventLoop* loop : connectionLoops) {
    threads.emplace_back([loop] {
      const router::RequestLogBatch batch;
      runLoop(loop->context);
    });
  }
  runLoop(acceptLoop);
  for (std::thread& t : threads) {
    t.join();
  }
}

}  // namespace

Server::Server(UniqueFd listenFd, uint16_t boundPort, std::shared_ptr<const router::Router> r,
               Options opts)
    : listener(std::move(listenFd)), port(boundPort), router(std::move(r)), options(opts) {}

Server::~Server() = default;

vmcommon::Result<std::shared_ptr<Server>> Server::Listen(const std::string& address, uint16_t port,
                                                         std::shared_ptr<const router::Router> r,
                                                         Options options) {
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
  auto socket = vmcommon::MakeSocket(storage.ss_family, SOCK_STREAM);
  if (!socket) {
    return vmcommon::Error(fmt::format("listen tcp {}: {}", hostPort, socket.error().Text()));
  }
  UniqueFd fd = std::move(*socket);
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
  options.Threads = std::max(options.Threads, 1);
  return std::make_shared<Server>(std::move(fd), boundPort, std::move(r), options);
}

vmcommon::Result<void> Server::Serve() {
  loopList loops = makeLoops(options.Threads + 1);
  const std::function<void()> stopAll = stopperOf(loops);
  if (!beginServing(stopAll)) {
    return vmcommon::Ok();
  }
  acceptOutcome outcome;
  runLoops(loops, listener, port, router, stopAll, outcome);
  {
    std::lock_guard lock(stateMutex);
    stopServing = nullptr;
  }
  // Destroying the loops ends the connections' tasks and closes their sockets.
  loops.clear();
  endServing();
  if (outcome.failure) {
    return vmcommon::Error(*outcome.failure);
  }
  return vmcommon::Ok();
}

bool Server::beginServing(std::function<void()> stop) {
  std::lock_guard lock(stateMutex);
  if (stopping || serving || !listener) {
    return false;
  }
  serving = true;
  stopServing = std::move(stop);
  return true;
}

void Server::endServing() {
  std::lock_guard lock(stateMutex);
  serving = false;
  stateChanged.notify_all();
}

void Server::Stop() {
  std::unique_lock lock(stateMutex);
  stopping = true;
  if (stopServing) {
    stopServing();
  }
  stateChanged.wait(lock, [&] { return !serving; });
}

}  // namespace vmmeta::server
