#pragma once

// Giving freed heap memory back to the system.
namespace vmcommon {

// Returns the free memory that the allocator keeps for later back to the system, where it keeps
// it (glibc's malloc_trim); does nothing where the allocator gives it back by itself (macOS).
// Costs a walk of the heap: call it after a burst of work, not per request.
void ReturnFreeMemory();

}  // namespace vmcommon
