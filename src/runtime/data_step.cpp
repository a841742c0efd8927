// The DATA step and input data set options: expressions compiled against the variables of a
// row (types checked before the first row), then evaluated row by row over plain slots.
// O(rows x size of the program); the input is read once and the output streams to its file.
#include "runtime/data_step.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/data/data_error.h"
#include "runtime/data/output_dataset.h"
#include "runtime/language/functions.h"
#include "runtime/session.h"

namespace kav::runtime {

namespace {

// The numeric missing value is a quiet NaN. Every test for missing goes through IsMissing, because
// a NaN compares unequal even to itself.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
// A character variable made by the step without a LENGTH statement keeps its values whole.
constexpr int kUnboundedLength = 32767;

bool IsMissing(double v) { return std::isnan(v); }

std::string Upper(std::string_view s) { return ToUpper(s); }

// ---- the variables of a row ----

struct Slot {
  std::string name;   // as first written
  int type = kNumeric;
  int length = 8;     // character: values are cut to it
  int input = -1;     // column of the input table, -1 for a variable the step makes
  // Numeric and character slots are numbered separately, so the same index value can name one
  // entry of Row::num and another of Row::text.
  int index = 0;      // into Row::num or Row::text
  std::string label;
  FormatSpec format;
};

struct Row {
  std::vector<double> num;
  std::vector<std::string> text;
};

// Finds slots by upper-cased name, so lookups ignore case. Ids are positions in slots_, so the
// input's variables, which are added first, take ids 0 to inputSlots-1.
class Symbols {
 public:
  int Find(std::string_view name) const {
    auto it = byName_.find(Upper(name));
    return it == byName_.end() ? -1 : it->second;
  }
  int Add(Slot s) {
    s.index = s.type == kNumeric ? numCount_++ : textCount_++;
    const int id = static_cast<int>(slots_.size());
    // emplace leaves an entry that is already there, so Find keeps returning the first slot added
    // under a name.
    byName_.emplace(Upper(s.name), id);
    slots_.push_back(std::move(s));
    return id;
  }
  Slot& operator[](int id) { return slots_[static_cast<std::size_t>(id)]; }
  const Slot& operator[](int id) const { return slots_[static_cast<std::size_t>(id)]; }
  int Size() const { return static_cast<int>(slots_.size()); }
  // Sizes the row by the slot counts at the moment of the call, so it has to come after every slot
  // is added. RunDataStep calls it only after compiling the filters, the program and the LENGTH
  // statements.
  Row NewRow() const {
    Row r;
    r.num.assign(static_cast<std::size_t>(numCount_), kMissing);
    r.text.assign(static_cast<std::size_t>(textCount_), std::string());
    return r;
  }

 private:
  std::vector<Slot> slots_;
  std::unordered_map<std::string, int> byName_;
  int numCount_ = 0;
  int textCount_ = 0;
};

// ---- compiled expressions ----

enum class Op {
  Num, Text, VarNum, VarText, Neg, Not, Add, Sub, Mul, Div, Pow, Concat, CmpNum, CmpText,
  And, Or, InNum, InText, Call
};
enum class Cmp { Eq, Ne, Lt, Le, Gt, Ge };

// One node of a compiled expression tree. The counters below grow during evaluation, which is why
// Evaluator takes Node& and why the notes read the trees only after every row has run.
struct Node {
  Op op = Op::Num;
  bool text = false;          // the value is character
  SourcePos pos;
  double number = kMissing;   // Num
  std::string str;            // Text; Call: the function name
  int slot = 0;               // VarNum/VarText: index into the row
  Cmp cmp = Cmp::Eq;
  std::vector<Node> kids;
  std::vector<double> numList;       // InNum
  std::vector<std::string> textList; // InText
  std::int64_t missingCount = 0;     // results set to missing because an operand was missing
  std::int64_t invalidCount = 0;     // results set to missing because the operation failed
  std::string invalidWhat;           // what failed, for the note
};

std::string Describe(const Expr& e) {
  if (e.kind == Expr::Kind::Var) return "the variable " + e.text;
  if (e.kind == Expr::Kind::String) return "the string '" + e.text + "'";
  if (e.kind == Expr::Kind::Number) return "a number";
  return "an expression";
}

std::string TypeName(bool text) { return text ? "character" : "numeric"; }

class Compiler {
 public:
  // `creatable`: names of variables the step assigns (upper case); a reference to one of them
  // before its first assignment makes it numeric. `inputOnly`: WHERE, which sees only the
  // input's variables; `whereWhat` names it in messages.
  Compiler(Symbols& symbols, const std::set<std::string>* creatable, std::string dataName)
      : symbols_(symbols), creatable_(creatable), dataName_(std::move(dataName)) {}

  // inputOnly_ is set anew on each Compile and CompileAs, so a WHERE restriction never leaks into
  // a later compile of the program.
  Node Compile(const Expr& e, const char* inputOnly = nullptr) {
    inputOnly_ = inputOnly;
    return Build(e);
  }
  // An expression assigned to a variable of type `text`: a lone '.' is that type's missing.
  Node CompileAs(const Expr& e, bool text) {
    inputOnly_ = nullptr;
    // With this check, c = . on a character variable compiles to an empty text constant and
    // assigns a blank. Otherwise it would fail the type check as a numeric missing value.
    if (e.kind == Expr::Kind::Missing) return MissingOf(text, e.pos);
    return Build(e);
  }

 private:
  static Node MissingOf(bool text, SourcePos pos) {
    Node n;
    n.pos = pos;
    n.text = text;
    n.op = text ? Op::Text : Op::Num;
    return n;
  }

  Node Build(const Expr& e) {
    Node n;
    n.pos = e.pos;
    switch (e.kind) {
      case Expr::Kind::Number:
        n.op = Op::Num;
        n.number = e.number;
        return n;
      case Expr::Kind::Missing:
        return MissingOf(false, e.pos);
      case Expr::Kind::String:
        n.op = Op::Text;
        n.text = true;
        n.str = e.text;
        return n;
      case Expr::Kind::Var: return VarRef(e);
      case Expr::Kind::Unary: return Unary(e);
      case Expr::Kind::Binary: return Binary(e);
      case Expr::Kind::In: return In(e);
      case Expr::Kind::Call: return Call(e);
    }
    return n;
  }

