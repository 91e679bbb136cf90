#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

// What a subsystem shows of its own state: a small record that it changes as it goes and that
// others read whole. The status record is composed from these; a subsystem knows nothing of it
// but the call that says its record changed.
namespace vmtools::utils {

// Called after each change of a state record; must not block (the status record only notes
// the change and has it written later).
using StateChanged = std::function<void()>;

// A record of type T under a lock of its own, taken briefly and never with another lock under
// it, so any task may change or read it while holding its own locks.
template <class T>
class stateRecord {
 public:
  explicit stateRecord(StateChanged onChange = nullptr, T initial = {})
      : changed(std::move(onChange)), record(std::move(initial)) {}

  // Applies `change` to the record under its lock, then says the record changed. A change that
  // returns false made none, and is not said.
  template <class Change>
  void Update(Change&& change) {
    {
      std::lock_guard lock(mutex);
      if constexpr (std::is_same_v<decltype(change(record)), bool>) {
        if (!change(record)) {
          return;
        }
      } else {
        change(record);
      }
    }
    if (changed) {
      changed();
    }
  }

  // A copy of the record as it is now.
  T Snapshot() const {
    std::lock_guard lock(mutex);
    return record;
  }

 private:
  const StateChanged changed;
  mutable std::mutex mutex;
  T record;  // Guarded by mutex.
};

// Host texts kept in a state record (tags, paths, identifiers, error texts) are cut to this
// many bytes, at a character's start, with an ellipsis.
inline constexpr size_t StateTextLimit = 512;
std::string ClipStateText(const std::string& text);

}  // namespace vmtools::utils
