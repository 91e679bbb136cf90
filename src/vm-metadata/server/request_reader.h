#pragma once

// Included by the connection's source alone: Beast is costly to compile.

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "router/router.h"

namespace vmmeta::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;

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

}  // namespace vmmeta::server
