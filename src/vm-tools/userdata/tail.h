#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace vmtools::userdata {

// The last `limit` bytes written to it, in bounded memory: what a userdata run reports as its
// output. Safe for concurrent writers; each chunk is appended and trimmed in one step.
class tailBuffer {
 public:
  explicit tailBuffer(size_t limit);

  // Keeps the chunk's bytes (the last `limit` of everything written so far). Always accepts the
  // whole chunk.
  size_t Write(std::string_view chunk);

  // The retained bytes without the UTF-8 continuation bytes at their front, which are the rest
  // of a character cut in two by the trimming. Nothing else is checked or changed.
  std::string tailString();

 private:
  const size_t limit;
  std::mutex mutex;
  std::string data;  // Guarded by mutex. Never longer than limit.
};

}  // namespace vmtools::userdata
