// Syntax tree of a script: global statements, PROC steps and their statements, as returned unit
// by unit by the ScriptReader. Every node carries its source position; every statement keeps its
// keyword as the user wrote it (`name`) and in upper case (`upper`).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/language/lexer.h"

namespace kav::runtime {

// The keyword that starts a statement: "model" as written, "MODEL" normalized.
struct StatementHead {
  SourcePos pos;
  std::string name;
  std::string upper;
};

// A variable name: a plain name (ph_ecog) or a name literal ('ph.ecog'n, literal = true).
// `text` is the name itself; a Placeholder during a syntax check has placeholder = true.
struct NameRef {
  std::string text;
  std::string upper;
  SourcePos pos;
  bool literal = false;
  bool placeholder = false;
};

// A value in an option: a word (possibly two-level, lib.name), a number (sign included), a
// quoted string, a name literal, a missing value '.', or a check-time placeholder.
struct OptionValue {
  enum class Kind { Word, Number, String, NameLiteral, Missing, Placeholder };
  Kind kind = Kind::Word;
  std::string text;   // word or number as written ("work.auc", "-1.5"); string contents
  std::string upper;  // text in upper case (strings: unchanged)
  double number = 0;  // Number only
  SourcePos pos;
};

// ---- expressions (DATA step statements, WHERE=) ----

// A node of an expression as written. Operators are kept in upper case in `op`:
//   Binary  + - * / ** || = NE < <= > >= AND OR      Unary  - + NOT
//   In      args[0] IN (args[1] ...)                 Call   op is the function name
// Comparison mnemonics (EQ LT ...) and symbol forms (^= ~= & |) are normalized to the forms
// above by the parser.
struct Expr {
  enum class Kind { Number, String, Missing, Var, Unary, Binary, Call, In };
  Kind kind = Kind::Missing;
  SourcePos pos;          // the operator, function name, variable or constant
  double number = 0;      // Number
  std::string text;       // String contents; Var name as written
  std::string op;         // Unary/Binary operator or Call function name, upper case
  bool literal = false;   // Var written as a name literal
  std::vector<Expr> args; // operands (Unary 1, Binary 2, In 1 + list, Call its arguments)
  int height = 1;         // levels of the tree from this node down (a constant: 1)
};

// Data set options in parentheses after a data set name: (KEEP= DROP= RENAME=(a=b) WHERE=(e)).
struct DatasetOptions {
  SourcePos pos;                                      // the '('
  bool hasKeep = false;
  std::vector<NameRef> keep;
  std::vector<NameRef> drop;
  std::vector<std::pair<NameRef, NameRef>> rename;    // old = new
  std::optional<Expr> where;
  bool Empty() const { return !hasKeep && drop.empty() && rename.empty() && !where; }
};

// Generic option item of PROC statements and of option lists after '/':
//   Flag        NAME                 noprint
//   Assign      NAME=value           data=kavhelp.lung
//   Call        NAME(items)          rocoptions(method=ipcw auc)
//   AssignCall  NAME=value(items)    concordance=uno(se seed=1)   plots=roc(panel2)
//   AssignList  NAME=(items)         at=(180 365 730)   plots=(auc roc)
//   Value       a bare value inside parentheses: 180 in at=(180 365), 365 in at=180 365
struct OptionItem {
  enum class Form { Flag, Assign, Call, AssignCall, AssignList, Value };
  Form form = Form::Flag;
  SourcePos pos;
  std::string name;   // as written; empty for Form::Value
  std::string upper;  // upper case
  std::optional<OptionValue> value;  // Assign, AssignCall, Value
  std::vector<OptionItem> items;     // Call, AssignCall, AssignList
  // DATA=name(options): the data set options of an input data set (Assign form).
  std::shared_ptr<const DatasetOptions> datasetOptions;

