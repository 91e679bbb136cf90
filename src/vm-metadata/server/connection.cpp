// The one translation unit of the service that includes Beast: its HTTP/1.1 parser reads the
// requests; answers are small and written whole by hand.

#include "server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "server/answer.h"
#include "server/request_reader.h"

namespace vmmeta::server {
namespace {

using error_code = boost::system::error_code;

constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// Whether the failure of a read is the client's malformed request, which gets an answer, and
// not the connection's end or loss.
bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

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
// Reads of one connection in one round of its loop, for the loop's other connections' sake.
constexpr int readsPerRound = 4;

// A buffer that one large request or answer grew past this is given back once that request is
// served: a keep-alive connection otherwise holds its largest answer for as long as it stays.
// Answers that a client has asked for all at once are sent when they reach it too.
constexpr size_t keptCapacity = size_t{64} * 1024;

// Puts a new `value` in place and frees what the old one held (assigning an empty string keeps
// the old capacity).
template <class T>
void giveBack(T& value) {
  T fresh;
  std::swap(value, fresh);
}

#ifdef MSG_NOSIGNAL
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;  // the socket has SO_NOSIGPIPE
#endif

}  // namespace

struct connection::exchange {
  exchange(vmcommon::UniqueFd s, std::string address, const router::Router& r, connectionTally& t)
      : counted(t), socket(std::move(s)), remoteAddr(std::move(address)), router(r) {}

  // What a look at the buffered bytes found.
  enum class parsed { request, needMore, failed };

  parsed parseBuffered(error_code& ec);
  void answer(std::string& logLines);
  void endOfInput();
  void refuse() {
    out.append(badRequest);
    closing = true;
  }

  const countedConnection counted;
  vmcommon::UniqueFd socket;
  const std::string remoteAddr;
  const router::Router& router;

  // Set when the poller reports the socket, cleared once a read comes back short or with EAGAIN
  // (for reading), once a write fails with EAGAIN (for writing).
  bool readReady = false;
  bool writeReady = true;
  bool ended = false;  // the poller saw the client's end of the stream, or a failure

  beast::flat_buffer in;
  // The request being read, with its parser and what it has taken of `in` so far. The request
  // and the answer are reused: their buffers are allocated once per connection, and again only
  // after one outgrew keptCapacity.
  router::Request request;
  std::optional<requestReader> parser;
  size_t taken = 0;
  bool continueSent = false;
  bufferedResponse response;

