#include "host_link/decoder.h"

#include <boost/json/basic_parser_impl.hpp>
#include <string>

#include "host_link/message_builder.h"
#include "host_link/surrogate_repair.h"

namespace vmtools::host_link {
namespace json = boost::json;
using vmcommon::Error;

namespace {

// The parser and everything that walks a payload (its destruction, the "%v" of a share list)
// recurse once per level. Threads other than the main one have 512 KiB of stack on macOS,
// which the parsing alone exhausts at about 3,000 levels. Real payloads are three deep.
constexpr std::size_t maxDepth = 1000;

json::parse_options parserOptions() {
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // repaired to U+FFFD by the builder
  options.max_depth = maxDepth;
  return options;
}

}  // namespace

struct StreamDecoder::Impl {
  surrogateRepair repair;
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
  // The parser rejects a lone surrogate escape, which the host may well send (a text cut inside
  // an emoji): the repair hands it on as the escape of U+FFFD.
  for (std::string_view piece = impl->repair.next(bytes); !piece.empty();
       piece = impl->repair.next(bytes)) {
    parse(piece, sink);
  }
}

void StreamDecoder::parse(std::string_view bytes, const Sink& sink) {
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
      sink(Error(std::string("json: cannot unmarshal ") + JsonKindName(built.topValue->kind()) +
                 " into Go value of type vm.KivoEngineMessage"));
    }
    built.clear();
    parser.reset();
  }
}

}  // namespace vmtools::host_link
