// Recursive-descent parser of the statement language: global statements, PROC steps and the
// statements of SURVROC, HAZFIT, AFTFIT and FORMAT, DATA steps and their expressions, over
// tokens of one statement at a time.
#include "runtime/language/parser.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "runtime/language/functions.h"

namespace kav::runtime {

// Flattens a parenthesized list into values: bare values as they are and flag names as Word
// values. Items with '=' or a nested list are left out, so (0.5 1 LOG) gives Number 0.5, Number 1
// and Word LOG.
std::vector<OptionValue> OptionItem::ListValues() const {
  std::vector<OptionValue> out;
  for (const OptionItem& it : items) {
    if (it.form == Form::Value && it.value) {
      out.push_back(*it.value);
    } else if (it.form == Form::Flag) {
      OptionValue v;
      v.kind = OptionValue::Kind::Word;
      v.text = it.name;
      v.upper = it.upper;
      v.pos = it.pos;
      out.push_back(v);
    }
  }
  return out;
}

// The statement heads each procedure accepts. ParseStep checks every statement head against this
// and lists the entries, plus RUN, in its error message. The map is built once, on the first call.
const std::map<std::string, std::vector<std::string>>& ProcedureStatements() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"SURVROC", {"MODEL", "ROC", "BY", "FREQ", "FORMAT", "LABEL", "OUTPUT", "STRATA"}},
      {"HAZFIT", {"CLASS", "MODEL", "EFFECT", "ROC", "BY", "FREQ", "FORMAT", "LABEL", "OUTPUT", "STRATA",
                  "WEIGHT", "ID"}},
      {"AFTFIT", {"CLASS", "MODEL", "EFFECT", "ROC", "BY", "FREQ", "FORMAT", "LABEL", "OUTPUT", "STRATA",
                  "WEIGHT", "ID"}},
      {"FORMAT", {"VALUE"}},
      {"SORT", {"BY"}},
      {"MODELSTORE", {"CLASS", "MODEL", "EFFECT", "BY", "FORMAT", "LABEL"}},
  };
  return m;
}

