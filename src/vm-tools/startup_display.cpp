#include "startup.h"

namespace vmtools {

void enforceResolution(const std::string& /*runMode*/) {}

}  // namespace vmtools
