/*
 * Parses scenario text into rules and steps, then carries the steps out against a HostSim. Each
 * parser takes words off the front of a string_view and leaves the remainder for the next one, so
 * the order of the calls is the grammar. The first bad line ends the parse, and ParseScenario puts
 * its number before the message. Running is more lenient: a failed step is noted on the host and
 * counted, and the next one still runs. Cancellation ends a run early and is not a failure.
 */
#include "scenario.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <condition_variable>
#include <mutex>

#include "common/format.h"
#include "common/hex.h"

namespace vmsim {
namespace {

using vmcommon::Error;
using vmcommon::Result;

// Used when the line gives no duration of its own. The syntax notes in scenario.h quote both
// values, so change them together.
constexpr std::chrono::seconds defaultWaitTimeout{30};
constexpr std::chrono::seconds defaultStopGrace{10};

// '\r' counts as blank so that text with CRLF line ends parses: ParseScenario cuts at '\n' only,
// which leaves the '\r' for trim to drop.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Splits off the first word of `rest`.
std::string_view nextWord(std::string_view& rest) {
  rest = trim(rest);
  size_t end = 0;
  while (end < rest.size() && !isBlank(rest[end])) {
    ++end;
  }
  const std::string_view word = rest.substr(0, end);
  // Trimmed again so that callers can take rest.empty() to mean that nothing but blanks follows.
  // From "wait  x 5s" the word is "wait" and `rest` becomes "x 5s"; an empty `rest` gives an empty
  // word.
  rest = trim(rest.substr(end));
  return word;
}

// `what` opens the error message, so it is worded as the subject of a sentence. Zero is accepted;
// only negative durations are refused.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text, std::string_view what) {
  auto parsed = vmcommon::ParseDuration(text);
  if (!parsed) {
    return Error(
        fmt::format("{} must be a duration like 500ms or 2s, not {}", what, vmcommon::Quote(text)));
  }
  if (*parsed < std::chrono::nanoseconds::zero()) {
    return Error(fmt::format("{} must not be negative", what));
  }
  return *parsed;
}

// The parse is only a check: its value is dropped and the text is returned as written, so spacing
// and member order reach the guest unchanged.
Result<std::string> checkedJson(std::string_view text) {
  if (text.empty()) {
    return Error("send needs a JSON value");
  }
  boost::system::error_code ec;
  // This overload reports bad input through `ec` instead of throwing, which lets the error travel
  // as a Result.
  boost::json::parse(text, ec);
  if (ec) {
    return Error("not a JSON value (" + ec.message() + "); use raw to send anything else");
  }
  return std::string(text);
}

// Turns a\x41\n into the three bytes 'a', 'A' and newline. The text arrives trimmed, so a blank
// wanted at either end has to be written as an escape such as \x20. Empty text gives an empty
// payload, not an error.
Result<std::string> unescapeRaw(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Moves on to the character after the backslash, and must check the end before the switch
    // reads it.
    if (++i == text.size()) {
      return Error("raw text ends in a lone backslash");
    }
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        // `i` stands on the 'x' here. A digit missing at the end of the text becomes -1, so \x4 at
        // the end fails the check below. For \x1b the result is 1 * 16 + 11 = 27.
        const int high = i + 1 < text.size() ? vmcommon::HexDigitValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? vmcommon::HexDigitValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
          return Error("\\x must be followed by two hexadecimal digits");
        }
        out += static_cast<char>(high * 16 + low);
        // Leaves `i` on the second digit; the loop's own ++i then moves past it.
        i += 2;
        break;
      }
      default:
        return Error(fmt::format("unknown escape \\{} in raw text", text[i]));
    }
  }
  return out;
}

// The payload of "send JSON" or "raw TEXT", as the bytes to write.
Result<std::string> parsePayload(std::string_view command, std::string_view rest) {
  if (command == "send") {
    return checkedJson(rest);
  }
  // Any command but "send" is decoded as raw, so callers must have checked the word before they
  // get here.
  return unescapeRaw(rest);
}

// The optional parts have a fixed order: "once" is looked for before "after", so "on x after 2s
// once send 1" is refused because "once" stands where send or raw must be.
Result<ScenarioLine> parseRule(std::string_view rest) {
  Rule rule;
  rule.Action = std::string(nextWord(rest));
  if (rule.Action.empty()) {
    return Error("on needs an action: on ACTION [once] [after DURATION] send JSON");
  }
  // `word` holds the one word not yet accounted for. Each optional part that matches fetches the
  // next, so after both checks it must be the payload's command.
  std::string_view word = nextWord(rest);
  if (word == "once") {
    rule.Once = true;
    word = nextWord(rest);
  }
  if (word == "after") {
    auto delay = parseDuration(nextWord(rest), "the delay after \"after\"");
    if (!delay) {
      return delay.error();
    }
    rule.Delay = *delay;
    word = nextWord(rest);
  }
  if (word != "send" && word != "raw") {
    return Error(
        "a rule ends in \"send JSON\" or \"raw TEXT\": on ACTION [once] [after DURATION] "
        "send JSON");
  }
  // `rest` now holds everything behind send or raw, blanks inside it included.
  auto reply = parsePayload(word, rest);
  if (!reply) {
    return reply.error();
  }
  rule.Reply = std::move(*reply);
  return ScenarioLine(std::move(rule));
}

