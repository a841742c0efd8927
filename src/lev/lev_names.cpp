// Parameter names and labels of design columns: a name joins the effect's components (names of
// continuous members, variable name + level text of class members, generated level names of
// the reference-free codings), a label the long forms; then names are made unique.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lev/lev.h"
#include "lev/lev_internal.h"
#include "numeric/text.h"

namespace kav::lev {

using detail::Alloc;

namespace {

// Copies the first detail::StripLen(s, len) characters of s; a null pointer gives an empty string,
// so callers need not check.
std::string Stripped(const char* s, int len) {
  if (s == nullptr) return {};
  return std::string(s, static_cast<std::size_t>(detail::StripLen(s, len)));
}

std::string ShortName(const VarDesc* v) {
  return v != nullptr ? Stripped(v->name, v->nameLen) : std::string();
}

std::string LongName(const VarDesc* v) {
  if (v == nullptr) return {};
  // The variable's label wins when it is present and non-empty; otherwise the short name is used.
  // Either is cut to 256 characters, the label length cap used throughout this file.
  if (v->label != nullptr && v->labelLen > 0) return Stripped(v->label, v->labelLen).substr(0, 256);
  return ShortName(v).substr(0, 256);
}

// Generated level prefixes of the reference-free parameterizations; null = formatted levels.
const char* GeneratedPrefix(int code) {
  // Only these six parameterizations get generated level names; any other code returns null, so
  // ClassNames falls back to the formatted level texts.
  switch (code) {
    case kParamOrthEffect: return "OEFF";
    case kParamOrthReference: return "OREF";
    case kParamPolynomial: return "POLY";
    case kParamOrthPolynomial: return "OPOLY";
    case kParamOrthOrdinal: return "OORD";
    case kParamOrthStep: return "OBATH";
    default: return nullptr;
  }
}

struct LevelName {
  std::string shortText;  // at most 32 characters, a valid name piece
  std::string longText;   // at most 256 characters
};

// A name-class record: a variable's names and one level record per level (or column).
struct NameClass {
  std::string shortName;
  std::string longName;
  // Copied from the class variable's labelWidth when positive; Component reserves max(2,
  // levelWidth) characters for the level, so -1 reserves 2.
  int levelWidth = -1;  // -1 when not fixed
  std::vector<LevelName> levels;
};

// zmzname edits the text in place and returns the length to keep, so the string is cut to that
// length.
std::string ValidPiece(std::string text) {
  if (text.empty()) return text;
  const int n = zmzname(text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

NameClass ClassNames(const LevClassVar& cv) {
  NameClass nc;
  nc.shortName = ShortName(cv.var);
  nc.longName = LongName(cv.var);
  nc.levelWidth = cv.labelWidth > 0 ? cv.labelWidth : -1;
  const char* prefix = GeneratedPrefix(cv.param);
  for (int l = 0; l < cv.nLevels; ++l) {
    LevelName ln;
    if (prefix != nullptr) {
      // Generated names ignore the level text and use the 1-based level number. For example, level
      // index 2 under POLY gives "POLY3" as the short text and "POLY 3" as the long text.
      ln.shortText = prefix + std::to_string(l + 1);
      ln.longText = std::string(prefix) + " " + std::to_string(l + 1);
    } else {
      // Each level text is fmtLen wide. The short piece is cut to 32 characters before ValidPiece,
      // so the short text never exceeds 32.
      const std::string t = Stripped(cv.levelText[l], cv.fmtLen);
      ln.longText = t.substr(0, 256);
      ln.shortText = ValidPiece(t.substr(0, 32));
    }
    nc.levels.push_back(std::move(ln));
  }
  return nc;
}

// Level records of an effect variable: multimember columns by their level texts, polynomial
// columns by their monomials ("x", "x^2", "x*y"), lag columns by the lagged variable's levels
// (as its main-effect columns), spline columns by number.
NameClass EftVarNames(const LevModel* m, const LevEftVar& ev, const std::vector<NameClass>& classNames) {
  NameClass nc;
  nc.shortName = Stripped(ev.name, ev.nameLen).substr(0, 32);
  nc.longName = Stripped(ev.name, ev.nameLen).substr(0, 256);
  std::vector<std::string> poly;
  // Monomial labels are built only when the term table is present; otherwise polynomial columns
  // fall through to plain numbers below.
  if (ev.type == kEftPolynomial && ev.poly != nullptr && ev.poly->termEnd != nullptr) {
    const PolyControl& pc = *ev.poly;
    const int n = ev.nContMembers;
    std::vector<std::vector<int>> exps;
    // Seeds one first-degree monomial per member as an exponent vector. With two members x and y,
    // this gives (1,0) and (0,1).
    for (int j = 0; j < n; ++j) {
      exps.emplace_back(static_cast<std::size_t>(n), 0);
      exps.back()[static_cast<std::size_t>(j)] = 1;
    }
    // For each higher degree k and member j, every term from termStart[k*n+j] up to termEnd[k] is
    // copied and its j exponent raised by one. Appending in this order keeps exps[c] aligned with
    // column c. The term is copied into e first because push_back may reallocate exps.
    for (int k = 1; k < std::max(pc.degree, 1); ++k)
      for (int j = 0; j < n; ++j)
        for (int t = pc.termStart[k * n + j]; t < pc.termEnd[k]; ++t) {
          std::vector<int> e = exps[static_cast<std::size_t>(t)];
          ++e[static_cast<std::size_t>(j)];
          exps.push_back(std::move(e));
        }
    for (const auto& e : exps) {
      std::string label;
      for (int j = 0; j < n; ++j) {
        const int p = e[static_cast<std::size_t>(j)];
        // A zero exponent leaves the member out. Members join with "*", and a power above 1 is
        // written "^p", so (2,1) reads "x^2*y".
        if (p == 0) continue;
        if (!label.empty()) label += "*";
        label += ShortName(m->contVars[ev.contMembers[j]].var);
        if (p > 1) label += "^" + std::to_string(p);
      }
      poly.push_back(label);
    }
  }
  for (int c = 0; c < ev.nCols; ++c) {
    LevelName ln;
    if (ev.type == kEftMultimember && ev.colLabels != nullptr) {
      const std::string t(ev.colLabels[c], static_cast<std::size_t>(ev.colLabelLen[c]));
      ln.longText = t.substr(0, 256);
      ln.shortText = ValidPiece(t.substr(0, 32));
    } else if (ev.type == kEftPolynomial && c < static_cast<int>(poly.size())) {
      ln.longText = poly[static_cast<std::size_t>(c)].substr(0, 256);
      ln.shortText = poly[static_cast<std::size_t>(c)].substr(0, 32);
    } else if (ev.type == kEftLag && ev.lag != nullptr && ev.lag->laggedVar >= 0) {
      const LevClassVar& cv = m->classVars[ev.lag->laggedVar];
      const NameClass& lagged = classNames[static_cast<std::size_t>(ev.lag->laggedVar)];
      int l = c;
      // Under full rank with effect, reference or ordinal coding, the lagged variable has no
      // column for its reference level, so a column index at or past the reference is shifted up
      // by one. With 4 levels and reference 1, columns 0, 1 and 2 take the names of levels 0, 2
      // and 3.
      const bool skipsRef = (m->flags & kFullRank) != 0 &&
                            (cv.param == kParamEffect || cv.param == kParamReference || cv.param == kParamOrdinal);
      if (skipsRef) {
        int ref = cv.refLevel;
        // An unresolved reference falls back to the first level for kRefFirst and to the last
        // level otherwise.
        if (ref < 0 || ref >= cv.nLevels) ref = cv.refLevel == kRefFirst ? 0 : cv.nLevels - 1;
        if (l >= ref) ++l;
      }
      // A level index past the lagged variable's levels leaves both texts empty.
      if (l < static_cast<int>(lagged.levels.size())) ln = lagged.levels[static_cast<std::size_t>(l)];
    } else {
      ln.shortText = std::to_string(c + 1);
      ln.longText = ln.shortText;
    }
    nc.levels.push_back(std::move(ln));
  }
  return nc;
}

// First u characters of the variable name followed by the level text, where u leaves room
// for at least max(2, level width) characters of the level.
std::string Component(const NameClass& nc, const LevelName& ln) {
  // The level text is not cut here. Only the variable name is shortened: a levelWidth of 5 keeps
  // at most kMaxNameLen - 5 of its characters. The joined name is cut at the end of zlevParmName.
  const int t = kMaxNameLen;
  int u = t - std::min(std::max(2, nc.levelWidth), t);
  u = std::min(u, static_cast<int>(nc.shortName.size()));
  return nc.shortName.substr(0, static_cast<std::size_t>(u)) + ln.shortText;
}

char* PoolString(host::Pool* pool, const std::string& s) { return detail::CopyText(pool, s.data(), s.size()); }

// Counts decimal digits, with any value below 10, zero and negatives included, counting as 1. For
// example, 121 gives 3.
int Digits(long v) {
  int d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

}  // namespace

int zmzname(char* text, int len) {
  // Left-justify, blank after the first NUL.
  for (int k = 0; k < len; ++k)
    if (text[k] == '\0') {
      std::memset(text + k, ' ', static_cast<std::size_t>(len - k));
      break;
    }
  wzstjls(text, len, 'L', nullptr, nullptr);
  const int n = detail::StripLen(text, len);
  // With VALIDVARNAME set to 1, the justified text is returned unchanged.
  if (host::Ops().optionInt("VALIDVARNAME") == 1) return n;
  static constexpr char kNumeric[] = "1234567890.-+E";
  // Only a piece made entirely of digits, '.', '-', '+' and 'E', not starting with 'E', is
  // rewritten. Its signs and points become letters, so "-1.5" becomes "N1D5".
  bool numeric = n > 0 && text[0] != 'E';
  for (int k = 0; k < n && numeric; ++k) numeric = std::strchr(kNumeric, text[k]) != nullptr;
  if (!numeric) return n;
  for (int k = 0; k < n; ++k) {
    const char c = text[k];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (ok) continue;
    text[k] = c == '+' ? 'P' : c == '-' ? 'N' : c == '.' ? 'D' : '_';
  }
  return n;
}

// Names and labels are built per column of each effect and stored at ef.firstCol + c. Continuous
// members come first, then effect variables, crossed class variables and nested class variables.
// pos walks allLevels in that same order of class-like members.
int zlevParmName(LevContext* ctx) {
  LevModel* m = ctx->model;
  host::Pool* pool = ctx->io->pool;
  std::vector<NameClass> classNames, eftNames;
  for (int i = 0; i < m->nClass; ++i) classNames.push_back(ClassNames(m->classVars[i]));
  for (int v = 0; v < m->nEftVar; ++v) eftNames.push_back(EftVarNames(m, m->eftVars[v], classNames));
  // Stored names: a model that keeps the names it was stored with gets its labels only.
  char** stored = m->keepNames ? m->parmName : nullptr;
  const std::string sep = m->labelSep != nullptr ? std::string(m->labelSep, static_cast<std::size_t>(m->labelSepLen)) : " * ";

  m->parmName = stored != nullptr ? stored : Alloc<char*>(pool, static_cast<std::size_t>(m->nParm));
  m->parmLabel = Alloc<char*>(pool, static_cast<std::size_t>(m->nParm));
  m->maxNameLen = 0;
  m->maxLabelLen = 0;
  for (int e = 0; e < m->nEffect; ++e) {
    const LevEffect& ef = m->effects[e];
    for (int c = 0; c < ef.nCols; ++c) {
      std::string name, label;
      const auto addLabel = [&](const std::string& piece) {
        if (!label.empty()) label += sep;
        label += piece;
      };
      for (int k = 0; k < ef.nContIn; ++k) {
        const VarDesc* v = m->contVars[ef.contList[k]].var;
        name += ShortName(v);
        addLabel(LongName(v));
      }
      // Row c of the effect's level table holds one level index per class-like member,
      // allLevelsWidth entries wide. When there is no table, every member contributes only its
      // bare name.
      const std::int32_t* row = ef.allLevels != nullptr && ef.allLevelsWidth > 0
                                    ? ef.allLevels + static_cast<std::size_t>(c) * static_cast<std::size_t>(ef.allLevelsWidth)
                                    : nullptr;
      int pos = 0;
      const auto addClassLike = [&](const NameClass& nc) {
        const int l = row != nullptr ? row[pos] : -1;
        ++pos;
        // A missing or out-of-range level writes the member's name with no level text.
        if (l < 0 || l >= static_cast<int>(nc.levels.size())) {
          name += nc.shortName;
          addLabel(nc.longName);
          return;
        }
        name += Component(nc, nc.levels[static_cast<std::size_t>(l)]);
        addLabel(nc.longName + " " + nc.levels[static_cast<std::size_t>(l)].longText);
      };
      if (ef.nEftIn > 0) {
        for (int k = 0; k < ef.nEftIn; ++k) addClassLike(eftNames[static_cast<std::size_t>(ef.eftList[k])]);
      }
      for (int k = 0; k < ef.nCrossed; ++k) addClassLike(classNames[static_cast<std::size_t>(ef.crossedList[k])]);
      for (int k = 0; k < ef.nNested; ++k) addClassLike(classNames[static_cast<std::size_t>(ef.nestedList[k])]);
      // An effect with no members at all is the intercept.
      if (name.empty() && label.empty()) {
        name = "Intercept";
        label = "Intercept";
      }
      if (name.size() > static_cast<std::size_t>(kMaxNameLen)) name.resize(static_cast<std::size_t>(kMaxNameLen));
      if (label.size() > 256) label.resize(256);
      const int col = ef.firstCol + c;
      if (stored == nullptr || m->parmName[col] == nullptr) m->parmName[col] = PoolString(pool, name);
      else name = m->parmName[col];
      m->parmLabel[col] = PoolString(pool, label);
      m->maxNameLen = std::max(m->maxNameLen, static_cast<std::int32_t>(name.size()));
      m->maxLabelLen = std::max(m->maxLabelLen, static_cast<std::int32_t>(label.size()));
    }
  }
  return 0;
}

// W leaves room after the longest stripped name for a counter as long as nParm + 1, capped at
// kMaxNameLen. For example, a longest name of 8 with 120 parameters gives 8 + 3 = 11.
int zlevUniqueNames(LevModel* m, host::Pool* pool) {
  if (m->parmName == nullptr || m->nParm == 0) return 0;
  int longest = 0;
  for (int c = 0; c < m->nParm; ++c) longest = std::max(longest, detail::StripLen(m->parmName[c], static_cast<int>(std::strlen(m->parmName[c]))));
  const int W = std::min(kMaxNameLen, longest + Digits(static_cast<long>(m->nParm) + 1));
  std::map<std::string, long> seen;  // stripped name -> counter
  for (int c = 0; c < m->nParm; ++c) {
    std::string base(m->parmName[c], static_cast<std::size_t>(detail::StripLen(m->parmName[c], static_cast<int>(std::strlen(m->parmName[c])))));
    // Each name is cut to W and stripped again, so cutting can itself create duplicates that the
    // counter then resolves.
    if (base.size() > static_cast<std::size_t>(W)) base.resize(static_cast<std::size_t>(W));
    base.resize(static_cast<std::size_t>(detail::StripLen(base.data(), static_cast<int>(base.size()))));
    std::string cand = base;
    long counter = 1;
    bool changed = false;
    // While the candidate is taken, the counter stored under that candidate is bumped and
    // appended, trimming the base from the right when base plus digits would pass W. Names A, A, A
    // become A, A2, A3; a later real "A2" then finds A2's counter 2 and becomes "A23".
    for (auto it = seen.find(cand); it != seen.end(); it = seen.find(cand)) {
      counter = ++it->second;
      const std::string digits = std::to_string(counter);
      if (base.size() + digits.size() <= static_cast<std::size_t>(W)) {
        cand = base + digits;
      } else {
        const std::size_t keep = static_cast<std::size_t>(std::max(W - static_cast<int>(digits.size()), 0));
        cand = base.substr(0, std::min(keep, base.size())) + digits;
      }
      changed = true;
    }
    seen.emplace(cand, changed ? counter : 1);
    // A name is rewritten when it was renamed or when cutting and stripping changed its length.
    // Only renames set kNamesChanged.
    if (changed || cand.size() != std::strlen(m->parmName[c])) {
      m->parmName[c] = PoolString(pool, cand);
      if (changed) m->flags2 |= kNamesChanged;
    }
  }
  return 0;
}

}  // namespace kav::lev
