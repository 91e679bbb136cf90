#pragma once

#include <boost/json/basic_parser.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "host_link/message.h"

namespace vmtools::host_link {

// Decodes the host's endless stream of JSON values, fed in chunks split anywhere. Each complete
// top-level value yields one event: a message (Data may be null), a skipped null, or an error.
// Texts come out as valid UTF-8: invalid bytes and lone surrogate escapes become U+FFFD. After a
// syntax error it resynchronises at the next '{'.
class StreamDecoder {
 public:
  struct Skipped {};  // a top-level null: no message, nothing to log
  using Event = std::variant<KivoEngineMessage, Skipped, vmcommon::Error>;
  using Sink = std::function<void(Event)>;

  StreamDecoder();
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Consumes all of `bytes`, calling `sink` for every value completed by them.
  void Feed(std::string_view bytes, const Sink& sink);

  // Whether part of a value has been fed and the rest has not: the stream would end in the
  // middle of a value.
  [[nodiscard]] bool InValue() const;

 private:
  // Feed, for bytes the parser can take.
  void parse(std::string_view bytes, const Sink& sink);

  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace vmtools::host_link
