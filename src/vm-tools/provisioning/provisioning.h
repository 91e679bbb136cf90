#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "common/cancel.h"
#include "host_link/sender.h"
#include "provisioning/provisioning_state.h"
#include "utils/state_record.h"

// Guest provisioning on the host's request: the virtiofs shares of "vm_initialize" and the disk
// resize of "vm_repartition".
namespace vmtools::provisioning {

// Where the shares are mounted and how long the agent waits for that folder; tests shorten and
// redirect them.
struct provisioningSettings {
  std::string toolsDir;  // holds resize_partition.sh
  std::string volumesDir;
  int volumesChecks = 0;
  std::chrono::nanoseconds volumesCheckInterval{};
};

// Each request is handled on its own, and two may run at once; what they did is kept in the
// state record, for the status record.
class provisioner {
 public:
  provisioner(host_link::hostSender& link, vmcommon::CancelToken processContext,
              provisioningSettings given, utils::StateChanged stateChanged = nullptr)
      : sender(link),
        ctx(std::move(processContext)),
        settings(std::move(given)),
        state(std::move(stateChanged)) {}

  // Mounts the shares that a "vm_initialize" payload lists.
  void processMounts(const boost::json::value& data);
  // Runs resize_partition.sh with the requested size and reports the outcome to the host.
  void repartition(const boost::json::value& data);

  [[nodiscard]] ProvisioningRecord Snapshot() const { return state.Snapshot(); }

 private:
  host_link::hostSender& sender;
  const vmcommon::CancelToken ctx;
  const provisioningSettings settings;
  provisioningState state;
};

}  // namespace vmtools::provisioning
