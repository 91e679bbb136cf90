#pragma once

#include <boost/json/basic_parser.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vmtools::host_link {

// The handler that Boost.JSON's basic_parser calls for one top-level value of the host's stream.
// It builds values the way the agent wants them: numbers as correctly rounded doubles, texts as
// valid UTF-8. The top-level object is not built: only its action and data are kept, in
// document order, matched exactly or without regard to case.
struct messageBuilder {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  struct Frame {
    boost::json::value container;  // an array or object; unused for the top-level message
    std::string key;               // the member being read, for objects
  };

  messageBuilder();

  // Forgets the value built so far; the storage stays.
  void clear();

  // Every value of a message lives here, so that moving one into its container never copies.
  boost::json::storage_ptr storage;
  std::vector<Frame> frames;
  boost::json::string text;
  std::string key;
  std::string number;
  // The value just finished, for the caller when the document is a scalar or array.
  std::optional<boost::json::value> topValue;
  bool topIsObject = false;
  std::string action;
  boost::json::value data;
  std::optional<vmcommon::Error> typeError;

  // The parser's calls.
  bool on_document_begin(boost::system::error_code&) {
    clear();
    return true;
  }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&);
  bool on_array_end(std::size_t, boost::system::error_code&) { return endContainer(); }
  bool on_object_begin(boost::system::error_code&);
  bool on_object_end(std::size_t, boost::system::error_code&);
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text.append(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&);
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&);
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, boost::system::error_code&) {
    return onNumber(s);
  }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::system::error_code&) {
    return onNumber(s);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code&) {
    return onNumber(s);
  }
  bool on_bool(bool b, boost::system::error_code&) {
    finish(boost::json::value(b, storage));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    finish(boost::json::value(nullptr, storage));
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // Hands a finished value to its container, or keeps it as the document or a message member.
  void finish(boost::json::value value);
  // The closed array or object, finished.
  bool endContainer();
  void memberOfMessage(const std::string& name, boost::json::value value);
  bool onNumber(boost::json::string_view s);
  // `s` itself when it is valid UTF-8, else a copy with each bad byte made U+FFFD.
  [[nodiscard]] boost::json::string repaired(boost::json::string&& s) const;
};

// The name of a JSON kind as the host's error texts give it.
const char* JsonKindName(boost::json::kind kind);

}  // namespace vmtools::host_link