  Node VarRef(const Expr& e) {
    int id = symbols_.Find(e.text);
    // This WHERE check comes before a slot is created. A name the step makes, or one not present
    // at all, is rejected even if the step assigns it later.
    if (inputOnly_ != nullptr && (id < 0 || symbols_[id].input < 0)) {
      throw StepError(e.pos, std::string(inputOnly_) + " can use only variables of the data set " + dataName_ +
                                 "; " + e.text + " is not one of them.");
    }
    // A name that is not yet known, but that the step assigns somewhere, gets a numeric slot here.
    // A later assignment of a text value to it then fails the type check in ProgramCompiler::One.
    if (id < 0) {
      if (creatable_ == nullptr || creatable_->count(Upper(e.text)) == 0) {
        throw StepError(e.pos, "the variable " + e.text + " is not in the data set " + dataName_ +
                                   " and is not assigned in the step.");
      }
      Slot s;
      s.name = e.text;
      id = symbols_.Add(s);  // used before its first assignment: numeric, missing until then
    }
    Node n;
    n.pos = e.pos;
    n.text = symbols_[id].type == kCharacter;
    n.op = n.text ? Op::VarText : Op::VarNum;
    n.slot = symbols_[id].index;
    return n;
  }

  void RequireNumeric(const Node& n, const Expr& operand, const Expr& at, const std::string& what) {
    if (n.text) {
      throw StepError(at.pos, what + " needs numbers, but " + Describe(operand) + " is character.");
    }
  }

  Node Unary(const Expr& e) {
    Node n;
    n.pos = e.pos;
    n.kids.push_back(Build(e.args[0]));
    if (e.op == "NOT") {
      RequireNumeric(n.kids[0], e.args[0], e, "NOT");
      n.op = Op::Not;
      return n;
    }
    RequireNumeric(n.kids[0], e.args[0], e, "the sign " + e.op);
    // Once unary plus is checked to be numeric it compiles to its operand, so it costs nothing per
    // row.
    if (e.op == "+") return std::move(n.kids[0]);
    n.op = Op::Neg;
    return n;
  }

  Node Binary(const Expr& e) {
    static const std::map<std::string, Cmp> cmps = {{"=", Cmp::Eq}, {"NE", Cmp::Ne}, {"<", Cmp::Lt},
                                                    {"<=", Cmp::Le}, {">", Cmp::Gt}, {">=", Cmp::Ge}};
    Node n;
    n.pos = e.pos;
    auto cmp = cmps.find(e.op);
    if (cmp != cmps.end()) {
      // A lone '.' compares as the missing value of the other side's type.
      const bool leftDot = e.args[0].kind == Expr::Kind::Missing;
      const bool rightDot = e.args[1].kind == Expr::Kind::Missing;
      Node l = leftDot ? Node{} : Build(e.args[0]);
      Node r = rightDot ? Node{} : Build(e.args[1]);
      // For a character variable `name`, in name = . the right side takes the left's type and
      // becomes a blank text constant. In . = name, r is built first, so l becomes blank text the
      // same way. With '.' on both sides, both are numeric missing.
      if (leftDot) l = MissingOf(!rightDot && r.text, e.args[0].pos);
      if (rightDot) r = MissingOf(l.text, e.args[1].pos);
      if (l.text != r.text) {
        throw StepError(e.pos, "the comparison " + e.op + " needs two numbers or two texts, but " +
                                   Describe(e.args[0]) + " is " + TypeName(l.text) + " and " +
                                   Describe(e.args[1]) + " is " + TypeName(r.text) + ".");
      }
      n.op = l.text ? Op::CmpText : Op::CmpNum;
      n.cmp = cmp->second;
      n.kids.push_back(std::move(l));
      n.kids.push_back(std::move(r));
      return n;
    }
    n.kids.push_back(Build(e.args[0]));
    n.kids.push_back(Build(e.args[1]));
    // || accepts only character operands; numbers are never converted to text here.
    if (e.op == "||") {
      for (int k = 0; k < 2; ++k) {
        if (!n.kids[static_cast<std::size_t>(k)].text) {
          throw StepError(e.pos, "|| joins texts, but " + Describe(e.args[static_cast<std::size_t>(k)]) +
                                     " is numeric.");
        }
      }
      n.op = Op::Concat;
      n.text = true;
      return n;
    }
    // In messages AND and OR are named bare, and every other operator as "the operator +" and so
    // on.
    const std::string what = e.op == "AND" || e.op == "OR" ? e.op : "the operator " + e.op;
    RequireNumeric(n.kids[0], e.args[0], e, what);
    RequireNumeric(n.kids[1], e.args[1], e, what);
    if (e.op == "+") n.op = Op::Add;
    else if (e.op == "-") n.op = Op::Sub;
    else if (e.op == "*") n.op = Op::Mul;
    else if (e.op == "/") n.op = Op::Div, n.invalidWhat = "division by zero";
    else if (e.op == "**") n.op = Op::Pow, n.invalidWhat = "a power that is not a finite real number";
    else if (e.op == "AND") n.op = Op::And;
    else n.op = Op::Or;
    // Add, Sub, Mul, AND and OR all get the overflow text. Only Arithmetic counts invalid results,
    // so for AND and OR the text is never reported.
    if (n.invalidWhat.empty()) n.invalidWhat = "a result too large for a number";
    return n;
  }

  // The left side decides the type. Each list entry must be a literal of that type, checked by its
  // kind (a String entry for character, anything else for numeric). A '.' entry adds the missing
  // value of the left side's type.
  Node In(const Expr& e) {
    Node n;
    n.pos = e.pos;
    n.kids.push_back(Build(e.args[0]));
    const bool text = n.kids[0].text;
    n.op = text ? Op::InText : Op::InNum;
    for (std::size_t i = 1; i < e.args.size(); ++i) {
      const Expr& v = e.args[i];
      if (v.kind == Expr::Kind::Missing) {
        if (text) n.textList.emplace_back(); else n.numList.push_back(kMissing);
      } else if ((v.kind == Expr::Kind::String) != text) {
        throw StepError(v.pos, "IN compares " + Describe(e.args[0]) + ", which is " + TypeName(text) +
                                   ", with a " + TypeName(!text) + " value.");
      } else if (text) {
        n.textList.push_back(v.text);
      } else {
        n.numList.push_back(v.number);
      }
    }
    return n;
  }

