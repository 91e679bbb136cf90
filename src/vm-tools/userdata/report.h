#pragma once

#include "host_link/message.h"
#include "userdata/userdata.h"

namespace vmtools::userdata {

// The "vm_userdata_complete" envelope of a result.
host_link::Envelope userdataReportEnvelope(const UserdataResult& result);

}  // namespace vmtools::userdata
