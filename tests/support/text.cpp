/*
 * Counts, repeats, replaces and splits text with plain forward scans that resume after what they
 * have handled. The two functions that walk lines differ at the line feed: one drops it, while the
 * other keeps it, so its output equals its input apart from the stamps.
 */
#include "support/text.h"

namespace testkit {

namespace {

// The stamp of the plain log, d standing for a digit.
constexpr std::string_view stampShape = "dddd/dd/dd dd:dd:dd ";

// Checks the shape alone, not the ranges: "9999/99/99 99:99:99 " passes too.
bool stamped(std::string_view line) {
  const std::string_view shape = stampShape;
  if (line.size() < shape.size()) {
    return false;
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The search resumes after the whole match, so "aa" counts twice in "aaaa". `piece` must not be
// empty, or the position would never advance.
size_t CountOf(std::string_view text, std::string_view piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // Resuming after the inserted text keeps it from being replaced again: "a" to "aa" turns "aa"
  // into "aaaa" and stops.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // The line feed goes with its line, so "a\n" gives one line and "a\n\nb" gives three, the
    // middle one empty.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

std::string Unstamped(std::string_view log) {
  std::string out;
  while (!log.empty()) {
    const size_t end = log.find('\n');
    std::string_view line = log.substr(0, end == std::string_view::npos ? log.size() : end + 1);
    log.remove_prefix(line.size());
    if (stamped(line)) {
      line.remove_prefix(stampShape.size());
    }
    out += line;
  }
  return out;
}

}  // namespace testkit
