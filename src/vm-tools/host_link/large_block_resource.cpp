#include "host_link/large_block_resource.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace vmtools::host_link {
namespace {

// The size of a transparent huge page on Linux; on other systems only the alignment is kept.
constexpr std::size_t hugePage = std::size_t{2} << 20;

std::size_t mappedSize(std::size_t bytes) { return (bytes + hugePage - 1) & ~(hugePage - 1); }

}  // namespace

void* LargeBlockResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (bytes < largeBlockSize) {
    return alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__
               ? ::operator new(bytes)
               : ::operator new (bytes, std::align_val_t{alignment});
  }
  const std::size_t size = mappedSize(bytes);
  // Mapped one huge page larger, then trimmed to a huge-page boundary at both ends.
  void* mapped =
      ::mmap(nullptr, size + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    throw std::bad_alloc();
  }
  // The address is only measured as a number; the block is reached from the mapping by pointer
  // arithmetic, so it keeps the mapping's provenance.
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::size_t lead = ((start + hugePage - 1) & ~(hugePage - 1)) - start;
  char* const block = static_cast<char*>(mapped) + lead;
  if (lead > 0) {
    ::munmap(mapped, lead);
  }
  if (const std::size_t tail = hugePage - lead; tail > 0) {
    ::munmap(block + size, tail);
  }
#ifdef MADV_HUGEPAGE
  ::madvise(block, size, MADV_HUGEPAGE);
#endif
  return block;
}

void LargeBlockResource::do_deallocate(void* block, std::size_t bytes, std::size_t alignment) {
  if (bytes < largeBlockSize) {
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(block);
    } else {
      ::operator delete (block, std::align_val_t{alignment});
    }
    return;
  }
  ::munmap(block, mappedSize(bytes));
}

bool LargeBlockResource::do_is_equal(
    const boost::container::pmr::memory_resource& other) const noexcept {
  return this == &other;
}

}  // namespace vmtools::host_link