  bool Is(std::string_view upperName) const { return upper == upperName; }
  // The values of a parenthesized list: bare values and flag names as words.
  std::vector<OptionValue> ListValues() const;
};

// ---- global statements ----

struct LibnameStatement {
  StatementHead head;
  NameRef libref;    // at most 8 characters
  std::string path;  // the directory
  SourcePos pathPos;
};

struct OptionsStatement {
  StatementHead head;
  std::optional<bool> threads;              // THREADS / NOTHREADS
  std::optional<int> cpuCount;              // CPUCOUNT=n (1..1024); 0 for CPUCOUNT=ACTUAL
  std::optional<int> memSizeMb;             // MEMSIZE=n megabytes (16..1048576)
  std::optional<int> memLimitMb;            // MEMLIMIT=n megabytes (1..1048576)
  std::optional<std::string> validVarName;  // "V7" or "ANY"
  std::optional<int> lineSize;              // LINESIZE=n (64..256)
  std::vector<OptionItem> items;            // the options as written
};

struct TitleStatement {
  StatementHead head;
  int number = 1;      // TITLE = TITLE1 .. TITLE10
  bool clear = false;  // TITLEn; with no text clears lines n..10
  std::string text;    // several strings are joined by one blank
};

struct LetStatement {
  StatementHead head;
  std::string name;   // upper case
  SourcePos namePos;
  std::string value;  // resolved, leading and trailing blanks removed
};

struct PutStatement {
  StatementHead head;
  std::string text;  // resolved, leading and trailing blanks removed
};

using GlobalStatement =
    std::variant<LibnameStatement, OptionsStatement, TitleStatement, LetStatement, PutStatement>;

// ---- statements inside steps ----

// One piece of an effect: a name, one of the operators * | @ ( ), the ':' after a label, or the
// number after '@'.
struct EffectToken {
  enum class Kind { Name, Star, Bar, At, LParen, RParen, Number, Colon };
  Kind kind = Kind::Name;
  std::string text;  // as written (name literals: the name)
  SourcePos pos;
  bool literal = false;  // name literal
};

// One factor of an effect: [label ':'] name ['(' nested names ')'].
struct EffectFactor {
  std::optional<EffectToken> label;  // the name before ':'
  EffectToken name;
  std::vector<EffectToken> nested;   // names in parentheses, in the order written
};

// The factors between two '|' of an effect, crossed ('*'); a whole effect when there is no '|'.
struct EffectMember {
  std::vector<EffectFactor> factors;
};

// One effect of an effect list: a, a*b, a(b), a|b|c@2, x*y(z), lab: a*b (a label before a
// name). `text` is the effect as written without blanks ("a*b", "a(b c)", "a|b@2", "lab:a");
// `tokens` its pieces in order; `members` the same as a tree: one member for an effect, one per
// item of a bar list (a|b(c) has two), and the order after '@'.
struct EffectTerm {
  std::string text;
  SourcePos pos;
  std::vector<EffectToken> tokens;
  std::vector<EffectMember> members;
  std::optional<EffectToken> order;  // the number after '@'