// Works on its own copy of `rest`: each branch consumes what it understands, and the check at the
// end refuses what is left over.
Result<ScenarioLine> parseStep(std::string_view command, std::string_view rest) {
  Step step;
  if (command == "send" || command == "raw") {
    step.What = command == "send" ? Step::Kind::Send : Step::Kind::Raw;
    auto bytes = parsePayload(command, rest);
    if (!bytes) {
      return bytes.error();
    }
    step.Text = std::move(*bytes);
  } else if (command == "wait") {
    step.What = Step::Kind::Wait;
    step.Text = std::string(nextWord(rest));
    if (step.Text.empty()) {
      return Error("wait needs an action: wait ACTION [TIMEOUT]");
    }
    step.Duration = defaultWaitTimeout;
    if (!rest.empty()) {
      auto timeout = parseDuration(nextWord(rest), "the time-out of wait");
      if (!timeout) {
        return timeout.error();
      }
      step.Duration = *timeout;
    }
  } else if (command == "sleep") {
    step.What = Step::Kind::Sleep;
    auto duration = parseDuration(nextWord(rest), "the length of sleep");
    if (!duration) {
      return duration.error();
    }
    step.Duration = *duration;
  } else if (command == "say") {
    step.What = Step::Kind::Say;
    step.Text = std::string(rest);
    // The whole remainder is the text, so it is marked as consumed; otherwise the check at the end
    // would refuse it as unexpected.
    rest = {};
  } else if (command == "run") {
    step.What = Step::Kind::Run;
    step.Text = std::string(rest);
    if (step.Text.empty()) {
      return Error("run needs a command");
    }
    rest = {};
  } else if (command == "close") {
    step.What = Step::Kind::Close;
  } else if (command == "reopen") {
    step.What = Step::Kind::Reopen;
    // The link is optional: without one Text stays empty, and RunStep decides what that means.
    step.Text = std::string(nextWord(rest));
  } else if (command == "stop") {
    step.What = Step::Kind::Stop;
    step.Duration = defaultStopGrace;
    if (!rest.empty()) {
      auto grace = parseDuration(nextWord(rest), "the time-out of stop");
      if (!grace) {
        return grace.error();
      }
      step.Duration = *grace;
    }
  } else {
    return Error(fmt::format("unknown command {}", vmcommon::Quote(command)));
  }
  // Send and Raw are exempt because parsePayload took a copy of `rest`, which is therefore still
  // full here. For "close now" this reports "now" as unexpected.
  if (!rest.empty() && step.What != Step::Kind::Send && step.What != Step::Kind::Raw) {
    return Error(fmt::format("unexpected {} after {}", vmcommon::Quote(rest), command));
  }
  return ScenarioLine(std::move(step));
}

// Drops SleepFor's result; whether the sleep was cut short can still be read from `stop`.
void sleepFor(std::chrono::nanoseconds duration, const vmcommon::CancelToken& stop) {
  vmcommon::SleepFor(stop, duration);
}

}  // namespace

Result<ScenarioLine> ParseScenarioLine(std::string_view line) {
  std::string_view rest = trim(line);
  // A '#' starts a comment only as the first character that is not blank; further on it belongs to
  // the command's text.
  if (rest.empty() || rest.front() == '#') {
    return ScenarioLine();
  }
  const std::string_view command = nextWord(rest);
  if (command == "on") {
    return parseRule(rest);
  }
  if (command == "at") {
    auto at = parseDuration(nextWord(rest), "the time after \"at\"");
    if (!at) {
      return at.error();
    }
    // "at TIME" alone becomes a sleep of zero length: the waiting is done by RunStep, which
    // honours At before it looks at the kind of step.
    Step step{Step::Kind::Sleep, "", {}, *at, 0};
    if (!rest.empty()) {
      const std::string_view inner = nextWord(rest);
      // parseStep knows neither word and would call them unknown commands; checking here gives a
      // message that fits.
      if (inner == "on" || inner == "at") {
        return Error(fmt::format("at TIME takes a step, not {}", vmcommon::Quote(inner)));
      }
      auto parsed = parseStep(inner, rest);
      if (!parsed) {
        return parsed.error();
      }
      // The get cannot throw, as parseStep returns nothing but a Step on success. The assignment
      // overwrites the whole step, so At has to be set after it.
      step = std::get<Step>(*parsed);
      step.At = *at;
    }
    return ScenarioLine(std::move(step));
  }
  return parseStep(command, rest);
}

