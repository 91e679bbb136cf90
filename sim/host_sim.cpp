/*
 * Plays the host's end of a serial line over a pseudo-terminal, with two threads. The reader polls
 * the master, has the splitter cut the bytes into envelopes, and for each one tells the observer,
 * matches the rules and queues it for Next and WaitFor. A matching rule only puts its reply on a
 * timed list; the timer thread writes it through Send when it is due. `mutex` guards the queues,
 * rules and timed replies, `writeMutex` the writing and closing of the master. Where both are
 * held, `writeMutex` is taken first.
 */
#include "host_sim.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/eintr.h"
#include "common/format.h"

namespace vmsim {
namespace {

using vmcommon::Error;
using vmcommon::Result;

// Garbage is shown up to this many bytes; the rest is only counted.
constexpr size_t garbageShown = 4096;
// A host write gives up when the guest has not read for this long.
constexpr std::chrono::seconds sendTimeout{10};

boost::json::parse_options guestParseOptions() {
  boost::json::parse_options options;
  // The agent writes \ufffd for bad bytes itself; anything else is shown, not rejected.
  options.allow_invalid_utf8 = true;
  return options;
}

}  // namespace

GuestStreamSplitter::GuestStreamSplitter() : parser({}, guestParseOptions()) {}

// Keeps what still fits under the limit and counts the rest. With 4090 bytes held and 10 arriving,
// room is 6: six are appended and garbageHidden grows by 4.
void GuestStreamSplitter::addGarbage(std::string_view bytes) {
  const size_t room = garbageShown - std::min(garbageShown, garbage.size());
  garbage.append(bytes.substr(0, room));
  garbageHidden += bytes.size() - std::min(room, bytes.size());
}

void GuestStreamSplitter::flushGarbage(const Sink& sink) {
  if (garbage.empty() && garbageHidden == 0) {
    return;
  }
  std::string text = garbageError;
  if (garbageHidden > 0) {
    text += fmt::format(" ({} more bytes not shown)", garbageHidden);
  }
  sink(Garbage{std::move(garbage), std::move(text)});
  // A moved-from string has no specified content, so it is cleared before it gathers the next run.
  garbage.clear();
  garbageHidden = 0;
}

// Parser state, `pending` and `skipping` outlive the call, so a value may span several chunks. Fed
// `{"a":1}{"b"`, it yields the first object at once and keeps `{"b"` pending for the next call. An
// envelope gets the time of the chunk that completed it.
void GuestStreamSplitter::Feed(std::string_view bytes, Clock::time_point at, const Sink& sink) {
  while (!bytes.empty()) {
    if (skipping) {
      // Garbage runs up to the next '{'; it is reported once that object starts.
      const size_t brace = bytes.find('{');
      addGarbage(bytes.substr(0, brace));
      if (brace == std::string_view::npos) {
        return;
      }
      skipping = false;
      flushGarbage(sink);
      bytes.remove_prefix(brace);
      continue;
    }
    boost::system::error_code ec;
    // The parser stops behind one complete value, so `used` may be less than the chunk; the loop
    // parses the remainder as the next value.
    const size_t used = parser.write_some(bytes.data(), bytes.size(), ec);
    pending.append(bytes.substr(0, used));
    bytes.remove_prefix(used);
    if (ec) {
      garbageError = ec.message();
      // Tells whether the broken value had taken any byte, in this chunk or an earlier one. A '{'
      // refused with nothing consumed has to be dropped below: kept, it would be found again by
      // the search and refused again without end.
      const bool consumed = !pending.empty();
      addGarbage(pending);
      pending.clear();
      // The offending byte may be a '{' that starts a new object inside a broken one: keep it.
      if (!bytes.empty() && (bytes.front() != '{' || !consumed)) {
        addGarbage(bytes.substr(0, 1));
        bytes.remove_prefix(1);
      }
      parser.reset();
      skipping = true;
      continue;
    }
    // An unfinished value has used up the whole chunk, so the loop ends here and `pending` waits
    // for more.
    if (!parser.done()) {
      continue;
    }
    boost::json::value value = parser.release();
    parser.reset();
    // Valid JSON of another type leaves the parser in step with the stream, so it is reported at
    // once and no '{' is searched for: `[1,2]{"a":1}` gives the garbage `[1,2]` and then an
    // envelope.
    if (!value.is_object()) {
      garbageError = "not a JSON object";
      addGarbage(pending);
      pending.clear();
      flushGarbage(sink);
      continue;
    }
    GuestEnvelope envelope{at, std::move(pending), std::move(value.as_object()), {}};
    pending.clear();
    // Action stays empty when the member is missing or not a string; only a "*" rule or wait is
    // meant to match such an envelope.
    if (const auto* action = envelope.Value.if_contains("action");
        action != nullptr && action->is_string()) {
      envelope.Action = std::string(action->get_string());
    }
    sink(std::move(envelope));
  }
}

Result<HostSim::ptyPair> HostSim::openPty() {
  vmcommon::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) {
    return Error("posix_openpt: " + vmcommon::ErrnoText(errno));
  }
  if (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) {
    return Error("unlockpt: " + vmcommon::ErrnoText(errno));
  }
  std::array<char, 128> name{};
  if (::ptsname_r(master.Get(), name.data(), name.size()) != 0) {
    return Error("ptsname: " + vmcommon::ErrnoText(errno));
  }
  const std::string slavePath = name.data();
  // O_NOCTTY keeps the line from becoming the simulator's controlling terminal, O_CLOEXEC keeps it
  // out of programs started later. Holding the slave open also spares the reader the EIO a master
  // read gives on Linux once the last slave descriptor is closed.
  vmcommon::UniqueFd slave(::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    return Error(vmcommon::PathErrorText("open", slavePath, errno));
  }
  // A terminal in its default mode would hold the host's bytes until a newline, echo them back
  // and turn the guest's \n into \r\n. The agent leaves the settings as it finds them.
  termios settings{};
  if (::tcgetattr(slave.Get(), &settings) != 0) {
    return Error("tcgetattr: " + vmcommon::ErrnoText(errno));
  }
  ::cfmakeraw(&settings);
  if (::tcsetattr(slave.Get(), TCSANOW, &settings) != 0) {
    return Error("tcsetattr: " + vmcommon::ErrnoText(errno));
  }
  // Non-blocking, so that a guest that stops reading cannot hang a host write for ever.
  if (::fcntl(master.Get(), F_SETFL, O_NONBLOCK) != 0) {
    return Error("fcntl: " + vmcommon::ErrnoText(errno));
  }
  return ptyPair{std::move(master), std::move(slave), slavePath};
}

