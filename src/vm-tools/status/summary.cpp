/*
 * Turns a status record into the few lines of text a person reads. Summary creates a
 * summaryWriter, gives it the headline and passes it to one function per part, and each of these
 * builds its lines from pieces, a text with a tone. The writer alone deals with the label column,
 * the cut at the line width and the colour codes. The record's strings go through shown, directly
 * or by way of ago and clockTime, before they reach a piece.
 */
#include "status/summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "common/utf8.h"
#include "status/condition.h"
#include "userdata/userdata.h"
#include "utils/utc_time.h"

namespace vmtools::status {
namespace {

// Both widths are in columns, not bytes; the label column leaves 66 of the 80 for a line's pieces.
constexpr size_t lineWidth = 80;
constexpr size_t labelWidth = 14;

enum class tone { plain, good, bad, busy };

struct piece {
  std::string text;
  tone how = tone::plain;
};

// A text that came from the host or the system, shown as it is unless it holds something a
// terminal would act on (an escape sequence, a line feed) or bytes that are not UTF-8: then in
// double quotes with those escaped.
std::string shown(const std::string& text) {
  std::string quoted = vmcommon::Quote(text);
  // Quoting adds two characters, so a result exactly two bytes longer had nothing escaped: abc
  // becomes 5 bytes long and is shown bare. An empty text keeps its quotes, since otherwise
  // nothing would be seen of it.
  if (quoted.size() == text.size() + 2 && !text.empty()) {
    return text;
  }
  return quoted;
}

// A negative span, as when the clock was set back after a time was recorded, counts as zero.
std::string duration(std::time_t seconds) {
  return vmcommon::FormatDuration(std::chrono::seconds(std::max<std::time_t>(seconds, 0)));
}

// "2m10s ago", for a recorded time.
std::string ago(const std::string& when, std::time_t now) {
  const auto t = utils::ParseUtcTime(when);
  return t ? duration(now - *t) + " ago" : shown(when);
}

// "09:31:40 UTC", for a recorded time.
std::string clockTime(const std::string& when) {
  // In a time ending in T09:31:40Z, the eight characters from index 11 are 09:31:40. The text is
  // parsed first because substr throws when it is shorter than the start index.
  return utils::ParseUtcTime(when) ? when.substr(11, 8) + " UTC" : shown(when);
}

// Gives nothing when either time does not parse, as when one was never recorded, and the caller
// then leaves the span out.
std::optional<std::time_t> between(const std::string& from, const std::string& to) {
  const auto a = utils::ParseUtcTime(from);
  const auto b = utils::ParseUtcTime(to);
  if (!a || !b) {
    return std::nullopt;
  }
  return *b - *a;
}

tone toneOf(Condition condition) {
  // There is no default, so a compiler that warns about unhandled enumerators can point out a tone
  // added later; until it has a case here, it counts as busy.
  switch (ToneOf(condition)) {
    case ConditionTone::good:
      return tone::good;
    case ConditionTone::bad:
      return tone::bad;
    case ConditionTone::busy:
      break;
  }
  return tone::busy;
}

piece stateWord(Condition condition) {
  return piece{std::string(ConditionWords(condition)), toneOf(condition)};
}

// The words of a part's state, or of a userdata status as the host got it.
template <class State>
piece stateWord(State state) {
  return stateWord(ConditionOf(state));
}

class summaryWriter {
 public:
  explicit summaryWriter(bool useColour) : colour(useColour) {}

  void headline(const std::vector<piece>& pieces) { append(pieces, lineWidth); }

  // `label` is shorter than the label column.
  void line(std::string_view label, const std::vector<piece>& pieces) {
    out += label;
    // The padding is unsigned, and min keeps it from wrapping round when a label is too long. The
    // label "mounts" gets 8 spaces; one of 14 characters or more gets none and runs into the text.
    out.append(labelWidth - std::min(label.size(), labelWidth), ' ');
    append(pieces, lineWidth - labelWidth);
  }

  [[nodiscard]] std::string text() const { return out; }

 private:
  // Appends the pieces and a line feed; a line that would pass `width` columns (one column per
  // character) is cut, and ends in an ellipsis.
  void append(const std::vector<piece>& pieces, size_t width) {
    // The whole line is measured first, because a line that is cut must keep one column free for
    // the ellipsis: at a width of 66, 66 columns are printed whole, while 67 become 65 and the
    // ellipsis.
    size_t total = 0;
    for (const piece& p : pieces) {
      total += columns(p.text);
    }
    size_t left = total <= width ? total : width - 1;
    for (const piece& p : pieces) {
      size_t end = 0;
      // Counts down in characters but moves end by each character's length in bytes, so the cut
      // does not split a UTF-8 sequence. Once left is 0, the remaining pieces come out empty.
      for (; end < p.text.size() && left > 0; --left) {
        end += vmcommon::DecodeRune(std::string_view(p.text).substr(end)).length;
      }
      paint(p.text.substr(0, end), p.how);
    }
    if (total > width) {
      out += "\u2026";
    }
    out += "\n";
  }

