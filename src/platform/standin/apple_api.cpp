// The simulated machine behind the stand-in's Apple calls.
//
// KIVO_SIM_PLATFORM names a JSON file such as
//   {"matching_dictionary": true, "display_service": true,
//    "properties": {"DisplayWidth": 1920, "DisplayHeight": 1080},
//    "modes": [[1920,1080],[2560,1600]], "current_mode": 0, "set_mode_result": 0,
//    "notify_status": 0}
// with those values as the defaults of absent keys. "matching_dictionary": false makes
// IOServiceMatching return null; "display_service": false makes IOServiceGetMatchingService
// return 0; a property that is a number is a CFNumber, a string a CFString, {"unconvertible":
// true} a CFNumber that CFNumberGetValue refuses, and an absent (or null) property is missing;
// "modes": null makes CGDisplayCopyAllDisplayModes return null; "current_mode" is the index in
// "modes" of the mode CGDisplayCopyDisplayMode returns (null when there is none); "set_mode_result"
// and "notify_status" are what CGDisplaySetDisplayMode and notify_post return. "pasteboard" (absent
// by default) gives the machine the class NSPasteboard (standin_internal.h, objc_runtime.cpp).
// Without the variable the machine has no paravirtual display and no pasteboard. A file that
// cannot be read or has a wrong shape is reported on standard error and taken as that machine
// without a display or a pasteboard.
#include "apple_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "common/utf8.h"
#include "standin_control.h"
#include "standin_internal.h"

namespace json = boost::json;

// These values stand in for the runtime type check: live() compares them before it casts down, so
// each class below that is looked up by type needs an ID of its own.
constexpr CFTypeID stringTypeID = 7;
constexpr CFTypeID dictionaryTypeID = 18;
constexpr CFTypeID arrayTypeID = 19;
constexpr CFTypeID booleanTypeID = 21;
constexpr CFTypeID numberTypeID = 22;

// The base of everything kept in cfObjects. The map owns its entries through this type, so the
// virtual destructor is what frees a derived object's strings and modes.
struct standinObject {
  explicit standinObject(CFTypeID type) : typeID(type) {}
  virtual ~standinObject() = default;
  const CFTypeID typeID;
};

struct standinString : standinObject {
  explicit standinString(std::string value) : standinObject(stringTypeID), text(std::move(value)) {}
  std::string text;
};

// Holds a whole number in `integer` or any other in `real`, as `integral` says. With `convertible`
// false, storeNumber reports failure whatever the value.
struct standinNumber : standinObject {
  standinNumber() : standinObject(numberTypeID) {}
  bool convertible = true;
  bool integral = true;  // else `real` holds it
  std::int64_t integer = 0;
  double real = 0;
};

// A property value that is neither a number nor a text (a boolean, a list, an object).
struct standinOther : standinObject {
  // One type ID serves all these kinds, so a caller that compares with CFNumberGetTypeID sees that
  // the property is not a number.
  standinOther() : standinObject(booleanTypeID) {}
};

struct standinDictionary : standinObject {
  explicit standinDictionary(std::string name)
      : standinObject(dictionaryTypeID), className(std::move(name)) {}
  // The class name asked for, which IOServiceGetMatchingService compares with the one display
  // class it knows.
  std::string className;
};

// Not a standinObject: a mode has no entry of its own in cfObjects and lives as long as the array
// that owns it. `index` is its place in the configured list, written to the journal when the mode
// is set.
struct CGDisplayMode {
  std::size_t width = 0;
  std::size_t height = 0;
  CFIndex index = 0;
};

struct standinArray : standinObject {
  standinArray() : standinObject(arrayTypeID) {}
  // Callers hold the addresses of the modes themselves, so each is allocated on its own and stays
  // put when the vector grows.
  std::vector<std::unique_ptr<CGDisplayMode>> modes;
  // The holder of the one mode that CGDisplayCopyDisplayMode hands out, which
  // CGDisplayModeRelease releases; not an array the caller sees.
  bool heldMode = false;
};