Result<std::unique_ptr<HostSim>> HostSim::Open(Observer observer) {
  auto pty = openPty();
  if (!pty) {
    return pty.error();
  }
  // Non-blocking, so that draining it never stalls, even when its count is already zero.
  vmcommon::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    return Error("eventfd: " + vmcommon::ErrnoText(errno));
  }
  return std::unique_ptr<HostSim>(new HostSim(std::move(pty->Master), std::move(pty->Slave),
                                              pty->SlavePath, std::move(wake),
                                              std::move(observer)));
}

std::string HostSim::SlavePath() const {
  std::lock_guard lock(mutex);
  return slavePath;
}

Result<std::string> HostSim::Reopen() {
  // Reopen has to join the reader, and a thread cannot join itself.
  if (reader.joinable() && reader.get_id() == std::this_thread::get_id()) {
    return Error("the host cannot reopen its line from its own reader");
  }
  CloseMaster();
  // A reader that closed the master itself has ended, or is about to.
  if (reader.joinable()) {
    reader.join();
  }
  // If this fails the line stays closed: Send goes on failing, and Reopen may be called again.
  auto pty = openPty();
  if (!pty) {
    return pty.error();
  }
  {
    std::lock_guard writeLock(writeMutex);
    master = std::move(pty->Master);
    slave = std::move(pty->Slave);
    {
      std::lock_guard lock(mutex);
      slavePath = pty->SlavePath;
    }
    // The old reader leaves on `closing` without reading the eventfd, so its count is cleared
    // here. `closing` must be false before the new reader starts, or its first wake-up would end
    // it.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wake.Get(), &count, sizeof count);
    closing = false;
    masterOpen = true;
  }
  // readLoop begins with a fresh splitter, so an envelope cut off on the old line is not joined to
  // bytes from the new one.
  reader = std::thread([this] { readLoop(); });
  Note("the host is back on a new line: " + pty->SlavePath);
  return pty->SlavePath;
}

