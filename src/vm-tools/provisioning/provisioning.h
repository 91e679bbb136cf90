#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "common/cancel.h"
#include "host_link/sender.h"
#include "status/recorder.h"

// Guest provisioning on the host's request: the virtiofs shares of "vm_initialize" and the disk
// resize of "vm_repartition".
namespace vmtools::vm {

// Where the shares are mounted and how long the agent waits for that folder; tests shorten and
// redirect them.
struct provisioningSettings {
  std::string toolsDir;  // holds resize_partition.sh
  std::string volumesDir;
  int volumesChecks = 0;
  std::chrono::nanoseconds volumesCheckInterval{};
};

// Holds no state of its own beyond what it is given: each request is handled on its own, and
// two may run at once.
class provisioning {
 public:
  provisioning(hostSender& link, vmcommon::CancelToken processContext, provisioningSettings given,
               status::Recorder recorder)
      : sender(link),
        ctx(std::move(processContext)),
        settings(std::move(given)),
        status(std::move(recorder)) {}

  // Mounts the shares that a "vm_initialize" payload lists.
  void processMounts(const boost::json::value& data);
  // Runs resize_partition.sh with the requested size and reports the outcome to the host.
  void repartition(const boost::json::value& data);

 private:
  hostSender& sender;
  const vmcommon::CancelToken ctx;
  const provisioningSettings settings;
  status::Recorder status;
};

}  // namespace vmtools::vm
