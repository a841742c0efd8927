// The effect-list event routine and its helpers: effect records, the effect order, bar-list
// expansion, chain addition with duplicate detection, display names and statement lists.
#include "effects/effects.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>

namespace kav::effects {

namespace {

std::string Upper(std::string_view s) {
  std::string u(s);
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Data set variables have positive numbers and take precedence. A constructed-effect name at index
// k of eftNames maps to -(k + 2), so the first one is -2. An unknown name gives 0. Names match
// regardless of case.
int HostFindVarNum(EffParse* p, std::string_view name) {
  if (p->data != nullptr) {
    int num = 0;
    if (host::xvfind(p->data, name.data(), static_cast<int>(name.size()), &num) == 0 && num > 0) return num;
  }
  const std::string u = Upper(name);
  for (std::size_t k = 0; k < p->eftNames.size(); ++k)
    if (Upper(p->eftNames[k]) == u) return -static_cast<int>(k) - 2;
  return 0;
}

std::string HostFindVarName(EffParse* p, int number) {
  if (number < -1) {
    // Inverse of the negative numbering: -3 maps to index 1. An index past the list, and the
    // numbers 0 and -1, give an empty name.
    const auto k = static_cast<std::size_t>(-number - 2);
    return k < p->eftNames.size() ? p->eftNames[k] : std::string();
  }
  if (p->data == nullptr || number <= 0) return {};
  host::VarDesc v;
  if (host::xvname(p->data, number, &v) != 0 || v.name == nullptr) return {};
  return std::string(v.name, static_cast<std::size_t>(v.nameLen));
}

// Inserts x into the sorted list; `merge` drops x when already present.
void InsertElemInList(std::vector<int>& list, int x, bool merge) {
  // lower_bound keeps the list sorted. Without merge, a repeat goes in next to its equal.
  const auto it = std::lower_bound(list.begin(), list.end(), x);
  if (merge && it != list.end() && *it == x) return;
  list.insert(it, x);
}

bool Contains(const std::vector<int>& l, int x) { return std::find(l.begin(), l.end(), x) != l.end(); }

// A shorter list orders first and lists of equal length compare element by element, which gives
// the effect tree a total order.
int CompareLists(const std::vector<int>& a, const std::vector<int>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
  return 0;
}

// Two effects that are equal under strict comparison count as one key, and this is how the tree
// finds duplicates.
struct ByOrder {
  bool operator()(const Effect* a, const Effect* b) const {
    int order = 0;
    EqualEffects(*a, *b, true, &order);
    return order < 0;
  }
};

}  // namespace

struct EffParseImpl {
  // owned keeps the chain members alive. tree and the chain pointers refer into it.
  std::vector<std::unique_ptr<Effect>> owned;  // chain members
  std::set<Effect*, ByOrder> tree;             // the effect tree
  std::set<std::string> names;                 // display names in use (upper case)
  std::unique_ptr<Effect> cur;                 // effect in progress
  int lastNested = 0;
  // Bar list under construction.
  bool barActive = false;
  // One count for each bar-item class 0 to 7. BarOrder reads them to tell whether a bar list is in
  // progress.
  int counters[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int maxOrder = 0;
  int barGroups = 0;
  std::vector<std::unique_ptr<Effect>> members;
};

EffParse::EffParse(host::DataSet* d)
    : data(d), FindVarNum(HostFindVarNum), FindVarName(HostFindVarName), impl(std::make_unique<EffParseImpl>()) {}
EffParse::~EffParse() = default;

// The fields are compared in a fixed order and the first difference decides. The return value is 0
// when the effects are equal and 1 otherwise; the sign of the difference goes to *order. Strict
// mode also separates response effects by code.
int EqualEffects(const Effect& a, const Effect& b, bool strict, int* order) {
  int c = CompareLists(a.cont, b.cont);
  if (c == 0) c = CompareLists(a.crossed, b.crossed);
  if (c == 0) c = CompareLists(a.nested, b.nested);
  if (c == 0) c = CompareLists(a.nestedByValue, b.nestedByValue);
  if (c == 0 && a.nestedValues.size() != b.nestedValues.size()) c = a.nestedValues.size() < b.nestedValues.size() ? -1 : 1;
  // Full value texts: two values that agree in their first 16 characters stay distinct.
  for (std::size_t k = 0; c == 0 && k < a.nestedValues.size(); ++k) {
    const int r = a.nestedValues[k].compare(b.nestedValues[k]);
    if (r != 0) c = r < 0 ? -1 : 1;
  }
  if (c == 0 && a.kind != b.kind) c = a.kind < b.kind ? -1 : 1;
  if (c == 0 && strict && b.kind == kEffResponse && a.code != b.code) c = a.code < b.code ? -1 : 1;
  if (order != nullptr) *order = c;
  return c == 0 ? 0 : 1;
}

namespace {

void Fail(EffParse* p, int number, const EffToken& t, std::string_view what, int status = kEffStop) {
  // status only rises, so the most severe failure is the one kept.
  host::xpmlog(kCatEff, number, t.line, t.column, what);
  p->status = std::max(p->status, status);
}

int Components(const Effect& e) {
  // A by-value nesting counts twice, once for its variable and once for its value.
  return static_cast<int>(e.cont.size() + e.crossed.size() + e.nested.size() + 2 * e.nestedByValue.size());
}

// Makes `name` unique among the names of the parse: a repeat gets the smallest counter 2, 3,
// ... written after the name cut so that the whole fits in the name limit.
std::string UniqueName(EffParse* p, const std::string& name) {
  auto& used = p->impl->names;
  if (used.insert(Upper(name)).second) return name;
  for (int k = 2;; ++k) {
    const std::string digits = std::to_string(k);
    // Leaves at least one character of the name. Example: with nameLimit 8 and "AGEGROUP" taken, k
    // = 2 gives room 7 and the name "AGEGROU2".
    const std::size_t room = static_cast<std::size_t>(std::max(p->nameLimit, static_cast<int>(digits.size()) + 1)) - digits.size();
    std::string cand = name.substr(0, std::min(name.size(), room)) + digits;
    if (used.insert(Upper(cand)).second) return cand;
  }
}

void AddEffToList(EffParse* p, const Effect* e) {
  // stmtKind is clamped into the lists' range. The pointer check keeps each effect once, at its
  // first appearance.
  auto& list = p->lists[std::clamp(p->stmtKind, 0, kStmtKinds - 1)];
  for (const Effect* x : list)
    if (x == e) return;
  list.push_back(e);
}

// Adds the effect to the chain unless an equal one is there; returns the chain member.
Effect* AddEffToChain(EffParse* p, std::unique_ptr<Effect> e) {
  auto& im = *p->impl;
  const auto it = im.tree.find(e.get());
  // On a duplicate, the incoming effect is destroyed when e goes out of scope, and the caller gets
  // the existing member.
  if (it != im.tree.end()) {
    if (p->debug) host::Ops().logText("Duplicate");
    return *it;
  }
  if (p->debug) host::Ops().logText("    New effect -- add it to the effect chain");
  Effect* raw = e.get();
  // Indices follow chain order, starting from the parse's count.
  raw->index = p->count++;
  if (p->tail != nullptr) p->tail->next = raw;
  else p->head = raw;
  p->tail = raw;
  im.tree.insert(raw);
  im.owned.push_back(std::move(e));
  // Naming happens after the tree insertion; this is safe because the tree's order does not read
  // the name.
  FillEffName(p, raw);
  return raw;
}

// Number of crossings of n members up to order k, saturated above the limit.
std::int64_t BarEffectCount(std::int64_t n, std::int64_t k) {
  // Sums C(n, i) for i = 1 to min(n, k). Example: n = 3 and k = 2 give 3 + 3 = 6.
  std::int64_t total = 0, c = 1;
  for (std::int64_t i = 1; i <= std::min(n, k); ++i) {
    c = c * (n - i + 1) / i;  // exact: C(n, i) from C(n, i - 1)
    total += c;
    if (total > kMaxBarEffects || c > kMaxBarEffects) return kMaxBarEffects + 1;
  }
  return total;
}

void AddBarEffects(EffParse* p, const EffToken& t) {
  auto& im = *p->impl;
  if (im.members.empty()) {
    if (p->debug) host::Ops().logText("AddBarEffects: barhead is null");
    return;
  }
  const int group = im.barGroups++;
  const std::int64_t n = static_cast<std::int64_t>(im.members.size());
  // maxOrder 0 means no limit, so every crossing up to all n members is allowed.
  const std::int64_t k = im.maxOrder > 0 ? im.maxOrder : n;
  if (BarEffectCount(n, k) > kMaxBarEffects) {
    Fail(p, kMsgTooManyEffects, t, std::to_string(kMaxBarEffects));
    return;
  }
  struct Item {
    Effect* e;
    int order;
  };
  std::vector<Item> result;
  // Each member is added, then crossed with every effect built before it whose order stays within
  // k. Example: A|B|C@2 gives A, B, A*B, C, A*C, B*C; A*B*C would have order 3 and is discarded.
  for (auto& mem : im.members) {
    // The member's variables are copied before it moves into the chain; the chain may also return
    // an older equal effect in its place.
    const Effect member = *mem;
    const std::size_t before = result.size();
    mem->barGroup = group;
    result.push_back({AddEffToChain(p, std::move(mem)), 1});
    for (std::size_t r = 0; r < before; ++r) {
      if (result[r].order + 1 > k) {
        if (p->debug) host::Ops().logText("CrossEffects: discarded effect");
        continue;
      }
      auto copy = std::make_unique<Effect>(*result[r].e);
      // The copy is unlinked and its name and label are cleared, so FillEffName composes a new
      // name from its variables.
      copy->next = nullptr;
      copy->name.clear();
      copy->label.clear();
      copy->barGroup = group;
      // merge drops the variables the two share. By-value nestings are appended without any check.
      for (int x : member.cont) InsertElemInList(copy->cont, x, true);
      for (int x : member.crossed) InsertElemInList(copy->crossed, x, true);
      for (int x : member.nested) InsertElemInList(copy->nested, x, true);
      for (std::size_t v = 0; v < member.nestedByValue.size(); ++v) {
        copy->nestedByValue.push_back(member.nestedByValue[v]);
        copy->nestedValues.push_back(member.nestedValues[v]);
      }
      copy->kind = std::max(copy->kind, member.kind);
      // An effect cannot be crossed with a variable it is nested in (A|B(A) gives A and B(A)).
      bool selfNested = false;
      for (int x : copy->nested) selfNested |= Contains(copy->crossed, x) || Contains(copy->cont, x);
      if (selfNested) continue;
      result.push_back({AddEffToChain(p, std::move(copy)), result[r].order + 1});
    }
  }
  // The statement list receives the bar effects only after all of them exist, in the order they
  // were produced.
  for (const Item& it : result) AddEffToList(p, it.e);
  im.members.clear();
}

}  // namespace

// A label wins and no components gives "Intercept". Otherwise the name is built like "A*B(C D=v)",
// with the cut values.
void FillEffName(EffParse* p, Effect* e) {
  if (!e->label.empty()) {
    e->name = UniqueName(p, e->label);
    return;
  }
  if (Components(*e) == 0) {
    e->name = UniqueName(p, "Intercept");
    return;
  }
  std::vector<std::string> parts;  // cont, crossed, nested, then nested-by-value names
  for (int v : e->cont) parts.push_back(p->FindVarName(p, v));
  for (int v : e->crossed) parts.push_back(p->FindVarName(p, v));
  const std::size_t nHead = parts.size();
  for (int v : e->nested) parts.push_back(p->FindVarName(p, v));
  std::vector<std::string> values;
  for (std::size_t k = 0; k < e->nestedByValue.size(); ++k) {
    parts.push_back(p->FindVarName(p, e->nestedByValue[k]));
    values.push_back(e->nestedValues[k].substr(0, kNestedValueWidth));
  }
  const auto compose = [&](std::size_t cap) {
    std::string s;
    for (std::size_t k = 0; k < nHead; ++k) s += parts[k].substr(0, cap) + "*";
    const bool nesting = parts.size() > nHead;
    if (nesting) {
      // The last '*' becomes the opening parenthesis of the nesting.
      if (!s.empty()) s.back() = '(';
      else s = "(";
      const std::size_t nNest = e->nested.size();
      for (std::size_t k = 0; k < nNest; ++k) s += (k ? "*" : "") + parts[nHead + k].substr(0, cap);
      for (std::size_t k = 0; k < values.size(); ++k)
        s += (k || nNest ? " " : "") + parts[nHead + nNest + k].substr(0, cap) + "=" + values[k];
      s += ")";
    } else if (!s.empty()) {
      s.pop_back();
    }
    return s;
  };
  // Starts from the longest component's length. Example with nameLimit 8 and parts LONGVAR and
  // OTHER: cap 7, 6, 5 and 4 are all too long, and cap 3 gives "LON*OTH".
  std::size_t cap = 0;
  for (const auto& s : parts) cap = std::max(cap, s.size());
  std::string name = compose(cap);
  // Shorten the component names evenly until the whole name fits.
  while (static_cast<int>(name.size()) > p->nameLimit && cap > 1) name = compose(--cap);
  // The values are never shortened by cap, so the name can still be too long at cap 1; it is then
  // cut to the limit.
  if (static_cast<int>(name.size()) > p->nameLimit) name.resize(static_cast<std::size_t>(p->nameLimit));
  e->name = UniqueName(p, name);
}

void PrintEffect(EffParse* p, const Effect& e) {
  // Response-list effects are shown as _RESPONSE_ instead of their name.
  std::string s = "Effect " + std::to_string(e.index) + ": " + (e.code == kEffResponseCode ? "_RESPONSE_" : e.name);
  const auto list = [&](const char* title, const std::vector<int>& l) {
    s += title;
    for (int v : l) s += " " + p->FindVarName(p, v);
  };
  list(" Cont  vars:", e.cont);
  list(" Cross vars:", e.crossed);
  list(" Nest  vars:", e.nested);
  list(" Nestv vars:", e.nestedByValue);
  s += " Nestv values:";
  for (const auto& v : e.nestedValues) s += " " + v;
  host::Ops().logText(s);
}

int zeffNames(EffParse* p, const std::vector<EffToken>& names) {
  p->namesCollected = true;
  for (const EffToken& t : names) {
    const std::string u = Upper(t.text);
    int num = 0;
    // A name that is a variable of the data set, or that repeats an earlier one regardless of
    // case, is refused. Later names are still checked.
    if (p->data != nullptr && host::xvfind(p->data, t.text.data(), static_cast<int>(t.text.size()), &num) == 0 && num > 0) {
      Fail(p, kMsgEffectNameIsVar, t, t.text);
      continue;
    }
    bool twice = false;
    for (const auto& n : p->eftNames) twice |= Upper(n) == u;
    if (twice) {
      Fail(p, kMsgEffectNameTwice, t, t.text);
      continue;
    }
    p->eftNames.emplace_back(t.text);
  }
  return p->status;
}

namespace {

// The building steps of an effect list, shared by the event routine and the syntax-tree reader.
// Each does nothing but release what is in progress once the statement is rejected.
bool Stopped(EffParse* p) {
  // Any status other than running discards the effect and the bar members in progress. The default
  // event relies on this.
  if (p->status == kEffRunning) return false;
  p->impl->cur.reset();
  p->impl->members.clear();
  return true;
}

void StartEffect(EffParse* p, const EffToken& t) {
  if (Stopped(p)) return;
  EffParseImpl& im = *p->impl;
  // Replaces any unfinished effect, and clears lastNested so that a value cannot attach to a
  // nesting from an earlier effect.
  im.cur = std::make_unique<Effect>();
  im.cur->line = t.line;
  im.cur->column = t.column;
  im.lastNested = 0;
}

// A crossed variable or constructed-effect name; with follow ':' the effect's label, which must
// come before its first variable.
void AddCrossed(EffParse* p, const EffToken& t) {
  if (Stopped(p) || !p->impl->cur) return;
  Effect& e = *p->impl->cur;
  if (t.follow == ':') {
    // A label must come before the effect's first variable.
    if (Components(e) > 0) {
      Fail(p, kMsgMisplacedLabel, t, t.text);
      return;
    }
    e.label = std::string(t.text);
    return;
  }
  const int num = p->FindVarNum(p, t.text);
  if (num == 0) {
    Fail(p, kMsgUnknownVar, t, t.text);
    return;
  }
  // A negative number below -1 is a constructed-effect name.
  if (num < -1) e.kind = kEffConstructed;
  // Repeats stay: x*x is the square of x.
  InsertElemInList(e.crossed, num, false);
}

void AddNested(EffParse* p, const EffToken& t) {
  if (Stopped(p) || !p->impl->cur) return;
  EffParseImpl& im = *p->impl;
  Effect& e = *im.cur;
  const int num = p->FindVarNum(p, t.text);
  if (num == 0) {
    Fail(p, kMsgUnknownVar, t, t.text);
    return;
  }
  // A variable may appear only once in an effect, whatever its role.
  if (Contains(e.crossed, num) || Contains(e.cont, num) || Contains(e.nested, num) || Contains(e.nestedByValue, num)) {
    Fail(p, kMsgRepeatedVar, t, t.text);
    return;
  }
  InsertElemInList(e.nested, num, false);
  im.lastNested = num;
}

void AddNestedValue(EffParse* p, const EffToken& t) {
  if (Stopped(p)) return;
  EffParseImpl& im = *p->impl;
  // A value needs a nested variable just before it. Resetting lastNested makes a second value
  // without a new variable do nothing.
  if (!im.cur || im.lastNested == 0) return;
  Effect& e = *im.cur;
  const auto it = std::find(e.nested.begin(), e.nested.end(), im.lastNested);
  // The variable moves from the plain nested list to the by-value list, paired with its value
  // text.
  if (it != e.nested.end()) e.nested.erase(it);
  e.nestedByValue.push_back(im.lastNested);
  e.nestedValues.emplace_back(t.text);
  im.lastNested = 0;
}

// End of an effect: a member of the bar list in progress, or a new effect of the chain.
void EndEffect(EffParse* p, const EffToken& t) {
  if (Stopped(p)) return;
  EffParseImpl& im = *p->impl;
  if (!im.cur) return;
  if (p->modelKind == kModelResponseList && p->responseList) im.cur->code = kEffResponseCode;
  if (im.barActive) {
    // A bar member may hold at most one continuous or crossed variable.
    if (im.cur->cont.size() + im.cur->crossed.size() > 1) {
      Fail(p, kMsgSimpleRequired, EffToken{t.text, im.cur->line, im.cur->column}, t.text);
      return;
    }
    // Bar members wait for BarEnd; only then are they crossed and added.
    im.members.push_back(std::move(im.cur));
    return;
  }
  Effect* e = AddEffToChain(p, std::move(im.cur));
  AddEffToList(p, e);
}

void CompleteEffect(EffParse* p) {
  if (Stopped(p)) return;
  // The effect printed is the chain's tail, which is an earlier effect when the last one was a
  // duplicate.
  if (p->debug && p->tail != nullptr) PrintEffect(p, *p->tail);
}

void ResetBar(EffParseImpl& im) {
  std::fill(std::begin(im.counters), std::end(im.counters), 0);
  im.maxOrder = 0;
}

// An item of a bar list; `itemClass` (0-7) is counted per class.
void BarItem(EffParse* p, double itemClass) {
  if (Stopped(p)) return;
  EffParseImpl& im = *p->impl;
  // The first item of a bar list resets the counters and the order limit.
  if (!im.barActive) {
    ResetBar(im);
    im.barActive = true;
  }
  ++im.counters[std::clamp(static_cast<int>(itemClass), 0, 7)];
}

// The order after '@' (t.value): allowed only after the items of a bar list.
void BarOrder(EffParse* p, const EffToken& t) {
  if (Stopped(p)) return;
  EffParseImpl& im = *p->impl;
  bool any = false;
  for (int c : im.counters) any |= c != 0;
  // All counters at zero means no bar list is in progress; BarEnd resets them, so an order after a
  // plain effect is refused.
  if (!any) {
    im.maxOrder = 0;
    Fail(p, kMsgBadOrder, t, t.text);
    return;
  }
  const double v = std::trunc(t.value);
  // The order is truncated. A value below 1 or beyond the int range becomes 0, which means no
  // limit. Example: 2.7 gives 2.
  im.maxOrder = v >= 1 && v < 2147483647.0 ? static_cast<int>(v) : 0;
}

void BarEnd(EffParse* p, const EffToken& t) {
  if (Stopped(p)) return;
  EffParseImpl& im = *p->impl;
  AddBarEffects(p, t);
  im.barActive = false;
  ResetBar(im);
}

void NotAllowed(EffParse* p, const EffToken& t, bool effectStatement) {
  // Reported only once the chain holds an effect. The message names the EFFECT statement, FACTORS,
  // the CLASS list or DIRECT.
  if (Stopped(p) || p->head == nullptr) return;
  const char* what = effectStatement            ? "EFFECT"
                     : p->factorsValue != 0     ? "FACTORS"
                     : p->listKind == kListClass ? "CLASS"
                                                 : "DIRECT";
  Fail(p, kMsgNotAllowed, t, what);
}

EffToken Tok(const runtime::EffectToken& t, char follow = 0) {
  EffToken e;
  e.text = t.text;
  e.line = t.pos.line;
  e.column = t.pos.column;
  e.literal = t.literal;
  e.follow = follow;
  return e;
}

// The first token of a member: its label, or the name of its first factor.
EffToken FirstToken(const runtime::EffectMember& m) {
  const runtime::EffectFactor& f = m.factors.front();
  // Callers make sure factors is not empty.
  return Tok(f.label ? *f.label : f.name);
}

// The factors of one member, in the order written: label, crossed name, the names it is nested in.
void ReadFactors(EffParse* p, const runtime::EffectMember& m) {
  for (const runtime::EffectFactor& f : m.factors) {
    if (f.label) AddCrossed(p, Tok(*f.label, ':'));
    AddCrossed(p, Tok(f.name));
    for (const runtime::EffectToken& n : f.nested) AddNested(p, Tok(n));
  }
}

void ReadOrder(EffParse* p, const runtime::EffectToken& order) {
  EffToken o = Tok(order);
  // Text that is not a number reads as 0, which means no limit.
  o.value = std::atof(order.text.c_str());
  BarOrder(p, o);
}

}  // namespace

void ReadEffectList(EffParse* p, const std::vector<runtime::EffectTerm>& terms) {
  for (const runtime::EffectTerm& term : terms) {
    // Drives the same steps as the event routine. Each bar member counts as an item of class 0,
    // and the order is read before BarEnd so that AddBarEffects sees it.
    if (term.members.empty() || term.members.front().factors.empty()) continue;
    const EffToken first = FirstToken(term.members.front());
    if (!term.IsBarList()) {
      StartEffect(p, first);
      ReadFactors(p, term.members.front());
      EndEffect(p, first);
      CompleteEffect(p);
      if (term.order) ReadOrder(p, *term.order);  // refused: an order needs a bar list
      continue;
    }
    for (const runtime::EffectMember& m : term.members) {
      if (m.factors.empty()) continue;
      const EffToken head = FirstToken(m);
      BarItem(p, 0);
      StartEffect(p, head);
      ReadFactors(p, m);
      EndEffect(p, head);
    }
    if (term.order) ReadOrder(p, *term.order);
    BarEnd(p, first);
    CompleteEffect(p);
  }
}

void zeffect(EffParse* p, const EffToken& t, int event) {
  switch (event) {
    case kEvStart: StartEffect(p, t); break;
    case kEvCrossed: AddCrossed(p, t); break;
    case kEvNested: AddNested(p, t); break;
    case kEvNestedValue: AddNestedValue(p, t); break;
    case kEvEnd: EndEffect(p, t); break;
    case kEvComplete: CompleteEffect(p); break;
    case kEvBarEnd: BarEnd(p, t); break;
    case kEvStoreA:
    case kEvStoreB:
    case kEvStoreC:
      // The three store events fill stored[0..2] by their offset from kEvStoreA.
      if (!Stopped(p)) p->stored[event - kEvStoreA] = t.value;
      break;
    case kEvBarItem: BarItem(p, t.value); break;
    case kEvNotAllowed:
    case kEvNotAllowedEffect: NotAllowed(p, t, event == kEvNotAllowedEffect); break;
    case kEvOrder: BarOrder(p, t); break;
    case kEvFactors:
      if (!Stopped(p)) p->factorsValue = t.value;
      break;
    default:
      Stopped(p);
      break;
  }
}

}  // namespace kav::effects
