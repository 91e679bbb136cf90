/*
 * Records what was answered and turns it into one log line. The router hands an AnswerRecorder to
 * the handlers in place of the real writer, then passes its status and byte count to
 * RequestLog::Append. Append only adds to the caller's string; writing it out is left to the
 * caller.
 */
#include "router/request_log.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "common/format.h"
#include "common/second_stamp.h"

namespace vmmeta::router {
namespace {

// The local "YYYY/MM/DD HH:MM:SS " stamp of the request log.
size_t writeLogStamp(std::time_t second, char* out) {
  std::tm local{};
  localtime_r(&second, &local);
  // `size` is the length of the full text, 20 for a four-digit year, even if the buffer had cut
  // it.
  return fmt::format_to_n(out, vmcommon::SecondStamp::Capacity,
                          "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec)
      .size;
}

std::string_view logStamp() {
  // One stamp per thread, so concurrent Append calls need no lock here.
  thread_local vmcommon::SecondStamp stamp(writeLogStamp);
  return stamp.Now();
}

constexpr std::string_view reset = "\x1b[0m";

// Appends one piece of the request log line, in `colour` when colours are on.
template <class... Texts>
void piece(std::string& out, bool useColour, std::string_view colour, const Texts&... texts) {
  if (useColour) {
    out += colour;
  }
  (out.append(std::string_view(texts)), ...);
  if (useColour) {
    out += reset;
  }
}

}  // namespace

void AnswerRecorder::WriteHeader(int code) {
  // A later status is neither recorded nor passed on, so the router's 500 after a failure counts
  // only if no status was set before.
  if (wroteHeader) {
    return;
  }
  wroteHeader = true;
  status = code;
  inner.WriteHeader(code);
}

size_t AnswerRecorder::Write(std::string_view body) {
  if (!wroteHeader) {
    WriteHeader(200);
  }
  const size_t n = inner.Write(body);
  // Counts what `inner` took, which may be less than the body's size.
  bytes += n;
  return n;
}

RequestLog::RequestLog(int out) : output(out) {
  struct stat st {};
  // When fstat fails, the output is treated as having no colours.
  colour = ::fstat(output, &st) == 0 && S_ISCHR(st.st_mode);
}

void RequestLog::Append(std::string& out, const Request& request, int status, size_t bytes,
                        std::chrono::nanoseconds elapsed) const {
  out += logStamp();
  if (!request.RequestID.empty()) {
    piece(out, colour, "\x1b[33m", "[", request.RequestID, "] ");
  }
  // This opening quote is closed after the protocol, two pieces further on.
  piece(out, colour, "\x1b[36m", "\"");
  piece(out, colour, "\x1b[35;1m", request.Method, " ");
  piece(out, colour, "\x1b[36m", "http://", request.Host, request.Target, " ", request.Proto,
        "\" ");
  piece(out, false, {}, "from ", request.RemoteAddr, " - ");
  std::string_view statusColour = "\x1b[31;1m";
  // The chain tests upper bounds in rising order, so 0, for a request left unanswered, falls in
  // the first group and 500 and above keep the initial colour.
  if (status < 200) {
    statusColour = "\x1b[34;1m";
  } else if (status < 300) {
    statusColour = "\x1b[32;1m";
  } else if (status < 400) {
    statusColour = "\x1b[36;1m";
  } else if (status < 500) {
    statusColour = "\x1b[33;1m";
  }
  vmcommon::DecimalBuffer digits;
  // A negative status would become a huge number in the unsigned cast, hence the floor of 0.
  piece(out, colour, statusColour,
        vmcommon::DecimalText(digits, static_cast<uint64_t>(std::max(status, 0)), 3));
  piece(out, colour, "\x1b[34;1m", " ", vmcommon::DecimalText(digits, bytes), "B");
  piece(out, false, {}, " in ");
  std::string_view elapsedColour = "\x1b[33m";
  // Exactly 500 ms keeps the middle colour, and exactly 5 s already takes the slowest one.
  if (elapsed < std::chrono::milliseconds(500)) {
    elapsedColour = "\x1b[32m";
  } else if (elapsed >= std::chrono::seconds(5)) {
    elapsedColour = "\x1b[31m";
  }
  // AppendDuration writes straight into `out`, so the colour codes are placed around it by hand,
  // not by piece().
  if (colour) {
    out += elapsedColour;
  }
  vmcommon::AppendDuration(out, elapsed);
  if (colour) {
    out += reset;
  }
  out += '\n';
}

}  // namespace vmmeta::router
