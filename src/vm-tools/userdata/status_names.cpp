#include <array>

#include "userdata/userdata.h"

namespace vmtools::userdata {
namespace {

// In the order of the enumeration, so that a status is its own index.
constexpr std::array<std::string_view, 4> statusNames{"success", "failed", "timeout", "skipped"};
static_assert(static_cast<size_t>(UserdataStatus::Skipped) + 1 == statusNames.size());

}  // namespace

std::string_view StatusName(UserdataStatus status) {
  return statusNames[static_cast<size_t>(status)];
}

std::optional<UserdataStatus> ParseStatus(std::string_view name) {
  for (size_t i = 0; i < statusNames.size(); ++i) {
    if (statusNames[i] == name) {
      return static_cast<UserdataStatus>(i);
    }
  }
  return std::nullopt;
}

}  // namespace vmtools::userdata
