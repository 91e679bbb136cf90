#pragma once

#include <memory>
#include <string>
#include <utility>

namespace vmcommon {

// An error value: the text a reader sees, an identity of its own, and optionally the error it
// wraps. Copies share the identity, so a copy of ErrSkipUserdataExecution is that error.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message)
      : text(std::move(message)), identity(std::make_shared<const char>(0)) {}

  // A new error whose whole text is `message`; `cause` stays findable through Is.
  static Error Wrap(std::string message, Error cause) {
    Error wrapped(std::move(message));
    wrapped.cause = std::make_shared<const Error>(std::move(cause));
    return wrapped;
  }

  [[nodiscard]] const std::string& Text() const { return text; }

  // True when `target`'s identity is this error or any error down the chain of causes.
  [[nodiscard]] bool Is(const Error& target) const {
    for (const Error* e = this; e != nullptr; e = e->cause.get()) {
      if (e->identity == target.identity) {
        return true;
      }
    }
    return false;
  }

 private:
  std::string text;
  std::shared_ptr<const char> identity;
  std::shared_ptr<const Error> cause;
};

}  // namespace vmcommon
