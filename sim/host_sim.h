#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/stream_parser.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/cancel.h"
#include "common/result.h"
#include "common/unique_fd.h"

// The host end of the agent's serial channel: a pseudo-terminal whose slave the agent opens as
// its device, a reader that splits the guest's stream into envelopes, and the host's sends.
//
//   auto host = vmsim::HostSim::Open();          // slave in raw mode, ready for the agent
//   host->Answer("vm_metadata", R"({"action":"vm_metadata","data":{"region":"eu-1"}})");
//   ... start the agent on host->SlavePath() ...
//   auto first = host->Next(5s);                  // the guest's first envelope, exact bytes
//   host->Send(R"({"action":"vm_repartition","data":{"diskSizeGB":"80"}})");
//   auto report = host->WaitFor("vm_repartition", 20s);
namespace vmsim {

using Clock = std::chrono::steady_clock;

// One envelope written by the guest.
struct GuestEnvelope {
  Clock::time_point At;       // when its last byte was read
  std::string Raw;            // its bytes exactly as written, with any whitespace around it
  boost::json::object Value;  // decoded
  std::string Action;         // the "action" member when it is a string
};

// Something the simulator saw or did, for a transcript. Reported in order from the thread that
// did it; an observer must be thread-safe.
struct Event {
  enum class Kind {
    Guest,         // an envelope from the guest (Envelope set)
    GuestGarbage,  // guest bytes that are not a JSON object (Bytes, Text: the error)
    HostSent,      // bytes the host wrote (Bytes; Text: why, e.g. "answer to vm_metadata")
    HostFailed,    // a host write that failed (Bytes, Text: the error)
    Note,          // a line of commentary (Text)
    Output,        // a line written by a program the simulator runs (Text; Bytes: its name)
  };
  Kind What = Kind::Note;
  Clock::time_point At;
  std::string Text;
  std::string Bytes;
  std::optional<GuestEnvelope> Envelope;
};

using Observer = std::function<void(const Event&)>;

// Splits the guest's endless stream of compact JSON objects (no separators) into envelopes,
// whatever the chunking. After bytes that are not JSON it resynchronises at the next '{'.
class GuestStreamSplitter {
 public:
  struct Garbage {
    std::string Bytes;
    std::string Error;
  };
  using Sink = std::function<void(std::variant<GuestEnvelope, Garbage>)>;

  GuestStreamSplitter();
  void Feed(std::string_view bytes, Clock::time_point at, const Sink& sink);

 private:
  void addGarbage(std::string_view bytes);
  void flushGarbage(const Sink& sink);

  boost::json::stream_parser parser;
  std::string pending;  // bytes of the value being parsed
  bool skipping = false;
  std::string garbage;  // bytes that are not an envelope, up to a limit
  size_t garbageHidden = 0;
  std::string garbageError;
};

// A host rule: whenever the guest sends Action, write Reply after Delay. Once rules fire only
// the first time.
struct Rule {
  std::string Action;  // "*" matches every envelope
  std::string Reply;   // bytes written as they are
  std::chrono::nanoseconds Delay{0};
  bool Once = false;
};

class HostSim {
 public:
  // Opens a pseudo-terminal pair, puts the slave in raw mode (no echo, no line buffering, no
  // newline translation) and starts reading the master. The slave stays open here as long as the
  // simulator lives, so its settings survive agents that come and go.
  static vmcommon::Result<std::unique_ptr<HostSim>> Open(Observer observer = {});
  ~HostSim();
  HostSim(const HostSim&) = delete;
  HostSim& operator=(const HostSim&) = delete;

  // The slave's path, e.g. /dev/pts/3: the agent's device. Another after Reopen.
  std::string SlavePath() const;
  // Time zero of the transcript: when the simulator was opened.
  Clock::time_point Started() const { return started; }