namespace {

// Limit on nested parentheses in option lists. ParseParenList checks it before each deeper level,
// which bounds its recursion.
constexpr int kMaxNesting = 16;

std::string JoinList(const std::vector<std::string>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
  return s;
}

// A dotted Word such as work.auc or best12. is a data set or format name, not a variable name.
bool IsPlainName(const Token& t) {
  return t.kind == TokenKind::Word && t.text.find('.') == std::string::npos;
}
// Name literals count as names, and so do placeholders, because during a check an unresolved
// reference may stand for any name.
bool IsNameToken(const Token& t) {
  return IsPlainName(t) || t.kind == TokenKind::NameLiteral || t.kind == TokenKind::Placeholder;
}

// 1..10 for TITLE, TITLE1 .. TITLE10; 0 when the word is not a TITLE keyword; -1 for TITLEn
// with n out of range.
int TitleNumber(const Token& t) {
  // TITLE gives 1 and TITLE3 gives 3. TITLE0 and TITLE11 give -1, while TITLE123 and TITLEX give 0
  // and are ordinary words.
  if (!IsPlainName(t) || t.upper.compare(0, 5, "TITLE") != 0) return 0;
  std::string rest = t.upper.substr(5);
  if (rest.empty()) return 1;
  if (rest.size() > 2 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  int n = std::stoi(rest);
  return n >= 1 && n <= 10 ? n : -1;
}

bool IsGlobalKeyword(const Token& t) {
  return t.IsWord("LIBNAME") || t.IsWord("OPTIONS") || t.IsWord("OPTION") || TitleNumber(t) != 0;
}

// Walks one statement's tokens and relies on Tokenize's guarantee of a non-empty vector ending in
// ';' or End. Peek past the end and Next on the last token both stay on that final token, so a
// parse function never runs off the end.
class Cursor {
 public:
  explicit Cursor(const std::vector<Token>& t) : t_(t) {}
  const Token& Peek(std::size_t k = 0) const {
    std::size_t j = i_ + k;
    return j < t_.size() ? t_[j] : t_.back();
  }
  const Token& Next() {
    const Token& tok = Peek();
    if (i_ + 1 < t_.size()) ++i_;
    return tok;
  }
  bool AtEnd() const { return Peek().IsPunct(';') || Peek().kind == TokenKind::End; }
  bool Accept(char c) {
    if (!Peek().IsPunct(c)) return false;
    Next();
    return true;
  }
  // An End token sets atEnd, so the message reads "at end of file" rather than quoting an empty
  // token.
  [[noreturn]] void Fail(const Token& tok, const std::string& msg) const {
    throw SyntaxError(tok.pos, tok.raw, msg, tok.kind == TokenKind::End);
  }
  void Expect(char c, const std::string& msg) {
    if (!Accept(c)) Fail(Peek(), msg);
  }
  // The statement must end here: ';' (an End token means the script ended without one).
  void ExpectEnd(const std::string& msg) {
    // End is tested first, so a script that stops mid-statement reports "expected ';'" instead of
    // msg.
    if (Peek().kind == TokenKind::End) Fail(Peek(), "expected ';'");
    if (!Peek().IsPunct(';')) Fail(Peek(), msg);
  }

 private:
  // A reference only: the token vector must outlive the Cursor.
  const std::vector<Token>& t_;
  std::size_t i_ = 0;
};

StatementHead HeadOf(const Token& t) { return StatementHead{t.pos, t.text, t.upper}; }

// The literal and placeholder flags let later stages treat 'a b'n and unresolved references
// differently from plain names.
NameRef ToName(const Token& t) {
  NameRef n;
  n.text = t.text;
  n.upper = ToUpper(t.text);
  n.pos = t.pos;
  n.literal = t.kind == TokenKind::NameLiteral;
  n.placeholder = t.kind == TokenKind::Placeholder;
  return n;
}

NameRef ParseName(Cursor& c, const std::string& what) {
  if (!IsNameToken(c.Peek())) c.Fail(c.Peek(), "expected " + what);
  return ToName(c.Next());
}

// A sign counts as the start of a value only directly before a Number, so "- x" is not a value.
bool StartsValue(const Cursor& c) {
  const Token& t = c.Peek();
  switch (t.kind) {
    case TokenKind::Word:
    case TokenKind::Number:
    case TokenKind::String:
    case TokenKind::NameLiteral:
    case TokenKind::Missing:
    case TokenKind::Placeholder:
      return true;
    case TokenKind::Punct:
      return (t.IsPunct('-') || t.IsPunct('+')) && c.Peek(1).kind == TokenKind::Number;
    default:
      return false;
  }
}

OptionValue ParseValue(Cursor& c, const std::string& what) {
  if (!StartsValue(c)) c.Fail(c.Peek(), "expected " + what);
  OptionValue v;
  const Token& t = c.Next();
  v.pos = t.pos;
  // A signed number is built from two tokens. "-" then "3" gives number -3 and text "-3", while
  // "+3" keeps text "3".
  if (t.kind == TokenKind::Punct) {  // signed number
    const Token& n = c.Next();
    v.kind = OptionValue::Kind::Number;
    v.number = t.IsPunct('-') ? -n.number : n.number;
    v.text = (t.IsPunct('-') ? "-" : "") + n.text;
    v.upper = ToUpper(v.text);
    return v;
  }
  v.text = t.text;
  v.upper = t.upper;
  switch (t.kind) {
    case TokenKind::Word: v.kind = OptionValue::Kind::Word; break;
    case TokenKind::Number:
      v.kind = OptionValue::Kind::Number;
      v.number = t.number;
      break;
    case TokenKind::String: v.kind = OptionValue::Kind::String; break;
    case TokenKind::NameLiteral: v.kind = OptionValue::Kind::NameLiteral; break;
    case TokenKind::Missing: v.kind = OptionValue::Kind::Missing; break;
    // Only Placeholder is left here, since StartsValue admitted nothing else.
    default: v.kind = OptionValue::Kind::Placeholder; break;
  }
  return v;
}

// ---- expressions ----
//
// Precedence, loosest first: OR; AND; NOT; comparisons (= NE < <= > >= IN, one per operand
// pair, no chains); ||; + -; * /; prefix - +; ** (right to left, so -2**2 is -4 and 2**-1 is
// 0.5). Every tree is at most kMaxExprHeight levels high, so evaluating and destroying it
// never runs deep.

constexpr int kMaxExprHeight = 200;

// The node's height is one more than its tallest argument. The limit is checked after the node is
// built, and the error points at `at`, the operator or function token.
Expr MakeNode(Expr::Kind kind, std::string op, SourcePos pos, std::vector<Expr> args,
              const Token& at, Cursor& c) {
  Expr e;
  e.kind = kind;
  e.op = std::move(op);
  e.pos = pos;
  int h = 0;
  for (const Expr& a : args) h = std::max(h, a.height);
  e.height = h + 1;
  e.args = std::move(args);
  if (e.height > kMaxExprHeight)
    c.Fail(at, "expression nested too deeply (more than " + std::to_string(kMaxExprHeight) +
                   " levels); split it over several assignments");
  return e;
}

Expr ParseOr(Cursor& c);

// Counts the parse functions open on the stack for parentheses, signs, NOT and function calls,
// so that 10,000 nested parentheses are refused before they exhaust the stack (the height
// check of MakeNode runs only once a subtree is complete).
thread_local int expressionDepth = 0;
// Counts levels with RAII. The destructor gives a level back also when a SyntaxError unwinds the
// stack, so the count is zero again after a failed statement. On overflow the constructor undoes
// its own increment before throwing, because the destructor of an object whose constructor threw
// does not run.
class DepthGuard {
 public:
  DepthGuard(Cursor& c, const Token& at) {
    if (++expressionDepth > kMaxExprHeight) {
      --expressionDepth;
      c.Fail(at, "expression nested too deeply (more than " + std::to_string(kMaxExprHeight) +
                     " levels); split it over several assignments");
    }
  }
  ~DepthGuard() { --expressionDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// A constant of an IN list: a number (signed), a string or '.'.
Expr ParseConstant(Cursor& c) {
  const Token& t = c.Peek();
  Expr e;
  e.pos = t.pos;
  bool neg = false;
  // Only a sign directly before a Number is taken, so IN (-1, 'a', .) is accepted but a signed
  // string is refused.
  if ((t.IsPunct('-') || t.IsPunct('+')) && c.Peek(1).kind == TokenKind::Number) {
    neg = t.IsPunct('-');
    c.Next();
  }
  const Token& v = c.Peek();
  if (v.kind == TokenKind::Number) {
    e.kind = Expr::Kind::Number;
    e.number = neg ? -v.number : v.number;
  } else if (v.kind == TokenKind::String) {
    e.kind = Expr::Kind::String;
    e.text = v.text;
  } else if (v.kind == TokenKind::Missing) {
    e.kind = Expr::Kind::Missing;
  } else {
    c.Fail(v, "expected a number, a quoted string or '.' in the IN list");
  }
  // Consumes the value token; any sign was consumed above.
  c.Next();
  return e;
}

Expr ParsePrimary(Cursor& c) {
  const Token& t = c.Peek();
  Expr e;
  e.pos = t.pos;
  switch (t.kind) {
    case TokenKind::Number:
      e.kind = Expr::Kind::Number;
      e.number = t.number;
      c.Next();
      return e;
    case TokenKind::String:
      e.kind = Expr::Kind::String;
      e.text = t.text;
      c.Next();
      return e;
    case TokenKind::Missing:
      e.kind = Expr::Kind::Missing;
      c.Next();
      return e;
    case TokenKind::NameLiteral:
    case TokenKind::Placeholder:
      e.kind = Expr::Kind::Var;
      e.text = t.text;
      e.literal = t.kind == TokenKind::NameLiteral;
      c.Next();
      return e;
    default:
      break;
  }
  // Parentheses build no node of their own, so (a) is the same tree as a with the same height.
  if (t.IsPunct('(')) {
    DepthGuard guard(c, t);
    c.Next();
    Expr inner = ParseOr(c);
    c.Expect(')', "expected ')' to close the parenthesis");
    return inner;
  }
  // A dotted Word (work.x, best12.) gets its own message; any other token that starts no operand
  // gets the general one.
  if (!IsPlainName(t)) {
    if (t.kind == TokenKind::Word) c.Fail(t, "expected a variable name (a name with a dot is a data set name)");
    c.Fail(t, "expected a number, a quoted string, a variable, a function or '('");
  }
  const Token& name = c.Next();
  // A name followed by '(' must be a known function; without '(' it is a variable.
  if (!c.Peek().IsPunct('(')) {
    e.kind = Expr::Kind::Var;
    e.text = name.text;
    return e;
  }
  const FunctionInfo* f = FindFunction(name.upper);
  if (f == nullptr)
    c.Fail(name, "unknown function " + name.upper + "; the functions are " + FunctionNames());
  DepthGuard guard(c, name);
  c.Next();  // '('
  std::vector<Expr> args;
  // "f()" yields zero arguments, which the count check below then judges.
  if (!c.Peek().IsPunct(')')) {
    for (;;) {
      args.push_back(ParseOr(c));
      if (c.Accept(',')) continue;
      break;
    }
  }
  c.Expect(')', "expected ',' or ')' in the arguments of " + name.upper);
  const int n = static_cast<int>(args.size());
  // For ROUND with three arguments the message is "ROUND takes 1 or 2 arguments, not 3". For LOG()
  // it is "LOG takes 1 argument, not 0".
  if (n < f->minArgs || (f->maxArgs >= 0 && n > f->maxArgs)) {
    std::string want = f->maxArgs < 0 ? "at least " + std::to_string(f->minArgs)
                       : f->minArgs == f->maxArgs ? std::to_string(f->minArgs)
                                                  : std::to_string(f->minArgs) + " or " + std::to_string(f->maxArgs);
    c.Fail(name, name.upper + " takes " + want + " argument" + (want == "1" ? "" : "s") + ", not " +
                     std::to_string(n));
  }
  return MakeNode(Expr::Kind::Call, name.upper, name.pos, std::move(args), name, c);
}

Expr ParseUnary(Cursor& c);

Expr ParsePower(Cursor& c) {
  Expr base = ParsePrimary(c);
  // '**' is two '*' tokens with no space between them; "2 * * 3" is not a power.
  if (c.Peek().IsPunct('*') && c.Peek(1).IsPunct('*') && !c.Peek(1).spaceBefore) {
    const Token& op = c.Next();
    c.Next();
    DepthGuard guard(c, op);
    // The exponent goes through ParseUnary, so 2**-1 parses. The base is a primary, so a sign
    // before it binds looser and -2**2 is -(2**2).
    Expr exponent = ParseUnary(c);  // right to left: 2**3**2 is 2**9
    std::vector<Expr> args;
    args.push_back(std::move(base));
    args.push_back(std::move(exponent));
    return MakeNode(Expr::Kind::Binary, "**", op.pos, std::move(args), op, c);
  }
  return base;
}

// Each sign nests one level, so "--x" is a Unary of a Unary, and every level is counted by its own
// guard.
Expr ParseUnary(Cursor& c) {
  const Token& t = c.Peek();
  if (t.IsPunct('-') || t.IsPunct('+')) {
    DepthGuard guard(c, t);
    c.Next();
    std::vector<Expr> args;
    args.push_back(ParseUnary(c));
    return MakeNode(Expr::Kind::Unary, t.text, t.pos, std::move(args), t, c);
  }
  return ParsePower(c);
}

// Left-associative chain of `next` joined by the operators `match` recognizes (it consumes
// the operator's tokens and returns its normalized name, or "" for no operator).
template <typename Next, typename Match>
Expr ParseChain(Cursor& c, Next next, Match match) {
  Expr left = next(c);
  for (;;) {
    // The position is taken before match consumes the operator, so the node points at the
    // operator. Operators join in a loop and the tree grows one level per operator, so a very long
    // sum ends in MakeNode's height error, not in deep recursion.
    const Token& at = c.Peek();
    std::string op = match(c);
    if (op.empty()) return left;
    std::vector<Expr> args;
    args.push_back(std::move(left));
    args.push_back(next(c));
    left = MakeNode(Expr::Kind::Binary, op, at.pos, std::move(args), at, c);
  }
}

Expr ParseMul(Cursor& c) {
  return ParseChain(c, ParseUnary, [](Cursor& k) -> std::string {
    // A '*' is multiplication unless a second '*' touches it, which makes the pair a power
    // operator left for ParsePower.
    if (k.Peek().IsPunct('*') && !(k.Peek(1).IsPunct('*') && !k.Peek(1).spaceBefore)) {
      k.Next();
      return "*";
    }
    if (k.Peek().IsPunct('/')) {
      k.Next();
      return "/";
    }
    return "";
  });
}

Expr ParseAdd(Cursor& c) {
  return ParseChain(c, ParseMul, [](Cursor& k) -> std::string {
    // Returns "+" or "-" as written; the token's text is one character.
    if (k.Peek().IsPunct('+') || k.Peek().IsPunct('-')) return k.Next().text;
    return "";
  });
}

// Concatenation is "||" or "!!" with the two characters touching. A lone '|' is left to ParseOr.
bool AtConcat(const Cursor& c) {
  return (c.Peek().IsPunct('|') && c.Peek(1).IsPunct('|') && !c.Peek(1).spaceBefore) ||
         (c.Peek().IsPunct('!') && c.Peek(1).IsPunct('!') && !c.Peek(1).spaceBefore);
}

Expr ParseConcat(Cursor& c) {
  return ParseChain(c, ParseAdd, [](Cursor& k) -> std::string {
    if (!AtConcat(k)) return "";
    k.Next();
    k.Next();
    return "||";
  });
}

// A comparison operator at the cursor, consumed, in normalized form; "" when there is none.
std::string MatchComparison(Cursor& c) {
  // The mnemonic words map to the same names as the symbols, except NE, which stays a word. So "a
  // EQ b" and "a = b" produce the same "=" node.
  const Token& t = c.Peek();
  auto joined = [&](char second) { return c.Peek(1).IsPunct(second) && !c.Peek(1).spaceBefore; };
  if (t.kind == TokenKind::Word) {
    static const std::map<std::string, std::string> words = {
        {"EQ", "="}, {"NE", "NE"}, {"LT", "<"}, {"LE", "<="}, {"GT", ">"}, {"GE", ">="}};
    auto it = words.find(t.upper);
    if (it == words.end()) return "";
    c.Next();
    return it->second;
  }
  if (t.IsPunct('=')) {
    c.Next();
    return "=";
  }
  // "^=", "~=" and "!=" with no space inside are all NE.
  if ((t.IsPunct('^') || t.IsPunct('~') || t.IsPunct('!')) && joined('=')) {
    c.Next();
    c.Next();
    return "NE";
  }
  // '<' or '>' takes a directly following '=' to form "<=" or ">=". "<>" is refused with a hint
  // rather than read as less-than followed by greater-than.
  if (t.IsPunct('<') || t.IsPunct('>')) {
    std::string op = t.text;
    c.Next();
    if (c.Peek().IsPunct('=') && !c.Peek().spaceBefore) {
      c.Next();
      op += "=";
    } else if (op == "<" && c.Peek().IsPunct('>') && !c.Peek().spaceBefore) {
      c.Fail(c.Peek(), "'<>' is not an operator here; write NE or ^=");
    }
    return op;
  }
  return "";
}

Expr ParseComparison(Cursor& c) {
  Expr left = ParseConcat(c);
  const Token& at = c.Peek();
  // IN is an operator only when "(" follows, as in x IN (1, 2, .). Commas between the constants
  // are optional.
  if (at.IsWord("IN") && c.Peek(1).IsPunct('(')) {
    c.Next();
    c.Next();
    std::vector<Expr> args;
    args.push_back(std::move(left));
    while (!c.Peek().IsPunct(')')) {
      if (c.Accept(',')) continue;
      args.push_back(ParseConstant(c));
    }
    // Only the left operand is in args, so the list was empty, as in x IN ().
    if (args.size() < 2) c.Fail(c.Peek(), "expected at least one value in the IN list");
    c.Next();
    return MakeNode(Expr::Kind::In, "IN", at.pos, std::move(args), at, c);
  }
  std::string op = MatchComparison(c);
  if (op.empty()) return left;
  std::vector<Expr> args;
  args.push_back(std::move(left));
  args.push_back(ParseConcat(c));
  Expr e = MakeNode(Expr::Kind::Binary, op, at.pos, std::move(args), at, c);
  const Token& more = c.Peek();
  // After one comparison, any further comparison operator is an error, so a < b < c fails at the
  // second '<'.
  if (MatchComparison(c) != "")
    c.Fail(more, "comparisons do not chain; join them with AND");
  return e;
}

Expr ParseNot(Cursor& c) {
  const Token& t = c.Peek();
  // A '^' or '~' not followed by '=' is NOT. NOT sits above comparisons, so NOT a = b means NOT (a
  // = b).
  if (t.IsWord("NOT") || ((t.IsPunct('^') || t.IsPunct('~')) && !c.Peek(1).IsPunct('='))) {
    DepthGuard guard(c, t);
    c.Next();
    std::vector<Expr> args;
    args.push_back(ParseNot(c));
    return MakeNode(Expr::Kind::Unary, "NOT", t.pos, std::move(args), t, c);
  }
  return ParseComparison(c);
}

Expr ParseAnd(Cursor& c) {
  return ParseChain(c, ParseNot, [](Cursor& k) -> std::string {
    // '&' is a synonym for AND.
    if (k.Peek().IsWord("AND") || k.Peek().IsPunct('&')) {
      k.Next();
      return "AND";
    }
    return "";
  });
}

Expr ParseOr(Cursor& c) {
  return ParseChain(c, ParseAnd, [](Cursor& k) -> std::string {
    // A '|' that begins "||" belongs to concatenation, so only a lone '|' is OR.
    if (k.Peek().IsWord("OR") || (k.Peek().IsPunct('|') && !AtConcat(k))) {
      k.Next();
      return "OR";
    }
    return "";
  });
}

// ---- data set options: (KEEP=a b DROP=c RENAME=(a=b) WHERE=(expression)) ----

// Names up to the next option (a name followed by '=') or ')'.
std::vector<NameRef> ParseNameList(Cursor& c, const std::string& option) {
  std::vector<NameRef> names;
  // The parentheses are optional: KEEP=a b and KEEP=(a b) give the same list. A name followed by
  // '=' ends the list, so in "KEEP=a b DROP=c" DROP is left for the caller.
  bool paren = c.Accept('(');
  while (IsNameToken(c.Peek()) && !c.Peek(1).IsPunct('=')) names.push_back(ToName(c.Next()));
  if (paren) c.Expect(')', "expected a variable name or ')' in " + option + "=");
  if (names.empty()) c.Fail(c.Peek(), "expected a variable name after " + option + "=");
  return names;
}

// paren tells whether the caller consumed an opening '(', which must then be closed. Pairs are
// read until the next token is not a name.
std::vector<std::pair<NameRef, NameRef>> ParseRenamePairs(Cursor& c, bool paren) {
  std::vector<std::pair<NameRef, NameRef>> pairs;
  while (IsNameToken(c.Peek())) {
    NameRef from = ToName(c.Next());
    c.Expect('=', "expected '=' and the new name after " + from.text);
    pairs.emplace_back(from, ParseName(c, "the new name after '='"));
  }
  if (paren) c.Expect(')', "expected old=new or ')' in RENAME=");
  if (pairs.empty()) c.Fail(c.Peek(), "expected old=new after RENAME");
  return pairs;
}

// At '(' after a data set name; consumes up to the matching ')'.
DatasetOptions ParseDatasetOptions(Cursor& c) {
  DatasetOptions o;
  o.pos = c.Peek().pos;
  c.Expect('(', "expected '('");
  // Loops until ')'. Every entry must be NAME= followed by that option's value.
  while (!c.Peek().IsPunct(')')) {
    const Token& t = c.Peek();
    if (!IsPlainName(t) || !c.Peek(1).IsPunct('='))
      c.Fail(t, "expected a data set option KEEP=, DROP=, RENAME= or WHERE=, or ')'");
    c.Next();
    c.Next();
    // KEEP= and WHERE= may appear once each; DROP= and RENAME= may repeat and their lists add up.
    if (t.upper == "KEEP") {
      if (o.hasKeep) c.Fail(t, "KEEP= is given twice");
      o.hasKeep = true;
      o.keep = ParseNameList(c, "KEEP");
    } else if (t.upper == "DROP") {
      std::vector<NameRef> d = ParseNameList(c, "DROP");
      o.drop.insert(o.drop.end(), d.begin(), d.end());
    } else if (t.upper == "RENAME") {
      c.Expect('(', "expected '(' after RENAME=, as in RENAME=(old=new)");
      auto r = ParseRenamePairs(c, true);
      o.rename.insert(o.rename.end(), r.begin(), r.end());
    } else if (t.upper == "WHERE") {
      if (o.where) c.Fail(t, "WHERE= is given twice");
      c.Expect('(', "expected '(' after WHERE=, as in WHERE=(age > 60)");
      o.where = ParseOr(c);
      c.Expect(')', "expected ')' to close WHERE=");
    } else {
      c.Fail(t, "unknown data set option " + t.upper + "; expected KEEP=, DROP=, RENAME= or WHERE=");
    }
  }
  // Consumes the closing ')'.
  c.Next();
  return o;
}

std::vector<OptionItem> ParseParenList(Cursor& c, int depth);

// NAME | NAME=value | NAME(items) | NAME=value(items) | NAME=(items)
OptionItem ParseItem(Cursor& c, int depth) {
  // The caller has checked that the cursor is on a plain name. The item stays a Flag unless '=' or
  // '(' follows.
  const Token& nameTok = c.Next();
  OptionItem it;
  it.pos = nameTok.pos;
  it.name = nameTok.text;
  it.upper = nameTok.upper;
  it.form = OptionItem::Form::Flag;
  if (c.Accept('=')) {
    // NAME=(items) becomes an AssignList.
    if (c.Peek().IsPunct('(')) {
      c.Next();
      it.form = OptionItem::Form::AssignList;
      it.items = ParseParenList(c, depth + 1);
      return it;
    }
    it.value = ParseValue(c, "a value after " + it.upper + "=");
    it.form = OptionItem::Form::Assign;
    // Only at the outermost level, DATA=value( reads data set options, as in DATA=work.x(KEEP=a).
    // Inside a list the same text becomes an AssignCall.
    if (it.upper == "DATA" && depth == 0 && c.Peek().IsPunct('(')) {
      it.datasetOptions = std::make_shared<const DatasetOptions>(ParseDatasetOptions(c));
      return it;
    }
    // NAME=value(items) becomes an AssignCall.
    if (c.Peek().IsPunct('(')) {
      c.Next();
      it.form = OptionItem::Form::AssignCall;
      it.items = ParseParenList(c, depth + 1);
    }
    return it;
  }
  // NAME(items) becomes a Call.
  if (c.Peek().IsPunct('(')) {
    c.Next();
    it.form = OptionItem::Form::Call;
    it.items = ParseParenList(c, depth + 1);
  }
  return it;
}

// A bare value inside a list (a number or a quoted string), at the cursor.
OptionItem ParseValueItem(Cursor& c) {
  OptionItem v;
  v.form = OptionItem::Form::Value;
  v.pos = c.Peek().pos;
  v.value = ParseValue(c, "a value");
  return v;
}

// Items after '(' up to and including the matching ')'. Commas between items are allowed.
std::vector<OptionItem> ParseParenList(Cursor& c, int depth) {
  // Depth grows by one with each nested list, through ParseItem, so a list more than kMaxNesting
  // levels deep is refused.
  if (depth > kMaxNesting) c.Fail(c.Peek(), "options nested too deeply");
  std::vector<OptionItem> items;
  for (;;) {
    const Token& t = c.Peek();
    if (t.IsPunct(')')) {
      c.Next();
      return items;
    }
    // Commas are skipped wherever they appear, so (a,,b) reads like (a b).
    if (t.IsPunct(',')) {
      c.Next();
      continue;
    }
    if (IsPlainName(t)) {
      items.push_back(ParseItem(c, depth));
    } else if (StartsValue(c)) {
      items.push_back(ParseValueItem(c));
    } else {
      c.Fail(t, "expected an option, a value or ')'");
    }
  }
}

// Option items up to the end of the statement (PROC options, options after '/').
std::vector<OptionItem> ParseTopItems(Cursor& c, const std::string& expected) {
  std::vector<OptionItem> items;
  while (!c.AtEnd()) {
    const Token& t = c.Peek();
    // A placeholder is skipped, since its value may be any option.
    if (t.kind == TokenKind::Placeholder) {  // unresolved during a check: neutral
      c.Next();
      continue;
    }
    if (!IsPlainName(t)) c.Fail(t, expected);
    items.push_back(ParseItem(c, 0));
  }
  // The loop stops at ';' or End. ExpectEnd then turns End into "expected ';'".
  c.ExpectEnd(expected);
  return items;
}

// ---- effects ----

bool StartsEffect(const Cursor& c) { return IsNameToken(c.Peek()); }

// term.text rebuilds the term's spelling with no spaces, except between nested names. Name
// literals keep their quotes and n, so "a*b(c d)@2" gives text "a*b(c d)@2".
EffectToken AddEffectToken(EffectTerm& term, EffectToken::Kind k, const Token& t) {
  EffectToken e;
  e.kind = k;
  e.text = t.text;
  e.pos = t.pos;
  e.literal = t.kind == TokenKind::NameLiteral;
  term.tokens.push_back(e);
  term.text += t.kind == TokenKind::NameLiteral ? t.raw : t.text;
  return e;
}

// factor {('*'|'|') factor} ['@' n], factor = [label ':'] name ['(' name ... ')']
EffectTerm ParseEffectTerm(Cursor& c) {
  EffectTerm term;
  term.pos = c.Peek().pos;
  // Each '|' starts a new member, so "a*b|c" has two members: factors a and b, then factor c.
  term.members.emplace_back();
  for (;;) {
    EffectFactor factor;
    const Token& n = c.Peek();
    if (!IsNameToken(n)) c.Fail(n, "expected a variable name in the effect");
    c.Next();
    factor.name = AddEffectToken(term, EffectToken::Kind::Name, n);
    if (c.Peek().IsPunct(':')) {
      // A label: the effect-list parser decides whether it stands where a label may.
      AddEffectToken(term, EffectToken::Kind::Colon, c.Next());
      const Token& v = c.Peek();
      if (!IsNameToken(v)) c.Fail(v, "expected a variable name after the label");
      c.Next();
      // "lbl:x": the first name read becomes the label and the name after the colon the variable.
      factor.label = factor.name;
      factor.name = AddEffectToken(term, EffectToken::Kind::Name, v);
    }
    if (c.Peek().IsPunct('(')) {
      AddEffectToken(term, EffectToken::Kind::LParen, c.Next());
      bool first = true;
      while (!c.Peek().IsPunct(')')) {
        const Token& inner = c.Peek();
        if (!IsNameToken(inner)) c.Fail(inner, "expected a variable name or ')' in the nested effect");
        if (!first) term.text += ' ';
        first = false;
        c.Next();
        factor.nested.push_back(AddEffectToken(term, EffectToken::Kind::Name, inner));
      }
      // Empty parentheses, as in "b()", are refused.
      if (first) c.Fail(c.Peek(), "expected a variable name inside the parentheses");
      AddEffectToken(term, EffectToken::Kind::RParen, c.Next());
    }
    term.members.back().factors.push_back(std::move(factor));
    if (c.Peek().IsPunct('*')) {
      AddEffectToken(term, EffectToken::Kind::Star, c.Next());
    } else if (c.Peek().IsPunct('|')) {
      AddEffectToken(term, EffectToken::Kind::Bar, c.Next());
      term.members.emplace_back();
    } else {
      break;
    }
  }
  if (c.Peek().IsPunct('@')) {
    AddEffectToken(term, EffectToken::Kind::At, c.Next());
    const Token& n = c.Peek();
    // The order must be an integer token with no '.', e or E. "@2" passes; "@2.", "@2e0" and "@0"
    // are refused.
    if (n.kind != TokenKind::Number || n.number < 1 || n.number != std::floor(n.number) ||
        n.text.find_first_of(".eE") != std::string::npos)
      c.Fail(n, "expected a positive integer after '@'");
    c.Next();
    term.order = AddEffectToken(term, EffectToken::Kind::Number, n);
  }
  return term;
}

// Stops at the first token that is not a name and may return an empty list. Each caller decides
// whether empty is allowed.
std::vector<EffectTerm> ParseEffects(Cursor& c) {
  std::vector<EffectTerm> out;
  while (StartsEffect(c)) out.push_back(ParseEffectTerm(c));
  return out;
}

// ---- statements inside steps ----

ModelStatement ParseModel(Cursor& c) {
  ModelStatement m;
  // Two forms: MODEL time*status(0) = x / options; and MODEL (start, stop)*status(0, 1) ...;.
  if (c.Peek().IsPunct('(')) {
    c.Next();
    m.hasEntry = true;
    m.entryVar = ParseName(c, "the start variable after MODEL (");
    c.Expect(',', "expected ',' and the stop variable: MODEL (start, stop)*status(0)");
    m.timeVar = ParseName(c, "the stop variable after MODEL (start,");
    c.Expect(')', "expected ')' after the stop variable: MODEL (start, stop)*status(0)");
  } else {
    m.timeVar = ParseName(c, "a time variable after MODEL");
  }
  // The expected-token message narrows as each optional part is consumed.
  std::string expect = "expected '*', '=', '/' or ';'";
  if (c.Accept('*')) {
    m.hasCensor = true;
    m.censorVar = ParseName(c, "a censoring variable after '*'");
    if (!c.Peek().IsPunct('('))
      c.Fail(c.Peek(), "expected '(' and the censoring values after the censoring variable");
    // Keeps the position of '(' for later messages about the censoring values.
    m.censorValuesPos = c.Next().pos;
    bool any = false;
    for (;;) {
      if (c.Peek().IsPunct(')')) {
        if (!any) c.Fail(c.Peek(), "expected at least one censoring value in the parentheses");
        c.Next();
        break;
      }
      if (c.Accept(',')) continue;
      // A placeholder counts as a censoring value.
      if (c.Peek().kind == TokenKind::Placeholder) {
        c.Next();
        any = true;
        continue;
      }
      // A sign is consumed only when a Number follows. Otherwise the sign itself is not a Number
      // and the check below fails on it.
      bool neg = c.Peek().IsPunct('-');
      if ((neg || c.Peek().IsPunct('+')) && c.Peek(1).kind == TokenKind::Number) c.Next();
      if (c.Peek().kind != TokenKind::Number)
        c.Fail(c.Peek(), any ? "expected a censoring value or ')'" : "expected a censoring value");
      double v = c.Next().number;
      m.censorValues.push_back(neg ? -v : v);
      any = true;
    }
    expect = "expected '=', '/' or ';'";
  }
  if (c.Accept('=')) {
    m.hasEquals = true;
    m.effects = ParseEffects(c);
    expect = "expected an effect, '/' or ';'";
  }
  if (c.Accept('/')) {
    m.options = ParseTopItems(c, "expected a MODEL option or ';'");
    return m;
  }
  c.ExpectEnd(expect);
  return m;
}

// A model's linear predictor already increases with the risk (an AFT model's enters negated),
// so only a variable can be read the other way round.
constexpr const char* kNegateOnModel =
    "NEGATE applies to a PRED= variable only: a model's prediction already increases with the "
    "risk";

RocStatement ParseRoc(Cursor& c) {
  RocStatement r;
  // An optional quoted label comes first: ROC 'model A' PRED=p;.
  if (c.Peek().kind == TokenKind::String) {
    const Token& l = c.Next();
    r.label = l.text;
    r.labelPos = l.pos;
  }
  const std::string after = r.label ? "after the ROC label" : "after ROC";
  const Token& k = c.Peek();
  bool keyword = k.IsWord("PRED") || k.IsWord("SOURCE");
  // PRED or SOURCE acts as a keyword only when '=' follows. "ROC pred;" treats pred as an effect
  // variable, while "ROC PRED p" is refused below.
  if (keyword && c.Peek(1).IsPunct('=')) {
    c.Next();
    c.Next();
    if (k.upper == "PRED") {
      r.form = RocStatement::Form::Pred;
      r.pred = ParseName(c, "a variable name after PRED=");
      if (c.Accept('/')) {
        bool any = false;
        // One or more NEGATE words may follow '/'; repeats set the same flag.
        while (!c.AtEnd()) {
          if (!c.Peek().IsWord("NEGATE")) c.Fail(c.Peek(), "expected NEGATE or ';'");
          c.Next();
          r.negate = true;
          any = true;
        }
        if (!any) c.Fail(c.Peek(), "expected NEGATE after '/'");
      }
      c.ExpectEnd("expected '/ NEGATE' or ';' after the PRED= variable");
      return r;
    }
    r.form = RocStatement::Form::Source;
    const Token& s = c.Peek();
    // The store name must be a Word (lib.name), a String or a Placeholder; ParseValue then accepts
    // it.
    if (s.kind != TokenKind::Word && s.kind != TokenKind::String && s.kind != TokenKind::Placeholder)
      c.Fail(s, "expected a model store name (lib.name) after SOURCE=");
    r.source = ParseValue(c, "a model store name");
    if (c.Accept('/')) {
      bool any = false;
      while (!c.AtEnd()) {
        if (c.Peek().IsWord("NEGATE")) c.Fail(c.Peek(), kNegateOnModel);
        if (!c.Peek().IsWord("STOREINFO")) c.Fail(c.Peek(), "expected STOREINFO or ';'");
        c.Next();
        r.storeInfo = true;
        any = true;
      }
      if (!any) c.Fail(c.Peek(), "expected STOREINFO after '/'");
    }
    c.ExpectEnd("expected '/ STOREINFO' or ';' after the SOURCE= store");
    return r;
  }
  if (keyword && IsNameToken(c.Peek(1))) c.Fail(c.Peek(1), "expected '=' after " + k.upper);
  r.form = RocStatement::Form::Effects;
  r.effects = ParseEffects(c);
  if (r.effects.empty()) c.Fail(c.Peek(), "expected PRED=, SOURCE= or effects " + after);
  // NEGATE after model effects is refused with the same explanation as after SOURCE=.
  if (c.Peek().IsPunct('/') && c.Peek(1).IsWord("NEGATE")) c.Fail(c.Peek(1), kNegateOnModel);
  c.ExpectEnd("expected an effect or ';'");
  return r;
}

ByStatement ParseBy(Cursor& c) {
  ByStatement b;
  bool descending = false;
  while (!c.AtEnd()) {
    const Token& t = c.Peek();
    // DESCENDING applies to the next variable only: in "BY DESCENDING a b", a is descending and b
    // ascending. NOTSORTED may stand anywhere in the list.
    if (t.IsWord("DESCENDING")) {
      c.Next();
      if (!IsNameToken(c.Peek())) c.Fail(c.Peek(), "expected a variable name after DESCENDING");
      descending = true;
      continue;
    }
    if (t.IsWord("NOTSORTED")) {
      c.Next();
      b.notSorted = true;
      continue;
    }
    ByItem v;
    v.var = ParseName(c, "a BY variable, DESCENDING, NOTSORTED or ';'");
    v.descending = descending;
    descending = false;
    b.vars.push_back(v);
  }
  if (b.vars.empty()) c.Fail(c.Peek(), "expected a BY variable");
  c.ExpectEnd("expected ';'");
  return b;
}

StrataStatement ParseStrata(Cursor& c) {
  StrataStatement st;
  while (!c.AtEnd()) st.vars.push_back(ParseName(c, "a STRATA variable or ';'"));
  if (st.vars.empty()) c.Fail(c.Peek(), "expected a STRATA variable");
  c.ExpectEnd("expected ';'");
  return st;
}

// FREQ, WEIGHT and ID name one variable.
FreqStatement ParseFreq(Cursor& c, const char* what = "a frequency variable after FREQ",
                        const char* keyword = "FREQ") {
  FreqStatement f;
  // Shared by FREQ, WHERE and ID; what and keyword only change the messages.
  f.var = ParseName(c, what);
  c.ExpectEnd(std::string("expected ';' (") + keyword + " names one variable)");
  return f;
}

bool IsAllDigits(const std::string& s) {
  // An empty string is not all digits.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Splits "best12.", "12.3", "sexf." into name, width and decimals.
FormatRef ParseFormatText(Cursor& c, const Token& tok, bool character, SourcePos pos,
                           const std::string& written) {
  const std::string bad = "expected a format such as BEST12., 8.2, $10. or MYFMT.";
  std::string s = tok.text;
  std::size_t dot = s.find('.');
  // Exactly one dot is required. A Number token with an exponent or a sign is refused, so "1e2."
  // and "8.2e1" fail.
  if (dot == std::string::npos || s.find('.', dot + 1) != std::string::npos ||
      (tok.kind == TokenKind::Number && s.find_first_of("eE+-") != std::string::npos))
    c.Fail(tok, bad);
  std::string pre = s.substr(0, dot), post = s.substr(dot + 1);
  std::size_t digitsFrom = pre.size();
  while (digitsFrom > 0 && pre[digitsFrom - 1] >= '0' && pre[digitsFrom - 1] <= '9') --digitsFrom;
  FormatRef f;
  f.text = written;
  f.character = character;
  f.pos = pos;
  f.name = (character ? "$" : "") + ToUpper(pre.substr(0, digitsFrom));
  std::string width = pre.substr(digitsFrom);
  if (!post.empty() && !IsAllDigits(post)) c.Fail(tok, bad);
  // The lengths are checked before stoi, so the conversion cannot overflow. The numeric limits
  // 32767 and 31 follow.
  if (width.size() > 5 || post.size() > 2) c.Fail(tok, "format width or decimals too large");
  f.width = width.empty() ? 0 : std::stoi(width);
  f.decimals = post.empty() ? -1 : std::stoi(post);
  if (f.width > 32767 || f.decimals > 31) c.Fail(tok, "format width or decimals too large");
  // A format with no name needs a width: "8." passes, while "0." and "$." (with nothing between)
  // fail.
  if (f.name.empty() || f.name == "$") {
    if (f.width == 0) c.Fail(tok, bad);
  }
  if (character && f.decimals >= 0) c.Fail(tok, "a character format has no decimals");
  return f;
}

bool IsFormatToken(const Token& t) {
  // A Word or Number containing a dot: "best12." is a Word and "8.2" a Number.
  return (t.kind == TokenKind::Word || t.kind == TokenKind::Number) &&
         t.text.find('.') != std::string::npos;
}

FormatStatement ParseFormatStmt(Cursor& c) {
  FormatStatement f;
  FormatAssignment cur;
  // Variables collect until a format closes the group. "FORMAT a b 8.2 c $10.;" gives {a, b} with
  // 8.2 and {c} with $10. Variables after the last format are kept as a group with no format.
  while (!c.AtEnd()) {
    const Token& t = c.Peek();
    if (t.IsPunct('$') || IsFormatToken(t)) {
      if (cur.vars.empty()) c.Fail(t, "expected a variable name before the format");
      bool character = false;
      SourcePos pos = t.pos;
      std::string written;
      if (t.IsPunct('$')) {
        c.Next();
        character = true;
        written = "$";
        // The format must touch the '$': "$10." is accepted, "$ 10." is refused.
        if (!IsFormatToken(c.Peek()) || c.Peek().spaceBefore)
          c.Fail(c.Peek(), "expected a character format name right after '$' (such as $10.)");
      }
      const Token& ft = c.Next();
      written += ft.raw;
      cur.format = ParseFormatText(c, ft, character, pos, written);
      f.assignments.push_back(std::move(cur));
      cur = FormatAssignment{};
      continue;
    }
    cur.vars.push_back(ParseName(c, "a variable name or a format"));
  }
  if (!cur.vars.empty()) f.assignments.push_back(std::move(cur));
  if (f.assignments.empty()) c.Fail(c.Peek(), "expected a variable name");
  c.ExpectEnd("expected ';'");
  return f;
}

LabelStatement ParseLabel(Cursor& c) {
  LabelStatement l;
  // Each entry is name = 'text', as in LABEL a='Age' b='Sex';. A placeholder may stand for the
  // text.
  while (!c.AtEnd()) {
    LabelAssignment a;
    a.var = ParseName(c, "a variable name");
    c.Expect('=', "expected '=' after the variable name");
    if (c.Peek().kind != TokenKind::String && c.Peek().kind != TokenKind::Placeholder)
      c.Fail(c.Peek(), "expected the label as a quoted string");
    a.text = c.Next().text;
    l.labels.push_back(a);
  }
  if (l.labels.empty()) c.Fail(c.Peek(), "expected a variable name");
  c.ExpectEnd("expected ';'");
  return l;
}

// Reports the error at the item's name.
[[noreturn]] void FailItem(const OptionItem& it, const std::string& msg) {
  throw SyntaxError(it.pos, it.name, msg);
}

// Checks class options item by item and normalizes them into o. MISSING and TRUNCATE are accepted
// only after '/' (global). They are checked but set no field and stay only in o.items, which keeps
// every item as written.
ClassOptions ToClassOptions(std::vector<OptionItem> items, bool global) {
  static const std::set<std::string> params = {
      "EFFECT", "GLM", "REF", "REFERENCE", "ORDINAL", "THERMOMETER", "POLYNOMIAL", "POLY",
      "ORTHEFFECT", "ORTHORDINAL", "ORTHOTHERM", "ORTHPOLY", "ORTHREF"};
  static const std::set<std::string> orders = {"DATA", "FORMATTED", "FREQ", "INTERNAL"};
  ClassOptions o;
  const std::string known = global ? "expected one of: REF=, PARAM=, ORDER=, DESCENDING, MISSING, TRUNCATE"
                                   : "expected one of: REF=, PARAM=, ORDER=, DESCENDING";
  for (const OptionItem& it : items) {
    // A bare value (a number or string with no option name) is refused.
    if (it.form == OptionItem::Form::Value) throw SyntaxError(it.value->pos, it.value->text, known);
    bool assign = it.form == OptionItem::Form::Assign;
    bool placeholder = assign && it.value->kind == OptionValue::Kind::Placeholder;
    if (it.Is("REF")) {
      if (!assign) FailItem(it, "expected REF='value', REF=FIRST or REF=LAST");
      const OptionValue& v = *it.value;
      // A Word value must be FIRST or LAST; quoted strings, numbers and placeholders pass as
      // reference levels.
      if (v.kind == OptionValue::Kind::Word && v.upper != "FIRST" && v.upper != "LAST")
        throw SyntaxError(v.pos, v.text, "expected REF='value', REF=FIRST or REF=LAST");
      o.ref = v;
    } else if (it.Is("PARAM")) {
      if (!assign) FailItem(it, "expected PARAM=REF, PARAM=GLM, PARAM=EFFECT, ...");
      if (!placeholder) {
        if (it.value->kind != OptionValue::Kind::Word || !params.count(it.value->upper))
          throw SyntaxError(it.value->pos, it.value->text,
                            "expected a parameterization: EFFECT, GLM, REF, ORDINAL, POLYNOMIAL, "
                            "ORTHEFFECT, ORTHORDINAL, ORTHPOLY, ORTHREF");
        // Synonyms are normalized: REFERENCE becomes REF and POLY becomes POLYNOMIAL.
        o.param = it.value->upper == "REFERENCE" ? "REF"
                  : it.value->upper == "POLY"    ? "POLYNOMIAL"
                                                 : it.value->upper;
      }
    } else if (it.Is("ORDER")) {
      if (!assign) FailItem(it, "expected ORDER=DATA, FORMATTED, FREQ or INTERNAL");
      if (!placeholder) {
        if (it.value->kind != OptionValue::Kind::Word || !orders.count(it.value->upper))
          throw SyntaxError(it.value->pos, it.value->text,
                            "expected ORDER=DATA, FORMATTED, FREQ or INTERNAL");
        o.order = it.value->upper;
      }
    } else if (it.Is("DESCENDING") || it.Is("DESC")) {
      if (it.form != OptionItem::Form::Flag) FailItem(it, "DESCENDING takes no value");
      o.descending = true;
    } else if (global && (it.Is("MISSING") || it.Is("TRUNCATE"))) {
      if (it.form != OptionItem::Form::Flag) FailItem(it, it.upper + " takes no value");
    } else {
      FailItem(it, known);
    }
  }
  o.items = std::move(items);
  return o;
}

ClassStatement ParseClass(Cursor& c) {
  ClassStatement s;
  // Variables are read until '/' or ';'. Each may carry its own list, as in "CLASS a(REF='1') b /
  // PARAM=REF;".
  while (!c.AtEnd() && !c.Peek().IsPunct('/')) {
    ClassVariable v;
    v.var = ParseName(c, "a CLASS variable, '/' or ';'");
    if (c.Peek().IsPunct('(')) {
      c.Next();
      v.options = ToClassOptions(ParseParenList(c, 1), false);
    }
    s.vars.push_back(std::move(v));
  }
  if (s.vars.empty()) c.Fail(c.Peek(), "expected a CLASS variable");
  if (c.Accept('/')) s.global = ToClassOptions(ParseTopItems(c, "expected a CLASS option or ';'"), true);
  c.ExpectEnd("expected ';'");
  return s;
}

EffectStatement ParseEffectStmt(Cursor& c) {
  // Maps each accepted constructor spelling, including the short forms POLY and MM, to one
  // normalized name.
  static const std::map<std::string, std::string> ctors = {
      {"SPLINE", "SPLINE"},           {"POLYNOMIAL", "POLYNOMIAL"}, {"POLY", "POLYNOMIAL"},
      {"COLLECTION", "COLLECTION"},   {"MULTIMEMBER", "MULTIMEMBER"}, {"MM", "MULTIMEMBER"},
      {"LAG", "LAG"}};
  EffectStatement e;
  e.name = ParseName(c, "an effect name after EFFECT");
  c.Expect('=', "expected '=' after the effect name");
  const Token& k = c.Peek();
  auto it = ctors.find(k.upper);
  if (!IsPlainName(k) || it == ctors.end())
    c.Fail(k, "expected an effect type: SPLINE, POLYNOMIAL, COLLECTION, MULTIMEMBER or LAG");
  e.constructor = it->second;
  e.constructorPos = k.pos;
  c.Next();
  c.Expect('(', "expected '(' after " + e.constructor);
  bool options = false;
  // Arguments come before the first '/' and options after it: spline(x / degree=3). A second '/'
  // is neither a name nor a value and fails.
  for (;;) {
    const Token& t = c.Peek();
    if (t.IsPunct(')')) {
      c.Next();
      break;
    }
    if (t.IsPunct(',')) {
      c.Next();
      continue;
    }
    if (t.IsPunct('/') && !options) {
      c.Next();
      options = true;
      continue;
    }
    std::vector<OptionItem>& dst = options ? e.options : e.args;
    if (IsPlainName(t)) {
      dst.push_back(ParseItem(c, 1));
    } else if (StartsValue(c)) {
      dst.push_back(ParseValueItem(c));
    } else {
      c.Fail(t, options ? "expected an option or ')'" : "expected a variable, '/' or ')'");
    }
  }
  if (e.args.empty()) c.Fail(c.Peek(), "expected at least one variable in " + e.constructor + "(...)");
  c.ExpectEnd("expected ';' after the effect definition");
  return e;
}

RangeBound ParseBound(Cursor& c, bool character, const std::string& fmt) {
  RangeBound b;
  const Token& t = c.Peek();
  // LO and HI are short forms of LOW and HIGH, and are accepted for either type of format.
  if (t.IsWord("LOW") || t.IsWord("LO")) {
    c.Next();
    b.kind = RangeBound::Kind::Low;
    return b;
  }
  if (t.IsWord("HIGH") || t.IsWord("HI")) {
    c.Next();
    b.kind = RangeBound::Kind::High;
    return b;
  }
  // A character format's bounds must be quoted strings or placeholders.
  if (character) {
    if (t.kind == TokenKind::Placeholder) {
      c.Next();
      b.kind = RangeBound::Kind::String;
      return b;
    }
    if (t.kind != TokenKind::String)
      c.Fail(t, "expected a quoted value, LOW, HIGH or OTHER (format " + fmt + " is a character format)");
    b.kind = RangeBound::Kind::String;
    b.text = c.Next().text;
    return b;
  }
  if (t.kind == TokenKind::Missing) {
    c.Next();
    b.kind = RangeBound::Kind::Missing;
    b.text = ".";
    return b;
  }
  // A placeholder leaves the bound as default-constructed.
  if (t.kind == TokenKind::Placeholder) {
    c.Next();
    return b;
  }
  bool neg = t.IsPunct('-');
  if ((neg || t.IsPunct('+')) && c.Peek(1).kind == TokenKind::Number) c.Next();
  if (c.Peek().kind != TokenKind::Number)
    c.Fail(c.Peek(), t.kind == TokenKind::String
                         ? "expected a number, LOW, HIGH or OTHER (a quoted value needs a $ format)"
                         : "expected a number, LOW, HIGH or OTHER");
  const Token& n = c.Next();
  b.kind = RangeBound::Kind::Number;
  b.number = neg ? -n.number : n.number;
  b.text = (neg ? "-" : "") + n.text;
  return b;
}

FormatRange ParseRange(Cursor& c, bool character, const std::string& fmt) {
  FormatRange r;
  r.pos = c.Peek().pos;
  // OTHER stands alone and takes no bounds.
  if (c.Peek().IsWord("OTHER")) {
    c.Next();
    r.other = true;
    return r;
  }
  r.low = ParseBound(c, character, fmt);
  // "1 <- 5" excludes the low end and "1 -< 5" the high end. A single value, with no '-', becomes
  // both ends.
  if (c.Peek().IsPunct('<') && c.Peek(1).IsPunct('-')) {
    c.Next();
    r.lowExclusive = true;
  }
  if (c.Accept('-')) {
    if (c.Accept('<')) r.highExclusive = true;
    r.high = ParseBound(c, character, fmt);
  } else {
    if (r.lowExclusive) c.Fail(c.Peek(), "expected '-' after '<'");
    // LOW or HIGH alone is refused: they name only one end of a range.
    if (r.low.kind == RangeBound::Kind::Low || r.low.kind == RangeBound::Kind::High)
      c.Fail(c.Peek(), "expected '-' and the other end of the range");
    r.high = r.low;
  }
  return r;
}

ValueStatement ParseValueStmt(Cursor& c) {
  ValueStatement v;
  if (c.Peek().IsPunct('$')) {
    c.Next();
    v.character = true;
    // A space between '$' and the name is refused: "$sexf" passes, "$ sexf" fails.
    if (c.Peek().spaceBefore && IsNameToken(c.Peek()))
      c.Fail(c.Peek(), "expected the format name right after '$'");
  }
  const Token& n = c.Peek();
  if (!IsPlainName(n) && n.kind != TokenKind::Placeholder) c.Fail(n, "expected a format name after VALUE");
  v.name = ToName(c.Next());
  if (!v.name.placeholder) {
    // Trailing digits would be read back as a width when the format is used (ParseFormatText
    // splits "agef12." into AGEF and 12), so a format name may not end in a digit.
    if (v.name.text.back() >= '0' && v.name.text.back() <= '9')
      throw SyntaxError(n.pos, n.raw, "expected a format name that does not end in a digit");
    if (v.name.text.size() > 31) throw SyntaxError(n.pos, n.raw, "a format name has at most 31 characters");
  }
  std::string fmt = (v.character ? "$" : "") + v.name.upper;
  while (!c.AtEnd()) {
    ValueMapping m;
    m.pos = c.Peek().pos;
    // Ranges separated by commas share one label: 1, 3-5='odd'.
    for (;;) {
      m.ranges.push_back(ParseRange(c, v.character, fmt));
      if (!c.Accept(',')) break;
    }
    c.Expect('=', "expected '=' and a label after the range");
    if (c.Peek().kind != TokenKind::String && c.Peek().kind != TokenKind::Placeholder)
      c.Fail(c.Peek(), "expected the label as a quoted string");
    m.label = c.Next().text;
    v.mappings.push_back(std::move(m));
  }
  if (v.mappings.empty()) c.Fail(c.Peek(), "expected a range such as 1-5='label'");
  c.ExpectEnd("expected ';'");
  return v;
}

// ---- DATA step statements ----

constexpr int kMaxBlockDepth = 50;

// The data set of DATA or SET: a name (lib.name, name) or a quoted path, with its options.
DatasetRef ParseDatasetRef(Cursor& c, const std::string& after) {
  DatasetRef r;
  const Token& t = c.Peek();
  // The name is a Word (lib.name or name), a quoted path or a placeholder; data set options may
  // follow in parentheses.
  if (t.kind != TokenKind::Word && t.kind != TokenKind::String && t.kind != TokenKind::Placeholder)
    c.Fail(t, "expected a data set name (lib.name, name or 'file.csv') after " + after);
  r.name = ParseValue(c, "a data set name");
  if (c.Peek().IsPunct('(')) r.options = ParseDatasetOptions(c);
  return r;
}

// The open blocks of a DATA step's program while its statements are read: the program itself,
// then each DO block not yet closed by END.
class ProgramBuilder {
 public:
  // blocks_ is a stack of statement lists: the step's program, then the body of each open DO.
  // open_ and openPos_ run parallel to it, so blocks_ always has one more entry than open_.
  explicit ProgramBuilder(std::vector<DataStatement>& program) { blocks_.push_back(&program); }

  // One executable statement (its head not consumed).
  void Add(Cursor& c) {
    const Token& head = c.Peek();
    // END closes a block only as "END;". "end = 1;" falls through to an assignment.
    if (head.IsWord("END") && c.Peek(1).IsPunct(';')) {
      if (blocks_.size() == 1) c.Fail(head, "END without a matching DO");
      blocks_.pop_back();
      open_.back()->closed = true;
      open_.pop_back();
      c.Next();
      return;
    }
    // ELSE attaches to the last statement of the current block, through OpenIf, as in "IF a THEN
    // x=1; ELSE x=2;".
    if (head.IsWord("ELSE")) {
      c.Next();
      IfStatement* owner = blocks_.back()->empty() ? nullptr : OpenIf(blocks_.back()->back());
      if (owner == nullptr) c.Fail(head, "ELSE without a matching IF-THEN just before it");
      owner->hasElse = true;
      Clause(c, owner->otherwise, head, 1);
      return;
    }
    std::vector<DataStatement>& into = *blocks_.back();
    into.emplace_back();
    // `into` does not grow while the statement is read: nested statements go into it.
    ReadExecutable(c, into.back(), 1);
  }

  // ReadDeclaration uses this to allow SET and WHERE only outside DO blocks.
  bool AtTop() const { return blocks_.size() == 1; }

  // Every DO must have its END by the end of the step.
  void Finish(const Token& at) {
    // Reports the innermost DO still open.
    if (!open_.empty()) {
      throw SyntaxError(openPos_.back(), "DO", "this DO block has no END before " +
                                                   (at.kind == TokenKind::End ? std::string("the end of the script")
                                                                              : "'" + at.raw + "'"));
    }
  }

 private:
  // Reads the statement at the cursor into `st`; a DO opens a block.
  void ReadExecutable(Cursor& c, DataStatement& st, int depth) {
    // depth counts IF-THEN and ELSE clauses nested in one statement; blocks_ counts the open DO
    // blocks. Both are bounded.
    if (depth > kMaxBlockDepth || blocks_.size() > static_cast<std::size_t>(kMaxBlockDepth))
      c.Fail(c.Peek(), "statements nested too deeply (more than " + std::to_string(kMaxBlockDepth) + " levels)");
    const Token& head = c.Peek();
    st.head = HeadOf(head);
    // A DO only opens its block. The statements that follow go into it until END.
    if (head.IsWord("DO")) {
      c.Next();
      if (!c.Peek().IsPunct(';'))
        c.Fail(c.Peek(), "only DO; ... END; blocks are supported (no iterative DO or DO WHILE)");
      st.body = DoBlock{};
      DoBlock& b = std::get<DoBlock>(st.body);
      blocks_.push_back(&b.body);
      open_.push_back(&b);
      openPos_.push_back(head.pos);
      return;
    }
    // "IF cond;" is a subsetting IF. With THEN, Clause reads exactly one statement, which may
    // itself open a DO or be another IF.
    if (head.IsWord("IF")) {
      c.Next();
      Expr cond = ParseOr(c);
      if (c.Peek().IsPunct(';')) {
        st.body = SubsetIfStatement{std::move(cond)};
        return;
      }
      if (!c.Peek().IsWord("THEN")) c.Fail(c.Peek(), "expected THEN or ';' after the IF condition");
      const Token& then = c.Next();
      st.body = IfStatement{};
      IfStatement& s = std::get<IfStatement>(st.body);
      s.condition = std::move(cond);
      Clause(c, s.then, then, depth + 1);
      return;
    }
    // DELETE is a statement only as "DELETE;".
    if (head.IsWord("DELETE") && c.Peek(1).IsPunct(';')) {
      c.Next();
      st.body = DeleteStatement{};
      return;
    }
    if (head.IsWord("ELSE")) c.Fail(head, "ELSE must start its own statement, after the IF-THEN statement's ';'");
    // An assignment may target a name literal or a placeholder as well as a plain name.
    if (IsNameToken(head) && c.Peek(1).IsPunct('=')) {
      AssignStatement a;
      a.var = ToName(c.Next());
      c.Next();
      a.value = ParseOr(c);
      c.ExpectEnd("expected an operator or ';' in the expression");
      st.body = std::move(a);
      return;
    }
    static const std::set<std::string> unsupported = {"OUTPUT", "RETAIN", "ARRAY", "MERGE", "BY",
                                                      "INPUT", "PUT", "SELECT", "LEAVE", "RETURN",
                                                      "UPDATE", "INFILE", "CARDS", "DATALINES"};
    // Known statements the DATA step does not support get a message of their own.
    if (head.kind == TokenKind::Word && unsupported.count(head.upper))
      c.Fail(head, "the " + head.upper + " statement is not supported in a DATA step");
    c.Fail(head, head.kind == TokenKind::End ? "expected ';'"
                                             : "expected a DATA step statement: var = expression, IF, "
                                               "ELSE, DO, END, DELETE, SET, WHERE, KEEP, DROP, RENAME, "
                                               "LENGTH, FORMAT, LABEL or RUN");
  }

  // The statement after THEN or ELSE.
  void Clause(Cursor& c, std::vector<DataStatement>& into, const Token& after, int depth) {
    // "IF a THEN;" is refused: THEN needs a statement.
    if (c.AtEnd()) c.Fail(c.Peek(), "expected a statement after " + after.upper);
    into.emplace_back();
    ReadExecutable(c, into.back(), depth);
  }

  // The IF-THEN that an ELSE following `st` belongs to: the innermost one still without ELSE
  // (a DO block that is still open takes none).
  static IfStatement* OpenIf(DataStatement& st) {
    // For "IF a THEN IF b THEN x=1; ELSE y=2;", the ELSE goes to IF b. With hasElse set, the
    // search continues in the ELSE branch, so in "IF a THEN x=1; ELSE IF b THEN y=1; ELSE z=1;"
    // the second ELSE goes to IF b.
    auto* s = std::get_if<IfStatement>(&st.body);
    if (s == nullptr) return nullptr;
    if (s->hasElse) return s->otherwise.size() == 1 ? OpenIf(s->otherwise.front()) : nullptr;
    if (s->then.size() == 1) {
      // A DO that is still open takes no ELSE at its IF. Once END has closed it, "IF a THEN DO;
      // ... END; ELSE ...;" attaches to IF a.
      if (const auto* d = std::get_if<DoBlock>(&s->then.front().body); d != nullptr && !d->closed) return nullptr;
      if (IfStatement* inner = OpenIf(s->then.front())) return inner;
    }
    return s;
  }

  // Pointers into the step's program and into DO bodies. Statements go only into the top list, so
  // a list lower in the stack never grows while a block above it is open, and these pointers stay
  // valid.
  std::vector<std::vector<DataStatement>*> blocks_;
  std::vector<DoBlock*> open_;
  std::vector<SourcePos> openPos_;
};

// The declarative statements; false when `head` starts none of them.
bool ReadDeclaration(Cursor& c, DataStep& step, bool topLevel) {
  const Token& head = c.Peek();
  // Returns false without consuming anything, so the caller can read the statement as executable.
  if (!IsPlainName(head)) return false;
  const std::string& k = head.upper;
  if (k != "SET" && k != "WHERE" && k != "KEEP" && k != "DROP" && k != "RENAME" && k != "LENGTH" &&
      k != "FORMAT" && k != "LABEL")
    return false;
  // "keep = 1;" is an assignment to a variable named KEEP.
  if (c.Peek(1).IsPunct('=')) return false;  // an assignment to a variable of that name
  c.Next();
  if (k == "SET") {
    if (step.hasSet) c.Fail(head, "only one SET statement is allowed in a DATA step");
    // Together with the hasSet check in ParseDataStep, SET must come before every executable
    // statement.
    if (!topLevel || !step.program.empty())
      c.Fail(head, "SET must come before the DATA step's executable statements");
    step.hasSet = true;
    step.setPos = head.pos;
    step.set = ParseDatasetRef(c, "SET");
    c.ExpectEnd("expected data set options in parentheses or ';' after the SET data set");
  } else if (k == "WHERE") {
    if (step.where) c.Fail(head, "only one WHERE statement is allowed in a DATA step");
    if (!topLevel) c.Fail(head, "WHERE cannot stand inside DO or IF; use a subsetting IF");
    step.wherePos = head.pos;
    step.where = ParseOr(c);
    c.ExpectEnd("expected an operator or ';' in the WHERE expression");
  } else if (k == "KEEP" || k == "DROP") {
    std::vector<NameRef>& list = k == "KEEP" ? step.keep : step.drop;
    // KEEP and DROP may be repeated; each adds to its list.
    if (k == "KEEP") step.hasKeep = true;
    while (!c.AtEnd()) list.push_back(ParseName(c, "a variable name"));
    if (list.empty()) c.Fail(c.Peek(), "expected a variable name after " + k);
    c.ExpectEnd("expected ';'");
  } else if (k == "RENAME") {
    auto pairs = ParseRenamePairs(c, false);
    step.rename.insert(step.rename.end(), pairs.begin(), pairs.end());
    c.ExpectEnd("expected old=new or ';'");
  } else if (k == "LENGTH") {
    bool any = false;
    while (!c.AtEnd()) {
      std::vector<NameRef> vars;
      while (IsNameToken(c.Peek())) vars.push_back(ToName(c.Next()));
      if (vars.empty()) c.Fail(c.Peek(), "expected a variable name in LENGTH");
      bool character = c.Accept('$');
      const Token& n = c.Peek();
      if (n.kind != TokenKind::Number || n.number < 1 || n.number > 32767 || n.number != std::floor(n.number))
        c.Fail(n, "expected a length from 1 to 32767 (LENGTH name $ 8 for text)");
      c.Next();
      for (NameRef& v : vars) step.lengths.push_back({std::move(v), character, static_cast<int>(n.number)});
      any = true;
    }
    if (!any) c.Fail(c.Peek(), "expected a variable name after LENGTH");
    c.ExpectEnd("expected ';'");
  } else if (k == "FORMAT") {
    FormatStatement f = ParseFormatStmt(c);
    step.formats.insert(step.formats.end(), f.assignments.begin(), f.assignments.end());
  } else {
    LabelStatement l = ParseLabel(c);
    step.labels.insert(step.labels.end(), l.labels.begin(), l.labels.end());
  }
  return true;
}

// ---- global statements ----

LibnameStatement ParseLibname(Cursor& c, const Token& head) {
  LibnameStatement l;
  l.head = HeadOf(head);
  // The library name is at most 8 characters and the directory a quoted string.
  if (!IsPlainName(c.Peek()) && c.Peek().kind != TokenKind::Placeholder)
    c.Fail(c.Peek(), "expected a library name after LIBNAME");
  const Token& n = c.Next();
  if (n.text.size() > 8) c.Fail(n, "expected a library name of at most 8 characters");
  l.libref = ToName(n);
  if (c.Peek().kind != TokenKind::String && c.Peek().kind != TokenKind::Placeholder)
    c.Fail(c.Peek(), "expected the library directory as a quoted string");
  l.pathPos = c.Peek().pos;
  l.path = c.Next().text;
  c.ExpectEnd("expected ';' after the library directory");
  return l;
}

OptionsStatement ParseOptions(Cursor& c, const Token& head) {
  OptionsStatement o;
  o.head = HeadOf(head);
  const std::string known = "expected one of: THREADS, NOTHREADS, CPUCOUNT=, MEMSIZE=, MEMLIMIT=, VALIDVARNAME=, LINESIZE=";
  // Every item is read first and then checked. Placeholder values pass unchecked, because a check
  // cannot know them.
  o.items = ParseTopItems(c, "expected an option or ';'");
  for (const OptionItem& it : o.items) {
    bool assign = it.form == OptionItem::Form::Assign;
    bool placeholder = assign && it.value->kind == OptionValue::Kind::Placeholder;
    // The value must be an integral Number within [lo, hi], so MEMSIZE=8 and LINESIZE=80.5 both
    // fail.
    auto intValue = [&](int lo, int hi, const std::string& what) {
      const OptionValue& v = *it.value;
      if (v.kind != OptionValue::Kind::Number || v.number != std::floor(v.number) || v.number < lo ||
          v.number > hi)
        throw SyntaxError(v.pos, v.text,
                          "expected " + what + " between " + std::to_string(lo) + " and " +
                              std::to_string(hi));
      return static_cast<int>(v.number);
    };
    if (it.Is("THREADS") || it.Is("NOTHREADS")) {
      if (it.form != OptionItem::Form::Flag) FailItem(it, it.upper + " takes no value");
      o.threads = it.Is("THREADS");
    } else if (it.Is("CPUCOUNT")) {
      if (!assign) FailItem(it, "expected CPUCOUNT=n or CPUCOUNT=ACTUAL");
      if (placeholder) continue;
      // CPUCOUNT=ACTUAL is stored as 0.
      if (it.value->kind == OptionValue::Kind::Word && it.value->upper == "ACTUAL")
        o.cpuCount = 0;
      else
        o.cpuCount = intValue(1, 1024, "a CPU count");
    } else if (it.Is("MEMSIZE")) {
      if (!assign) FailItem(it, "expected MEMSIZE=n (megabytes)");
      if (placeholder) continue;
      o.memSizeMb = intValue(16, 1048576, "a memory size in megabytes");
    } else if (it.Is("MEMLIMIT")) {
      if (!assign) FailItem(it, "expected MEMLIMIT=n (megabytes)");
      if (placeholder) continue;
      o.memLimitMb = intValue(1, 1048576, "a memory limit in megabytes");
    } else if (it.Is("VALIDVARNAME")) {
      if (!assign) FailItem(it, "expected VALIDVARNAME=V7 or VALIDVARNAME=ANY");
      if (placeholder) continue;
      const OptionValue& v = *it.value;
      if (v.kind != OptionValue::Kind::Word || (v.upper != "V7" && v.upper != "ANY"))
        throw SyntaxError(v.pos, v.text, "expected VALIDVARNAME=V7 or VALIDVARNAME=ANY");
      o.validVarName = v.upper;
    } else if (it.Is("LINESIZE") || it.Is("LS")) {
      if (!assign) FailItem(it, "expected LINESIZE=n");
      if (placeholder) continue;
      o.lineSize = intValue(64, 256, "a line size");
    } else {
      FailItem(it, known);
    }
  }
  return o;
}

TitleStatement ParseTitle(Cursor& c, const Token& head) {
  TitleStatement t;
  t.head = HeadOf(head);
  int n = TitleNumber(head);
  if (n < 0) c.Fail(head, "expected TITLE or TITLE1 to TITLE10");
  t.number = n;
  bool any = false;
  // Quoted strings are joined with one space. A placeholder adds an empty piece.
  while (!c.AtEnd()) {
    const Token& s = c.Peek();
    if (s.kind != TokenKind::String && s.kind != TokenKind::Placeholder)
      c.Fail(s, "expected the title as a quoted string, or ';'");
    if (any) t.text += ' ';
    t.text += s.kind == TokenKind::String ? s.text : std::string();
    any = true;
    c.Next();
  }
  c.ExpectEnd("expected ';'");
  // A TITLE with no strings, as in "TITLE2;", sets clear.
  t.clear = !any;
  return t;
}

GlobalStatement ParseGlobal(Cursor& c) {
  const Token& head = c.Next();
  if (head.IsWord("LIBNAME")) return ParseLibname(c, head);
  if (head.IsWord("OPTIONS") || head.IsWord("OPTION")) return ParseOptions(c, head);
  // The caller has checked IsGlobalKeyword, so whatever is not LIBNAME or OPTIONS is a TITLE.
  return ParseTitle(c, head);
}

std::string Trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\n' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// PROC, or DATA that is not an assignment to a variable named DATA.
bool StartsStep(std::string_view text, const RawStatement& raw) {
  // Looks at the raw text without macro expansion. It checks the first non-blank character after
  // the four letters of DATA, so "data = 1;" is an assignment and "data work.x;" starts a step.
  const std::string lead = RawLeadingWord(text, raw);
  if (lead == "PROC") return true;
  if (lead != "DATA") return false;
  std::size_t i = text.find_first_not_of(" \t\r\n", raw.begin);
  i = text.find_first_not_of(" \t\r\n", i + 4);
  return i >= raw.end || text[i] != '=';
}

}  // namespace

// ---- the reader ----

struct ScriptReader::Stmt {
  // Ordinary statements carry tokens; %LET and %PUT carry their parsed parts.
  enum class Kind { Tokens, Let, Put } kind = Kind::Tokens;
  std::vector<Token> tokens;
  LetStatement let;
  PutStatement put;
};

ScriptReader::ScriptReader(std::string text, MacroLookup lookup, MacroMode mode)
    : text_(std::move(text)), lines_(text_), lookup_(std::move(lookup)), mode_(mode) {
  // Routes ExpandMacros' lookups through Resolve, so a %LET read earlier in the script takes
  // priority over the caller's table.
  resolver_ = [this](const std::string& name) { return Resolve(name); };
}

std::optional<std::string> ScriptReader::Resolve(const std::string& upperName) const {
  // The overlay holds %LET values read by this reader and takes priority over lookup_.
  auto it = overlay_.find(upperName);
  if (it != overlay_.end()) return it->second;
  if (lookup_) return lookup_(upperName);
  return std::nullopt;
}

std::vector<ParseWarning> ScriptReader::TakeWarnings() {
  std::vector<ParseWarning> w;
  // Swapping hands over the warnings and leaves the list empty.
  w.swap(warnings_);
  return w;
}

bool ScriptReader::AtEof() {
  // Statements left over from a split count as input still to read.
  if (!pending_.empty()) return false;
  std::size_t off = offset_;
  // Scans from a copy of offset_, so nothing is consumed. A syntax error returns false, so that
  // ReadStatement raises it.
  try {
    return !NextRawStatement(text_, off, lines_).has_value();
  } catch (const SyntaxError&) {
    return false;  // ReadStatement reports it
  }
}

std::optional<SourcePos> ScriptReader::PeekStepEnd() {
  // A leftover statement is judged by its tokens; otherwise the next raw statement is judged by
  // StartsStep, without expanding it. The result is the position of the PROC or DATA that starts
  // the next step.
  if (!pending_.empty()) {
    const std::vector<Token>& st = pending_.front();
    const Token& t = st.front();
    const bool data = t.IsWord("DATA") && !(st.size() > 1 && st[1].IsPunct('='));
    return t.IsWord("PROC") || data ? std::optional<SourcePos>(t.pos) : std::nullopt;
  }
  std::size_t off = offset_;
  try {
    auto raw = NextRawStatement(text_, off, lines_);
    if (raw && StartsStep(text_, *raw)) return lines_.At(raw->begin);
  } catch (const SyntaxError&) {
  }
  return std::nullopt;
}

bool ScriptReader::TakeGlobal(const Stmt& s, std::vector<GlobalStatement>& globals) {
  if (s.kind == Stmt::Kind::Let) {
    // A %LET inside a step updates the overlay at once, so later statements of the same step see
    // its value.
    overlay_[s.let.name] = s.let.value;
    globals.push_back(s.let);
    return true;
  }
  if (s.kind == Stmt::Kind::Put) {
    globals.push_back(s.put);
    return true;
  }
  return false;
}

ScriptReader::Stmt ScriptReader::ReadStatement() {
  Stmt s;
  // Statements split off earlier are returned first, in order.
  if (!pending_.empty()) {
    s.tokens = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return s;
  }
  std::optional<RawStatement> raw;
  try {
    raw = NextRawStatement(text_, offset_, lines_);
  } catch (const SyntaxError&) {
    // Moving to the end makes the next AtEof true, so callers stop instead of failing on the same
    // text again.
    offset_ = text_.size();  // an unterminated string or comment swallows the rest
    throw;
  }
  if (!raw) {  // callers check AtEof first; an empty statement keeps them safe
    Token e;
    e.kind = TokenKind::End;
    e.pos = lines_.End();
    s.tokens.push_back(e);
    return s;
  }
  // The lead is read from the raw text, so a %LET or %PUT is recognized only as written in the
  // source.
  std::string lead = RawLeadingWord(text_, *raw);
  ExpandedText ex = ExpandMacros(text_, raw->begin, raw->end, lines_, resolver_, mode_, warnings_);
  SourcePos endPos = lines_.End();
  if (!lead.empty() && lead[0] == '%') {
    SourcePos headPos = lines_.At(raw->begin);
    Token headTok;
    headTok.pos = headPos;
    headTok.raw = text_.substr(raw->begin, lead.size());
    if (lead != "%LET" && lead != "%PUT")
      throw SyntaxError(headPos, headTok.raw,
                        "unsupported macro statement; expected %LET or %PUT");
    if (!raw->terminated) throw SyntaxError(endPos, "", "expected ';'", true);
    // ex.text = "%let name = value;" (the ';' is its last byte)
    std::string body = ex.text.substr(lead.size(), ex.text.size() - lead.size() - 1);
    std::size_t bodyAt = lead.size();
    StatementHead head{headPos, headTok.raw, lead};
    if (lead == "%PUT") {
      s.kind = Stmt::Kind::Put;
      s.put.head = head;
      s.put.text = Trim(body);
      return s;
    }
    s.kind = Stmt::Kind::Let;
    s.let.head = head;
    std::size_t i = 0;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    std::size_t nameStart = i;
    // A name must start at the first non-blank character. In a check, an unresolved "%let &n = 1;"
    // gives a placeholder there and fails as a missing name.
    if (i < body.size() && IsNameStart(body[i]) && body[i] != kMacroPlaceholder) {
      while (i < body.size() && IsNameChar(body[i]) && body[i] != kMacroPlaceholder) ++i;
    }
    auto posAt = [&](std::size_t k) {
      return k + bodyAt < ex.origin.size() ? ex.origin[k + bodyAt] : endPos;
    };
    auto tokAt = [&](std::size_t k) {
      return k < body.size() ? std::string(1, body[k]) : std::string(";");
    };
    if (i == nameStart)
      throw SyntaxError(posAt(nameStart), tokAt(nameStart), "expected a macro variable name after %LET");
    std::string name = body.substr(nameStart, i - nameStart);
    if (name.size() > 32)
      throw SyntaxError(posAt(nameStart), name, "a macro variable name has at most 32 characters");
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    if (i >= body.size() || body[i] != '=')
      throw SyntaxError(posAt(i), tokAt(i), "expected '=' after the macro variable name");
    s.let.name = ToUpper(name);
    s.let.namePos = posAt(nameStart);
    // The value is the already-expanded text, trimmed. A value that keeps doubling itself stops at
    // kMaxMacroValueLength.
    s.let.value = Trim(body.substr(i + 1));
    if (s.let.value.size() > kMaxMacroValueLength) {
      throw SyntaxError(s.let.namePos, name,
                        "the value of the macro variable " + s.let.name + " would have " +
                            std::to_string(s.let.value.size()) + " characters; a macro value holds at most " +
                            std::to_string(kMaxMacroValueLength));
    }
    return s;
  }
  std::vector<Token> toks = Tokenize(ex, endPos);
  // A macro value may have brought its own ';': split into statements.
  std::vector<Token> cur;
  // Tokens are split after each ';'. If &s holds "x=1; y=2", the statement "&s;" becomes two
  // statements queued in pending_. Tokens after the last ';' form a final statement ending in End.
  for (Token& t : toks) {
    bool semi = t.IsPunct(';');
    cur.push_back(std::move(t));
    if (semi) {
      pending_.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) pending_.push_back(std::move(cur));
  // pending_ is not empty here, because Tokenize never returns an empty list.
  s.tokens = std::move(pending_.front());
  pending_.erase(pending_.begin());
  return s;
}

void ScriptReader::SkipRestOfStep() {
  // Stops at end of text, at the start of the next step, or after RUN or QUIT. Errors are
  // swallowed, because the caller has already caught the first one.
  for (;;) {
    try {
      if (AtEof() || PeekStepEnd()) return;
      Stmt s = ReadStatement();
      if (s.kind == Stmt::Kind::Tokens &&
          (s.tokens.front().IsWord("RUN") || s.tokens.front().IsWord("QUIT")))
        return;
    } catch (const SyntaxError&) {
      // keep skipping; the first error is the one reported
    }
  }
}

ProcStep ScriptReader::ParseStep(const std::vector<Token>& procTokens) {
  ProcStep step;
  Cursor pc(procTokens);
  step.head = HeadOf(pc.Next());
  const auto& procs = ProcedureStatements();
  const Token& name = pc.Peek();
  // A separate list, used only in messages, in a fixed order.
  std::vector<std::string> procNames = {"SURVROC", "HAZFIT", "AFTFIT", "FORMAT", "SORT", "MODELSTORE"};
  if (!IsPlainName(name)) pc.Fail(name, "expected a procedure name after PROC: " + JoinList(procNames));
  if (!procs.count(name.upper))
    pc.Fail(name, "unknown procedure; expected one of: " + JoinList(procNames));
  step.proc = ToName(pc.Next());
  step.options = ParseTopItems(pc, "expected a PROC " + step.proc.upper + " option or ';'");
  const std::vector<std::string>& allowed = procs.at(step.proc.upper);
  std::vector<std::string> listed = allowed;
  listed.push_back("RUN");
  std::set<std::string> seenOnce;
  // The step ends at end of text, at the start of the next step (no RUN needed), or at RUN or
  // QUIT.
  for (;;) {
    if (AtEof()) {
      step.endPos = lines_.End();
      return step;
    }
    if (auto procAt = PeekStepEnd()) {
      step.endPos = *procAt;
      return step;
    }
    Stmt s = ReadStatement();
    // %LET and %PUT inside the step are collected as the step's globals.
    if (TakeGlobal(s, step.globals)) continue;
    Cursor c(s.tokens);
    const Token& head = c.Peek();
    if (head.IsPunct(';')) continue;  // empty statement
    if (head.IsWord("RUN") || head.IsWord("QUIT")) {
      c.Next();
      c.ExpectEnd("expected ';' after " + head.upper);
      step.terminator = head.upper;
      step.endPos = head.pos;
      return step;
    }
    if (IsGlobalKeyword(head)) {
      step.globals.push_back(ParseGlobal(c));
      continue;
    }
    bool ok = IsPlainName(head) &&
              std::find(allowed.begin(), allowed.end(), head.upper) != allowed.end();
    if (!ok) {
      std::string what = head.kind == TokenKind::End ? "expected ';'"
                         : "unknown statement in PROC " + step.proc.upper + "; expected one of: " +
                               JoinList(listed);
      c.Fail(head, what);
    }
    // These heads may appear once per step; ROC, CLASS, EFFECT, FORMAT, LABEL and VALUE may
    // repeat.
    if ((head.upper == "MODEL" || head.upper == "BY" || head.upper == "FREQ" || head.upper == "OUTPUT" ||
         head.upper == "STRATA" || head.upper == "WEIGHT" || head.upper == "ID") &&
        !seenOnce.insert(head.upper).second)
      c.Fail(head, "only one " + head.upper + " statement is allowed in a step");
    StepStatement st;
    st.head = HeadOf(c.Next());
    const std::string& k = st.head.upper;
    // Every allowed head except VALUE has its branch, so the last else reads a VALUE statement.
    if (k == "MODEL") st.body = ParseModel(c);
    else if (k == "ROC") st.body = ParseRoc(c);
    else if (k == "BY") st.body = ParseBy(c);
    else if (k == "FREQ") st.body = ParseFreq(c);
    else if (k == "STRATA") st.body = ParseStrata(c);
    else if (k == "WEIGHT") st.body = WeightStatement{ParseFreq(c, "a weight variable after WEIGHT", "WEIGHT").var};
    else if (k == "ID") st.body = IdStatement{ParseFreq(c, "an ID variable after ID", "ID").var};
    else if (k == "FORMAT") st.body = ParseFormatStmt(c);
    else if (k == "LABEL") st.body = ParseLabel(c);
    else if (k == "CLASS") st.body = ParseClass(c);
    else if (k == "EFFECT") st.body = ParseEffectStmt(c);
    else if (k == "OUTPUT") st.body = OutputStatement{ParseTopItems(c, "expected an OUTPUT option (OUT=, XBETA=) or ';'")};
    else st.body = ParseValueStmt(c);
    step.statements.push_back(std::move(st));
  }
}

DataStep ScriptReader::ParseDataStep(const std::vector<Token>& dataTokens) {
  DataStep step;
  Cursor dc(dataTokens);
  step.head = HeadOf(dc.Next());
  step.out = ParseDatasetRef(dc, "DATA");
  // The error points at the token after DATA, the _NULL_ name.
  if (step.out.name.kind == OptionValue::Kind::Word && step.out.name.upper == "_NULL_")
    dc.Fail(dataTokens[1], "DATA _NULL_ is not supported: a DATA step writes one data set");
  dc.ExpectEnd("expected data set options in parentheses or ';' after the DATA data set (one output data set)");
  ProgramBuilder program(step.program);
  for (;;) {
    if (AtEof()) {
      step.endPos = lines_.End();
      Token end;
      end.kind = TokenKind::End;
      program.Finish(end);
      break;
    }
    if (auto next = PeekStepEnd()) {
      step.endPos = *next;
      Token at;
      at.pos = *next;
      at.raw = "the next step";
      program.Finish(at);
      break;
    }
    Stmt s = ReadStatement();
    if (TakeGlobal(s, step.globals)) continue;
    Cursor c(s.tokens);
    const Token& head = c.Peek();
    if (head.IsPunct(';')) continue;
    // "RUN x;" is refused; "run = 1;" has a Punct after RUN and goes on to be read as an
    // assignment.
    if (head.IsWord("RUN") && c.Peek(1).kind != TokenKind::Punct) {
      c.Fail(c.Peek(1), "expected ';' after RUN");
    }
    if (head.IsWord("RUN") && c.Peek(1).IsPunct(';')) {
      program.Finish(head);
      step.terminator = "RUN";
      step.endPos = head.pos;
      break;
    }
    // "title = 1;" is an assignment, not a TITLE statement.
    if (IsGlobalKeyword(head) && !c.Peek(1).IsPunct('=')) {
      step.globals.push_back(ParseGlobal(c));
      continue;
    }
    if (ReadDeclaration(c, step, program.AtTop())) continue;
    // An executable statement before SET is refused at once.
    if (!step.hasSet) c.Fail(head, "a DATA step needs a SET statement naming its input before other statements");
    program.Add(c);
  }
  // Reached when the step ended without any statement, as in "data x; run;".
  if (!step.hasSet) throw SyntaxError(step.head.pos, step.head.name, "a DATA step needs a SET statement naming its input data set");
  return step;
}

std::optional<ScriptUnit> ScriptReader::Next() {
  // In Run mode the caller executes each %LET before the next call, so its table is current and
  // the overlay is dropped. In a check nothing executes, so the overlay keeps the values.
  if (mode_ == MacroMode::Run) overlay_.clear();  // the caller has executed earlier %LETs
  for (;;) {
    if (AtEof()) return std::nullopt;
    Stmt s = ReadStatement();
    if (s.kind == Stmt::Kind::Let) {
      if (mode_ == MacroMode::Check) overlay_[s.let.name] = s.let.value;
      return ScriptUnit(std::move(s.let));
    }
    if (s.kind == Stmt::Kind::Put) return ScriptUnit(std::move(s.put));
    Cursor c(s.tokens);
    const Token& head = c.Peek();
    if (head.IsPunct(';')) continue;
    if (head.IsWord("PROC")) {
      // On a step error, skips to the end of the step so the next call starts after it, then
      // rethrows.
      try {
        return ScriptUnit(ParseStep(s.tokens));
      } catch (const SyntaxError&) {
        SkipRestOfStep();
        throw;
      }
    }
    if (head.IsWord("DATA") && !c.Peek(1).IsPunct('=')) {
      try {
        return ScriptUnit(ParseDataStep(s.tokens));
      } catch (const SyntaxError&) {
        SkipRestOfStep();
        throw;
      }
    }
    // "RUN;" or "QUIT;" outside a step is skipped after checking its ';'.
    if (head.IsWord("RUN") || head.IsWord("QUIT")) {  // a step end with no step: nothing to do
      c.Next();
      c.ExpectEnd("expected ';' after " + head.upper);
      continue;
    }
    if (IsGlobalKeyword(head)) {
      GlobalStatement g = ParseGlobal(c);
      // Turns the parsed global statement into the matching ScriptUnit.
      return std::visit([](auto&& v) { return ScriptUnit(std::move(v)); }, std::move(g));
    }
    c.Fail(head, head.kind == TokenKind::End
                     ? "expected ';'"
                     : "expected a statement: PROC, DATA, LIBNAME, OPTIONS, TITLE, %LET or %PUT");
  }
}

std::vector<SyntaxError> CheckScript(std::string_view text, MacroLookup lookup) {
  std::vector<SyntaxError> errors;
  ScriptReader reader{std::string(text), std::move(lookup), MacroMode::Check};
  // Each error thrown is recorded, and reading goes on from where the failed statement or step
  // left the reader, until Next reports end of text.
  for (;;) {
    try {
      if (!reader.Next()) break;
    } catch (const SyntaxError& e) {
      errors.push_back(e);
    }
  }
  return errors;
}

std::vector<EffectTerm> ParseEffectList(std::string_view text) {
  const LineIndex lines(text);
  ExpandedText ex;
  // The text is used without macro expansion. Each byte maps to its own position in text.
  for (std::size_t i = 0; i < text.size(); ++i) ex.Append(text[i], lines.At(i));
  const std::vector<Token> toks = Tokenize(ex, lines.End());
  Cursor c(toks);
  std::vector<EffectTerm> terms = ParseEffects(c);
  // The whole text must be effects: "a b*c" passes, "a, b" fails at the ','.
  if (c.Peek().kind != TokenKind::End) c.Fail(c.Peek(), "expected a variable name in the effect");
  return terms;
}

}  // namespace kav::runtime
