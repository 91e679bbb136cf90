#include "return_free_memory.h"

#include <cstdlib>  // before the test: it defines __GLIBC__ with the C library's other macros

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vmcommon {

void ReturnFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace vmcommon