namespace {

constexpr const char* paravirtDisplayClass = "AppleParavirtDisplay";
constexpr CGDirectDisplayID mainDisplayID = 1;

// The machine as one reading of the file gives it. The initial values are the defaults for absent
// keys, and loadConfig starts from a fresh object each time.
struct machineConfig {
  bool matchingDictionary = true;
  bool displayService = true;
  json::object properties{{"DisplayWidth", 1920}, {"DisplayHeight", 1080}};
  // No value means that the mode list itself is null; an empty vector is a display with a list of
  // no modes.
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> modes =
      std::vector<std::pair<std::size_t, std::size_t>>{{1920, 1080}, {2560, 1600}};
  std::int64_t currentMode = 0;
  std::int32_t setModeResult = 0;
  std::uint32_t notifyStatus = 0;
  std::optional<vmplatform::standin::pasteboardConfig> pasteboard;
};

// A copy of the properties made when the service is handed out, so a later edit of the file does
// not change what a live handle reports.
struct serviceEntry {
  json::object properties;
};

// The state that all the calls share: the objects handed out and not yet released, the counters
// and the log of calls. An object is live exactly while it has an entry in one of the two maps.
struct machineState {
  std::mutex mutex;
  // Guarded by mutex.
  std::map<const void*, std::unique_ptr<standinObject>> cfObjects;
  std::map<io_object_t, serviceEntry> ioObjects;
  // 0 means no service, so handles start above it and go up, which makes a stale handle
  // recognizable as not live.
  io_object_t nextHandle = 0x1003;
  std::int64_t otherLive = 0;  // objects of objc_runtime.cpp handed out and not released
  vmplatform::standin::Counters counters;
  std::vector<std::string> calls;
};

// Never destroyed, so calls made while the process exits still find it.
machineState& machine() {
  static auto* state = new machineState;
  return *state;
}

const char* envValue(const char* name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing here sets variables
}

void complain(const std::string& text) { std::cerr << "apple_api stand-in: " << text << '\n'; }

// Takes only numbers that the parser stored as integers, so 1920 passes while 1920.0, a double, is
// refused. Unsigned values above the signed 64-bit maximum are refused too.
std::optional<std::int64_t> integerOf(const json::value& v) {
  if (v.is_int64()) {
    return v.get_int64();
  }
  if (v.is_uint64() && v.get_uint64() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// Fills `config` from the file's object; false, with `problem` set, for a wrong shape.
bool applyConfig(const json::object& file, machineConfig& config, std::string& problem) {
  // Keys not named here are ignored. Fields are set as they are met, so after a failure `config`
  // may be half filled and must be thrown away.
  for (const auto& [key, value] : file) {
    if (key == "matching_dictionary" || key == "display_service") {
      if (!value.is_bool()) {
        problem = std::string(key) + " must be a boolean";
        return false;
      }
      (key == "matching_dictionary" ? config.matchingDictionary : config.displayService) =
          value.get_bool();
    } else if (key == "properties") {
      if (!value.is_object()) {
        problem = "properties must be an object";
        return false;
      }
      // Replaces the default properties as a whole: a file that gives only "DisplayWidth" leaves
      // "DisplayHeight" missing.
      config.properties = value.get_object();
    } else if (key == "modes") {
      if (value.is_null()) {
        config.modes.reset();
        continue;
      }
      if (!value.is_array()) {
        problem = "modes must be null or a list of [width, height]";
        return false;
      }
      // Starts an empty list in place of the default modes; without this the file's modes would be
      // added after them.
      config.modes.emplace();
      for (const json::value& mode : value.get_array()) {
        const json::array* pair = mode.if_array();
        std::optional<std::int64_t> w;
        std::optional<std::int64_t> h;
        if (pair != nullptr && pair->size() == 2) {
          w = integerOf((*pair)[0]);
          h = integerOf((*pair)[1]);
        }
        if (!w || !h || *w < 0 || *h < 0) {
          problem = "each mode must be [width, height] with whole numbers from 0";
          return false;
        }
        config.modes->emplace_back(static_cast<std::size_t>(*w), static_cast<std::size_t>(*h));
      }
    } else if (key == "current_mode") {
      const auto n = integerOf(value);
      if (!n) {
        problem = "current_mode must be an index of modes";
        return false;
      }
      // Only the type is checked here, since "modes" may come later in the file;
      // CGDisplayCopyDisplayMode tests the range.
      config.currentMode = *n;
    } else if (key == "set_mode_result") {
      const auto n = integerOf(value);
      if (!n || *n < std::numeric_limits<std::int32_t>::min() ||
          *n > std::numeric_limits<std::int32_t>::max()) {
        problem = "set_mode_result must be a 32-bit integer";
        return false;
      }
      config.setModeResult = static_cast<std::int32_t>(*n);
    } else if (key == "notify_status") {
      const auto n = integerOf(value);
      if (!n || *n < 0 || *n > std::numeric_limits<std::uint32_t>::max()) {
        problem = "notify_status must be an unsigned 32-bit integer";
        return false;
      }
      config.notifyStatus = static_cast<std::uint32_t>(*n);
    } else if (key == "pasteboard") {
      if (value.is_null()) {
        config.pasteboard.reset();
        continue;
      }
      const json::object* part = value.if_object();
      const json::value* counter =
          part != nullptr ? part->if_contains("change_count_file") : nullptr;
      const json::value* server = part != nullptr ? part->if_contains("server") : nullptr;
      // "change_count_file" is required and "server" may be left out, which counts as true below.
      if (counter == nullptr || !counter->is_string() ||
          (server != nullptr && !server->is_bool())) {
        problem =
            "pasteboard must be null or {\"change_count_file\": PATH, \"server\": true|false}";
        return false;
      }
      config.pasteboard.emplace();
      config.pasteboard->changeCountFile = std::string(counter->get_string());
      config.pasteboard->server = server == nullptr || server->get_bool();
    }
  }
  return true;
}

// The machine as the file describes it now.
machineConfig loadConfig() {
  // The callers read the file anew on each call, so an edit takes effect at the next one. They do
  // so before locking the machine, and this function touches none of the shared state.
  machineConfig config;
  const char* path = envValue("KIVO_SIM_PLATFORM");
  if (path == nullptr) {
    // Only the display service goes away. The default modes stay, so CGDisplayCopyAllDisplayModes
    // still returns the two of them.
    config.displayService = false;
    return config;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Catches a file that did not open. An empty file passes here and is reported as a JSON error
  // below.
  if (!in) {
    complain(std::string("cannot read KIVO_SIM_PLATFORM file ") + path);
    config.displayService = false;
    return config;
  }
  boost::system::error_code ec;
  const json::value parsed = json::parse(text.str(), ec);
  std::string problem;
  if (ec) {
    problem = ec.message();
  } else if (!parsed.is_object()) {
    problem = "not a JSON object";
  } else if (applyConfig(parsed.get_object(), config, problem)) {
    return config;
  }
  complain(std::string("KIVO_SIM_PLATFORM file ") + path + ": " + problem);
  // Starts again from the defaults because applyConfig may have changed part of `config` before it
  // met the wrong value.
  machineConfig withoutDisplay;
  withoutDisplay.displayService = false;
  return withoutDisplay;
}

// Appends one line to the journal file, or does nothing when the variable is not set. A failure is
// only reported; the simulated call goes on and returns its usual result.
void journal(const std::string& line) {
  const char* path = envValue("KIVO_SIM_JOURNAL");
  if (path == nullptr) {
    return;
  }
  // O_APPEND puts each write at the current end of the file, so several processes can add to one
  // journal. The newline is joined to the line first so that one write carries both.
  const vmcommon::UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  const std::string entry = line + "\n";
  if (!fd || ::write(fd.Get(), entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
    complain(std::string("cannot append to KIVO_SIM_JOURNAL file ") + path);
  }
}

// Everything below runs with the machine's mutex held.

void record(machineState& m, std::string call) { m.calls.push_back(std::move(call)); }

// Counts and reports a wrong call without stopping the program; the caller then returns its own
// failure value.
void misuse(machineState& m, const std::string& what) {
  ++m.counters.Misuses;
  complain(what);
}

// Moves the object into the table of live objects and returns its address, which is both the
// reference the caller gets and the key for later lookups. Every object that goes through here
// counts as created and needs a matching release.
template <class T>
const T* handOut(machineState& m, std::unique_ptr<T> object) {
  // Read before the move below, which leaves `object` null.
  const T* raw = object.get();
  m.cfObjects.emplace(static_cast<const void*>(raw), std::move(object));
  ++m.counters.Created;
  return raw;
}

// The live object at `ref` if it has the type `T` (by its type ID), else null.
template <class T>
const T* live(machineState& m, const void* ref, CFTypeID type) {
  const auto found = m.cfObjects.find(ref);
  // The type is compared before the cast, because treating another kind of object as a T would be
  // undefined behaviour. `type` must therefore be the ID that T's constructor sets.
  if (found == m.cfObjects.end() || found->second->typeID != type) {
    return nullptr;
  }
  return static_cast<const T*>(found->second.get());
}

// Searches the arrays for the mode by address and does not read through `mode` itself, so a
// pointer whose array has been released gives null instead of a read of freed memory. It finds
// modes of full lists and single held ones alike.
const CGDisplayMode* liveMode(machineState& m, CGDisplayModeRef mode) {
  for (const auto& [ref, object] : m.cfObjects) {
    if (object->typeID != arrayTypeID) {
      continue;
    }
    for (const auto& owned : static_cast<const standinArray&>(*object).modes) {
      if (owned.get() == mode) {
        return owned.get();
      }
    }
  }
  return nullptr;
}

const char* kindName(CFTypeID type) {
  switch (type) {
    case stringTypeID:
      return "CFString";
    case numberTypeID:
      return "CFNumber";
    case arrayTypeID:
      return "CFArray";
    case dictionaryTypeID:
      return "CFDictionary";
    // The objects made for other property values end up here.
    default:
      return "CFType";
  }
}

// Chooses the kind of object for a JSON value. A null value must not come here: it would become a
// standinOther, while IORegistryEntryCreateCFProperty treats it as missing.
std::unique_ptr<standinObject> propertyObject(const json::value& value) {
  if (value.is_string()) {
    return std::make_unique<standinString>(std::string(value.get_string()));
  }
  auto number = std::make_unique<standinNumber>();
  if (value.is_int64() || value.is_uint64()) {
    if (const auto n = integerOf(value)) {
      number->integer = *n;
    } else {
      // Too large for a signed 64-bit integer, such as 9223372036854775808, so it is kept as a
      // double and storeNumber then refuses it for both integer widths.
      number->integral = false;
      number->real = static_cast<double>(value.get_uint64());
    }
    return number;
  }
  if (value.is_double()) {
    number->integral = false;
    number->real = value.get_double();
    return number;
  }
  // Only the value true counts; {"unconvertible": false} becomes a standinOther like any other
  // object.
  if (const json::object* o = value.if_object();
      o != nullptr && o->contains("unconvertible") && o->at("unconvertible") == true) {
    number->convertible = false;
    return number;
  }
  return std::make_unique<standinOther>();
}

// Writes the number as an Int and returns 1 only if the value came through unchanged. The output
// is written even on failure, so callers must look at the result.
template <class Int>
Boolean storeNumber(const standinNumber& number, void* valuePtr) {
  Int out = 0;
  bool exact = number.convertible;
  if (exact && number.integral) {
    exact = number.integer >= std::numeric_limits<Int>::min() &&
            number.integer <= std::numeric_limits<Int>::max();
    // Out of range, the low bits are still stored: 4294967297 asked for as 32 bits stores 1 and
    // returns 0.
    out = static_cast<Int>(number.integer);
  } else if (exact) {
    const double r = number.real;
    // The upper limit is written as minus the minimum, which a double holds exactly (2^63 for 64
    // bits). The 64-bit maximum would round up to 2^63 and let that value into a cast that cannot
    // hold it. 1920.0 passes and gives 1920; 1.5 fails and stores 0.
    exact = std::isfinite(r) && std::trunc(r) == r &&
            r >= static_cast<double>(std::numeric_limits<Int>::min()) &&
            r < -static_cast<double>(std::numeric_limits<Int>::min());
    out = exact ? static_cast<Int>(r) : 0;
  }
  *static_cast<Int*>(valuePtr) = out;
  return exact ? 1 : 0;
}

}  // namespace

// Creates a string only from valid UTF-8 text. A null text counts as misuse, while another
// encoding or invalid bytes just give null, a result callers have to handle.
CFStringRef CFStringCreateWithCString(CFAllocatorRef /*alloc*/, const char* cStr,
                                      CFStringEncoding encoding) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, std::string("CFStringCreateWithCString ") + (cStr != nullptr ? cStr : "(null)"));
  if (cStr == nullptr) {
    misuse(m, "CFStringCreateWithCString given no text");
    return nullptr;
  }
  const std::string_view text(cStr);
  if (encoding != kCFStringEncodingUTF8) {
    return nullptr;
  }
  // Steps over whole characters, by the length each decodes to, and gives up at the first invalid
  // byte.
  for (size_t i = 0; i < text.size();) {
    const vmcommon::DecodedRune rune = vmcommon::DecodeRune(text.substr(i));
    if (!rune.valid) {
      return nullptr;
    }
    i += rune.length;
  }
  return handOut(m, std::make_unique<standinString>(std::string(text)));
}

// Looks only at entries of cfObjects, so a mode pointer, which has none, is counted as misuse just
// as a released object is.
CFTypeID CFGetTypeID(CFTypeRef cf) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "CFGetTypeID");
  const auto found = m.cfObjects.find(cf);
  if (found == m.cfObjects.end()) {
    misuse(m, "CFGetTypeID of an object that is not live");
    return 0;
  }
  return found->second->typeID;
}

