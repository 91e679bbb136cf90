/*
 * Builds request IDs from a prefix fixed for the life of the process and a counter held by each
 * RequestIDs object. The router's New asks for the prefix up front, so the first request does not
 * pay for drawing it.
 */
#include "router/request_id.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <random>

#include "common/format.h"

namespace vmmeta::router {
namespace {

// Ten characters of the standard base64 of 12 random bytes (16 characters, no padding), "+" and
// "/" left out; drawn again in the rare case that fewer than ten remain.
std::string randomCharacters() {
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
    // A draw that came out too short is discarded whole, not topped up.
    random.clear();
    for (size_t i = 0; i < bytes.size(); i += 3) {
      // Three bytes make 24 bits, read as four 6-bit indexes: 0, 0, 1 gives "AAAB".
      const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      for (int shift = 18; shift >= 0; shift -= 6) {
        const char c = alphabet[(v >> shift) & 0x3f];
        if (c != '+' && c != '/') {
          random.push_back(c);
        }
      }
    }
  }
  return random.substr(0, 10);
}

std::string makeRequestIDPrefix() {
  std::array<char, 256> name{};
  std::string host;
  // The last byte stays zero, so even a truncated name is terminated.
  if (::gethostname(name.data(), name.size() - 1) == 0) {
    host = name.data();
  }
  if (host.empty()) {
    host = "localhost";
  }
  return host + "/" + randomCharacters();
}

}  // namespace

const std::string& RequestIDPrefix() {
  // The language runs this initialisation once, even when threads arrive together.
  static const std::string prefix = makeRequestIDPrefix();
  return prefix;
}

void RequestIDs::Next(std::string& id) {
  // fetch_add returns the old count, so the first ID is 1. Relaxed order is enough, since only the
  // number's uniqueness matters.
  const uint64_t n = count.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string& prefix = RequestIDPrefix();
  id.reserve(prefix.size() + 8);
  id = prefix;
  id += '-';
  vmcommon::AppendDecimal(id, n, 6);
}

}  // namespace vmmeta::router
