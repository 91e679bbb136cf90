#pragma once

#include <chrono>
#include <functional>

namespace testkit {

// Whether `condition` holds within `limit`, checked at once and then every `interval`. A test
// that must see a state that lasts only briefly (a count passing by) polls more often.
bool Eventually(const std::function<bool()>& condition, std::chrono::nanoseconds limit,
                std::chrono::nanoseconds interval = std::chrono::milliseconds(20));

}  // namespace testkit
