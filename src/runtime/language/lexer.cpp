// Raw statement scanning and tokenizing of the statement language.
#include "runtime/language/lexer.h"

#include <algorithm>
#include <cstdlib>

namespace kav::runtime {

namespace {

// Renders a token for an error message. Text longer than 40 bytes is cut to 40 plus "...", and
// control bytes become blanks so the message stays on one line. The result is wrapped in single
// quotes, or in double quotes when the shown text holds a single quote: it's becomes "it's".
std::string Quoted(const std::string& tok) {
  std::string shown = tok.size() > 40 ? tok.substr(0, 40) + "..." : tok;
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  char q = shown.find('\'') == std::string::npos ? '\'' : '"';
  return q + shown + q;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// The placeholder byte counts as a name character, so a word holding an unresolved reference stays
// one token. Tokenize then marks that token Placeholder.
bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == kMacroPlaceholder;
}
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

// ASCII-only upper-casing; every byte outside a-z is kept as it is.
std::string ToUpper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

namespace {
// Shared by what() and Detail(), so the two texts differ only by the "ERROR: " prefix.
std::string FormatDetail(SourcePos pos, const std::string& token, const std::string& expected,
                         bool atEnd) {
  std::string at = atEnd ? "at end of file" : "at " + Quoted(token);
  return "line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column) +
         ": syntax error " + at + ": " + expected;
}
}  // namespace

// what() is built once here from the same parts the fields keep. Changing a field later does not
// change what() but does change Detail().
SyntaxError::SyntaxError(SourcePos p, std::string tok, std::string exp, bool end)
    : std::runtime_error("ERROR: " + FormatDetail(p, tok, exp, end)),
      pos(p),
      token(std::move(tok)),
      expected(std::move(exp)),
      atEnd(end) {}

std::string SyntaxError::Detail() const { return FormatDetail(pos, token, expected, atEnd); }

// starts_ holds the offset of each line's first byte and always begins with 0, so At finds a line
// for any offset. end_ is the position just past the last byte.
LineIndex::LineIndex(std::string_view text) {
  starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') starts_.push_back(i + 1);
  end_ = At(text.size());
}

SourcePos LineIndex::At(std::size_t offset) const {
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  std::size_t line = static_cast<std::size_t>(it - starts_.begin());  // >= 1
  std::size_t col = offset - starts_[line - 1] + 1;
  return SourcePos{static_cast<int>(line), static_cast<int>(col)};
}

namespace {

// Skips a quoted string starting at text[i] (a quote); returns the offset after it.
std::size_t SkipString(std::string_view text, std::size_t i, const LineIndex& lines) {
  char q = text[i];
  std::size_t j = i + 1;
  for (;;) {
    // The error points at the opening quote and shows up to 20 bytes from it.
    if (j >= text.size())
      throw SyntaxError(lines.At(i), std::string(text.substr(i, 20)),
                        "unterminated string (no closing " + std::string(1, q) + ")");
    if (text[j] == q) {
      // A doubled quote is an escaped quote and does not end the string: 'it''s' ends only after
      // the final '.
      if (j + 1 < text.size() && text[j + 1] == q) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
}

std::size_t SkipComment(std::string_view text, std::size_t i, const LineIndex& lines) {
  std::size_t close = text.find("*/", i + 2);
  if (close == std::string_view::npos)
    throw SyntaxError(lines.At(i), "/*", "unterminated comment (no closing */)");
  return close + 2;
}

}  // namespace

// Works in two phases. First it skips blanks, block comments and comment statements before a
// statement. Then it scans to the first ';' that is not inside a string or a block comment.
std::optional<RawStatement> NextRawStatement(std::string_view text, std::size_t& offset,
                                             const LineIndex& lines) {
  std::size_t i = offset;
  for (;;) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i >= text.size()) {
      offset = i;
      return std::nullopt;
    }
    if (text.compare(i, 2, "/*") == 0) {
      i = SkipComment(text, i, lines);
      continue;
    }
    // A '*' at the start of a statement makes everything up to the next ';' a comment, quotes
    // included. Without a ';' the comment runs to the end of the text.
    if (text[i] == '*') {  // comment statement
      std::size_t semi = text.find(';', i);
      i = semi == std::string_view::npos ? text.size() : semi + 1;
      continue;
    }
    break;
  }
  RawStatement st;
  st.begin = i;
  // A statement that meets no ';' runs to the end of the text and stays unterminated.
  while (i < text.size()) {
    char c = text[i];
    if (c == '\'' || c == '"') {
      i = SkipString(text, i, lines);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i = SkipComment(text, i, lines);
    } else if (c == ';') {
      ++i;
      st.terminated = true;
      break;
    } else {
      ++i;
    }
  }
  st.end = i;
  offset = i;
  return st;
}

// Reads the word from the raw text without macro expansion. A lone '%' (as in "% let" or "%;")
// gives "", so it is never taken for a macro statement.
std::string RawLeadingWord(std::string_view text, const RawStatement& st) {
  std::size_t i = st.begin;
  std::string w;
  if (i < st.end && text[i] == '%') w.push_back(text[i++]);
  while (i < st.end && IsNameChar(text[i]) && text[i] != kMacroPlaceholder) w.push_back(text[i++]);
  if (w == "%") return "";
  return ToUpper(w);
}

// space records whether whitespace came before each token. The parser uses it to tell "**" from "*
// *" and "||" from "| |". origin maps each byte back to its source position.
std::vector<Token> Tokenize(const ExpandedText& in, SourcePos endPos) {
  const std::string& s = in.text;
  std::vector<Token> out;
  std::size_t i = 0;
  bool space = true;
  auto slice = [&](std::size_t a, std::size_t b) { return s.substr(a, b - a); };
  while (i < s.size()) {
    char c = s[i];
    if (IsSpace(c)) {
      space = true;
      ++i;
      continue;
    }
    Token t;
    t.pos = in.origin[i];
    t.spaceBefore = space;
    space = false;
    std::size_t start = i;
    if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == c) {
          // A doubled quote character adds one quote to the contents and continues the string.
          if (j + 1 < s.size() && s[j + 1] == c) {
            t.text.push_back(c);
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        t.text.push_back(s[j++]);
      }
      if (!closed)
        throw SyntaxError(t.pos, slice(start, std::min(s.size(), start + 20)),
                          "unterminated string (no closing " + std::string(1, c) + ")");
      t.kind = TokenKind::String;
      t.quote = c;
      // A closing quote followed by a lone n or N makes a name literal, so 'a b'n names a
      // variable. 'x'name stays a String followed by the Word name, because the n is followed by a
      // name character.
      if (j < s.size() && (s[j] == 'n' || s[j] == 'N') &&
          (j + 1 >= s.size() || !IsNameChar(s[j + 1]))) {
        t.kind = TokenKind::NameLiteral;
        ++j;
      }
      i = j;
    } else if (IsDigit(c) || (c == '.' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      std::size_t j = i;
      while (j < s.size() && IsDigit(s[j])) ++j;
      if (j < s.size() && s[j] == '.') {
        ++j;
        while (j < s.size() && IsDigit(s[j])) ++j;
      }
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && IsDigit(s[k])) {
          while (k < s.size() && IsDigit(s[k])) ++k;
          j = k;
        }
      }
      t.kind = TokenKind::Number;
      t.text = slice(i, j);
      // A leading sign is a separate Punct token, so the value stored here is never negative.
      t.number = std::strtod(t.text.c_str(), nullptr);
      i = j;
    } else if (IsNameStart(c)) {
      // name segments joined by single dots; a trailing dot is kept (format names: best12.)
      std::size_t j = i;
      while (j < s.size() && IsNameChar(s[j])) ++j;
      // Dots join name segments: "work.auc" is one Word, and "best12." keeps its trailing dot. In
      // "a..b" the loop stops after "a.", the second dot becomes a Missing token and b a separate
      // Word.
      while (j < s.size() && s[j] == '.') {
        ++j;
        if (j < s.size() && IsNameChar(s[j])) {
          while (j < s.size() && IsNameChar(s[j])) ++j;
        } else {
          break;
        }
      }
      t.text = slice(i, j);
      // One placeholder byte anywhere in the word makes the whole word a Placeholder.
      t.kind = t.text.find(kMacroPlaceholder) == std::string::npos ? TokenKind::Word
                                                                   : TokenKind::Placeholder;
      i = j;
    } else if (c == '.') {
      t.kind = TokenKind::Missing;
      t.text = ".";
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      std::string shown = static_cast<unsigned char>(c) >= 0x80 ? "non-ASCII byte" : "control byte";
      char hex[8];
      static const char* digits = "0123456789ABCDEF";
      hex[0] = '0';
      hex[1] = 'x';
      hex[2] = digits[(static_cast<unsigned char>(c) >> 4) & 0xF];
      hex[3] = digits[static_cast<unsigned char>(c) & 0xF];
      hex[4] = 0;
      throw SyntaxError(t.pos, hex,
                        "unexpected " + shown + " outside a quoted string (use a name literal "
                        "'...'n for unusual names)");
    } else {
      t.kind = TokenKind::Punct;
      t.text = std::string(1, c);
      ++i;
    }
    t.raw = slice(start, i);
    // A String keeps its contents' case in upper, so comparisons of string values stay exact.
    // Every other token is upper-cased for keyword checks.
    t.upper = t.kind == TokenKind::String ? t.text : ToUpper(t.text);
    out.push_back(std::move(t));
  }
  // Guarantees a non-empty result whose last token is ';' or End. Cursor::Peek relies on this when
  // it reads past the end.
  if (out.empty() || !out.back().IsPunct(';')) {
    Token e;
    e.kind = TokenKind::End;
    e.pos = endPos;
    out.push_back(e);
  }
  return out;
}

}  // namespace kav::runtime