  Node Call(const Expr& e) {
    const FunctionInfo* f = FindFunction(e.op);
    Node n;
    n.pos = e.pos;
    n.op = Op::Call;
    n.str = e.op;
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      // The first argument is checked against argType, and every later one against secondArgs.
      const ValueType want = i == 0 ? f->argType : f->secondArgs;
      const Expr& a = e.args[i];
      // A '.' argument always compiles as numeric missing, so passing '.' where a character
      // argument is required fails the check below.
      Node k = a.kind == Expr::Kind::Missing ? MissingOf(false, a.pos) : Build(a);
      if (want != ValueType::Any && k.text != (want == ValueType::Character)) {
        throw StepError(a.pos, "argument " + std::to_string(i + 1) + " of " + e.op + " must be " +
                                   TypeName(want == ValueType::Character) + ", but " + Describe(a) +
                                   " is " + TypeName(k.text) + ".");
      }
      n.kids.push_back(std::move(k));
    }
    n.text = f->result == ValueType::Character;
    // Only the text of the note is chosen here. Which inputs count as invalid is decided in
    // NumCall and TextCall.
    if (e.op == "LOG" || e.op == "LOG10") n.invalidWhat = e.op + " of a number that is not positive";
    else if (e.op == "SQRT") n.invalidWhat = "SQRT of a negative number";
    else if (e.op == "ROUND") n.invalidWhat = "ROUND to a unit that is not positive";
    else if (e.op == "SUBSTR") n.invalidWhat = "SUBSTR with a position or length out of range";
    else n.invalidWhat = e.op + " with a result too large for a number";
    return n;
  }

  Symbols& symbols_;
  const std::set<std::string>* creatable_;
  std::string dataName_;
  const char* inputOnly_ = nullptr;
};

// ---- evaluation ----

double Truth(bool b) { return b ? 1.0 : 0.0; }
// Missing and zero are false; any other number, negative ones included, is true.
bool IsTrue(double v) { return !IsMissing(v) && v != 0; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Rounds to a multiple of `unit`, halves away from zero; a quotient within a few units in the
// last place of a half counts as the half (2.675 to 0.01 is 2.68, as written, although the
// double below 2.675 is nearer). A unit whose inverse is an integer divides by that integer,
// so that round(x, 0.01) gives the double nearest to the decimal result.
double RoundTo(double x, double unit) {
  // Trace for 2.675 to 0.01: q is about 267.49999999999997, frac lies within the tolerance of 0.5,
  // so r becomes ceil(q) = 268. Then inv = 100 is an integer, and the result is 268 / 100 = 2.68.
  const double q = x / unit;
  double r = std::round(q);
  const double frac = std::fabs(q - std::trunc(q));
  if (std::fabs(frac - 0.5) <= 8 * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(q))) {
    r = q < 0 ? std::floor(q) : std::ceil(q);
  }
  const double inv = 1 / unit;
  // Only units below 1 whose inverse is, to within 1e-9, an integer take the division path.
  // Round(x, 0.3) and round(x, 5) both return r * unit.
  if (unit < 1 && std::fabs(inv - std::round(inv)) < 1e-9 * inv) return r / std::round(inv);
  return r * unit;
}

class Evaluator {
 public:
  explicit Evaluator(Row& row) : row_(row) {}

  double Num(Node& n) {
    switch (n.op) {
      case Op::Num: return n.number;
      case Op::VarNum: return row_.num[static_cast<std::size_t>(n.slot)];
      case Op::Neg: {
        const double v = Num(n.kids[0]);
        if (IsMissing(v)) return Missing(n);
        return -v;
      }
      // NOT of a missing value is 1, since a missing value is never true.
      case Op::Not: return Truth(!IsTrue(Num(n.kids[0])));
      // C++ && and || stop early, so the right operand is not evaluated when the left decides the
      // result, and its counters do not grow for that row.
      case Op::And: return Truth(IsTrue(Num(n.kids[0])) && IsTrue(Num(n.kids[1])));
      case Op::Or: return Truth(IsTrue(Num(n.kids[0])) || IsTrue(Num(n.kids[1])));
      case Op::Add:
      case Op::Sub:
      case Op::Mul:
      case Op::Div:
      case Op::Pow: return Arithmetic(n);
      case Op::CmpNum: return Compare(n, CompareNumbers(Num(n.kids[0]), Num(n.kids[1])));
      case Op::CmpText: {
        // Holding the left text in a local makes sure the left side is evaluated before the right.
        // In a single call expression the order of the two arguments would be unspecified.
        const std::string a = Text(n.kids[0]);
        return Compare(n, CompareTexts(a, Text(n.kids[1])));
      }
      case Op::InNum: {
        const double v = Num(n.kids[0]);
        for (double c : n.numList) {
          // The first match ends the search. An empty list, which only a literal list of no
          // entries would give, yields 0.
          if (CompareNumbers(v, c) == 0) return 1;
        }
        return 0;
      }
      case Op::InText: {
        const std::string v = Text(n.kids[0]);
        for (const std::string& c : n.textList) {
          if (CompareTexts(v, c) == 0) return 1;
        }
        return 0;
      }
      case Op::Call: return NumCall(n);
      default: return kMissing;  // character nodes never reach here (types are checked)
    }
  }

  std::string Text(Node& n) {
    switch (n.op) {
      case Op::Text: return n.str;
      case Op::VarText: return row_.text[static_cast<std::size_t>(n.slot)];
      case Op::Concat: return Text(n.kids[0]) + Text(n.kids[1]);
      case Op::Call: return TextCall(n);
      default: return std::string();
    }
  }