HostSim::HostSim(vmcommon::UniqueFd masterFd, vmcommon::UniqueFd slaveFd, std::string path,
                 vmcommon::UniqueFd wakeFd, Observer eventObserver)
    : started(Clock::now()),
      master(std::move(masterFd)),
      slave(std::move(slaveFd)),
      slavePath(std::move(path)),
      wake(std::move(wakeFd)),
      observer(std::move(eventObserver)) {
  // The threads use the other members at once, so they start only after all of those are
  // initialised.
  reader = std::thread([this] { readLoop(); });
  timer = std::thread([this, stop = timerStop.Token()] { timerLoop(stop); });
}

HostSim::~HostSim() {
  // The timer goes first because it writes through Send; after the join no reply can be under way
  // when the master closes.
  timerStop.Cancel();
  if (timer.joinable()) {
    timer.join();
  }
  CloseMaster();
  // A scenario step run on the reader itself may have closed the master first, which leaves the
  // reader to be joined here.
  if (reader.joinable()) {
    if (reader.get_id() == std::this_thread::get_id()) {
      reader.detach();
    } else {
      reader.join();
    }
  }
}

// Does nothing when already closed. Taking writeMutex lets a Send in progress finish or time out
// first.
void HostSim::CloseMaster() {
  std::lock_guard writeLock(writeMutex);
  if (!masterOpen) {
    return;
  }
  masterOpen = false;
  // Set before the wake-up, so that the woken reader sees it. The reader is joined before the
  // descriptors are released, as it may still be polling the master.
  closing = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake.Get(), &one, sizeof one);
  if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) {
    reader.join();
  }
  master.Reset();
  slave.Reset();
}

void HostSim::PauseReading() {
  {
    std::lock_guard lock(mutex);
    readingPaused = true;
  }
  // The observer is called without `mutex`, so it may use methods that lock it, such as SlavePath.
  Note("the host stops reading");
  // The reader may be blocked in poll with the master in its set; the wake-up makes it look at the
  // flag again.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake.Get(), &one, sizeof one);
}

void HostSim::ResumeReading() {
  {
    std::lock_guard lock(mutex);
    readingPaused = false;
  }
  Note("the host reads again");
  // While paused the reader polls nothing but the eventfd, so without this write it would sleep
  // on.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake.Get(), &one, sizeof one);
}

void HostSim::Report(Event event) {
  // An event without a time is stamped now; a guest envelope brings the time its bytes were read.
  if (event.At == Clock::time_point{}) {
    event.At = Clock::now();
  }
  if (observer) {
    observer(event);
  }
}

void HostSim::Note(std::string text) {
  Event event;
  event.What = Event::Kind::Note;
  event.Text = std::move(text);
  Report(std::move(event));
}

// Holds writeMutex for the whole write, so bytes of two sends cannot mix. Empty input writes
// nothing but is still reported as sent.
Result<void> HostSim::Send(std::string_view bytes, std::string_view why) {
  std::lock_guard writeLock(writeMutex);
  const auto failed = [&](std::string text) -> Result<void> {
    Event event;
    event.What = Event::Kind::HostFailed;
    event.Bytes = std::string(bytes);
    event.Text = text;
    Report(std::move(event));
    return Error(std::move(text));
  };
  if (!masterOpen) {
    return failed("the host's end of the pty is closed");
  }
  // Fixed once for the whole message and looked at only when the pty takes no more bytes.
  const auto deadline = Clock::now() + sendTimeout;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n =
        vmcommon::RetryEintr([&] { return ::write(master.Get(), rest.data(), rest.size()); });
    if (n >= 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno != EAGAIN) {
      return failed("write: " + vmcommon::ErrnoText(errno));
    }
    if (Clock::now() >= deadline) {
      // The rest is what remains unwritten: with 905 of 5000 bytes left, the text says 4095 of
      // 5000.
      return failed(fmt::format("the guest has not read for {}s; {} of {} bytes written",
                                sendTimeout.count(), bytes.size() - rest.size(), bytes.size()));
    }
    pollfd writable{master.Get(), POLLOUT, 0};
    ::poll(&writable, 1, 100);
  }
  Event event;
  event.What = Event::Kind::HostSent;
  event.Bytes = std::string(bytes);
  event.Text = std::string(why);
  // The observer runs with writeMutex still held, which keeps the events in the order of the
  // writes; it must not call Send from here.
  Report(std::move(event));
  return vmcommon::Ok();
}

