/*
 * Turns a collected answer into the bytes of an HTTP/1.1 response, appended to what the caller's
 * buffer already holds. The status line and the date line come from per-thread caches, so threads
 * share no state here and take no lock. Their views are copied into the buffer at once, before a
 * later call can rebuild them.
 */
#include "server/answer.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "common/format.h"
#include "common/second_stamp.h"

namespace vmmeta::server {
namespace {

// The Date header's line, "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n".
size_t writeDateLine(std::time_t second, char* out) {
  std::tm utc{};
  gmtime_r(&second, &utc);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The size is the untruncated length, 37 for a four-digit year; no terminating NUL is written.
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
  // No real status is -1, so the first call builds the line.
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
}  // namespace

// The literals are views, so that none is measured again on every answer.
void bufferedResponse::Serialize(std::string& out, bool head, bool close, bool http10) {
  using namespace std::string_view_literals;
  // Sets 200 only if the handler set no status.
  WriteHeader(200);
  out.append(statusLine(status));
  for (const auto& [name, value] : header.All()) {
    out.append(name).append(": "sv).append(value).append("\r\n"sv);
  }
  out.append(dateLine());
  // A HEAD answer still states the length of the body it omits; 204 and 304 state none.
  if (bodyAllowed()) {
    out.append("Content-Length: "sv);
    vmcommon::AppendDecimal(out, body.size());
    out.append("\r\n"sv);
  }
  if (close) {
    out.append("Connection: close\r\n"sv);
  } else if (http10) {
    // HTTP/1.0 closes by default, so staying open must be announced.
    out.append("Connection: keep-alive\r\n"sv);
  }
  out.append("\r\n"sv);
  if (!head) {
    out.append(body);
  }
}

}  // namespace vmmeta::server
