// The host log: ordered entries, their printed form, and the listener the CLI uses.
#include "runtime/core/log.h"

#include <algorithm>

namespace kav::runtime {

std::string FormatLogLine(const LogEntry& e) {
  std::string line;
  switch (e.severity) {
    case Severity::Note: line = e.catalog != 0 ? "NOTE: " : ""; break;
    case Severity::Warning: line = "WARNING: "; break;
    case Severity::Error: line = "ERROR: "; break;
  }
  if (e.catalog != 0) {
    line += "(" + std::to_string(e.catalog) + "-" + std::to_string(e.number) + ") ";
  }
  line += e.text;
  return line;
}

namespace {

constexpr std::size_t kLongestWord = 120;    // longer runs without a blank are cut ...
constexpr std::size_t kWordKept = 100;       // ... to this many bytes
constexpr std::size_t kLongestText = 2000;   // and the whole message to this many

// Where a text may be cut without splitting a UTF-8 sequence: at or before `at`.
std::size_t CharBoundary(std::string_view s, std::size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::string CutForLog(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kLongestText + 64));
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    const std::string_view word = text.substr(i, j - i);
    if (word.size() > kLongestWord) {
      out.append(word.substr(0, CharBoundary(word, kWordKept)));
      out += "...(" + std::to_string(word.size()) + " characters)";
    } else {
      out.append(word);
    }
    if (j < text.size()) out.push_back(text[j]);
    i = j + 1;
    if (out.size() > kLongestText) {
      out.resize(CharBoundary(out, kLongestText));
      out += "...(cut)";
      break;
    }
  }
  return out;
}

void Log::Add(LogEntry e) {
  if (e.step == 0) e.step = step_;
  if (e.catalog != 0 && e.text.size() > kLongestWord) e.text = CutForLog(e.text);  // not %PUT
  if (e.severity == Severity::Error) ++errors_;
  entries_.push_back(std::move(e));
  if (listener_) listener_(entries_.back());
}

}  // namespace kav::runtime
