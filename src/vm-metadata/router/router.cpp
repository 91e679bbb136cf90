#include "router/router.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <exception>
#include <mutex>
#include <random>

#include "common/format.h"
#include "common/hex.h"
#include "common/second_stamp.h"
#include "common/write_all.h"

namespace vmmeta::router {
namespace {

constexpr std::array<std::string_view, 9> methodTable{"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                      "PATCH",   "POST",   "PUT", "TRACE"};

bool knownMethod(std::string_view method) {
  for (std::string_view m : methodTable) {
    if (m == method) {
      return true;
    }
  }
  return false;
}

// The router's own answers with a body: a short text that says why.
void plainText(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
}

void notFound(ResponseWriter& w) { plainText(w, 404, "404 page not found\n"); }

void methodNotAllowed(ResponseWriter& w) { w.WriteHeader(405); }

// The answer to a request for another host, such as a page that rebound its site's name to the
// service's address. The host it named is in the request log line, not echoed here.
void hostNotServed(ResponseWriter& w) {
  plainText(w, 403, "403 forbidden: the request's host is not a name of the metadata service\n");
}

// Decodes the percent-escapes of a path; false when one is malformed.
bool unescapePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) {
      return false;
    }
    const int hi = vmcommon::HexDigitValue(raw[i + 1]);
    const int lo = vmcommon::HexDigitValue(raw[i + 2]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The bytes that the standard escaping of a path leaves as they are; a table, since every byte of
// every request's path is looked up.
constexpr std::array<bool, 256> pathSafeBytes = [] {
  std::array<bool, 256> safe{};
  for (int c = 0; c < 256; ++c) {
    safe[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  for (const char c : std::string_view("-_.~$&+,/:;=@")) {
    safe[static_cast<unsigned char>(c)] = true;
  }
  return safe;
}();

// Whether the standard escaping of a path leaves the byte as it is.
bool pathSafe(unsigned char c) { return pathSafeBytes[c]; }

// Whether `raw` is exactly the standard escaping of `decoded`.
bool isStandardEscaping(std::string_view decoded, std::string_view raw) {
  size_t pos = 0;
  for (const char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (pathSafe(c)) {
      if (pos >= raw.size() || raw[pos] != ch) {
        return false;
      }
      ++pos;
      continue;
    }
    if (raw.size() - pos < 3 || raw[pos] != '%' ||
        raw[pos + 1] != vmcommon::UpperHexDigit(c >> 4) ||
        raw[pos + 2] != vmcommon::UpperHexDigit(c)) {
      return false;
    }
    pos += 3;
  }
  return pos == raw.size();
}

// Whether a path holds only characters that the standard escaping leaves as they are.
bool isPlainPath(std::string_view raw) {
  return std::all_of(raw.begin(), raw.end(),
                     [](char c) { return pathSafe(static_cast<unsigned char>(c)); });
}

// The path part of a request target, escapes kept.
std::string_view rawPathOf(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path[0] == '/' || path == "*") {
    return path;
  }
  const size_t scheme = path.find("://");
  if (scheme == std::string_view::npos) {
    return path;
  }
  const size_t slash = path.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view() : path.substr(slash);
}

std::string makeRequestIDPrefix() {
  std::array<char, 256> name{};
  std::string host;
  if (::gethostname(name.data(), name.size() - 1) == 0) {
    host = name.data();
  }
  if (host.empty()) {
    host = "localhost";
  }
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string random;
  while (random.size() < 10) {
    std::array<unsigned char, 12> bytes{};
    if (::getentropy(bytes.data(), bytes.size()) != 0) {
      std::random_device device;
      for (auto& b : bytes) {
        b = static_cast<unsigned char>(device());
      }
    }
    // Standard base64 of 12 bytes is 16 characters with no padding; "+" and "/" are dropped.
    random.clear();
    for (size_t i = 0; i < bytes.size(); i += 3) {
      const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      for (int shift = 18; shift >= 0; shift -= 6) {
        const char c = alphabet[(v >> shift) & 0x3f];
        if (c != '+' && c != '/') {
          random.push_back(c);
        }
      }
    }
  }
  return host + "/" + random.substr(0, 10);
}

// The local "YYYY/MM/DD HH:MM:SS " stamp of the request log.
size_t writeLogStamp(std::time_t second, char* out) {
  std::tm local{};
  localtime_r(&second, &local);
  return fmt::format_to_n(out, vmcommon::SecondStamp::Capacity,
                          "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec)
      .size;
}

std::string_view logStamp() {
  thread_local vmcommon::SecondStamp stamp(writeLogStamp);
  return stamp.Now();
}

// Records the first status and counts the body bytes on the way to the real writer.
class recordingWriter final : public ResponseWriter {
 public:
  explicit recordingWriter(ResponseWriter& w) : inner(w) {}
  Headers& Header() override { return inner.Header(); }
  void WriteHeader(int code) override {
    if (wroteHeader) {
      return;
    }
    wroteHeader = true;
    status = code;
    inner.WriteHeader(code);
  }
  size_t Write(std::string_view body) override {
    if (!wroteHeader) {
      WriteHeader(200);
    }
    const size_t n = inner.Write(body);
    bytes += n;
    return n;
  }

  int status = 0;
  size_t bytes = 0;

 private:
  ResponseWriter& inner;
  bool wroteHeader = false;
};

// The end of the deadline step, on every way out of the rest of the chain: an unanswered
// request that outlived its deadline is answered 504. Returns the time it read, which the request
// log takes as the end of the request.
std::chrono::steady_clock::time_point deadlinePassed(ResponseWriter& w, const Request& request) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= request.Deadline) {
    w.WriteHeader(504);
  }
  return now;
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

const std::string& RequestIDPrefix() {
  static const std::string prefix = makeRequestIDPrefix();
  return prefix;
}

std::string RoutePathOf(std::string_view target) {
  const std::string_view raw = rawPathOf(target);
  // Most paths hold only characters that need no escape: decoded and raw are the same.
  if (isPlainPath(raw)) {
    return std::string(raw);
  }
  std::string decoded;
  if (!unescapePath(raw, decoded)) {
    return std::string(raw);
  }
  if (raw == "*" || isStandardEscaping(decoded, raw)) {
    return decoded;
  }
  return std::string(raw);
}

Mux::route& Mux::routeFor(const std::string& pattern) {
  const bool wildcard = !pattern.empty() && pattern.back() == '*';
  const std::string fixed = wildcard ? pattern.substr(0, pattern.size() - 1) : pattern;
  for (route& r : routes) {
    if (r.pattern == fixed && r.wildcard == wildcard) {
      return r;
    }
  }
  route& added = routes.emplace_back();
  added.pattern = fixed;
  added.wildcard = wildcard;
  return added;
}

void Mux::Method(const std::string& method, const std::string& pattern, Handler handler) {
  routeFor(pattern).byMethod[method] = std::move(handler);
}

void Mux::Handle(const std::string& pattern, Handler handler) {
  routeFor(pattern).anyMethod = std::move(handler);
}

void Mux::Route(ResponseWriter& w, Request& request) const {
  if (!knownMethod(request.Method)) {
    methodNotAllowed(w);
    return;
  }
  const std::string& path = request.Route.RoutePath;
  const route* found = nullptr;
  for (const route& r : routes) {
    if (!r.wildcard && r.pattern == path) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) {
    for (const route& r : routes) {
      if (r.wildcard && path.starts_with(r.pattern) &&
          (found == nullptr || r.pattern.size() > found->pattern.size())) {
        found = &r;
      }
    }
    if (found != nullptr) {
      request.Route.URLParams.push_back(path.substr(found->pattern.size()));
    }
  }
  if (found == nullptr) {
    notFound(w);
    return;
  }
  if (const auto it = found->byMethod.find(request.Method); it != found->byMethod.end()) {
    it->second(w, request);
    return;
  }
  if (found->anyMethod) {
    found->anyMethod(w, request);
    return;
  }
  methodNotAllowed(w);
}

Router::Router(logger::Logger log, Options opts)
    : logger(log), options(std::move(opts)), hostNames(options.HostNames) {
  struct stat st {};
  colour = ::fstat(logger.Output(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::shared_ptr<Router> New(logger::Logger log, Options options) {
  (void)RequestIDPrefix();
  return std::make_shared<Router>(log, std::move(options));
}

void Router::AddRoutes(const std::string& routeName, const std::function<void(Mux&)>& handler) {
  auto sub = std::make_shared<Mux>();
  handler(*sub);
  const auto toRoot = [sub](ResponseWriter& w, Request& request) {
    request.Route.RoutePath = "/";
    sub->Route(w, request);
  };
  root.Handle(routeName, toRoot);
  root.Handle(routeName + "/", toRoot);
  root.Handle(routeName + "/*", [sub](ResponseWriter& w, Request& request) {
    // Assigned in place: the path's buffer stays for the connection's next request.
    request.Route.RoutePath.assign(1, '/').append(request.Route.URLParams.back());
    sub->Route(w, request);
  });
}

void Router::route(ResponseWriter& w, Request& request) const {
  if (const std::string_view raw = rawPathOf(request.Target); isPlainPath(raw)) {
    request.Route.RoutePath.assign(raw);
  } else {
    request.Route.RoutePath = RoutePathOf(request.Target);
  }
  if (request.Route.RoutePath.empty()) {
    request.Route.RoutePath = "/";
  }
  root.Route(w, request);
}

void Router::ServeHTTP(ResponseWriter& w, Request& request) const {
  // Step 1: request ID.
  if (const std::string_view given = request.Header.Get("X-Request-Id"); !given.empty()) {
    request.RequestID = std::string(given);
  } else {
    const uint64_t n = requestsWithoutID.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::string& prefix = RequestIDPrefix();
    request.RequestID.reserve(prefix.size() + 8);
    request.RequestID = prefix;
    request.RequestID += '-';
    vmcommon::AppendDecimal(request.RequestID, n, 6);
  }

  // Step 2: real client address.
  if (const std::string_view realIP = request.Header.Get("X-Real-IP"); !realIP.empty()) {
    request.RemoteAddr = std::string(realIP);
  } else if (const std::string_view forwarded = request.Header.Get("X-Forwarded-For");
             !forwarded.empty()) {
    request.RemoteAddr = std::string(forwarded.substr(0, forwarded.find(", ")));
  }

  // Step 3: request log.
  recordingWriter recorder(w);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point end;

  // Step 4: failure recovery.
  try {
    // Step 5: deadline. The handlers do not look at it; a request that outlived it and has not
    // been answered is answered 504.
    request.Deadline = start + options.Timeout;
    if (hostNames.Allows(request.Host)) {
      route(recorder, request);
    } else {
      hostNotServed(recorder);
    }
    end = deadlinePassed(recorder, request);
  } catch (const std::exception& e) {
    end = deadlinePassed(recorder, request);
    const std::string report =
        fmt::format("\n panic: {}\n\n -> {} {} (request {}, route {})\n", e.what(), request.Method,
                    request.Target, request.RequestID, request.Route.RoutePath);
    (void)vmcommon::WriteAll(STDERR_FILENO, report);
    recorder.WriteHeader(500);
  } catch (...) {
    end = deadlinePassed(recorder, request);
    const std::string report =
        fmt::format("\n panic: unknown failure\n\n -> {} {} (request {}, route {})\n",
                    request.Method, request.Target, request.RequestID, request.Route.RoutePath);
    (void)vmcommon::WriteAll(STDERR_FILENO, report);
    recorder.WriteHeader(500);
  }

  logRequest(request, recorder.status, recorder.bytes, end - start);
}

void Router::logRequest(const Request& request, int status, size_t bytes,
                        std::chrono::nanoseconds elapsed) const {
  // One buffer per thread, kept from line to line.
  thread_local std::string line;
  line.clear();
  line += logStamp();
  if (!request.RequestID.empty()) {
    piece(line, colour, "\x1b[33m", "[", request.RequestID, "] ");
  }
  piece(line, colour, "\x1b[36m", "\"");
  piece(line, colour, "\x1b[35;1m", request.Method, " ");
  piece(line, colour, "\x1b[36m", "http://", request.Host, request.Target, " ", request.Proto,
        "\" ");
  piece(line, false, {}, "from ", request.RemoteAddr, " - ");
  std::string_view statusColour = "\x1b[31;1m";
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
  piece(line, colour, statusColour,
        vmcommon::DecimalText(digits, static_cast<uint64_t>(std::max(status, 0)), 3));
  piece(line, colour, "\x1b[34;1m", " ", vmcommon::DecimalText(digits, bytes), "B");
  piece(line, false, {}, " in ");
  std::string_view elapsedColour = "\x1b[33m";
  if (elapsed < std::chrono::milliseconds(500)) {
    elapsedColour = "\x1b[32m";
  } else if (elapsed >= std::chrono::seconds(5)) {
    elapsedColour = "\x1b[31m";
  }
  if (colour) {
    line += elapsedColour;
  }
  vmcommon::AppendDuration(line, elapsed);
  if (colour) {
    line += reset;
  }
  line += '\n';
  if (request.LogBatch != nullptr) {
    request.LogBatch->Add(logger.Output(), line);
  } else {
    (void)vmcommon::WriteAll(logger.Output(), line);
  }
}

void RequestLogBatch::Flush() {
  if (lines.empty()) {
    return;
  }
  (void)vmcommon::WriteAll(fd, lines);
  lines.clear();
}

void RequestLogBatch::Add(int out, std::string_view line) {
  if (fd != out) {
    Flush();
    fd = out;
  }
  lines.append(line);
}

}  // namespace vmmeta::router