  static size_t columns(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); i += vmcommon::DecodeRune(text.substr(i)).length) {
      ++count;
    }
    return count;
  }

  // Called after the cut, so the colour codes take up no columns and a cut cannot separate a code
  // from its reset. Empty text is passed over, or a piece cut away entirely would still leave its
  // codes behind.
  void paint(const std::string& visible, tone how) {
    if (!colour || how == tone::plain || visible.empty()) {
      out += visible;
      return;
    }
    const char* code = how == tone::good ? "\x1b[32m" : how == tone::bad ? "\x1b[31m" : "\x1b[33m";
    out += code;
    out += visible;
    out += "\x1b[0m";
  }

  const bool colour;
  std::string out;
};

void writeUserdata(summaryWriter& w, const UserdataRecord& u, std::time_t now) {
  if (u.State == userdata::RunState::Waiting) {
    w.line("userdata", {stateWord(Condition::waiting),
                        {u.Since.empty() ? std::string(" for the host's script; not asked yet")
                                         : " for the host's script, asked " + ago(u.Since, now)}});
  } else if (u.State == userdata::RunState::Running) {
    std::string rest = " since " + clockTime(u.StartedAt);
    if (const auto t = utils::ParseUtcTime(u.StartedAt)) {
      rest += " (" + duration(now - *t) + ")";
    }
    w.line("userdata", {stateWord(Condition::running), {rest}});
  } else if (u.State == userdata::RunState::Skipped) {
    // "skip userdata execution: userdata already completed on this VM" says "skip" twice.
    std::string reason = u.Reason;
    // With position 0, rfind matches only at the start, so the same words further on are kept. The
    // reason quoted above is left as "userdata already completed on this VM".
    if (const std::string veto = userdata::ErrSkipUserdataExecution.Text() + ": ";
        reason.rfind(veto, 0) == 0) {
      reason.erase(0, veto.size());
    }
    w.line("userdata",
           {stateWord(Condition::skipped), {reason.empty() ? "" : ": " + shown(reason)}});
  } else {
    std::string rest;
    if (u.ExitCode) {
      rest = fmt::format(" (exit code {})", *u.ExitCode);
    }
    if (!u.Reason.empty()) {
      rest += ": " + shown(u.Reason);
    }
    // The status, where there is one, says more than the bare state, which does not tell success
    // from failure.
    w.line("userdata", {u.Status ? stateWord(*u.Status) : stateWord(u.State), {rest}});
    if (!u.FinishedAt.empty()) {
      std::string when = "finished at " + clockTime(u.FinishedAt) + ", " + ago(u.FinishedAt, now);
      if (const auto ran = between(u.StartedAt, u.FinishedAt)) {
        when += "; ran " + duration(*ran);
      }
      w.line("", {{when}});
    }
  }
  if (!u.DeploymentID.empty()) {
    w.line("  deployment", {{shown(u.DeploymentID)}});
  }
  w.line("  sentinel", {u.Sentinel ? piece{"present", tone::good} : piece{"absent"},
                        {u.Sentinel ? " (a script has run on this VM)" : ""}});
}

void writeHost(summaryWriter& w, const HostRecord& h, std::time_t now) {
  // The first two steps are phrased as actions, to read on from "handshake"; only Done uses its
  // condition's own words.
  const std::string step = h.Handshake == host_link::HandshakeStep::Metadata ? "asking for metadata"
                           : h.Handshake == host_link::HandshakeStep::Initialize
                               ? "initializing"
                               : std::string(ConditionWords(ConditionOf(h.Handshake)));
  w.line("host link",
         {{shown(h.Device) + ", handshake "},
          {step, h.Handshake == host_link::HandshakeStep::Done ? tone::good : tone::busy},
          {h.LastMessageAt.empty() ? ", no message yet"
                                   : ", last message " + ago(h.LastMessageAt, now)}});
  // Without Recovers the whole row is left out, and Up, DownSince and Returns are not looked at.
  if (h.Recovers) {
    const std::string returns = h.Returns == 0   ? ""
                                : h.Returns == 1 ? ", came back once"
                                                 : fmt::format(", came back {} times", h.Returns);
    if (h.Up) {
      w.line("  line", {{"up", tone::good}, {returns}});
    } else {
      w.line("  line",
             {{"down", tone::bad},
              {" since " + clockTime(h.DownSince) + ", " + ago(h.DownSince, now) + returns}});
    }
  }
  std::string requests;
  // A maximum of 0 leaves the count out, so no line says "request 0 of 0".
  if (h.MetadataRequestsMax > 0) {
    requests = fmt::format(" (request {} of {})", h.MetadataRequests, h.MetadataRequestsMax);
  }
  w.line("  metadata", {stateWord(h.Metadata), {requests}});
  std::string os;
  // While the reply is pending a missing version is no news; after that its absence is worth
  // telling.
  if (h.Initialize != host_link::InitializeReply::Pending) {
    os = h.OSVersion.empty() ? " (no OS version)" : " (macOS " + shown(h.OSVersion) + ")";
  }
  w.line("  initialize",
         {h.Initialize == host_link::InitializeReply::Pending ? piece{"not sent yet", tone::busy}
                                                              : stateWord(h.Initialize),
          {os}});
}

