#include "startup.h"

namespace vmtools {

void startMetadataService() {}

}  // namespace vmtools
