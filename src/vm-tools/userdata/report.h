#pragma once

#include "host_link/message.h"
#include "userdata/userdata.h"

namespace vmtools::vm {

// The "vm_userdata_complete" envelope of a result.
Envelope userdataReportEnvelope(const UserdataResult& result);

}  // namespace vmtools::vm