// Needs neither lock nor log: it returns a constant and touches no shared state.
CFTypeID CFNumberGetTypeID() { return numberTypeID; }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "CFNumberGetValue");
  const auto* n = live<standinNumber>(m, number, numberTypeID);
  if (n == nullptr || valuePtr == nullptr) {
    misuse(m, "CFNumberGetValue of an object that is not a live number");
    return 0;
  }
  // Each supported type fixes how many bytes are written to `valuePtr`, 8 or 4; for other types
  // nothing is written.
  switch (theType) {
    case kCFNumberSInt64Type:
      return storeNumber<std::int64_t>(*n, valuePtr);
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return storeNumber<std::int32_t>(*n, valuePtr);
    default:
      misuse(m, "CFNumberGetValue with a number type the stand-in does not know");
      return 0;
  }
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "CFArrayGetCount");
  const auto* array = live<standinArray>(m, theArray, arrayTypeID);
  if (array == nullptr) {
    misuse(m, "CFArrayGetCount of an object that is not a live array");
    return 0;
  }
  return static_cast<CFIndex>(array->modes.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "CFArrayGetValueAtIndex " + std::to_string(idx));
  const auto* array = live<standinArray>(m, theArray, arrayTypeID);
  if (array == nullptr || idx < 0 || static_cast<size_t>(idx) >= array->modes.size()) {
    misuse(m, "CFArrayGetValueAtIndex outside a live array");
    return nullptr;
  }
  // The array keeps ownership: nothing is counted as created, and the pointer is good only until
  // the array is released.
  return array->modes[static_cast<size_t>(idx)].get();
}

