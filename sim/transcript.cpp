/*
 * Renders simulator events as transcript text: a line with the time since the start, the source
 * and a summary, followed for traffic by an indented line with the bytes. Payloads go through
 * Printable, mostly by way of Shown, which limits their length. Format remembers when the last
 * guest envelope came, so events must be passed in the order they happened.
 */
#include "transcript.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace vmsim {
namespace {

// As wide as the 9 columns of stamp plus the two blanks after it.
constexpr std::string_view indent = "           ";
// Bytes shown of one event; a 64 MiB message is shown by its start and its size.
constexpr size_t bytesShown = 4096;

std::string seconds(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

std::string Shown(std::string_view bytes) {
  if (bytes.size() <= bytesShown) {
    return Printable(bytes);
  }
  // The cut goes by bytes and may split a UTF-8 character, whose first part then appears as \xNN.
  // Of 5000 bytes, 904 are reported as not shown.
  return Printable(bytes.substr(0, bytesShown)) +
         fmt::format(" ... ({} more bytes not shown)", bytes.size() - bytesShown);
}

std::string Printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += bytes[i++];
      continue;
    }
    if (byte >= 0x80) {
      const vmcommon::DecodedRune rune = vmcommon::DecodeRune(bytes.substr(i));
      if (rune.valid) {
        out.append(bytes.substr(i, rune.length));
        i += rune.length;
        continue;
      }
    }
    // Only one byte is escaped before decoding is tried again, so a valid character right after a
    // bad byte is still shown as itself.
    out += fmt::format("\\x{:02x}", byte);
    ++i;
  }
  return out;
}

std::string Transcript::stamp(Clock::time_point at) const {
  return fmt::format("{:>9}", "+" + seconds(at - zero));
}

std::string Transcript::Format(const Event& event) {
  const std::string when = stamp(event.At);
  switch (event.What) {
    case Event::Kind::Guest: {
      const GuestEnvelope& envelope = *event.Envelope;
      std::string detail = fmt::format("{} bytes", envelope.Raw.size());
      // Empty until the first envelope. Garbage does not update it, so the gap is always between
      // two envelopes.
      if (lastGuest) {
        detail += ", " + seconds(envelope.At - *lastGuest) + " after the previous";
      }
      lastGuest = envelope.At;
      const std::string action = envelope.Action.empty() ? "(no action)" : envelope.Action;
      return fmt::format("{}  guest  {}  ({})\n{}{}\n", when, action, detail, indent,
                         Shown(envelope.Raw));
    }
    case Event::Kind::GuestGarbage:
      return fmt::format("{}  guest  not an envelope: {}\n{}{}\n", when, event.Text, indent,
                         Printable(event.Bytes));
    case Event::Kind::HostSent:
      return fmt::format("{}  host   {}\n{}{}\n", when, event.Text, indent, Shown(event.Bytes));
    case Event::Kind::HostFailed:
      return fmt::format("{}  host   FAILED to send: {}\n{}{}\n", when, event.Text, indent,
                         Shown(event.Bytes));
    case Event::Kind::Output:
      // Here Bytes is the label in the source column and Text is the output itself.
      return fmt::format("{}  {:<5}  {}\n", when, event.Bytes, Printable(event.Text));
    case Event::Kind::Note:
      return fmt::format("{}  ----   {}\n", when, event.Text);
  }
  return {};
}

}  // namespace vmsim
