#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host_sim.h"

// The readable form of a conversation:
//
//     +0.041s  guest  vm_metadata  (54 bytes)
//              {"action":"vm_metadata","message":"","type":"guest_vm"}
//     +0.042s  host   answer to vm_metadata
//              {"action":"vm_metadata","data":{"region":"eu-west-1"}}
//     +1.044s  guest  vm_initialize  (109 bytes, 1.002s after the previous)
//              {"action":"vm_initialize","message":"","response":{...},"type":"guest_vm"}
//     +1.050s  log    2025/06/01 12:00:01 Exit Code: 0
//
// Times count from the simulator's start. Envelopes are shown as their exact bytes, with any
// control byte or byte that is not UTF-8 written as \xNN (which JSON itself never contains);
// of longer ones the first 4 KiB are shown, then how many bytes were left out.
namespace vmsim {

// `bytes` on one line: control bytes, DEL and bytes that are not UTF-8 as \xNN.
std::string Printable(std::string_view bytes);
// Printable of the first 4 KiB of `bytes`, followed by how many more there were.
std::string Shown(std::string_view bytes);

class Transcript {
 public:
  explicit Transcript(Clock::time_point start) : zero(start) {}

  // The lines of one event, each ending in a newline. Not thread-safe: the caller serialises.
  std::string Format(const Event& event);

 private:
  [[nodiscard]] std::string stamp(Clock::time_point at) const;

  const Clock::time_point zero;
  std::optional<Clock::time_point> lastGuest;
};

}  // namespace vmsim