void writeMetadataService(summaryWriter& w, const MetadataServiceRecord& m) {
  if (m.State == metadata_service::ServerState::Listening) {
    w.line("metadata API", {stateWord(Condition::listening), {" on " + shown(m.Address)}});
  } else if (m.State == metadata_service::ServerState::Failed) {
    w.line("metadata API", {stateWord(Condition::failed), {": " + shown(m.Error)}});
  } else {
    w.line("metadata API", {stateWord(m.State)});
  }
  const std::string tries =
      fmt::format("{} {}", m.LinkLocalTries, m.LinkLocalTries == 1 ? "try" : "tries");
  if (m.LinkLocal == metadata_service::LinkLocalState::Set) {
    w.line("  link-local", {stateWord(Condition::set), {" (" + tries + ")"}});
  } else if (m.LinkLocal == metadata_service::LinkLocalState::Failed) {
    w.line("  link-local",
           {stateWord(Condition::failed), {" after " + tries + ": " + shown(m.LinkLocalError)}});
  } else {
    // Neither set nor failed for good: an error here comes from an earlier try and tells why it is
    // taking long. Without one the number of tries is not shown.
    w.line(
        "  link-local",
        {stateWord(m.LinkLocal),
         {m.LinkLocalError.empty() ? "" : ", " + tries + " failed: " + shown(m.LinkLocalError)}});
  }
}

void writeMounts(summaryWriter& w, const MountsRecord& m) {
  if (m.State == provisioning::MountsState::None) {
    w.line("mounts", {{"no request yet"}});
    return;
  }
  if (m.State == provisioning::MountsState::Invalid) {
    w.line("mounts", {stateWord(Condition::refused), {": " + shown(m.Error)}});
    return;
  }
  if (m.Shares.empty()) {
    w.line("mounts", {{"no shares requested"}});
    return;
  }
  // Only the first share carries the label; the others line up beneath it under an empty one.
  std::string_view label = "mounts";
  for (const ShareRecord& share : m.Shares) {
    w.line(label, {{shown(share.Tag) + " on " + shown(share.Dest) + ": "},
                   stateWord(share.State),
                   {share.Error.empty() ? "" : ": " + shown(share.Error)}});
    label = "";
  }
  if (m.SharesNotShown > 0) {
    w.line("", {{fmt::format("and {} more", m.SharesNotShown)}});
  }
}

void writeRepartition(summaryWriter& w, const std::optional<RepartitionRecord>& p,
                      std::time_t now) {
  if (!p) {
    w.line("repartition", {{"no request"}});
    return;
  }
  std::string rest;
  // A running repartition without a start time goes on to the second test, which adds nothing
  // unless a finish time is set.
  if (p->State == provisioning::RepartitionState::Running && !p->StartedAt.empty()) {
    rest = " since " + clockTime(p->StartedAt);
  } else if (!p->FinishedAt.empty()) {
    rest = ", " + ago(p->FinishedAt, now);
  }
  if (p->State == provisioning::RepartitionState::Failure && p->ExitCode) {
    rest += fmt::format(" (exit code {})", *p->ExitCode);
  }
  if (!p->Error.empty()) {
    rest += ": " + shown(p->Error);
  }
  w.line("repartition",
         {{p->Size.empty() ? std::string() : shown(p->Size) + ": "}, stateWord(p->State), {rest}});
}

}  // namespace

// The one `now` serves every part, so the ages within a summary agree with each other.
std::string Summary(const Record& record, std::time_t now, bool colour) {
  summaryWriter w(colour);
  const AgentRecord& a = record.Agent;
  std::string head = "kivo-vm-tools " + shown(a.Version);
  if (!a.Mode.empty()) {
    head += " (" + shown(a.Mode) + ")";
  }
  head += fmt::format(", pid {}", a.Pid);
  // A start time that does not parse just drops the uptime from the headline.
  if (const auto started = utils::ParseUtcTime(a.StartedAt)) {
    head += ", up " + duration(now - *started);
  }
  w.headline({{head}});
  writeUserdata(w, record.Userdata, now);
  writeHost(w, record.Host, now);
  writeMetadataService(w, record.MetadataService);
  writeMounts(w, record.Mounts);
  writeRepartition(w, record.Repartition, now);
  return w.text();
}

}  // namespace vmtools::status
