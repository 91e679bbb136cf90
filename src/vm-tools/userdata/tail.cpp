#include "userdata/tail.h"

namespace vmtools::userdata {

tailBuffer::tailBuffer(size_t maxBytes) : limit(maxBytes) { data.reserve(limit); }

size_t tailBuffer::Write(std::string_view chunk) {
  std::lock_guard lock(mutex);
  if (chunk.size() >= limit) {
    // Only the chunk's own end survives; copying the rest would cost time for nothing.
    data.assign(chunk.substr(chunk.size() - limit));
    return chunk.size();
  }
  const size_t keep = limit - chunk.size();
  if (data.size() > keep) {
    data.erase(0, data.size() - keep);
  }
  data.append(chunk);
  return chunk.size();
}

std::string tailBuffer::tailString() {
  std::lock_guard lock(mutex);
  size_t start = 0;
  while (start < data.size() && (static_cast<unsigned char>(data[start]) & 0xc0) == 0x80) {
    ++start;
  }
  return data.substr(start);
}

}  // namespace vmtools::userdata