// There are no retain counts, so the first release destroys the object and a second one is counted
// as misuse. Null is not in the table and is counted as misuse too.
void CFRelease(CFTypeRef cf) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  const auto found = m.cfObjects.find(cf);
  if (found == m.cfObjects.end()) {
    record(m, "CFRelease");
    misuse(m, "CFRelease of an object that is not live");
    return;
  }
  // The kind is read before the erase, which destroys the object and, for an array, its modes.
  record(m, std::string("CFRelease ") + kindName(found->second->typeID));
  m.cfObjects.erase(found);
  ++m.counters.Released;
}

CFMutableDictionaryRef IOServiceMatching(const char* name) {
  const machineConfig config = loadConfig();
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, std::string("IOServiceMatching ") + (name != nullptr ? name : "(null)"));
  // A null answer is not misuse here, even for a null name.
  if (!config.matchingDictionary || name == nullptr) {
    return nullptr;
  }
  const auto* dictionary = handOut(m, std::make_unique<standinDictionary>(name));
  // The caller owns a mutable dictionary, as IOKit hands it out.
  return const_cast<standinDictionary*>(dictionary);
}

// Takes over the caller's reference to `matching`, which must not be released afterwards. A
// dictionary that is not live is misuse; a class that does not match simply gives 0.
io_service_t IOServiceGetMatchingService(mach_port_t /*mainPort*/, CFDictionaryRef matching) {
  const machineConfig config = loadConfig();
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "IOServiceGetMatchingService");
  const auto* dictionary = live<standinDictionary>(m, matching, dictionaryTypeID);
  if (dictionary == nullptr) {
    misuse(m, "IOServiceGetMatchingService given a dictionary that is not live");
    return 0;
  }
  // Worked out before the erase, since `dictionary` points into the entry that goes away.
  const bool found = config.displayService && dictionary->className == paravirtDisplayClass;
  m.cfObjects.erase(matching);  // consumed, found or not
  ++m.counters.Released;
  if (!found) {
    return 0;
  }
  const io_object_t handle = m.nextHandle;
  m.nextHandle += 4;
  m.ioObjects.emplace(handle, serviceEntry{config.properties});
  ++m.counters.Created;
  return handle;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key,
                                          CFAllocatorRef /*allocator*/, IOOptionBits /*options*/) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  // Looked up before the call is logged, because the log entry contains the key's text.
  const auto* name = live<standinString>(m, key, stringTypeID);
  record(m, std::string("IORegistryEntryCreateCFProperty ") +
                (name != nullptr ? name->text : "(no key)"));
  const auto service = m.ioObjects.find(entry);
  if (service == m.ioObjects.end() || name == nullptr) {
    misuse(m, "IORegistryEntryCreateCFProperty given an entry or key that is not live");
    return nullptr;
  }
  const json::value* value = service->second.properties.if_contains(name->text);
  // A missing property is an ordinary answer, so null is returned without counting misuse.
  if (value == nullptr || value->is_null()) {
    return nullptr;
  }
  return handOut(m, propertyObject(*value));
}