void HostSim::AddRule(Rule rule) {
  std::lock_guard lock(mutex);
  rules.push_back(std::move(rule));
  // `fired` runs parallel to `rules`, one flag for each index, so both grow together under the
  // lock.
  fired.push_back(false);
}

void HostSim::Answer(std::string action, std::string reply, std::chrono::nanoseconds delay) {
  AddRule(Rule{std::move(action), std::move(reply), delay, false});
}

// The caller holds `mutex`. The notification also wakes threads in WaitFor, which check their own
// condition again.
void HostSim::schedule(Clock::time_point at, std::string bytes, std::string why) {
  timed.push_back(Timed{at, std::move(bytes), std::move(why)});
  changed.NotifyAll();
}

void HostSim::onEnvelope(const GuestEnvelope& envelope) {
  std::lock_guard lock(mutex);
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (rule.Action != "*" && rule.Action != envelope.Action) {
      continue;
    }
    if (rule.Once && fired[i]) {
      continue;
    }
    // Marked when the reply is scheduled, not when it is written, so a second envelope arriving
    // during the delay does not fire a Once rule again.
    fired[i] = true;
    const std::string why =
        rule.Action == "*" ? "answer to any envelope" : "answer to " + rule.Action;
    // The delay counts from the read time, so time spent in the observer is not added to it.
    schedule(envelope.At + rule.Delay, rule.Reply, why);
  }
}

void HostSim::timerLoop(const vmcommon::CancelToken& stop) {
  std::unique_lock lock(mutex);
  while (!stop.Cancelled()) {
    if (timed.empty()) {
      vmcommon::WaitUntil(lock, changed, stop, Clock::time_point::max(),
                          [&] { return !timed.empty(); });
      continue;
    }
    // The list is unsorted. Among equal times min_element takes the first, so replies of several
    // rules with the same delay go out in the order the rules were added.
    auto next = std::min_element(timed.begin(), timed.end(),
                                 [](const Timed& a, const Timed& b) { return a.At < b.At; });
    if (const Clock::time_point due = next->At; due > Clock::now()) {
      // `due` is a copy: new entries may move the vector while this waits.
      const size_t count = timed.size();
      // Only this thread removes entries, so a changed count means a new one, which may be due
      // sooner: while waiting for one due in 5 s, one due in 1 s takes the count from 1 to 2 and
      // is picked next.
      vmcommon::WaitUntil(lock, changed, stop, due, [&] { return timed.size() != count; });
      continue;
    }
    Timed due = std::move(*next);
    timed.erase(next);
    // Send can block for seconds and takes writeMutex, which Reopen holds while it takes `mutex`;
    // keeping `mutex` here could deadlock the two and would stall the reader.
    lock.unlock();
    // A failed write is reported by Send itself.
    [[maybe_unused]] auto sent = Send(due.Bytes, due.Why);
    lock.lock();
  }
}