  std::string out;  // answers not yet sent, from `sent` on
  size_t sent = 0;
  bool closing = false;  // no more requests: the connection ends once `out` is sent
  bool broken = false;   // the socket failed: the connection ends now
  bool more = false;     // Serve stopped with more to do
};

// Feeds what `in` holds to the parser.
connection::exchange::parsed connection::exchange::parseBuffered(error_code& ec) {
  if (!parser) {
    parser.emplace(request);
    parser->eager(true);
    parser->header_limit(headerLimit);
    parser->body_limit(bodyLimit);
    taken = 0;
    continueSent = false;
  }
  while (in.size() > 0) {
    const size_t used = parser->put(in.data(), ec);
    in.consume(used);
    taken += used;
    if (!ec && parser->is_done()) {
      return parsed::request;
    }
    if (ec && ec != http::error::need_more) {
      return parsed::failed;
    }
    if (ec || used == 0) {
      break;
    }
  }
  ec = {};
  // All that is buffered now is this request's and waits for more of it. Before the header is
  // complete the parser enforces its own limit.
  if (taken + in.size() > requestLimit || (parser->is_header_done() && in.size() > heldLimit)) {
    ec = http::error::buffer_overflow;
    return parsed::failed;
  }
  return parsed::needMore;
}

// Has the router answer the request just read, into `out`, and its log line into `logLines`.
void connection::exchange::answer(std::string& logLines) {
  const requestReader& reader = *parser;
  request.Proto.assign(reader.Version() == 10 ? std::string_view("HTTP/1.0")
                                              : std::string_view("HTTP/1.1"));
  request.RemoteAddr.assign(remoteAddr);
  request.Host = router::RequestHost(request.Target, reader.Host());
  request.RequestID.clear();
  request.Deadline = {};
  request.Route.RoutePath.clear();
  request.Route.URLParams.clear();
  const bool keepAlive = reader.KeepAlive();

  response.Reset();
  try {
    router.ServeHTTP(response, request, logLines);
  } catch (const std::exception&) {
    // The router answers its own failures; this guards the event loop alone.
    response.WriteHeader(500);
  }
  const size_t before = out.size();
  response.Serialize(out, request.Method == "HEAD", !keepAlive, reader.Version() == 10);
  if (!keepAlive) {
    closing = true;
  }
  if (taken > keptCapacity || out.size() - before > keptCapacity) {
    giveBack(request);
    giveBack(response);
  }
  parser.reset();
}

// The client has closed its end: what it sent of a request is answered 400 if it is malformed
// as far as it goes, else dropped; a client that closes between requests has sent nothing of one.
void connection::exchange::endOfInput() {
  closing = true;
  if (!parser || !parser->got_some()) {
    return;
  }
  error_code ec;
  parser->put_eof(ec);
  if (isParseError(ec)) {
    refuse();
  }
}

connection::connection(vmcommon::UniqueFd socket, std::string remoteAddr,
                       const router::Router& router, connectionTally& tally)
    : state(std::make_unique<exchange>(std::move(socket), std::move(remoteAddr), router, tally)) {}

connection::~connection() = default;

int connection::Fd() const { return state->socket.Get(); }

void connection::Notice(const readiness& ready) {
  state->readReady = state->readReady || ready.Readable;
  state->writeReady = state->writeReady || ready.Writable;
  state->ended = state->ended || ready.Ended;
}

void connection::Serve(std::string& logLines) {
  exchange& x = *state;
  x.more = false;
  if (x.closing || x.broken) {
    return;
  }
  if (x.sent < x.out.size()) {
    // Answers still wait for room: the next requests wait for them.
    x.more = true;
    return;
  }
  x.out.clear();
  x.sent = 0;
  int reads = 0;
  for (;;) {
    if (x.out.size() >= keptCapacity) {
      // Requests that came all at once: their answers go out before the next are read.
      x.more = true;
      return;
    }
    error_code ec;
    const exchange::parsed found = x.parseBuffered(ec);
    if (found == exchange::parsed::request) {
      x.answer(logLines);
      if (x.closing) {
        return;
      }
      continue;
    }
    if (found == exchange::parsed::failed) {
      if (isParseError(ec)) {
        x.refuse();
      }
      x.closing = true;
      return;
    }
    if (!x.continueSent && x.parser->is_header_done() && x.parser->ExpectsContinue()) {
      // The client waits for this before it sends the body.
      x.continueSent = true;
      x.out.append(continueAnswer);
      x.more = x.readReady;
      return;
    }
    if (!x.readReady) {
      return;
    }
    if (reads == readsPerRound) {
      x.more = true;
      return;
    }
    ++reads;
    const auto space = x.in.prepare(readSize);
    const ssize_t n = ::recv(x.socket.Get(), space.data(), space.size(), 0);
    if (n > 0) {
      x.in.commit(static_cast<size_t>(n));
      // A short read took all there was, but for an end of the stream still to read: the poller
      // says when more comes.
      x.readReady = x.ended || static_cast<size_t>(n) == space.size();
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    x.readReady = false;
    if (n == 0) {
      x.endOfInput();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // The connection is lost; the answers it has still try to go out, and fail.
      x.closing = true;
    }
    return;
  }
}

void connection::Send() {
  exchange& x = *state;
  while (x.sent < x.out.size() && !x.broken) {
    if (!x.writeReady) {
      return;
    }
    const ssize_t n =
        ::send(x.socket.Get(), x.out.data() + x.sent, x.out.size() - x.sent, sendFlags);
    if (n >= 0) {
      x.sent += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      x.writeReady = false;
    } else if (errno != EINTR) {
      x.broken = true;
    }
  }
  if (x.sent == x.out.size() &&
      (x.out.capacity() > keptCapacity || x.in.capacity() > keptCapacity)) {
    giveBack(x.out);
    x.sent = 0;
    x.in.shrink_to_fit();  // keeps what the client has sent of its next request
  }
}

bool connection::Ended() const {
  return state->broken || (state->closing && state->sent == state->out.size());
}

bool connection::HasMore() const {
  const exchange& x = *state;
  return !Ended() && x.sent == x.out.size() && (x.readReady || x.more);
}

}  // namespace vmmeta::server