kern_return_t IOObjectRelease(io_object_t object) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "IOObjectRelease");
  // The erase both tests and removes: 0 entries removed means that the handle was unknown or
  // already released.
  if (m.ioObjects.erase(object) == 0) {
    misuse(m, "IOObjectRelease of an object that is not live");
    return KERN_INVALID_ARGUMENT;
  }
  ++m.counters.Released;
  return KERN_SUCCESS;
}

CGDirectDisplayID CGMainDisplayID() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "CGMainDisplayID");
  return mainDisplayID;
}

// Builds a new array on each call, so two calls give different mode pointers for the same size.
// Null modes in the file give null, an empty list an array with a count of 0.
CFArrayRef CGDisplayCopyAllDisplayModes(CGDirectDisplayID display, CFDictionaryRef /*options*/) {
  const machineConfig config = loadConfig();
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "CGDisplayCopyAllDisplayModes");
  if (display != mainDisplayID || !config.modes) {
    return nullptr;
  }
  auto array = std::make_unique<standinArray>();
  for (const auto& [width, height] : *config.modes) {
    // The size is read before the element is added, so the first mode gets index 0.
    array->modes.push_back(std::make_unique<CGDisplayMode>(
        CGDisplayMode{width, height, static_cast<CFIndex>(array->modes.size())}));
  }
  return handOut(m, std::move(array));
}