 private:
  static double Missing(Node& n) {
    ++n.missingCount;
    return kMissing;
  }
  static double Invalid(Node& n) {
    ++n.invalidCount;
    return kMissing;
  }
  // Turns an infinite or NaN result into missing and counts it as invalid. For example, 1e308 * 10
  // overflows to infinity and is counted here.
  static double Checked(Node& n, double v) { return std::isfinite(v) ? v : Invalid(n); }

  static double Compare(const Node& n, int c) {
    switch (n.cmp) {
      case Cmp::Eq: return Truth(c == 0);
      case Cmp::Ne: return Truth(c != 0);
      case Cmp::Lt: return Truth(c < 0);
      case Cmp::Le: return Truth(c <= 0);
      case Cmp::Gt: return Truth(c > 0);
      case Cmp::Ge: return Truth(c >= 0);
    }
    return 0;
  }

  double Arithmetic(Node& n) {
    const double a = Num(n.kids[0]);
    const double b = Num(n.kids[1]);
    // A missing operand is counted as missing before any check of the operation. So . / 0 counts
    // as a missing result, not as a division by zero.
    if (IsMissing(a) || IsMissing(b)) return Missing(n);
    switch (n.op) {
      case Op::Add: return Checked(n, a + b);
      case Op::Sub: return Checked(n, a - b);
      case Op::Mul: return Checked(n, a * b);
      // Any zero divisor is invalid, whatever the dividend: 5 / 0 and 0 / 0 are both counted here.
      case Op::Div: return b == 0 ? Invalid(n) : Checked(n, a / b);
      default: return Checked(n, std::pow(a, b));  // NaN for a negative base and a fraction
    }
  }

  double NumCall(Node& n) {
    const std::string& f = n.str;
    if (f == "MISSING") {
      // A character value counts as missing when it is empty or all spaces.
      return Truth(n.kids[0].text ? TrimRight(Text(n.kids[0])).empty() : IsMissing(Num(n.kids[0])));
    }
    if (f == "LENGTH") {
      // The length without trailing blanks; a blank value has length 1.
      const std::string s = Text(n.kids[0]);
      // "ab  " gives 2; both "" and "   " give 1.
      return static_cast<double>(std::max<std::size_t>(1, TrimRight(s).size()));
    }
    if (f == "MIN" || f == "MAX" || f == "SUM" || f == "MEAN" || f == "N" || f == "NMISS") {
      // Missing arguments are skipped; with none left the result is missing (N and NMISS count).
      double acc = 0;
      std::int64_t count = 0, missing = 0;
      for (Node& k : n.kids) {
        const double v = Num(k);
        if (IsMissing(v)) {
          ++missing;
          continue;
        }
        // The first non-missing value starts the accumulator. Trace for SUM(., 2, 5): the '.' is
        // skipped, acc starts at 0 at the value 2, then becomes 2 and then 7; N gives 2 and NMISS
        // gives 1. MIN or MEAN of arguments that are all missing returns missing, counted in
        // missingCount.
        if (count == 0) acc = f == "MIN" || f == "MAX" ? v : 0;
        if (f == "MIN") acc = std::min(acc, v);
        else if (f == "MAX") acc = std::max(acc, v);
        else acc += v;
        ++count;
      }
      if (f == "N") return static_cast<double>(count);
      if (f == "NMISS") return static_cast<double>(missing);
      if (count == 0) return Missing(n);
      return Checked(n, f == "MEAN" ? acc / static_cast<double>(count) : acc);
    }
    // Every remaining numeric function reads its first argument, evaluated once here.
    const double x = Num(n.kids[0]);
    if (f == "ROUND") {
      const double unit = n.kids.size() > 1 ? Num(n.kids[1]) : 1.0;
      if (IsMissing(x) || IsMissing(unit)) return Missing(n);
      // ROUND with no second argument rounds to the unit 1. A unit of zero or below is counted as
      // invalid.
      if (unit <= 0) return Invalid(n);
      return Checked(n, RoundTo(x, unit));
    }
    if (IsMissing(x)) return Missing(n);
    if (f == "LOG") return x > 0 ? std::log(x) : Invalid(n);
    if (f == "LOG10") return x > 0 ? std::log10(x) : Invalid(n);
    if (f == "SQRT") return x >= 0 ? std::sqrt(x) : Invalid(n);
    if (f == "EXP") return Checked(n, std::exp(x));
    if (f == "ABS") return std::fabs(x);
    if (f == "FLOOR") return std::floor(x);
    if (f == "CEIL") return std::ceil(x);
    // Everything not matched above truncates toward zero: INT(-2.7) is -2, where FLOOR gives -3.
    return std::trunc(x);  // INT
  }

