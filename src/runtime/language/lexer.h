// Lexical layer of the statement language: source positions, syntax errors, the raw statement
// scanner (comments, quotes, the ';' that ends a statement) and the tokenizer that turns one
// statement's macro-expanded text into tokens.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kav::runtime {

// 1-based line and column (columns count bytes; a tab is one column).
struct SourcePos {
  int line = 0;
  int column = 0;
  friend bool operator==(const SourcePos&, const SourcePos&) = default;
};

// A syntax error: where, the offending token as written (empty at end of file) and what was
// expected. what() is the complete log line:
//   "ERROR: line 3, column 14: syntax error at 'pred': expected '=' after ROC label"
class SyntaxError : public std::runtime_error {
 public:
  SyntaxError(SourcePos pos, std::string token, std::string expected, bool atEnd = false);
  SourcePos pos;
  std::string token;     // as written; empty when atEnd
  std::string expected;  // "expected ';'", "unterminated string", ...
  bool atEnd = false;    // the error is at the end of the script
  // The message without the "ERROR: " prefix (for the log, which adds its own prefix).
  std::string Detail() const;
};

// Maps byte offsets of a text to line/column.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);
  SourcePos At(std::size_t offset) const;
  SourcePos End() const { return end_; }

 private:
  std::vector<std::size_t> starts_;
  SourcePos end_;
};

// Byte used in the expanded text of a syntax check for a macro reference whose value is not
// known yet; the tokenizer turns any word containing it into a Placeholder token, which the
// parser accepts wherever a name, number or string is expected.
inline constexpr char kMacroPlaceholder = '\x01';

enum class TokenKind {
  Word,         // name, possibly with dots: ph_ecog, work.auc, best12., comma10.2
  Number,       // 12, 1.5, .5, 1e-3, 8. (sign is a separate Punct token)
  String,       // 'text' or "text"; text holds the contents with doubled quotes collapsed
  NameLiteral,  // 'ph.ecog'n; text holds the name
  Missing,      // a lone '.'
  Placeholder,  // an unresolved macro reference during a syntax check
  Punct,        // one character: ; = ( ) / * , - + < > $ | @ & % : and the like
  End,          // end of the statement's text (no ';' before end of file)
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;   // see TokenKind
  std::string raw;    // exactly as written (after macro substitution)
  std::string upper;  // text in upper case (words and punctuation)
  double number = 0;  // value of a Number
  char quote = 0;     // quote character of a String / NameLiteral
  SourcePos pos;
  bool spaceBefore = true;  // whitespace or start of statement before the token

  bool IsPunct(char c) const { return kind == TokenKind::Punct && text.size() == 1 && text[0] == c; }
  bool IsWord(std::string_view upperName) const {
    return kind == TokenKind::Word && upper == upperName;
  }
};

// One statement in the source: [begin, end) covers its text including the ';' when present.
struct RawStatement {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool terminated = false;  // ended by ';' (false: ran to end of file)
};

// Finds the next statement at or after `offset`, skipping blanks, /* */ comments and comment
// statements (`* ... ;`, which end at the first ';' whatever they contain). Quotes hide ';' and
// comment starts. Returns nothing at end of text and advances `offset` past the statement.
// Throws SyntaxError for an unterminated string or comment.
std::optional<RawStatement> NextRawStatement(std::string_view text, std::size_t& offset,
                                             const LineIndex& lines);

// The first word of a raw statement in upper case ("" if it does not start with a name),
// with a leading '%' kept ("%LET"). Used to find step boundaries without macro expansion.
std::string RawLeadingWord(std::string_view text, const RawStatement& st);

// Text after macro substitution with, for each byte, the source position it came from
// (substituted text maps to the '&' of its reference).
struct ExpandedText {
  std::string text;
  std::vector<SourcePos> origin;
  void Append(char c, SourcePos p) {
    text.push_back(c);
    origin.push_back(p);
  }
};

// Splits expanded statement text into tokens (comments are already removed). The result ends
// with a ';' token or, when the text has none, an End token positioned at `endPos`.
std::vector<Token> Tokenize(const ExpandedText& text, SourcePos endPos);

std::string ToUpper(std::string_view s);
bool IsNameStart(char c);
bool IsNameChar(char c);

}  // namespace kav::runtime