// Wraps a copy of the one mode in an array of its own, so that it is tracked and counted as one
// object. The caller gets the inner mode and must give it back with CGDisplayModeRelease.
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display) {
  const machineConfig config = loadConfig();
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "CGDisplayCopyDisplayMode");
  if (display != mainDisplayID || !config.modes || config.currentMode < 0 ||
      static_cast<std::size_t>(config.currentMode) >= config.modes->size()) {
    return nullptr;
  }
  const auto& [width, height] = (*config.modes)[static_cast<std::size_t>(config.currentMode)];
  auto holder = std::make_unique<standinArray>();
  holder->heldMode = true;
  // Keeps the index from the configured list, not 0, so that setting this mode journals its real
  // place there.
  holder->modes.push_back(
      std::make_unique<CGDisplayMode>(CGDisplayMode{width, height, config.currentMode}));
  // Taken while `holder` still owns the array; the move in the next step leaves it null.
  CGDisplayModeRef mode = holder->modes.front().get();
  handOut(m, std::move(holder));
  return mode;
}

void CGDisplayModeRelease(CGDisplayModeRef mode) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "CGDisplayModeRelease");
  // Null is accepted and logged without counting misuse, unlike in CFRelease.
  if (mode == nullptr) {
    return;
  }
  for (auto it = m.cfObjects.begin(); it != m.cfObjects.end(); ++it) {
    if (it->second->typeID != arrayTypeID) {
      continue;
    }
    const auto& holder = static_cast<const standinArray&>(*it->second);
    // `heldMode` must be tested first: an ordinary array can be empty, and front() on an empty
    // vector is undefined. A mode that belongs to a full list is not released here and ends as
    // misuse.
    if (holder.heldMode && holder.modes.front().get() == mode) {
      // The erase invalidates `it` and `holder`, so the function returns at once instead of going
      // on with the loop.
      m.cfObjects.erase(it);
      ++m.counters.Released;
      return;
    }
  }
  misuse(m, "CGDisplayModeRelease of a mode that CGDisplayCopyDisplayMode did not hand out");
}