  // Writes `bytes` to the guest exactly, in one piece; `why` labels it in the transcript.
  // Fails after the master was closed, or when the guest has not read for 10 s.
  vmcommon::Result<void> Send(std::string_view bytes, std::string_view why = "send");

  // Adds a rule; rules are checked in the order they were added, every match fires.
  void AddRule(Rule rule);
  // Shorthand: answer every guest `action` with `reply`, after `delay`.
  void Answer(std::string action, std::string reply, std::chrono::nanoseconds delay = {});

  // The next guest envelope after the last one returned by Next or WaitFor, waiting up to
  // `timeout`; nullopt on time-out or when `stop` is requested.
  std::optional<GuestEnvelope> Next(std::chrono::nanoseconds timeout,
                                    const vmcommon::CancelToken& stop = {});
  // Like Next, but passes over envelopes of other actions ("*" takes any).
  std::optional<GuestEnvelope> WaitFor(std::string_view action, std::chrono::nanoseconds timeout,
                                       const vmcommon::CancelToken& stop = {});

  // Every guest envelope so far, and every byte the guest wrote.
  std::vector<GuestEnvelope> Envelopes() const;
  std::string Received() const;

  // Closes the master, as a host that goes away: a guest read in progress fails with EIO, later
  // reads see the end of the stream, writes fail with EIO.
  void CloseMaster();

  // The host comes back on a new line: closes the master if it is still open, opens a new
  // pseudo-terminal pair as Open does and reads it. Returns the new slave's path, which the
  // caller links where the agent looks for its device (LinkPty). Rules, envelopes and the read
  // position carry on. Not to be called from an observer or a rule.
  vmcommon::Result<std::string> Reopen();

  // Stops reading the guest's stream until ResumeReading, as a host that is busy: the pty's
  // buffer (about 20 KiB) fills, then the guest's writes block. Nothing written is lost.
  void PauseReading();
  void ResumeReading();

  // Reports a line of commentary to the observer.
  void Note(std::string text);
  void Report(Event event);

 private:
  HostSim(vmcommon::UniqueFd master, vmcommon::UniqueFd slave, std::string slavePath,
          vmcommon::UniqueFd wake, Observer observer);
  struct ptyPair {
    vmcommon::UniqueFd Master;
    vmcommon::UniqueFd Slave;
    std::string SlavePath;
  };
  // A pair with the slave in raw mode and the master non-blocking.
  static vmcommon::Result<ptyPair> openPty();
  void readLoop();
  void timerLoop(const vmcommon::CancelToken& stop);
  void onEnvelope(const GuestEnvelope& envelope);
  void schedule(Clock::time_point at, std::string bytes, std::string why);

  const Clock::time_point started;
  vmcommon::UniqueFd master;
  vmcommon::UniqueFd slave;
  std::string slavePath;              // Guarded by mutex.
  vmcommon::UniqueFd wake;            // an eventfd that wakes the reader's poll
  std::atomic<bool> closing = false;  // the reader ends when woken
  const Observer observer;

  std::mutex writeMutex;   // one host write at a time; guards master against CloseMaster
  bool masterOpen = true;  // Guarded by writeMutex.

  mutable std::mutex mutex;
  vmcommon::SteadyCondition changed;
  // Guarded by mutex.
  std::vector<GuestEnvelope> envelopes;
  size_t cursor = 0;
  std::string received;
  std::vector<Rule> rules;
  std::vector<bool> fired;
  struct Timed {
    Clock::time_point At;
    std::string Bytes;
    std::string Why;
  };
  std::vector<Timed> timed;
  bool readingPaused = false;

  std::thread reader;
  vmcommon::CancelSource timerStop;
  std::thread timer;
};

// Makes `link` a symbolic link to `target` in one step (a new link renamed over the old one), so
// that an agent opening `link` meanwhile finds the old target or the new, never nothing.
vmcommon::Result<void> LinkPty(const std::string& link, const std::string& target);

}  // namespace vmsim