  std::string TextCall(Node& n) {
    const std::string& f = n.str;
    std::string s = Text(n.kids[0]);
    if (f == "UPCASE" || f == "LOWCASE") {
      for (char& ch : s) {
        const auto u = static_cast<unsigned char>(ch);
        // Each byte goes through the C toupper or tolower, cast to unsigned char first so that
        // bytes above 127 are not passed as negative values.
        ch = static_cast<char>(f == "UPCASE" ? std::toupper(u) : std::tolower(u));
      }
      return s;
    }
    // Only trailing spaces go, so TRIM of an all-blank value is the empty string.
    if (f == "TRIM") return std::string(TrimRight(s));
    if (f == "STRIP") {
      std::string_view v = TrimRight(s);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    // SUBSTR(s, position[, length]), 1-based. A position below 1, a negative length or a
    // missing one is invalid (blank result); past the end the result is blank or cut short.
    const double pos = Num(n.kids[1]);
    const bool hasLen = n.kids.size() > 2;
    const double len = hasLen ? Num(n.kids[2]) : 0;
    if (IsMissing(pos) || pos < 1 || (hasLen && (IsMissing(len) || len < 0))) {
      Invalid(n);
      return std::string();
    }
    // The position is floored and the length below is floored too. SUBSTR("abcdef", 2.7, 3.9)
    // starts at index 1 and takes 3 characters, giving "bcd". SUBSTR("abc", 5) gives a blank and
    // is not counted as invalid.
    const double start = std::floor(pos) - 1;
    if (start >= static_cast<double>(s.size())) return std::string();
    const auto from = static_cast<std::size_t>(start);
    if (!hasLen) return s.substr(from);
    return s.substr(from, static_cast<std::size_t>(std::min(std::floor(len), static_cast<double>(s.size()))));
  }

  Row& row_;
};

// ---- the program ----

struct Stmt {
  enum class Kind { Assign, If, Subset, Do, Delete };
  Kind kind = Kind::Assign;
  int slot = 0;
  bool text = false;
  int length = 0;   // character target: values are cut to it
  Node value;       // Assign: the value; If, Subset: the condition
  std::vector<Stmt> then, otherwise;
};

// false: the row is not written (a subsetting IF was false, or DELETE).
bool Execute(std::vector<Stmt>& program, Evaluator& ev, Row& row) {
  for (Stmt& st : program) {
    switch (st.kind) {
      case Stmt::Kind::Assign:
        if (st.text) {
          std::string v = ev.Text(st.value);
          // A text value longer than the target's length is cut to that length. Variables the step
          // makes without a LENGTH statement have 32767, so they keep their values whole in
          // practice.
          if (static_cast<int>(v.size()) > st.length) v.resize(static_cast<std::size_t>(st.length));
          row.text[static_cast<std::size_t>(st.slot)] = std::move(v);
        } else {
          row.num[static_cast<std::size_t>(st.slot)] = ev.Num(st.value);
        }
        break;
      case Stmt::Kind::If:
        // A missing condition is false, so it runs the otherwise branch.
        if (!Execute(IsTrue(ev.Num(st.value)) ? st.then : st.otherwise, ev, row)) return false;
        break;
      case Stmt::Kind::Subset:
        if (!IsTrue(ev.Num(st.value))) return false;
        break;
      case Stmt::Kind::Do:
        if (!Execute(st.then, ev, row)) return false;
        break;
      case Stmt::Kind::Delete: return false;
    }
  }
  return true;
}

// Gathers upper-cased assignment targets from both IF branches and from DO bodies. VarRef uses
// this set so that a reference before the first assignment compiles instead of failing.
void CollectAssigned(const std::vector<DataStatement>& program, std::set<std::string>& names) {
  for (const DataStatement& st : program) {
    if (const auto* a = std::get_if<AssignStatement>(&st.body)) {
      names.insert(Upper(a->var.text));
    } else if (const auto* i = std::get_if<IfStatement>(&st.body)) {
      CollectAssigned(i->then, names);
      CollectAssigned(i->otherwise, names);
    } else if (const auto* d = std::get_if<DoBlock>(&st.body)) {
      CollectAssigned(d->body, names);
    }
  }
}

class ProgramCompiler {
 public:
  ProgramCompiler(Symbols& symbols, Compiler& compiler) : symbols_(symbols), compiler_(compiler) {}

  std::vector<Stmt> Compile(const std::vector<DataStatement>& program) {
    std::vector<Stmt> out;
    for (const DataStatement& st : program) out.push_back(One(st));
    return out;
  }

 private:
  Stmt One(const DataStatement& st) {
    Stmt s;
    if (const auto* a = std::get_if<AssignStatement>(&st.body)) {
      // The first assignment to an unknown variable compiles the value first, so the value's type
      // decides the variable's type. Variables named in LENGTH statements already exist at this
      // point, because DeclareLengths runs before this compile.
      int id = symbols_.Find(a->var.text);
      if (id < 0) {
        Node v = compiler_.Compile(a->value);
        Slot slot;
        slot.name = a->var.text;
        slot.type = v.text ? kCharacter : kNumeric;
        slot.length = v.text ? kUnboundedLength : 8;
        id = symbols_.Add(slot);
        s.value = std::move(v);
      } else {
        const bool text = symbols_[id].type == kCharacter;
        s.value = compiler_.CompileAs(a->value, text);
        if (s.value.text != text) {
          throw StepError(a->value.pos, "the " + TypeName(text) + " variable " + symbols_[id].name +
                                            " cannot take " + Describe(a->value) + ", which is " +
                                            TypeName(s.value.text) + ".");
        }
      }
      s.kind = Stmt::Kind::Assign;
      // s.slot indexes Row::num or Row::text, as s.text says.
      s.slot = symbols_[id].index;
      s.text = symbols_[id].type == kCharacter;
      s.length = symbols_[id].length;
    } else if (const auto* i = std::get_if<IfStatement>(&st.body)) {
      s.kind = Stmt::Kind::If;
      s.value = Condition(i->condition);
      s.then = Compile(i->then);
      s.otherwise = Compile(i->otherwise);
    } else if (const auto* u = std::get_if<SubsetIfStatement>(&st.body)) {
      s.kind = Stmt::Kind::Subset;
      s.value = Condition(u->condition);
    } else if (const auto* d = std::get_if<DoBlock>(&st.body)) {
      s.kind = Stmt::Kind::Do;
      s.then = Compile(d->body);
    } else {
      // Every other statement body compiles to DELETE.
      s.kind = Stmt::Kind::Delete;
    }
    return s;
  }

  Node Condition(const Expr& e) {
    Node n = compiler_.Compile(e);
    if (n.text) {
      throw StepError(e.pos, "a condition must be numeric (a comparison or a number), but " + Describe(e) +
                                 " is character.");
    }
    return n;
  }

