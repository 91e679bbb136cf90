// The agent's one HTTP client, kept small: it is linked into the daemon that never runs it. A
// socket on an Asio loop of its own carries one fixed request out and the answer in, and
// Beast's parser reads the answer; Asio's timers only bound asynchronous operations, so the
// loop runs for the time allowed and what has not finished by then has timed out.
#include "http_get.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/format.h"

namespace vmtools::metadata_command {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

constexpr uint64_t maxBody = 1 << 20;
constexpr size_t readSize = 4096;

// Connects, sends the request, and reads until the parser has the whole answer or something
// failed.
class exchange {
 public:
  exchange(asio::io_context& loop, std::string requestText)
      : socket(loop), request(std::move(requestText)) {
    parser.body_limit(maxBody);
  }

  void Start(const asio::ip::tcp::endpoint& to) {
    socket.async_connect(to, [this](error_code connected) {
      if (!failed(connected, "connect")) {
        send();
      }
    });
  }

  [[nodiscard]] bool Done() const { return done; }
  [[nodiscard]] const error_code& Failure() const { return failure; }
  [[nodiscard]] const char* Step() const { return step; }
  http::response<http::string_body>& Answer() { return parser.get(); }

 private:
  bool failed(error_code ec, const char* at) {
    if (ec) {
      failure = ec;
      step = at;
      done = true;
    }
    return done;
  }

  void send() {
    asio::async_write(socket, asio::buffer(request), [this](error_code sent, size_t) {
      if (!failed(sent, "send")) {
        read();
      }
    });
  }

  void read() {
    socket.async_read_some(buffer.prepare(readSize), [this](error_code got, size_t n) {
      buffer.commit(n);
      if (got == asio::error::eof) {
        // An answer without a length ends with the connection; any other is cut short.
        error_code ended;
        parser.put_eof(ended);
        failed(ended, "read");
        done = true;
        return;
      }
      if (!failed(got, "read") && !parse()) {
        read();
      }
    });
  }

  // Feeds what has come to the parser; true once the answer is whole or wrong.
  bool parse() {
    while (buffer.size() > 0 && !parser.is_done()) {
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec == http::error::need_more) {
        return false;
      }
      if (failed(ec, "read")) {
        return true;
      }
    }
    done = parser.is_done();
    return done;
  }

  asio::ip::tcp::socket socket;
  const std::string request;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  bool done = false;
  error_code failure;
  const char* step = "connect";
};

}  // namespace

vmcommon::Result<HttpAnswer> HttpGet(const HttpTarget& to, const std::string& path,
                                     std::chrono::nanoseconds timeout) {
  error_code invalid;
  const asio::ip::address ip = asio::ip::make_address(to.Address, invalid);
  if (invalid) {
    return vmcommon::Error("not an address: " + vmcommon::Quote(to.Address));
  }
  asio::io_context loop(1);
  // The path comes percent-encoded: nothing in it can end a line.
  exchange get(loop, "GET " + path + " HTTP/1.1\r\nHost: " + to.Host +
                         "\r\nUser-Agent: kivo-vm-tools\r\nConnection: close\r\n\r\n");
  get.Start(asio::ip::tcp::endpoint(ip, to.Port));
  loop.run_for(timeout);
  if (!get.Done()) {
    return vmcommon::Error("no answer within " + vmcommon::FormatDuration(timeout));
  }
  if (const error_code& failure = get.Failure()) {
    // The system's errors in the agent's own words ("connection refused").
    const std::string why = failure.category() == boost::system::system_category()
                                ? vmcommon::ErrnoText(failure.value())
                                : failure.message();
    return vmcommon::Error(std::string(get.Step()) + ": " + why);
  }
  return HttpAnswer{get.Answer().result_int(), std::move(get.Answer().body())};
}

}  // namespace vmtools::metadata_command