  bool IsBarList() const { return members.size() > 1; }
};

struct ModelStatement {
  NameRef timeVar;
  bool hasCensor = false;
  NameRef censorVar;
  std::vector<double> censorValues;  // values in parentheses: time*status(0 2)
  SourcePos censorValuesPos;
  bool hasEquals = false;            // '=' present (the effect list may still be empty)
  std::vector<EffectTerm> effects;
  std::vector<OptionItem> options;   // after '/': ties=efron, dist=weibull, ...
};

struct RocStatement {
  enum class Form { Pred, Source, Effects };
  Form form = Form::Pred;
  std::optional<std::string> label;  // 'label' after ROC
  SourcePos labelPos;
  NameRef pred;                      // PRED=var
  OptionValue source;                // SOURCE=lib.name | name | 'path'
  bool storeInfo = false;            // SOURCE= ... / STOREINFO
  bool negate = false;               // PRED= ... / NEGATE: lower values mean higher risk
  std::vector<EffectTerm> effects;   // effects form
};

struct ByItem {
  NameRef var;
  bool descending = false;
};
struct ByStatement {
  std::vector<ByItem> vars;
  bool notSorted = false;
};

struct FreqStatement {
  NameRef var;
};

// A format as written: best12. 8.2 $10. datetime20. myfmt. $sexf. comma10.2
struct FormatRef {
  std::string text;       // as written
  std::string name;       // upper case, '$' included, width and dot removed: "BEST", "$SEXF", ""
  int width = 0;          // 0 when absent
  int decimals = -1;      // -1 when absent
  bool character = false; // '$' format
  SourcePos pos;
};
struct FormatAssignment {
  std::vector<NameRef> vars;
  std::optional<FormatRef> format;  // nothing: the variables lose their format
};
struct FormatStatement {
  std::vector<FormatAssignment> assignments;
};

struct LabelAssignment {
  NameRef var;
  std::string text;
};
struct LabelStatement {
  std::vector<LabelAssignment> labels;
};

// Options of a CLASS variable (in parentheses) or of the whole statement (after '/').
struct ClassOptions {
  std::optional<OptionValue> ref;     // REF='x' | REF=FIRST | REF=LAST | REF=number
  std::optional<std::string> param;   // upper case: REF, GLM, EFFECT, ...
  std::optional<std::string> order;   // upper case: DATA, FORMATTED, FREQ, INTERNAL
  bool descending = false;
  std::vector<OptionItem> items;      // as written
};
struct ClassVariable {
  NameRef var;
  ClassOptions options;
};
struct ClassStatement {
  std::vector<ClassVariable> vars;
  ClassOptions global;
};

// EFFECT name = SPLINE(x / nknots=3) and the other constructors.
struct EffectStatement {
  NameRef name;
  std::string constructor;  // upper case: SPLINE, POLYNOMIAL, COLLECTION, MULTIMEMBER, LAG
  SourcePos constructorPos;
  std::vector<OptionItem> args;     // before '/' (variables are Flag items)
  std::vector<OptionItem> options;  // after '/'
};

// A bound of a value range in PROC FORMAT.
struct RangeBound {
  enum class Kind { Number, String, Low, High, Missing };
  Kind kind = Kind::Number;
  double number = 0;
  std::string text;  // string value, or the number as written
};
// 1 | 'a' | 1-5 | low-<5 | 5<-high | low-high | other
struct FormatRange {
  bool other = false;
  RangeBound low, high;         // equal for a single value
  bool lowExclusive = false;    // 5<-high
  bool highExclusive = false;   // low-<5
  SourcePos pos;
};
struct ValueMapping {
  std::vector<FormatRange> ranges;  // 1,2,3='a'
  std::string label;
  SourcePos pos;
};
struct ValueStatement {
  NameRef name;             // without '$'
  bool character = false;   // VALUE $name
  std::vector<ValueMapping> mappings;
};

// OUTPUT OUT=ds XBETA=name: the per-observation output of a fitting step, as option items.
struct OutputStatement {
  std::vector<OptionItem> options;
};

using StatementBody =
    std::variant<ModelStatement, RocStatement, ByStatement, FreqStatement, FormatStatement,
                 LabelStatement, ClassStatement, EffectStatement, ValueStatement, OutputStatement>;

struct StepStatement {
  StatementHead head;
  StatementBody body;
};

// PROC name options; statements; RUN;
struct ProcStep {
  StatementHead head;      // the PROC keyword
  NameRef proc;            // procedure name; proc.upper is SURVROC, HAZFIT, AFTFIT or FORMAT
  std::vector<OptionItem> options;
  std::vector<StepStatement> statements;
  // Global statements written inside the step, in order; the caller executes them before the
  // step runs (so a TITLE inside the step applies to it).
  std::vector<GlobalStatement> globals;
  std::string terminator;  // "RUN", "QUIT", "" when ended by the next PROC or end of file
  SourcePos endPos;        // position of RUN/QUIT or of what ended the step
};

// ---- the DATA step ----

struct DataStatement;

// var = expression;
struct AssignStatement {
  NameRef var;
  Expr value;
};
// IF cond THEN statement; [ELSE statement;]
struct IfStatement {
  Expr condition;
  std::vector<DataStatement> then;       // one statement (a DO block is one statement)
  bool hasElse = false;
  std::vector<DataStatement> otherwise;  // likewise
};
// IF cond;  (the row goes on only when cond is true)
struct SubsetIfStatement {
  Expr condition;
};
// DO; ... END;
struct DoBlock {
  std::vector<DataStatement> body;
  bool closed = false;  // END seen
};
// DELETE;  (the row is not written; the next one starts)
struct DeleteStatement {};

struct DataStatement {
  StatementHead head;
  std::variant<AssignStatement, IfStatement, SubsetIfStatement, DoBlock, DeleteStatement> body;
};

// A data set named by DATA or SET, with its data set options.
struct DatasetRef {
  OptionValue name;  // Word (lib.name or name) or String (a path)
  DatasetOptions options;
};

// LENGTH var [$] n ...;
struct LengthSpec {
  NameRef var;
  bool character = false;
  int length = 8;
};

// DATA out[(options)]; SET in[(options)]; statements; RUN;
// The declarative statements (WHERE, KEEP, DROP, RENAME, LENGTH, FORMAT, LABEL) are gathered
// here wherever they stand; `program` holds the executable ones in order.
struct DataStep {
  StatementHead head;  // the DATA keyword
  DatasetRef out;
  bool hasSet = false;
  DatasetRef set;
  SourcePos setPos;
  std::optional<Expr> where;
  SourcePos wherePos;
  std::vector<DataStatement> program;
  bool hasKeep = false;
  std::vector<NameRef> keep;
  std::vector<NameRef> drop;
  std::vector<std::pair<NameRef, NameRef>> rename;
  std::vector<LengthSpec> lengths;
  std::vector<FormatAssignment> formats;
  std::vector<LabelAssignment> labels;
  std::vector<GlobalStatement> globals;  // as in ProcStep
  std::string terminator;                // "RUN" or "" (ended by the next step or end of file)
  SourcePos endPos;
};

using ScriptUnit = std::variant<LibnameStatement, OptionsStatement, TitleStatement, LetStatement,
                                PutStatement, ProcStep, DataStep>;

}  // namespace kav::runtime
