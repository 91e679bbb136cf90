/*
 * Builds one host message from the parser's events. Open arrays and objects sit on the `frames`
 * stack; a completed value passes through finish, which puts it in the innermost frame, in the
 * action or data of the top-level object, or in topValue when nothing is open. Pieces of texts,
 * keys and numbers gather in buffers, which the closing event must empty for the next one. A wrong
 * kind does not stop the parse: the first such error is kept in typeError and the handlers still
 * return true.
 */
#include "host_link/message_builder.h"

#include <fast_float/fast_float.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <cstring>
#include <string_view>

#include "common/ascii.h"
#include "common/utf8.h"
#include "host_link/large_block_resource.h"

namespace vmtools::host_link {
namespace json = boost::json;
using vmcommon::Error;

namespace {

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Texts are mostly ASCII (base64 scripts): a word at a time.
    uint64_t word = 0;
    // The mask picks the top bit of each of the 8 bytes, so zero means that all are ASCII. memcpy
    // is used because the position need not be aligned for a word. With fewer than 8 bytes left,
    // or a non-ASCII byte among them, the steps below go on by single characters.
    if (i + sizeof word <= text.size() &&
        (std::memcpy(&word, text.data() + i, sizeof word), word & 0x8080808080808080U) == 0) {
      i += sizeof word;
      continue;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const vmcommon::DecodedRune r = vmcommon::DecodeRune(text.substr(i));
    if (!r.valid) {
      return false;
    }
    i += r.length;
  }
  return true;
}

}  // namespace

const char* JsonKindName(json::kind kind) {
  switch (kind) {
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

// `storage` is declared before `text` and `data`, so it is ready when they are built from it.
messageBuilder::messageBuilder()
    : storage(json::make_shared_resource<LargeBlockResource>()), text(storage), data(storage) {}

void messageBuilder::clear() {
  frames.clear();
  text = json::string(storage);
  key.clear();
  number.clear();
  topValue.reset();
  topIsObject = false;
  action.clear();
  data = nullptr;  // keeps its storage
  typeError.reset();
}

json::string messageBuilder::repaired(json::string&& s) const {
  if (isValidUtf8(std::string_view(s.data(), s.size()))) {
    return std::move(s);
  }
  const std::string fixed = vmcommon::ToValidUtf8(std::string_view(s.data(), s.size()));
  return json::string(fixed, storage);
}

// A repeated member overwrites the earlier one: "action":"a" followed by "Action":"b" leaves b. A
// null action, or one of a wrong kind, leaves the earlier text in place, while a null data
// replaces the earlier data.
void messageBuilder::memberOfMessage(const std::string& name, json::value value) {
  if (vmcommon::EqualFoldAscii(name, "action")) {
    if (value.is_string()) {
      action.assign(value.get_string().data(), value.get_string().size());
    } else if (!value.is_null() && !typeError) {
      typeError = Error(std::string("json: cannot unmarshal ") + JsonKindName(value.kind()) +
                        " into Go struct field KivoEngineMessage.action of type string");
    }
    return;
  }
  if (vmcommon::EqualFoldAscii(name, "data")) {
    data = std::move(value);
  }
}

void messageBuilder::finish(json::value value) {
  if (frames.empty()) {
    topValue = std::move(value);
    return;
  }
  Frame& top = frames.back();
  if (frames.size() == 1 && topIsObject) {
    memberOfMessage(top.key, std::move(value));
    return;
  }
  if (top.container.is_array()) {
    top.container.get_array().push_back(std::move(value));
  } else {
    // With a repeated key the last value wins.
    top.container.get_object().insert_or_assign(top.key, std::move(value));
  }
}

bool messageBuilder::endContainer() {
  json::value done = std::move(frames.back().container);
  // Popped before finish runs, so that frames.back() there is the parent, not the container being
  // closed.
  frames.pop_back();
  finish(std::move(done));
  return true;
}

bool messageBuilder::on_array_begin(boost::system::error_code&) {
  frames.push_back(Frame{json::array(storage), {}});
  return true;
}

bool messageBuilder::on_object_begin(boost::system::error_code&) {
  if (frames.empty()) {
    topIsObject = true;
    // The null container is never filled, since finish hands members at this depth to
    // memberOfMessage.
    frames.push_back(Frame{json::value(), {}});
    return true;
  }
  frames.push_back(Frame{json::object(storage), {}});
  return true;
}

bool messageBuilder::on_object_end(std::size_t, boost::system::error_code&) {
  if (frames.size() == 1 && topIsObject) {
    frames.pop_back();
    topValue = json::object(storage);  // marks a complete message
    return true;
  }
  return endContainer();
}

bool messageBuilder::on_string(json::string_view s, std::size_t, boost::system::error_code&) {
  text.append(s);
  json::string done = repaired(std::move(text));
  text = json::string(storage);
  finish(json::value(std::move(done)));
  return true;
}

bool messageBuilder::on_key(json::string_view s, std::size_t, boost::system::error_code&) {
  key.append(s.data(), s.size());
  // Repaired only once the key is whole, so a character whose bytes came in two pieces is not
  // taken for bad bytes.
  frames.back().key = vmcommon::ToValidUtf8(key);
  key.clear();
  return true;
}

bool messageBuilder::onNumber(json::string_view s) {
  number.append(s.data(), s.size());
  // Correctly rounded, in any locale. Too small rounds to zero; too large cannot be held, like
  // any other wrong kind (fast_float answers those with an infinity, not an error).
  double value = 0;
  fast_float::from_chars(number.data(), number.data() + number.size(), value);
  if (std::isinf(value)) {
    if (!typeError) {
      typeError =
          Error("json: cannot unmarshal number " + number + " into Go value of type float64");
    }
    // The sign survives: -1e999 becomes -0.0 and 1e999 becomes 0.0.
    value = number[0] == '-' ? -0.0 : 0.0;
  }
  number.clear();
  finish(json::value(value, storage));
  return true;
}

}  // namespace vmtools::host_link
