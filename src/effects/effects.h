// Effect-list parser: reads the effect lists of the statement parser's syntax tree
// (`ReadEffectList`), or takes them event by event from a host parser (`zeffect`). It assembles
// effect records (continuous, crossed, nested and nested-by-value members), expands bar lists
// (A|B|C@2), detects duplicate effects by the effect order, builds display names, and keeps the
// effects of a statement in a chain and in per-statement lists. Errors are logged in catalog 174
// with the line and column of the offending token and stop the statement (status 2000).
//
//   EffParse p(data);                       // data: the open input data set
//   zeffNames(&p, names);                   // EFFECT statement names of the step
//   ReadEffectList(&p, modelStatement.effects);   // or runtime::ParseEffectList("a b*c")
//   for (const Effect* e = p.head; e; e = e->next) ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "runtime/language/script_ast.h"

namespace kav::effects {

// Events of an effect list (the host parser's event codes).
enum EffEvent : int {
  kEvStart = 0,             // start of an effect
  kEvCrossed = 1,           // a crossed variable or constructed-effect name
  kEvNested = 2,            // a variable the effect is nested in
  kEvNestedValue = 3,       // a value the last nested variable is fixed at
  kEvEnd = 4,               // end of an effect
  kEvComplete = 5,          // the chain element is complete
  kEvBarEnd = 6,            // end of a bar list: expand it
  kEvStoreA = 7,            // events 7-9 keep the token's value
  kEvStoreB = 8,
  kEvStoreC = 9,
  kEvBarItem = 10,          // an item of a bar list (token value: item class 0-7)
  kEvNotAllowed = 11,       // effects are not allowed in this list
  kEvOrder = 12,            // order suffix of a bar list (@n)
  kEvFactors = 13,          // token value kept: non-zero names the list "FACTORS"
  kEvNotAllowedEffect = 14, // effects are not allowed in an EFFECT statement list
  kEvNothing = 15,
  kEvPoolsUp = 16,
  kEvPoolsDown = 17,
};

// Statement kinds that keep their own effect lists.
enum EffStmtKind : int {
  kStmtModel = 0,
  kStmtContrast,
  kStmtEstimate,
  kStmtSlice,
  kStmtRestrict,
  kStmtTest,
  kStmtKinds
};

// Kinds of an effect (Effect::kind).
enum EffKind : int {
  kEffPlain = 0,        // variables only
  kEffConstructed = 1,  // carries a constructed-effect (EFFECT statement) term
  kEffResponse = 3,     // response side of a MODEL statement: compared with its code too
};

// Effect::code of the response effect of a MODEL statement.
inline constexpr int kEffResponseCode = 4342;

// EffParse::listKind: the list the events come from (names event 11's message).
enum EffListKind : int { kListDirect = 0, kListClass = 1 };

// EffParse::modelKind: a MODEL statement whose effect list is the response.
inline constexpr int kModelResponseList = 4;

// Statuses of the parse context.
inline constexpr int kEffRunning = 0;     // the statement is being read, no error so far
inline constexpr int kEffStop = 2000;       // the statement is not valid; later events only release
inline constexpr int kEffStopSevere = 1012;

// Message numbers of catalog 174 issued here.
inline constexpr int kCatEff = host::kEffectCatalog;
inline constexpr int kMsgRepeatedVar = 1;
inline constexpr int kMsgNotAllowed = 5;
inline constexpr int kMsgSimpleRequired = 7;
inline constexpr int kMsgBadOrder = 16;
inline constexpr int kMsgTooManyEffects = 21;
inline constexpr int kMsgEffectNameTwice = 22;
inline constexpr int kMsgEffectNameIsVar = 30;
inline constexpr int kMsgUnknownVar = 31;
inline constexpr int kMsgMisplacedLabel = 93;

// The largest number of effects one bar list may produce. A bar list of n members up to order
// k makes sum_{i<=k} C(n, i) crossings; the count is taken before anything is expanded, so
// A1|A2|...|A40 is refused at once instead of exhausting memory.
inline constexpr std::int64_t kMaxBarEffects = 65536;

// Width of a nested value in display names; the full value is kept for comparisons.
inline constexpr int kNestedValueWidth = 16;

// One token handed over with an event: its text as written (name literals: the name), where it
// stands, its numeric value (events 10, 12, 13), and the punctuation that follows it (':' marks
// a label).
struct EffToken {
  std::string_view text;
  int line = 0;
  int column = 0;
  double value = 0;
  bool literal = false;
  char follow = 0;
};

// One effect. Variables are 1-based host variable numbers; numbers below -1 are constructed
// effects (index -n-2 into the parse context's constructed-effect names). Lists are sorted.
struct Effect {
  std::vector<int> cont;
  std::vector<int> crossed;
  std::vector<int> nested;
  std::vector<int> nestedByValue;
  std::vector<std::string> nestedValues;  // full value texts, paired with nestedByValue
  int kind = kEffPlain;                   // EffKind
  int code = 0;                           // kEffResponseCode: the response effect of a MODEL statement
  std::string name;                       // display name, unique within the parse
  std::string label;                      // label written before the effect ("lab: A*B")
  int barGroup = -1;                      // bar list it came from
  int line = 0, column = 0;               // first token of the effect
  Effect* next = nullptr;                 // chain link
  int index = 0;                          // position in the chain
};

// Orders two effects: compares counts then elements of the continuous, crossed, nested and
// nested-by-value lists, the nested values, the kinds, and in strict mode the codes when the
// second effect is of kind 3. Returns 0 when equal; *order receives -1, 0 or 1.
int EqualEffects(const Effect& a, const Effect& b, bool strict, int* order);

struct EffParseImpl;

// Effect-parse context: one per statement list being parsed.
struct EffParse {
  explicit EffParse(host::DataSet* data);
  ~EffParse();
  EffParse(const EffParse&) = delete;
  EffParse& operator=(const EffParse&) = delete;

