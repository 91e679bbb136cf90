// Boost.URL compiled for the libc++ build (cmake/Libcxx.cmake), where Debian's compiled library,
// built against libstdc++, cannot be linked.
#include <boost/url/src.hpp>