  Symbols& symbols_;
  Compiler& compiler_;
};

// ---- notes on missing values ----

void CollectNodes(Node& n, std::vector<Node*>& out) {
  // Only nodes whose counters grew are kept. The pointers point into the filters and the compiled
  // program, so those must stay unchanged until the notes are made.
  if (n.missingCount > 0 || n.invalidCount > 0) out.push_back(&n);
  for (Node& k : n.kids) CollectNodes(k, out);
}
void CollectNodes(std::vector<Stmt>& program, std::vector<Node*>& out) {
  for (Stmt& s : program) {
    CollectNodes(s.value, out);
    CollectNodes(s.then, out);
    CollectNodes(s.otherwise, out);
  }
}

// One note per place and kind, in the order of the script.
void NoteMissingValues(Session& s, std::vector<Node*> nodes) {
  // Orders by line, then by column, so the notes follow the script.
  std::sort(nodes.begin(), nodes.end(), [](const Node* a, const Node* b) {
    return a->pos.line != b->pos.line ? a->pos.line < b->pos.line : a->pos.column < b->pos.column;
  });
  for (const Node* n : nodes) {
    if (n->missingCount > 0) {
      // One note with the count of missing results and the position of the node that gave them.
      s.runtime().Message(2, 41, {static_cast<long long>(n->missingCount), n->pos.line, n->pos.column});
    }
    if (n->invalidCount > 0) {
      s.runtime().Message(2, 42, {std::string_view(n->invalidWhat), n->pos.line, n->pos.column,
                                  static_cast<long long>(n->invalidCount)});
    }
  }
}

// ---- input columns ----

// The input's columns after KEEP=, DROP= and RENAME=: which column, under which name.
struct InputColumns {
  std::vector<int> columns;
  std::vector<std::string> names;
};

// Every column starts kept unless KEEP= is given. DROP= is applied after KEEP=, so a name listed
// in both is left out. Renames are then applied only to columns still kept.
InputColumns SelectColumns(const DataTable& table, const DatasetOptions& o) {
  auto require = [&](const NameRef& n, const char* option) {
    const int idx = table.Find(n.text);
    if (idx < 0) {
      throw StepError(n.pos, std::string(option) + " names the variable " + n.text +
                                 ", which is not in the data set " + table.Name() + ".");
    }
    return idx;
  };
  std::vector<bool> use(static_cast<std::size_t>(table.VarCount()), !o.hasKeep);
  for (const NameRef& n : o.keep) use[static_cast<std::size_t>(require(n, "KEEP="))] = true;
  for (const NameRef& n : o.drop) use[static_cast<std::size_t>(require(n, "DROP="))] = false;
  std::vector<std::string> names(static_cast<std::size_t>(table.VarCount()));
  for (int j = 0; j < table.VarCount(); ++j) names[static_cast<std::size_t>(j)] = table.Var(j).name;
  for (const auto& [from, to] : o.rename) {
    const int idx = require(from, "RENAME=");
    if (!use[static_cast<std::size_t>(idx)]) {
      throw StepError(from.pos, "RENAME= names the variable " + from.text + ", which KEEP= or DROP= leave out.");
    }
    names[static_cast<std::size_t>(idx)] = to.text;
  }
  InputColumns in;
  std::set<std::string> seen;
  for (int j = 0; j < table.VarCount(); ++j) {
    if (!use[static_cast<std::size_t>(j)]) continue;
    const std::string& n = names[static_cast<std::size_t>(j)];
    // Names are compared upper-cased. Renaming a to B while b is also kept is an error.
    if (!seen.insert(Upper(n)).second) {
      throw StepError(o.pos, "after RENAME= the data set " + table.Name() + " would have two variables named " + n + ".");
    }
    in.columns.push_back(j);
    in.names.push_back(n);
  }
  return in;
}

// Adds the selected input columns to `symbols`, in order.
void AddInputSlots(Symbols& symbols, const DataTable& table, const InputColumns& in) {
  for (std::size_t k = 0; k < in.columns.size(); ++k) {
    const Variable& v = table.Var(in.columns[k]);
    Slot s;
    s.name = in.names[k];
    s.type = v.type;
    // A character column gets at least length 1; numeric slots always have 8.
    s.length = v.type == kCharacter ? std::max(1, v.length) : 8;
    s.input = in.columns[k];
    s.label = v.label;
    s.format = v.format;
    symbols.Add(s);
  }
}

// Loads only the first `inputSlots` slots, which are the input's columns because AddInputSlots
// runs on an empty Symbols first. Slots the step makes are left for the caller to reset.
void LoadRow(const DataTable& table, const Symbols& symbols, int inputSlots, std::int64_t r, Row& row) {
  for (int id = 0; id < inputSlots; ++id) {
    const Slot& s = symbols[id];
    if (s.type == kNumeric) {
      row.num[static_cast<std::size_t>(s.index)] = table.Num(s.input, r);
    } else {
      row.text[static_cast<std::size_t>(s.index)].assign(table.Text(s.input, r));
    }
  }
}

std::string NameOf(const OptionValue& v) {
  // A quoted name is quoted again, so the resolver still sees it as a quoted name or path and not
  // as a plain member name.
  return v.kind == OptionValue::Kind::String ? "'" + v.text + "'" : v.text;
}

// The variables the step writes, in order (the input's, then those it makes), after the KEEP,
// DROP and RENAME statements and the output's own KEEP=, DROP= and RENAME= (KEEP and DROP
// name variables as the step knows them; the renames apply last).
std::vector<int> OutputSlots(const DataStep& step, Symbols& symbols, std::vector<std::string>& outNames) {
  const int n = symbols.Size();
  auto require = [&](const NameRef& name, const char* what) {
    const int id = symbols.Find(name.text);
    if (id < 0) {
      throw StepError(name.pos, std::string(what) + " names the variable " + name.text +
                                    ", which the DATA step does not have.");
    }
    return id;
  };
  // Every variable starts kept. Each KEEP list intersects with what is kept, so a KEEP statement
  // plus a KEEP= option keeps only names that appear in both, and each DROP list then clears its
  // names.
  std::vector<bool> keep(static_cast<std::size_t>(n), true);
  auto applyKeep = [&](bool hasKeep, const std::vector<NameRef>& list, const std::vector<NameRef>& drop,
                       const char* keepWhat, const char* dropWhat) {
    if (hasKeep) {
      std::vector<bool> k(static_cast<std::size_t>(n), false);
      for (const NameRef& v : list) k[static_cast<std::size_t>(require(v, keepWhat))] = true;
      for (int id = 0; id < n; ++id) keep[static_cast<std::size_t>(id)] = keep[static_cast<std::size_t>(id)] && k[static_cast<std::size_t>(id)];
    }
    for (const NameRef& v : drop) keep[static_cast<std::size_t>(require(v, dropWhat))] = false;
  };
  applyKeep(step.hasKeep, step.keep, step.drop, "KEEP", "DROP");
  applyKeep(step.out.options.hasKeep, step.out.options.keep, step.out.options.drop, "KEEP=", "DROP=");
  std::vector<std::string> names(static_cast<std::size_t>(n));
  for (int id = 0; id < n; ++id) names[static_cast<std::size_t>(id)] = symbols[id].name;
  // One `renamed` array serves both lists, so renaming a variable in the RENAME statement and
  // again in RENAME= is an error.
  std::vector<bool> renamed(static_cast<std::size_t>(n), false);
  auto applyRename = [&](const std::vector<std::pair<NameRef, NameRef>>& list, const char* what) {
    for (const auto& [from, to] : list) {
      const int id = require(from, what);
      if (renamed[static_cast<std::size_t>(id)]) {
        throw StepError(from.pos, "the variable " + from.text + " is renamed twice.");
      }
      renamed[static_cast<std::size_t>(id)] = true;
      names[static_cast<std::size_t>(id)] = to.text;
    }
  };
  applyRename(step.rename, "RENAME");
  applyRename(step.out.options.rename, "RENAME=");
  std::vector<int> out;
  std::set<std::string> seen;
  for (int id = 0; id < n; ++id) {
    if (!keep[static_cast<std::size_t>(id)]) continue;
    // Clashes are found case-insensitively on the final names, and only among variables that are
    // kept.
    if (!seen.insert(Upper(names[static_cast<std::size_t>(id)])).second) {
      throw StepError(step.head.pos, "the output data set would have two variables named " +
                                         names[static_cast<std::size_t>(id)] + "; rename or drop one.");
    }
    out.push_back(id);
    outNames.push_back(names[static_cast<std::size_t>(id)]);
  }
  if (out.empty()) throw StepError(step.head.pos, "the DATA step keeps no variable to write.");
  return out;
}

// LENGTH statements: the input's variables keep their type (a text value is cut to the new
// length); a variable the step makes gets its type and length here, before any assignment.
void DeclareLengths(const DataStep& step, Symbols& symbols, const std::string& dataName) {
  for (const LengthSpec& l : step.lengths) {
    const int id = symbols.Find(l.var.text);
    if (id < 0) {
      Slot slot;
      slot.name = l.var.text;
      slot.type = l.character ? kCharacter : kNumeric;
      slot.length = l.character ? l.length : 8;
      symbols.Add(slot);
      continue;
    }
    if ((symbols[id].type == kCharacter) != l.character) {
      throw StepError(l.var.pos, "LENGTH declares " + l.var.text + " as " + TypeName(l.character) +
                                     ", but it is " + TypeName(symbols[id].type == kCharacter) + " in " +
                                     dataName + ".");
    }
    // An input variable keeps its type. A character one takes the new length, and a numeric one
    // stays 8.
    symbols[id].length = l.character ? l.length : 8;
  }
}

// FORMAT and LABEL statements on the step's variables.
void ApplyFormatsAndLabels(Session& s, const DataStep& step, Symbols& symbols) {
  for (const FormatAssignment& f : step.formats) {
    FormatSpec spec;
    // A FORMAT statement that names no format leaves spec empty, and that empty spec is then
    // attached, which clears the variables' formats.
    if (f.format) spec = ParseFormatSpec(f.format->text);
    for (const NameRef& v : f.vars) {
      const int id = symbols.Find(v.text);
      if (id < 0) throw StepError(v.pos, "FORMAT names the variable " + v.text + ", which the DATA step does not have.");
      if (!spec.empty()) {
        const bool charFormat = spec.IsCharacter();
        if (charFormat != (symbols[id].type == kCharacter)) {
          throw StepError(f.format->pos, "the " + TypeName(charFormat) + " format " + spec.ToString() +
                                             " cannot be attached to the " + TypeName(!charFormat) +
                                             " variable " + v.text + ".");
        }
        if (!IsBuiltinFormat(spec.name) && s.formats().Find(spec.name) == nullptr) {
          throw StepError(f.format->pos, "the format " + spec.name + " is not defined.");
        }
      }
      symbols[id].format = spec;
    }
  }
  for (const LabelAssignment& l : step.labels) {
    const int id = symbols.Find(l.var.text);
    if (id < 0) throw StepError(l.var.pos, "LABEL names the variable " + l.var.text + ", which the DATA step does not have.");
    symbols[id].label = l.text;
  }
}

ValidVarName NamesRule(Session& s) {
  // The option value 1 selects ANY; every other value selects V7.
  return s.runtime().options().validVarName == 1 ? ValidVarName::Any : ValidVarName::V7;
}

}  // namespace

// Order matters: input slots, then WHERE filters, LENGTH declarations, the program, formats and
// labels, and the output columns. Rows are then loaded, filtered, reset, run and written, and the
// output is committed only after the notes.
int RunDataStep(Session& s, const DataStep& step) {
  Libraries& libs = s.libraries();
  std::shared_ptr<DataTable> table;
  MemberRef target;
  try {
    // DataError from the library layer is turned into a StepError at the position of the data set
    // name.
    table = libs.Read(libs.ResolveNameOrPath(NameOf(step.set.name)), NamesRule(s));
  } catch (const DataError& e) {
    throw StepError(step.set.name.pos, e.what());
  }
  try {
    target = libs.ResolveNameOrPath(NameOf(step.out.name));
    Libraries::RequireWritable(target);
  } catch (const DataError& e) {
    throw StepError(step.out.name.pos, e.what());
  }

  // Variables: the input's (after SET's options), then LENGTH declarations, then each
  // assigned variable at its first assignment.
  Symbols symbols;
  const InputColumns in = SelectColumns(*table, step.set.options);
  AddInputSlots(symbols, *table, in);
  const int inputSlots = symbols.Size();
  std::set<std::string> assigned;
  CollectAssigned(step.program, assigned);
  // One compiler serves both the filters and the program. Its set of assigned names matters only
  // for the program, since WHERE compiles with inputOnly.
  Compiler compiler(symbols, &assigned, table->Name());
  std::vector<Node> filters;
  // WHERE= is compiled before the WHERE statement, so it is tested first on each row. Both filters
  // are compiled before any slot the step makes exists.
  if (step.set.options.where) filters.push_back(compiler.Compile(*step.set.options.where, "WHERE="));
  if (step.where) filters.push_back(compiler.Compile(*step.where, "WHERE"));
  for (const Node& f : filters) {
    if (f.text) throw StepError(f.pos, "a WHERE condition must be numeric (a comparison), not character.");
  }
  // LENGTH statements are applied before the program is compiled, so a declared type and length
  // win over what the first assignment would give.
  DeclareLengths(step, symbols, table->Name());
  ProgramCompiler programCompiler(symbols, compiler);
  std::vector<Stmt> program = programCompiler.Compile(step.program);
  // Formats and labels are applied after the program so they can name variables the step creates.
  ApplyFormatsAndLabels(s, step, symbols);

  std::vector<std::string> outNames;
  const std::vector<int> outSlots = OutputSlots(step, symbols, outNames);
  std::vector<Variable> vars;
  for (std::size_t k = 0; k < outSlots.size(); ++k) {
    const Slot& slot = symbols[outSlots[k]];
    Variable v;
    v.name = outNames[k];
    v.type = slot.type;
    v.length = slot.type == kCharacter ? slot.length : 8;
    v.label = slot.label;
    v.format = slot.format;
    vars.push_back(v);
  }

  std::unique_ptr<OutputDataset> output;
  try {
    output = std::make_unique<OutputDataset>(target, vars, NamesRule(s));
  } catch (const DataError& e) {
    throw StepError(step.out.name.pos, e.what());
  }
  // The row is created after every slot exists, and it is reused for every input row.
  Row row = symbols.NewRow();
  Evaluator ev(row);
  std::vector<host::OutValue> values(outSlots.size());
  std::int64_t written = 0;
  const std::int64_t rows = table->Rows();
  for (std::int64_t r = 0; r < rows; ++r) {
    // Checks for an interrupt at rows 0, 65536, 131072 and so on, and returns without committing
    // the output.
    if ((r & 0xFFFF) == 0 && s.runtime().Interrupted()) return kErrorLevel;
    LoadRow(*table, symbols, inputSlots, r, row);
    bool keep = true;
    for (Node& f : filters) {
      if (!IsTrue(ev.Num(f))) {
        keep = false;
        break;
      }
    }
    if (!keep) continue;
    // Variables the step makes start every row missing.
    for (int id = inputSlots; id < symbols.Size(); ++id) {
      const Slot& slot = symbols[id];
      if (slot.type == kNumeric) row.num[static_cast<std::size_t>(slot.index)] = kMissing;
      else row.text[static_cast<std::size_t>(slot.index)].clear();
    }
    if (!Execute(program, ev, row)) continue;
    for (std::size_t k = 0; k < outSlots.size(); ++k) {
      const Slot& slot = symbols[outSlots[k]];
      values[k] = slot.type == kNumeric ? host::OutValue(row.num[static_cast<std::size_t>(slot.index)])
                                        : host::OutValue(std::string_view(row.text[static_cast<std::size_t>(slot.index)]));
    }
    // `values` holds string_views into `row`, so each row is handed to the output before the next
    // row overwrites it.
    output->AddRow(values.data(), static_cast<int>(values.size()));
    ++written;
  }
  std::vector<Node*> noted;
  for (Node& f : filters) CollectNodes(f, noted);
  CollectNodes(program, noted);
  // The notes are made once, after all rows, from the counts summed over the whole run.
  NoteMissingValues(s, noted);
  output->Commit();
  s.runtime().Message(2, 40, {static_cast<long long>(rows), std::string_view(table->Name()),
                              static_cast<long long>(written), static_cast<int>(vars.size()),
                              std::string_view(target.displayName)});
  return 0;
}

// Builds a new table from the columns SelectColumns picks, under their new names, keeping only the
// rows that pass WHERE=. With no set of assigned names, any name that is not a selected column
// makes the compile fail.
std::shared_ptr<DataTable> ApplyDatasetOptions(Session& s, const DataTable& table, const DatasetOptions& o) {
  const InputColumns in = SelectColumns(table, o);
  Symbols symbols;
  AddInputSlots(symbols, table, in);
  std::vector<char> keepRow;
  // Without WHERE=, kept stays at the row count, so the reserve below is right. An empty keepRow
  // then means every row is kept.
  std::int64_t kept = table.Rows();
  if (o.where) {
    Compiler compiler(symbols, nullptr, table.Name());
    Node where = compiler.Compile(*o.where, "WHERE=");
    if (where.text) throw StepError(where.pos, "a WHERE= condition must be numeric (a comparison), not character.");
    Row row = symbols.NewRow();
    Evaluator ev(row);
    keepRow.assign(static_cast<std::size_t>(table.Rows()), 0);
    kept = 0;
    for (std::int64_t r = 0; r < table.Rows(); ++r) {
      // Every slot here is an input column, so the full Size() is loaded.
      LoadRow(table, symbols, symbols.Size(), r, row);
      if (IsTrue(ev.Num(where))) {
        keepRow[static_cast<std::size_t>(r)] = 1;
        ++kept;
      }
    }
    std::vector<Node*> noted;
    CollectNodes(where, noted);
    NoteMissingValues(s, noted);
    s.runtime().Message(2, 44, {static_cast<long long>(kept), static_cast<long long>(table.Rows()),
                                std::string_view(table.Name())});
  }
  auto out = std::make_shared<DataTable>(table.Name(), table.Path());
  for (std::size_t k = 0; k < in.columns.size(); ++k) {
    const int j = in.columns[k];
    Variable v = table.Var(j);
    v.name = in.names[k];
    if (v.type == kNumeric) {
      NumColumnData col;
      col.reserve(static_cast<std::size_t>(kept));
      const std::span<const double> src = table.NumColumn(j);
      for (std::int64_t r = 0; r < table.Rows(); ++r) {
        if (keepRow.empty() || keepRow[static_cast<std::size_t>(r)]) col.push_back(src[static_cast<std::size_t>(r)]);
      }
      out->AddNumeric(v, std::move(col));
    } else {
      TextColumn col;
      for (std::int64_t r = 0; r < table.Rows(); ++r) {
        if (keepRow.empty() || keepRow[static_cast<std::size_t>(r)]) col.Append(table.Text(j, r));
      }
      out->AddText(v, std::move(col));
    }
  }
  return out;
}

}  // namespace kav::runtime
