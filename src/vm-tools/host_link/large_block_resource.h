#pragma once

#include <boost/container/pmr/memory_resource.hpp>
#include <cstddef>

namespace vmtools::host_link {

// Memory for the values decoded from the host stream. A message can hold tens of megabytes of
// text (a userdata script), built by appending and doubling: with ordinary pages every fresh
// page of every doubling costs a fault, and faults dominate decoding on a virtual machine.
// Blocks of `largeBlockSize` and more are mapped on their own, aligned for transparent huge
// pages and advised to use them, and unmapped when freed, so nothing stays resident after the
// message is gone. Smaller blocks come from the ordinary heap.
class LargeBlockResource final : public boost::container::pmr::memory_resource {
 public:
  static constexpr std::size_t largeBlockSize = std::size_t{1} << 20;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override;
  [[nodiscard]] bool do_is_equal(
      const boost::container::pmr::memory_resource& other) const noexcept override;
};

}  // namespace vmtools::host_link