  host::DataSet* data;
  // Variable lookups: FindVarNum gives the number of a name (input data first, then the
  // constructed effects; 0 when unknown); FindVarName the name of a number.
  int (*FindVarNum)(EffParse* p, std::string_view name);
  std::string (*FindVarName)(EffParse* p, int number);
  int stmtKind = kStmtModel;
  int listKind = kListDirect;        // EffListKind (names event 11's message)
  int modelKind = 0;                 // kModelResponseList: the effect list is the response
  bool responseList = false;
  double factorsValue = 0;           // event 13
  double stored[3] = {0, 0, 0};      // events 7-9
  std::vector<std::string> eftNames; // constructed-effect names (EFFECT statements)
  bool namesCollected = false;
  int nameLimit = 20;                // longest effect name kept
  bool debug = false;
  int status = 0;                    // 0, kEffStop or kEffStopSevere
  Effect* head = nullptr;            // effect chain
  Effect* tail = nullptr;
  int count = 0;
  std::vector<const Effect*> lists[kStmtKinds];  // per statement kind, names unique

  std::unique_ptr<EffParseImpl> impl;
};

// The event routine, for a host parser that reports an effect list event by event.
void zeffect(EffParse* p, const EffToken& token, int event);

// An effect list as the statement parser's syntax tree gives it (MODEL or ROC statement, or
// runtime::ParseEffectList for a text): each effect, or each member of a bar list, is built
// from the tree's factors in the order written, with the same checks, messages and positions as
// the events would give. Later terms only release once the statement is rejected (p->status).
void ReadEffectList(EffParse* p, const std::vector<runtime::EffectTerm>& terms);

// Records the names of the step's EFFECT statements: a name that is a variable of the input
// data logs 174/30, a name given twice 174/22 (status kEffStop). Returns the status.
[[nodiscard]] int zeffNames(EffParse* p, const std::vector<EffToken>& names);

// Builds the display name of an effect (exposed for tests).
void FillEffName(EffParse* p, Effect* e);

// Debug print of one effect into the host log.
void PrintEffect(EffParse* p, const Effect& e);

}  // namespace kav::effects