Result<Scenario> ParseScenario(std::string_view text, int firstLine) {
  Scenario scenario;
  int number = firstLine;
  while (!text.empty()) {
    // On a last line without '\n', `end` is npos: the line is then all that remains, and clearing
    // `text` ends the loop. A newline at the very end adds no further line.
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto parsed = ParseScenarioLine(line);
    if (!parsed) {
      return Error(fmt::format("line {}: {}", number, parsed.error().Text()));
    }
    // Blank and comment lines match neither type and are dropped, but they still advance `number`,
    // so messages match the lines as written.
    if (auto* rule = std::get_if<Rule>(&*parsed)) {
      scenario.Rules.push_back(std::move(*rule));
    } else if (auto* step = std::get_if<Step>(&*parsed)) {
      // Set only here. A step parsed by ParseScenarioLine alone keeps 0, which RunStep describes
      // as "typed".
      step->Line = number;
      scenario.Steps.push_back(std::move(*step));
    }
    ++number;
  }
  return scenario;
}

Result<void> RunStep(HostSim& host, const Step& step, const StepHooks& hooks,
                     const vmcommon::CancelToken& stop) {
  const auto failed = [&](std::string text) -> Result<void> {
    if (step.Line > 0) {
      text += fmt::format(" (line {})", step.Line);
    }
    // Must come before the return, which moves `text` away.
    host.Note("FAILED: " + text);
    return Error(std::move(text));
  };
  if (step.At) {
    // At counts from the host's start, not from the previous step, so time already spent shortens
    // the sleep: with At = 5s, reached after 3.2s, it lasts 1.8s.
    sleepFor(host.Started() + *step.At - Clock::now(), stop);
  }
  // The sleep above may have ended through cancellation, in which case the step must not act. Ok
  // keeps RunSteps from counting it as a failure.
  if (stop.Cancelled()) {
    return vmcommon::Ok();
  }
  const std::string why = step.Line > 0 ? fmt::format("line {}", step.Line) : "typed";
  switch (step.What) {
    case Step::Kind::Send:
    case Step::Kind::Raw:
      if (auto sent = host.Send(step.Text, why); !sent) {
        return failed(sent.error().Text());
      }
      return vmcommon::Ok();
    case Step::Kind::Wait:
      // A false result is a time-out only while `stop` is not cancelled.
      if (!host.WaitFor(step.Text, step.Duration, stop) && !stop.Cancelled()) {
        return failed(fmt::format("no {} from the guest within {}",
                                  step.Text == "*" ? "envelope" : step.Text,
                                  vmcommon::FormatDuration(step.Duration)));
      }
      return vmcommon::Ok();
    case Step::Kind::Sleep:
      sleepFor(step.Duration, stop);
      return vmcommon::Ok();
    case Step::Kind::Say:
      host.Note(step.Text);
      return vmcommon::Ok();
    case Step::Kind::Run:
      // Calling an empty std::function would throw; this makes a missing hook an ordinary failed
      // step.
      if (!hooks.Run) {
        return failed("run is not available here");
      }
      if (auto ran = hooks.Run(step.Text); !ran) {
        return failed(ran.error().Text());
      }
      return vmcommon::Ok();
    case Step::Kind::Close:
      host.CloseMaster();
      host.Note("closed the host's end of the pty");
      return vmcommon::Ok();
    case Step::Kind::Reopen: {
      auto pty = host.Reopen();
      if (!pty) {
        return failed(pty.error().Text());
      }
      // A Relink hook is called even with an empty link, since the program may keep links of its
      // own. Without the hook, an empty link means there is nothing to do.
      auto linked = hooks.Relink        ? hooks.Relink(step.Text, *pty)
                    : step.Text.empty() ? vmcommon::Ok()
                                        : LinkPty(step.Text, *pty);
      if (!linked) {
        return failed(linked.error().Text());
      }
      return vmcommon::Ok();
    }
    case Step::Kind::Stop:
      if (!hooks.Stop) {
        return failed("stop needs a guest program (kivo-host-sim ... -- COMMAND)");
      }
      if (auto stopped = hooks.Stop(step.Duration); !stopped) {
        return failed(stopped.error().Text());
      }
      return vmcommon::Ok();
  }
  return vmcommon::Ok();
}

int RunSteps(HostSim& host, const std::vector<Step>& steps, const StepHooks& hooks,
             const vmcommon::CancelToken& stop) {
  int failures = 0;
  for (const Step& step : steps) {
    // Steps left over after a cancellation are neither run nor counted as failures.
    if (stop.Cancelled()) {
      break;
    }
    if (!RunStep(host, step, hooks, stop)) {
      ++failures;
    }
  }
  return failures;
}

}  // namespace vmsim
