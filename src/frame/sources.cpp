// Reading the ROC statements into the three source lists: predictor variables, sub-model
// statements (effects of the current model) and store sources; each gets its label.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/module.h"
#include "frame/seams.h"
#include "lev/lev.h"
#include "store/store_api.h"

namespace kav {

namespace {


// The statement's own label, else "ROC<r>".
bool MakeLabel(ProcContext* ctx, const host::Statement* s, int r, const char** label,
               std::int32_t* len) {
  if (s->label != nullptr && s->labelLen > 0) {
    *label = s->label;
    *len = s->labelLen;
    return true;
  }
  auto* buf = static_cast<char*>(PoolGet(ctx->permPool, 32, host::kAllocRawRecord));
  if (buf == nullptr) return false;
  const int n = host::xpsstr(buf, 32, "ROC%d", r);
  *label = buf;
  *len = n < 0 ? static_cast<std::int32_t>(std::strlen(buf)) : n;
  return true;
}

}  // namespace

int zrskreadsources(ProcContext* ctx, host::Statement* statements) {
  if (statements == nullptr || ctx->components == nullptr ||
      ctx->components->inputData == nullptr) {
    return kStatusFailed;
  }
  host::DataSet* ds = ctx->components->inputData;
  int r = 0;
  bool sawModel = false;
  for (host::Statement* s = statements; s != nullptr; s = s->next) {
    if (StatementIs(s, "MODEL")) {
      sawModel = true;
      continue;
    }
    if (!StatementIs(s, "ROC")) continue;
    if ((s->optionBits & 0x40u) != 0) {
      r += 1;
      ctx->rocVarCount += 1;
      host::VarDesc info{};
      host::xvname(ds, s->varNumber, &info);
      if (info.type != 1) {
        const std::string name(info.name != nullptr ? info.name : "",
                               static_cast<std::size_t>(info.nameLen));
        host::xpmlog(host::kRuntimeCatalog, 21, name, "ROC", host::Ops().dataSetName(ds));
        host::xexit(2000);
      }
      auto* v = static_cast<RocVariable*>(PoolGet(ctx->permPool, sizeof(RocVariable), host::kAllocZeroedRecord));
      if (v == nullptr || !MakeLabel(ctx, s, r, &v->label, &v->labelLen)) {
        host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
        return kStatusNoMemory;
      }
      v->varInfo = info;
      v->negate = s->negate != 0 ? 1 : 0;
      if (v->negate != 0 && (s->label == nullptr || s->labelLen <= 0)) {
        // Without a label of its own a negated variable shows as "-name", not "ROCn".
        const std::string name = "-" + std::string(info.name != nullptr ? info.name : "",
                                                    static_cast<std::size_t>(info.nameLen));
        const std::size_t len = std::min<std::size_t>(name.size(), 32);
        auto* buf = static_cast<char*>(PoolGet(ctx->permPool, len + 1, host::kAllocZeroedRecord));
        if (buf == nullptr) {
          host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
          return kStatusNoMemory;
        }
        std::memcpy(buf, name.data(), len);
        v->label = buf;
        v->labelLen = static_cast<std::int32_t>(len);
      }
      if (ctx->rocVarTail != nullptr) {
        ctx->rocVarTail->next = v;
      } else {
        ctx->rocVarHead = v;
      }
      ctx->rocVarTail = v;
    } else if ((s->optionBits & 0x20u) != 0) {
      if (!sawModel) {
        host::xpmlog(host::kProcCatalog, 214);
        RaiseReturnCode(ctx, 4);
        continue;
      }
      if (s->effectCount == 0) {
        host::xpmlog(host::kProcCatalog, 142);
        continue;
      }
      ctx->rocStmtCount += 1;
      r += 1;
      auto* st = static_cast<RocStatement*>(PoolGet(ctx->permPool, sizeof(RocStatement), host::kAllocZeroedRecord));
      if (st == nullptr || !MakeLabel(ctx, s, r, &st->label, &st->labelLen)) {
        host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
        return kStatusNoMemory;
      }
      st->statement = s;
      if (ctx->rocStmtTail != nullptr) {
        ctx->rocStmtTail->next = st;
      } else {
        ctx->rocStmtHead = st;
      }
      ctx->rocStmtTail = st;
    } else {
      ctx->storeSourceCount += 1;
      const int rc = zrskmod(ctx, s);
      if (rc == 10) continue;
      if (rc != 0) return rc;
      r += 1;
      auto* n = static_cast<SourceNode*>(PoolGet(ctx->permPool, sizeof(SourceNode), host::kAllocZeroedRecord));
      if (n == nullptr || !MakeLabel(ctx, s, r, &n->label, &n->labelLen)) {
        host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
        return kStatusNoMemory;
      }
      n->fromSourceStmt = 1;
      n->kind = StoreModelKind(ctx->curStore);
      n->model = ctx->curModel;
      n->store = ctx->curStore;
      n->group = ctx->curGroup;
      n->levels = ctx->curLevels;
      n->storeIndex = ctx->storeSourceCount - 1;
      n->prev = ctx->sourceTail;
      if (ctx->sourceTail != nullptr) {
        ctx->sourceTail->next = n;
      } else {
        ctx->sourceHead = n;
      }
      ctx->sourceTail = n;
    }
  }
  return 0;
}

namespace {

// Effect names are compared as the statement language compares every other name: without
// regard to case, trailing blanks aside.
bool SameEffectName(const char* a, std::int32_t aLen, const char* b, std::int32_t bLen) {
  while (aLen > 0 && a[aLen - 1] == ' ') --aLen;
  while (bLen > 0 && b[bLen - 1] == ' ') --bLen;
  if (aLen != bLen) return false;
  for (std::int32_t i = 0; i < aLen; ++i) {
    const auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

}  // namespace

namespace {

bool IsIntercept(const lev::LevEffect& e) { return SameEffectName(e.name, e.nameLen, "INTERCEPT", 9); }

// The sub-model's description: a copy of the model's, rebuilt from the kept effects (given in
// the model's order and spelling, with the model's own variables and constructed terms). The
// copy keeps the model's levels, codings, knots and variables, so its columns are the model's
// columns of those effects, and an observation the model cannot score is not scored by the
// sub-model either. An AFT model keeps its intercept in every sub-model.
LevModel* BuildSubModel(ProcContext* ctx, const LevModel* m, const std::vector<std::int32_t>& kept) {
  auto* copy = static_cast<LevModel*>(PoolGet(ctx->permPool, sizeof(LevModel), host::kAllocZeroedRecord));
  if (copy == nullptr) OutOfMemory(ctx);
  lev::tlogczm(m, copy, ctx->permPool);
  copy->fmtLenOption = -1;
  // The model's constructed terms were set up from its rows; the sub-model uses them as they
  // stand (set up again they could place other knots than the ones its estimates belong to).
  for (std::int32_t v = 0; v < copy->nEftVar; ++v) copy->eftVars[v].setUpFromData = 0;
  // Effect-statement codes name the model's effect variables; no EFFECT statement is read again.
  copy->skipEffectStatements = 1;
  // A selection record is over the model's effects, not the sub-model's.
  copy->used = nullptr;
  lev::LevModelParts parts;
  for (std::int32_t i : kept) {
    const lev::LevEffect& e = m->effects[i];
    std::vector<std::int32_t> crossed(e.crossedList, e.crossedList + e.nCrossed);
    for (std::int32_t k = 0; k < e.nEftIn; ++k) crossed.push_back(lev::kEftStmtCode - e.eftList[k]);
    parts.AddEffect(std::vector<std::int32_t>(e.contList, e.contList + e.nContIn), std::move(crossed),
                    std::vector<std::int32_t>(e.nestedList, e.nestedList + e.nNested),
                    std::string(e.name, static_cast<std::size_t>(e.nameLen)));
  }
  lev::LevModelSpec spec = parts.Spec();
  spec.nCont = -1;  // keep the model's variables
  spec.nClass = -1;
  bool hasIntercept = false;
  for (std::int32_t i = 0; i < m->nEffect; ++i) hasIntercept = hasIntercept || IsIntercept(m->effects[i]);
  const int fullRank = (m->flags & lev::kFullRank) != 0 ? 1 : 0;
  if (lev::zlevmod(copy, ctx->components->inputData, ctx->permPool, spec, hasIntercept ? 0 : 1, fullRank) != 0) {
    return nullptr;
  }
  copy->flags = static_cast<std::uint8_t>(copy->flags & ~lev::kNoIntercept);
  return copy;
}

}  // namespace

int zrskreadroc(ProcContext* ctx, LevModel* modelDescription) {
  if (modelDescription == nullptr || ctx->components == nullptr ||
      ctx->components->inputData == nullptr) {
    return kStatusFailed;
  }
  const LevModel* m = modelDescription;
  // Effects that can be compared: every effect of the model but an intercept.
  std::int32_t comparable = 0;
  for (std::int32_t i = 0; i < m->nEffect; ++i) {
    if (!IsIntercept(m->effects[i])) ++comparable;
  }
  RocStatement* prev = nullptr;
  for (RocStatement* s = ctx->rocStmtHead; s != nullptr;) {
    RocStatement* next = s->next;
    const host::Statement* st = s->statement;
    const std::int32_t named = st != nullptr ? st->effectCount : 0;
    // A name that is no effect of the model makes the statement unusable (message 210 when the
    // run reaches it); every name must be found.
    std::int32_t found = 0;
    for (std::int32_t k = 0; k < named; ++k) {
      bool any = false;
      for (std::int32_t i = 0; i < m->nEffect && !any; ++i) {
        any = SameEffectName(m->effects[i].name, m->effects[i].nameLen, st->effects[k].name,
                             st->effects[k].nameLen);
      }
      if (any) ++found;
    }
    s->notFound = found < named ? 1 : 0;
    if (m->nEffect == 0) {
      host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
      return kStatusNoMemory;
    }
    // The matched effects, in model order (an intercept named in the statement is no effect
    // to compare).
    std::vector<std::int32_t> kept;
    for (std::int32_t i = 0; i < m->nEffect; ++i) {
      const lev::LevEffect& e = m->effects[i];
      if (IsIntercept(e)) continue;
      for (std::int32_t k = 0; k < named; ++k) {
        if (SameEffectName(e.name, e.nameLen, st->effects[k].name, st->effects[k].nameLen)) {
          kept.push_back(i);
          break;
        }
      }
    }
    const auto count = static_cast<std::int32_t>(kept.size());
    if (s->notFound == 0 && count == comparable) {
      // The statement asks for the model itself.
      host::xpmlog(host::kProcCatalog, 215, std::string_view(s->label, static_cast<std::size_t>(s->labelLen)));
      RaiseReturnCode(ctx, 4);
      if (prev != nullptr) {
        prev->next = next;
      } else {
        ctx->rocStmtHead = next;
      }
      if (ctx->rocStmtTail == s) ctx->rocStmtTail = prev;
      ctx->rocStmtCount -= 1;
      s = next;
      continue;
    }
    s->subModel = nullptr;
    s->effects = nullptr;
    s->effectCount = 0;
    if (s->notFound != 0 || count == 0) {
      // Nothing to build: the run reports the statement (message 210).
      prev = s;
      s = next;
      continue;
    }
    LevModel* sub = BuildSubModel(ctx, m, kept);
    if (sub == nullptr) {
      host::xpmlog(host::kProcCatalog, 222, std::string_view(s->label, static_cast<std::size_t>(s->labelLen)));
      RaiseReturnCode(ctx, 1012);
      host::xexit(1012);
    }
    // Which model effect each sub-model effect is, by position in the sub-model; an intercept
    // is never one of them (-1).
    auto* effects = static_cast<std::int32_t*>(
        PoolGet(ctx->permPool, sizeof(std::int32_t) * static_cast<std::size_t>(std::max(m->nEffect, sub->nEffect)), host::kAllocZeroedRecord));
    if (effects == nullptr) {
      host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
      return 1;
    }
    for (std::int32_t pos = 0; pos < sub->nEffect; ++pos) effects[pos] = -1;
    std::int32_t matched = 0;
    for (std::int32_t i = 0; i < m->nEffect; ++i) {
      const lev::LevEffect& e = m->effects[i];
      if (IsIntercept(e)) continue;
      for (std::int32_t pos = 0; pos < sub->nEffect; ++pos) {
        const lev::LevEffect& se = sub->effects[pos];
        if (SameEffectName(e.name, e.nameLen, se.name, se.nameLen)) {
          effects[pos] = i;
          ++matched;
          break;
        }
      }
    }
    s->effects = effects;
    s->effectCount = matched;
    s->subModel = sub;
    prev = s;
    s = next;
  }
  return 0;
}

}  // namespace kav
