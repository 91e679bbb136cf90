#include "host_link/decoder.h"

#include <fast_float/fast_float.h>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/utf8.h"
#include "host_link/large_block_resource.h"

namespace vmtools::vm {
namespace json = boost::json;
using vmcommon::Error;

namespace {

// The parser and everything that walks a payload (its destruction, the "%v" of a share list)
// recurse once per level. Threads other than the main one have 512 KiB of stack on macOS,
// which the parsing alone exhausts at about 3,000 levels. Real payloads are three deep.
constexpr std::size_t maxDepth = 1000;

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Texts are mostly ASCII (base64 scripts): a word at a time.
    uint64_t word = 0;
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

const char* kindName(json::kind kind) {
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

// Builds values the way the agent wants them: numbers as correctly rounded doubles, texts as
// valid UTF-8. The top-level object is not built: only its action and data are kept, in
// document order, matched exactly or without regard to case.
struct messageBuilder {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  struct Frame {
    json::value container;  // an array or object; unused for the top-level message
    std::string key;        // the member being read, for objects
  };

  // Every value of a message lives here, so that moving one into its container never copies.
  json::storage_ptr storage = json::make_shared_resource<LargeBlockResource>();
  std::vector<Frame> frames;
  json::string text{storage};
  std::string key;
  std::string number;
  // The value just finished, for the caller when the document is a scalar or array.
  std::optional<json::value> topValue;
  bool topIsObject = false;
  std::string action;
  json::value data = json::value(storage);
  std::optional<Error> typeError;

  void clear() {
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

  json::string repaired(json::string&& s) const {
    if (isValidUtf8(std::string_view(s.data(), s.size()))) {
      return std::move(s);
    }
    const std::string fixed = vmcommon::ToValidUtf8(std::string_view(s.data(), s.size()));
    return json::string(fixed, storage);
  }

  void memberOfMessage(const std::string& name, json::value value) {
    if (vmcommon::EqualFoldAscii(name, "action")) {
      if (value.is_string()) {
        action.assign(value.get_string().data(), value.get_string().size());
      } else if (!value.is_null() && !typeError) {
        typeError = Error(std::string("json: cannot unmarshal ") + kindName(value.kind()) +
                          " into Go struct field KivoEngineMessage.action of type string");
      }
      return;
    }
    if (vmcommon::EqualFoldAscii(name, "data")) {
      data = std::move(value);
    }
  }

  void finish(json::value value) {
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
      top.container.get_object().insert_or_assign(top.key, std::move(value));
    }
  }

  bool on_document_begin(boost::system::error_code&) {
    clear();
    return true;
  }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    frames.push_back(Frame{json::array(storage), {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    json::value done = std::move(frames.back().container);
    frames.pop_back();
    finish(std::move(done));
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    if (frames.empty()) {
      topIsObject = true;
      frames.push_back(Frame{json::value(), {}});
      return true;
    }
    frames.push_back(Frame{json::object(storage), {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    if (frames.size() == 1 && topIsObject) {
      frames.pop_back();
      topValue = json::object(storage);  // marks a complete message
      return true;
    }
    json::value done = std::move(frames.back().container);
    frames.pop_back();
    finish(std::move(done));
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    text.append(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    text.append(s);
    json::string done = repaired(std::move(text));
    text = json::string(storage);
    finish(json::value(std::move(done)));
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    key.append(s.data(), s.size());
    frames.back().key = vmcommon::ToValidUtf8(key);
    key.clear();
    return true;
  }
  bool on_number_part(json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool onNumber(json::string_view s) {
    number.append(s.data(), s.size());
    // Correctly rounded, in any locale. Too small rounds to zero; too large cannot be held,
    // like any other wrong kind (fast_float answers those with an infinity, not an error).
    double value = 0;
    fast_float::from_chars(number.data(), number.data() + number.size(), value);
    if (std::isinf(value)) {
      if (!typeError) {
        typeError =
            Error("json: cannot unmarshal number " + number + " into Go value of type float64");
      }
      value = number[0] == '-' ? -0.0 : 0.0;
    }
    number.clear();
    finish(json::value(value, storage));
    return true;
  }
  bool on_int64(int64_t, json::string_view s, boost::system::error_code&) { return onNumber(s); }
  bool on_uint64(uint64_t, json::string_view s, boost::system::error_code&) { return onNumber(s); }
  bool on_double(double, json::string_view s, boost::system::error_code&) { return onNumber(s); }
  bool on_bool(bool b, boost::system::error_code&) {
    finish(json::value(b, storage));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    finish(json::value(nullptr, storage));
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

json::parse_options parserOptions() {
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // repaired to U+FFFD by the builder
  options.max_depth = maxDepth;
  return options;
}

}  // namespace

struct StreamDecoder::Impl {
  json::basic_parser<messageBuilder> parser{parserOptions()};
  bool resynchronising = false;
  bool inValue = false;  // a value has begun and not ended
};

bool StreamDecoder::InValue() const { return impl->inValue; }

namespace {

bool hasNonWhitespace(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\r\n") != std::string_view::npos;
}

}  // namespace

StreamDecoder::StreamDecoder() : impl(std::make_unique<Impl>()) {}
StreamDecoder::~StreamDecoder() = default;

void StreamDecoder::Feed(std::string_view bytes, const Sink& sink) {
  auto& parser = impl->parser;
  while (!bytes.empty()) {
    if (impl->resynchronising) {
      // After a syntax error the stream is resumed at the next object.
      const size_t brace = bytes.find('{');
      if (brace == std::string_view::npos) {
        return;
      }
      bytes.remove_prefix(brace);
      impl->resynchronising = false;
    }
    boost::system::error_code ec;
    const size_t used = parser.write_some(true, bytes.data(), bytes.size(), ec);
    if (ec) {
      sink(Error(ec.message()));
      parser.reset();
      impl->resynchronising = true;
      impl->inValue = false;
      // The search for the next object starts at the byte that failed, which may be a "{" that
      // opens it: whether that byte came first in its chunk must not matter. No stall: a fresh
      // parser never fails on the "{" the search stops at.
      bytes.remove_prefix(used);
      continue;
    }
    if (!parser.done()) {
      impl->inValue = impl->inValue || hasNonWhitespace(bytes.substr(0, used));
      bytes.remove_prefix(used);
      continue;  // the value goes on in the next chunk
    }
    bytes.remove_prefix(used);
    impl->inValue = false;
    messageBuilder& built = parser.handler();
    if (built.topIsObject) {
      if (built.typeError) {
        sink(*built.typeError);
      } else {
        sink(KivoEngineMessage{std::move(built.action), std::move(built.data)});
      }
    } else if (built.topValue && built.topValue->is_null()) {
      sink(Skipped{});
    } else if (built.topValue) {
      sink(Error(std::string("json: cannot unmarshal ") + kindName(built.topValue->kind()) +
                 " into Go value of type vm.KivoEngineMessage"));
    }
    built.clear();
    parser.reset();
  }
}

}  // namespace vmtools::vm
