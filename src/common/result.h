#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.h"

namespace vmcommon {

// A T or an Error, with std::expected's member names so that it can become an alias later.
// Result<void> is success or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state(std::in_place_index<0>, std::move(value)) {}      // implicit on purpose
  Result(Error error) : state(std::in_place_index<1>, std::move(error)) {}  // implicit on purpose

  [[nodiscard]] bool has_value() const { return state.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(state);
  }
  [[nodiscard]] const T& value() const& {
    assert(has_value());
    return std::get<0>(state);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  [[nodiscard]] const Error& error() const {
    assert(!has_value());
    return std::get<1>(state);
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> state;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failure(std::move(error)) {}  // implicit on purpose

  [[nodiscard]] bool has_value() const { return !failure.has_value(); }
  explicit operator bool() const { return has_value(); }
  [[nodiscard]] const Error& error() const {
    assert(!has_value());
    return *failure;
  }

 private:
  std::optional<Error> failure;
};

// Success of a Result<void>, spelt out where a bare `{}` would read ambiguously.
inline Result<void> Ok() { return {}; }

}  // namespace vmcommon