std::size_t CGDisplayModeGetWidth(CGDisplayModeRef mode) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "CGDisplayModeGetWidth");
  const CGDisplayMode* found = liveMode(m, mode);
  if (found == nullptr) {
    misuse(m, "CGDisplayModeGetWidth of a mode that is not live");
    return 0;
  }
  return found->width;
}

std::size_t CGDisplayModeGetHeight(CGDisplayModeRef mode) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "CGDisplayModeGetHeight");
  const CGDisplayMode* found = liveMode(m, mode);
  if (found == nullptr) {
    misuse(m, "CGDisplayModeGetHeight of a mode that is not live");
    return 0;
  }
  return found->height;
}

// Answers with the configured result and changes no state: CGDisplayCopyDisplayMode goes on
// reporting "current_mode" from the file.
CGError CGDisplaySetDisplayMode(CGDirectDisplayID display, CGDisplayModeRef mode,
                                CFDictionaryRef /*options*/) {
  const machineConfig config = loadConfig();
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, "CGDisplaySetDisplayMode");
  const CGDisplayMode* found = liveMode(m, mode);
  if (found == nullptr || display != mainDisplayID) {
    misuse(m, "CGDisplaySetDisplayMode given a mode that is not live");
    return kCGErrorIllegalArgument;
  }
  // Journalled only when the simulated change succeeds, so the journal lists the modes that took
  // effect.
  if (config.setModeResult == kCGErrorSuccess) {
    journal("set_display_mode " + std::to_string(found->width) + "x" +
            std::to_string(found->height) + " index " + std::to_string(found->index));
  }
  return static_cast<CGError>(config.setModeResult);
}

std::uint32_t notify_post(const char* name) {
  const machineConfig config = loadConfig();
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  const std::string text = name != nullptr ? name : "(null)";
  record(m, "notify_post " + text);
  // Written whatever status is configured, unlike a display mode change, so a post that returns a
  // failure is in the journal as well.
  journal("notify_post " + text);
  return config.notifyStatus;
}

namespace vmplatform::standin {

Counters GetCounters() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  return m.counters;
}

// A mode array counts as one object however many modes it owns, and so does a held mode.
std::int64_t LiveObjects() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  return static_cast<std::int64_t>(m.cfObjects.size() + m.ioObjects.size()) + m.otherLive;
}

// Returns a copy, since other threads may add to the log once the lock is gone. The log grows with
// each recorded call until ResetCounters clears it.
std::vector<std::string> Calls() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  return m.calls;
}

// Live objects stay as they are. One made before the reset and released after it shows as Created
// 0 and Released 1, so LiveObjects is the figure to trust for leaks across a reset.
void ResetCounters() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  m.counters = {};
  m.calls.clear();
}

std::optional<pasteboardConfig> loadPasteboardConfig() { return loadConfig().pasteboard; }

// This and the functions below take the mutex themselves. It is not recursive, so code that
// already holds it must not call them.
void recordCall(std::string call) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  record(m, std::move(call));
}

void recordMisuse(const std::string& what) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  misuse(m, what);
}

// Pairs with countReleased: those objects are in neither map, so this count is all that
// LiveObjects knows of them.
void countHandedOut() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  ++m.otherLive;
  ++m.counters.Created;
}

void countReleased() {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  --m.otherLive;
  ++m.counters.Released;
}

}  // namespace vmplatform::standin