void HostSim::readLoop() {
  GuestStreamSplitter splitter;
  std::array<char, 65536> buffer{};
  const auto sink = [&](std::variant<GuestEnvelope, GuestStreamSplitter::Garbage> item) {
    if (auto* envelope = std::get_if<GuestEnvelope>(&item)) {
      Event event;
      event.What = Event::Kind::Guest;
      event.At = envelope->At;
      event.Bytes = envelope->Raw;
      event.Envelope = *envelope;
      Report(std::move(event));
      onEnvelope(*envelope);
      // Locked only now because onEnvelope takes the same non-recursive mutex. The envelope is
      // moved last, after the observer and the rules have used it.
      std::lock_guard lock(mutex);
      envelopes.push_back(std::move(*envelope));
      changed.NotifyAll();
      return;
    }
    auto& garbage = std::get<GuestStreamSplitter::Garbage>(item);
    Event event;
    event.What = Event::Kind::GuestGarbage;
    event.Bytes = std::move(garbage.Bytes);
    event.Text = std::move(garbage.Error);
    Report(std::move(event));
  };
  for (;;) {
    bool paused = false;
    {
      std::lock_guard lock(mutex);
      paused = readingPaused;
    }
    // A negative descriptor is passed over by poll: while paused only a wake-up counts.
    std::array<pollfd, 2> fds{pollfd{paused ? -1 : master.Get(), POLLIN, 0},
                              pollfd{wake.Get(), POLLIN, 0}};
    if (vmcommon::RetryEintr([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) {
      Note("poll: " + vmcommon::ErrnoText(errno));
      return;
    }
    // Looked at before the master, so closing wins over guest bytes still unread. Any other
    // wake-up is drained, several at once if they piled up, and the loop reads the pause flag
    // anew.
    if (fds[1].revents != 0) {
      if (closing) {
        return;
      }
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t drained = ::read(wake.Get(), &count, sizeof count);
      continue;
    }
    const ssize_t n =
        vmcommon::RetryEintr([&] { return ::read(master.Get(), buffer.data(), buffer.size()); });
    if (n < 0 && errno == EAGAIN) {
      continue;
    }
    if (n <= 0) {
      // Cannot happen while the slave is open here; avoid spinning if it does.
      Note(n == 0 ? "end of the guest's stream" : "read: " + vmcommon::ErrnoText(errno));
      return;
    }
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex);
      // Recorded before splitting, so Received already holds the bytes of any envelope that Next
      // hands out.
      received.append(buffer.data(), static_cast<size_t>(n));
    }
    splitter.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), now, sink);
  }
}

std::optional<GuestEnvelope> HostSim::Next(std::chrono::nanoseconds timeout,
                                           const vmcommon::CancelToken& stop) {
  return WaitFor("*", timeout, stop);
}

// Next and WaitFor share one cursor, and envelopes passed over are used up. With a, b, c queued,
// waiting for b leaves the cursor at 2: c comes next, and a remains visible only through
// Envelopes. The deadline is set once, so passing over envelopes does not extend it.
std::optional<GuestEnvelope> HostSim::WaitFor(std::string_view action,
                                              std::chrono::nanoseconds timeout,
                                              const vmcommon::CancelToken& stop) {
  const auto deadline = vmcommon::SteadyCondition::DeadlineAfter(timeout);
  std::unique_lock lock(mutex);
  for (;;) {
    if (!vmcommon::WaitUntil(lock, changed, stop, deadline,
                             [&] { return cursor < envelopes.size(); })) {
      return std::nullopt;
    }
    const GuestEnvelope& envelope = envelopes[cursor++];
    if (action == "*" || envelope.Action == action) {
      // Copied while the lock is held, since the reader may grow the vector afterwards.
      return envelope;
    }
  }
}

std::vector<GuestEnvelope> HostSim::Envelopes() const {
  std::lock_guard lock(mutex);
  return envelopes;
}

std::string HostSim::Received() const {
  std::lock_guard lock(mutex);
  return received;
}

Result<void> LinkPty(const std::string& link, const std::string& target) {
  // The new link sits beside the old one, as rename needs both on one filesystem. A leftover from
  // an earlier run is removed first, because symlink fails on an existing name.
  const std::string fresh = link + ".new";
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) != 0) {
    return Error(vmcommon::PathErrorText("symlink", fresh, errno));
  }
  if (::rename(fresh.c_str(), link.c_str()) != 0) {
    // Saved because unlink may overwrite errno.
    const int failure = errno;
    ::unlink(fresh.c_str());
    return Error(vmcommon::PathErrorText("rename", link, failure));
  }
  return vmcommon::Ok();
}

}  // namespace vmsim
