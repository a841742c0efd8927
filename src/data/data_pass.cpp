// The data pass: reads every observation of the current BY group into the analysis file (time,
// status, frequency, observation number, one predictor per column), then summarizes it into the
// group's survival block view: per-column ranks over the sorted distinct values, and the
// observations in time order grouped into blocks of one distinct time.
#include "data/data_pass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "data/analysis_data.h"
#include "data/source_scoring.h"
#include "data/streamed_view.h"
#include "data/survival_view.h"
#include "numeric/ordered_bits.h"

namespace kav {

namespace {

void* Alloc(host::Pool* pool, std::size_t bytes) {
  return host::Ops().poolAlloc(pool, bytes, host::kAllocZeroed);
}

int OutOfMemory() {
  host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
  return kStatusNoMemory;
}

// Copies a text into a label record (at most 32 bytes, as the Source column shows it).
bool SetLabel(host::Pool* pool, SourceLabel* label, std::string_view text) {
  const std::size_t len = std::min<std::size_t>(text.size(), 32);
  auto* buf = static_cast<char*>(Alloc(pool, len + 1));
  if (buf == nullptr) return false;
  std::memcpy(buf, text.data(), len);
  label->name = buf;
  label->nameLen = static_cast<std::int16_t>(len);
  return true;
}

std::string_view Text(const char* p, std::int64_t len) {
  return p != nullptr && len > 0 ? std::string_view(p, static_cast<std::size_t>(len))
                                 : std::string_view();
}

// The analysis variables named by the MODEL statement and the step.
int DescribeAnalysisVariables(ProcContext* ctx, const host::Statement* model) {
  AnalysisData* ad = ctx->analysisData;
  host::DataSet* ds = ctx->components->inputData;
  auto describe = [&](int number, host::VarDesc** out) {
    *out = static_cast<host::VarDesc*>(Alloc(ad->resultsPool, sizeof(host::VarDesc)));
    if (*out == nullptr) return false;
    return host::xvname(ds, number, *out) == 0;
  };
  if (!describe(model->timeVar, &ad->timeVar)) return OutOfMemory();
  ad->hasCensor = model->hasCensor != 0 ? 1 : 0;
  ad->censorCount = 0;
  ad->censorValues = nullptr;
  if (ad->hasCensor != 0) {
    if (!describe(model->censorVar, &ad->censorVar)) return OutOfMemory();
    ad->censorCount = model->censorCount;
    if (model->censorCount > 0) {
      ad->censorValues = static_cast<double*>(
          Alloc(ad->resultsPool, sizeof(double) * static_cast<std::size_t>(model->censorCount)));
      if (ad->censorValues == nullptr) return OutOfMemory();
      std::memcpy(ad->censorValues, model->censorValues,
                  sizeof(double) * static_cast<std::size_t>(model->censorCount));
    }
  }
  ad->eventCodeCount = 0;
  ad->eventCodes = nullptr;
  if (ad->hasCensor != 0 && model->eventCodeCount > 0 && model->eventCodes != nullptr) {
    const auto count = static_cast<std::size_t>(model->eventCodeCount);
    ad->eventCodes = static_cast<double*>(Alloc(ad->resultsPool, sizeof(double) * count));
    if (ad->eventCodes == nullptr) return OutOfMemory();
    std::memcpy(ad->eventCodes, model->eventCodes, sizeof(double) * count);
    ad->eventCodeCount = model->eventCodeCount;
  }
  if (ctx->freqVar != 0) {
    if (!describe(static_cast<int>(ctx->freqVar), &ad->freqVar)) return OutOfMemory();
  }
  if (model->entryVar != 0 || (model->strataCount > 0 && model->strataVars != nullptr)) {
    ad->riskSet = new (std::nothrow) RiskSetColumns;
    if (ad->riskSet == nullptr) return OutOfMemory();
    RiskSetColumns* rs = ad->riskSet;
    if (model->entryVar != 0 && !describe(model->entryVar, &rs->entryVar)) return OutOfMemory();
    for (std::int32_t k = 0; k < model->strataCount; ++k) {
      host::VarDesc d;
      if (host::xvname(ds, model->strataVars[k], &d) != 0) return OutOfMemory();
      rs->strataVars.push_back(model->strataVars[k]);
      if (!rs->strataNames.empty()) rs->strataNames += ' ';
      rs->strataNames.append(d.name, static_cast<std::size_t>(d.nameLen));
    }
  }
  ad->analysisVarCount = 1 + ad->hasCensor + (ad->freqVar != nullptr ? 1 : 0);
  return 0;
}

// One label per predictor column; ROC variables first, then the usable sources.
int MakeLabels(ProcContext* ctx) {
  AnalysisData* ad = ctx->analysisData;
  std::int32_t nodes = 0;
  for (SourceNode* n = ctx->sourceHead; n != nullptr; n = n->next) ++nodes;
  const auto room = static_cast<std::size_t>(ctx->rocVarCount + nodes);
  ad->labels = static_cast<SourceLabel*>(Alloc(ad->resultsPool, sizeof(SourceLabel) * room));
  if (ad->labels == nullptr) return OutOfMemory();
  ad->labelWidth = 0;
  ad->labelCount = 0;
  for (RocVariable* v = ctx->rocVarHead; v != nullptr; v = v->next) {
    SourceLabel* l = &ad->labels[ad->labelCount++];
    if (v->label != nullptr && v->labelLen > 0) {
      if (!SetLabel(ad->resultsPool, l, Text(v->label, v->labelLen))) return OutOfMemory();
    } else {
      *l = v->varInfo;
    }
  }
  std::int64_t groupSize = -1;  // observations of the group, counted once for every source
  for (SourceNode* n = ctx->sourceHead; n != nullptr; n = n->next) {
    if (n->unusable != 0) continue;
    std::string_view text = Text(n->label, n->labelLen);
    if (text.empty()) {
      if (n->isCurrentModel != 0) {
        text = "Model";
      } else if (n->isRocStatement != 0) {
        text = "EFFECT=";
      } else {
        text = StoreSourceName(n);
      }
    }
    if (!SetLabel(ad->resultsPool, &ad->labels[ad->labelCount], text)) return OutOfMemory();
    n->column = ad->labelCount++;
    if (int rc = PrepareSourceScoring(ctx, n, &groupSize); rc != 0) return rc;
  }
  for (std::int32_t k = 0; k < ad->labelCount; ++k) {
    ad->labelWidth = std::max<std::int32_t>(ad->labelWidth, ad->labels[k].nameLen);
  }
  return 0;
}

// Hands the scored linear predictors of the observation to the step's sink: each source's
// column, un-negated for AFT models (x'beta with the estimates' sign), NaN where the source
// did not score it (ClearScores set the columns to NaN before the observation was scored).
void ClearScores(ProcContext* ctx, double* rec) {
  for (SourceNode* n = ctx->sourceHead; n != nullptr; n = n->next) {
    if (n->unusable == 0) rec[4 + n->column] = std::nan("");
  }
}
void GiveScores(ProcContext* ctx, const double* rec, std::int64_t obs) {
  for (SourceNode* n = ctx->sourceHead; n != nullptr; n = n->next) {
    if (n->unusable != 0) continue;
    const double v = rec[4 + n->column];
    ctx->scoreSink->take(ctx->scoreSink->user, obs, n, OrientedScore(n->kind, v));  // x'b again
  }
}

// The status of an analysis-file record from the censoring variable's value c: 0 censored, 1
// the event, and with EVENTCODE= kRecordCompeting for an uncensored value outside the event
// codes (the analysis file keeps the three kinds apart).
double StatusOf(const AnalysisData* ad, double c) {
  if (ad->hasCensor == 0) return 1;
  for (std::int32_t i = 0; i < ad->censorCount; ++i) {
    if (c == ad->censorValues[i]) return 0;
  }
  if (ad->eventCodeCount == 0) return 1;
  for (std::int32_t i = 0; i < ad->eventCodeCount; ++i) {
    if (c == ad->eventCodes[i]) return 1;
  }
  return kRecordCompeting;
}

// Without a single event of interest every cause-specific estimate would be a number that
// means nothing: the group is left out with warning 700 naming the codes.
int NoEventOfInterest(ProcContext* ctx) {
  const AnalysisData* ad = ctx->analysisData;
  std::string codes;
  for (std::int32_t i = 0; i < ad->eventCodeCount; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.15g", i > 0 ? " " : "", ad->eventCodes[i]);
    codes += buf;
  }
  host::xpmlog(host::kProcCatalog, 700, std::string_view(ad->censorVar->name, static_cast<std::size_t>(ad->censorVar->nameLen)),
               std::string_view(codes));
  RaiseReturnCode(ctx, kReturnWarning);
  return kStatusSkip;
}

// Messages of the (start, stop] and STRATA columns.
constexpr int kRiskSetMissing = 860;   // observations without a start time or stratum
constexpr int kStartNotBefore = 861;   // a start time not before its stop time

enum class RiskSetRow { kUsed, kMissing, kInvalid };

// Reads the start time and the stratum of the current observation into the group's columns
// (the record about to be written). A missing start or STRATA value leaves the observation out
// (counted for message 860), as the fitting procedures leave it out; a start that is not
// before the stop time t is an error (861) naming the observation.
RiskSetRow ReadRiskSetColumns(ProcContext* ctx, double t, std::map<std::string, std::int64_t>* ids) {
  AnalysisData* ad = ctx->analysisData;
  RiskSetColumns* rs = ad->riskSet;
  const auto& ops = host::Ops();
  host::DataSet* ds = ctx->components->inputData;
  double start = 0;
  bool missing = false;
  if (rs->HasStart()) {
    start = ops.numValue(ds, rs->entryVar->number);
    missing = !std::isfinite(start);
  }
  std::string key;
  for (std::size_t k = 0; k < rs->strataVars.size() && !missing; ++k) {
    const int var = rs->strataVars[k];
    host::VarDesc d;
    if (host::xvname(ds, var, &d) != 0) return RiskSetRow::kMissing;
    char buf[256];
    const int len = std::clamp(ops.formattedValue(ds, var, buf, static_cast<int>(sizeof buf)), 0,
                               static_cast<int>(sizeof buf));
    std::string_view text(buf, static_cast<std::size_t>(len));
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (d.type == 1) {
      missing = std::isnan(ops.numValue(ds, var));
    } else {
      const char* raw = nullptr;
      int rawLen = 0;
      missing = ops.textValue(ds, var, &raw, &rawLen) != 0 || text.empty();
    }
    if (k > 0) key += '\x1f';
    key.append(text);
  }
  if (missing) {
    ++rs->exclusions;
    return RiskSetRow::kMissing;
  }
  if (rs->HasStart() && !(start < t)) {
    host::xpmlog(host::kProcCatalog, kStartNotBefore,
                 std::string_view(rs->entryVar->name, static_cast<std::size_t>(rs->entryVar->nameLen)), start,
                 std::string_view(ad->timeVar->name, static_cast<std::size_t>(ad->timeVar->nameLen)), t,
                 static_cast<long long>(ops.obsNumber(ds)));
    return RiskSetRow::kInvalid;
  }
  if (rs->HasStart()) rs->start.push_back(start);
  if (rs->HasStrata()) rs->stratum.push_back(ids->emplace(key, static_cast<std::int64_t>(ids->size())).first->second);
  return RiskSetRow::kUsed;
}

// After the pass: the group's number of strata, and warning 860 counting the observations left
// out for a missing start or STRATA value.
void NoteRiskSetExclusions(ProcContext* ctx, std::int64_t strata) {
  RiskSetColumns* rs = ctx->analysisData->riskSet;
  rs->strataCount = strata;
  if (rs->exclusions == 0) return;
  std::string what = rs->HasStart() ? std::string(rs->entryVar->name, static_cast<std::size_t>(rs->entryVar->nameLen)) : "";
  if (rs->HasStrata()) what += (what.empty() ? "" : " or ") + ("STRATA " + rs->strataNames);
  host::xpmlog(host::kProcCatalog, kRiskSetMissing, rs->exclusions, std::string_view(what));
  RaiseReturnCode(ctx, 4);
}

// The pass over the BY group. Returns the status.
int ReadObservations(ProcContext* ctx) {
  AnalysisData* ad = ctx->analysisData;
  const auto& ops = host::Ops();
  host::DataSet* ds = ctx->components->inputData;
  const std::int32_t S = ad->labelCount;
  std::vector<double> rec(static_cast<std::size_t>(S) + 4);
  std::vector<int> rocVars;
  std::vector<char> negated;  // NEGATE: the variable enters as -value, and so does every output
  for (RocVariable* v = ctx->rocVarHead; v != nullptr; v = v->next) {
    rocVars.push_back(v->varInfo.number);
    negated.push_back(v->negate != 0 ? 1 : 0);
  }
  const int timeNo = ad->timeVar->number;
  const int censorNo = ad->censorVar != nullptr ? ad->censorVar->number : 0;
  const int freqNo = ad->freqVar != nullptr ? ad->freqVar->number : 0;

  // Every frequency and every total of frequencies must be an integer that a double holds
  // exactly (and that the 64-bit totals hold): a larger value would be rounded or would overflow
  // the conversion to an integer count.
  constexpr double kLargestFrequency = 9007199254740992.0;  // 2^53
  double frequencyTotal = 0;
  auto freqName = [&] {
    return std::string_view(ad->freqVar->name, static_cast<std::size_t>(ad->freqVar->nameLen));
  };
  std::int64_t written = 0;
  double eventsOfInterest = 0;
  ad->missingPredictorExclusions = 0;
  ad->analysisValueExclusions = 0;
  // Observations left out per predictor column: a missing ROC variable, or a source whose
  // model cannot score the observation (an observation counts for every predictor it lacks).
  std::vector<std::int64_t> leftOut(static_cast<std::size_t>(S), 0);
  std::vector<UnseenLevel> unseen;  // the part of leftOut due to CLASS levels a fit never saw
  std::map<std::string, std::int64_t> strataIds;  // STRATA: a stratum's key -> its number
  ops.rewindGroup(ds);
  while (ops.nextObs(ds) == 1) {
    const double t = ops.numValue(ds, timeNo);
    const double c = censorNo != 0 ? ops.numValue(ds, censorNo) : 0.0;
    const double f = freqNo != 0 ? ops.numValue(ds, freqNo) : 1.0;
    bool predictorMissing = false;
    for (std::size_t k = 0; k < rocVars.size(); ++k) {
      rec[4 + k] = ops.numValue(ds, rocVars[k]);
      // 0 - x: a zero stays 0, not -0.
      if (negated[k] != 0) rec[4 + k] = 0.0 - rec[4 + k];
      if (std::isnan(rec[4 + k])) predictorMissing = true;
    }
    // The analysis values themselves: a missing or negative time, a missing censoring value,
    // a missing or negative FREQ value.
    // (A (start, stop] row may lie before time zero: only its order matters.)
    const bool badAnalysisValue =
        std::isnan(t) || (t < 0 && (ad->riskSet == nullptr || !ad->riskSet->HasStart())) ||
        std::isnan(c) || std::isnan(f) || f < 0;
    if (ctx->scoreSink != nullptr) ClearScores(ctx, rec.data());
    bool excluded = false, excludedByOther = false;
    if (badAnalysisValue) {
      ++ad->analysisValueExclusions;
      if (predictorMissing) ++ad->missingPredictorExclusions;
      // Only the explanatory values matter to the scored output: the observation is scored
      // for it but counts for no source as left out.
      if (ctx->scoreSink != nullptr) {
        if (int rc = ScoreSources(ctx, rec.data(), written, nullptr, &excluded, &excludedByOther); rc != 0) return rc;
        GiveScores(ctx, rec.data(), ops.obsNumber(ds));
      }
      continue;
    }
    if (int rc = ScoreSources(ctx, rec.data(), written, leftOut.data(), &excluded, &excludedByOther, &unseen);
        rc != 0) {
      return rc;
    }
    if (ctx->scoreSink != nullptr) GiveScores(ctx, rec.data(), ops.obsNumber(ds));
    if (predictorMissing || excluded) {
      for (std::size_t k = 0; k < rocVars.size(); ++k) {
        if (std::isnan(rec[4 + k])) ++leftOut[k];
      }
      ad->missingPredictorExclusions += (predictorMissing ? 1 : 0) + (excludedByOther ? 1 : 0);
      continue;
    }
    if (ad->riskSet != nullptr) {
      switch (ReadRiskSetColumns(ctx, t, &strataIds)) {
        case RiskSetRow::kUsed: break;
        case RiskSetRow::kMissing: continue;
        case RiskSetRow::kInvalid: RaiseReturnCode(ctx, 1008); return kStatusStop;
      }
    }
    if (freqNo != 0) {
      const double whole = std::trunc(f);
      if (!(whole <= kLargestFrequency)) {
        host::xpmlog(host::kProcCatalog, 240, freqName(), f, static_cast<long long>(ops.obsNumber(ds)),
                     static_cast<long long>(kLargestFrequency));
        RaiseReturnCode(ctx, 1008);
        return kStatusStop;
      }
      frequencyTotal += whole;
      if (!(frequencyTotal <= kLargestFrequency)) {
        host::xpmlog(host::kProcCatalog, 247, freqName(), static_cast<long long>(kLargestFrequency),
                     static_cast<long long>(ops.obsNumber(ds)));
        RaiseReturnCode(ctx, 1008);
        return kStatusStop;
      }
    }
    const double status = StatusOf(ad, c);
    if (status == kRecordEvent) eventsOfInterest += freqNo != 0 ? std::trunc(f) : 1.0;
    rec[0] = t;
    rec[1] = status;
    rec[2] = freqNo != 0 ? std::trunc(f) : 1.0;
    rec[3] = static_cast<double>(written);
    if (ops.utilWrite(ad->analysisFile, rec.data(), ad->analysisRecBytes) != 0) {
      host::xpmlog(host::kProcCatalog, 100);
      RaiseReturnCode(ctx, 120);
      return kStatusStop;
    }
    ++written;
  }
  ad->recordCount = written;
  if (written < 2) {
    host::xpmlog(host::kProcCatalog, 217);
    RaiseReturnCode(ctx, 1012);
    return kStatusStop;
  }
  if (ad->eventCodeCount > 0 && !(eventsOfInterest > 0)) return NoEventOfInterest(ctx);
  // 218 says that predictors were missing; 219 counts the observations that could not be
  // analysed at all because their own time, censoring or FREQ value is unusable (missing, or a
  // negative time or frequency). Users need both to see how many rows the result rests on and
  // why the others were left out; an observation with both kinds of faults counts in both.
  // Observations a source's model cannot score because of a CLASS level its fit never saw are
  // named by variable and level (650), apart from the missing values of 218.
  for (std::int32_t k = 0; k < S; ++k) {
    std::int64_t count = leftOut[static_cast<std::size_t>(k)];
    if (count == 0) continue;
    const SourceLabel& l = ad->labels[k];
    const std::string_view name(l.name != nullptr ? l.name : "", l.name != nullptr ? static_cast<std::size_t>(l.nameLen) : 0);
    for (const UnseenLevel& u : unseen) {
      if (u.column != k) continue;
      host::xpmlog(host::kProcCatalog, 650, u.count, u.variable, u.level, name);
      count -= u.count;
    }
    if (count > 0) host::xpmlog(host::kProcCatalog, 218, count, name);
    RaiseReturnCode(ctx, 4);
  }
  if (ad->analysisValueExclusions > 0) {
    host::xpmlog(host::kProcCatalog, 219, ad->analysisValueExclusions);
    RaiseReturnCode(ctx, 4);
  }
  if (ad->riskSet != nullptr) NoteRiskSetExclusions(ctx, static_cast<std::int64_t>(strataIds.size()));
  return 0;
}

// Sort entries: a double as an unsigned integer in the same order, and a payload.
struct SortEntry {
  std::uint64_t key;
  std::uint64_t payload;
};

// Stable LSD radix sort of the entries by key, 11 bits a pass (small enough that the pass's
// bucket heads stay in cache; passes where every key has the same digit are skipped): O(n) for
// the 16-byte entries, with one scratch array of n entries.
void RadixSortByKey(std::vector<SortEntry>* entries) {
  constexpr int kBits = 11;
  constexpr int kPasses = (64 + kBits - 1) / kBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  const std::size_t n = entries->size();
  if (n < 2) return;
  // Below a few thousand entries the bucket counts (6 x 2048 of them, cleared per sort) cost
  // more than the entries, and with many predictors of a small group this sort runs once per
  // predictor: a comparison sort then. Ordering equal keys by payload gives the stable order,
  // since every caller's payloads are distinct and ascend within a key before the sort.
  constexpr std::size_t kComparisonSortBelow = 2048;
  if (n < kComparisonSortBelow) {
    std::sort(entries->begin(), entries->end(), [](const SortEntry& a, const SortEntry& b) {
      return a.key != b.key ? a.key < b.key : a.payload < b.payload;
    });
    return;
  }
  std::vector<std::size_t> count(kPasses * kBuckets, 0);
  for (const SortEntry& e : *entries) {
    for (int d = 0; d < kPasses; ++d) ++count[static_cast<std::size_t>(d) * kBuckets + ((e.key >> (d * kBits)) & (kBuckets - 1))];
  }
  // Every scratch entry is written before it is read: no zero-fill.
  const std::unique_ptr<SortEntry[]> scratch(new SortEntry[n]);
  SortEntry* from = entries->data();
  SortEntry* to = scratch.get();
  for (int d = 0; d < kPasses; ++d) {
    std::size_t* c = count.data() + static_cast<std::size_t>(d) * kBuckets;
    if (c[(from[0].key >> (d * kBits)) & (kBuckets - 1)] == n) continue;
    std::size_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t here = c[b];
      c[b] = sum;
      sum += here;
    }
    for (std::size_t i = 0; i < n; ++i) to[c[(from[i].key >> (d * kBits)) & (kBuckets - 1)]++] = from[i];
    std::swap(from, to);
  }
  if (from != entries->data()) std::copy(from, from + n, entries->data());
}

// The time order of the records as sort entries (payload: the censored bit over the record's
// number), and each record's frequency when the step has a FREQ variable (else every weight
// is 1).
struct TimeKeys {
  std::vector<SortEntry> keys;
  std::vector<double> recordFreq;
};

// The time order: the time, then the status (events first), then the observation number.
// The entries start in observation order with the events moved ahead of the censored
// observations (a stable partition); a stable sort by time then gives the full order.
constexpr std::uint64_t kCensoredBit = std::uint64_t{1} << 62;
// A competing event (status 2, EVENTCODE=) sorts with the censored observations (it is no
// event of interest) and carries this bit besides; the record's number lies below both bits.
constexpr std::uint64_t kCompetingBit = std::uint64_t{1} << 61;
constexpr std::uint64_t kRecordBits = kCompetingBit - 1;

// Error 1054/100 for an analysis file that cannot be read back.
int ReadFailed(ProcContext* ctx) {
  host::xpmlog(host::kProcCatalog, 100);
  RaiseReturnCode(ctx, 1008);
  return kStatusStop;
}

// One pass (two at most) over the analysis file: per column the distinct values in ascending
// order (v->value, v->D, valueCounts) and every record's 0-based rank among them, and the time
// keys of the records. kStatusOk, or kStatusStop after error 1054/100.
[[nodiscard]] int RankColumns(ProcContext* ctx, SurvivalView* v, TimeKeys* tk,
                              std::vector<std::vector<std::int32_t>>* rankOfRecord) {
  AnalysisData* ad = ctx->analysisData;
  const auto& ops = host::Ops();
  const auto Su = static_cast<std::size_t>(ad->labelCount);
  const auto n = static_cast<std::size_t>(ad->recordCount);
  std::vector<double> rec(Su + 4);
  tk->keys.reserve(n);
  if (ad->freqVar != nullptr) tk->recordFreq.reserve(n);
  auto keepTimeKey = [&](std::size_t i) {
    const std::uint64_t kind = rec[1] == kRecordEvent ? 0 : rec[1] == kRecordCompeting ? kCensoredBit | kCompetingBit : kCensoredBit;
    tk->keys.push_back(SortEntry{OrderedBits(rec[0]), kind | i});
    if (ad->freqVar != nullptr) tk->recordFreq.push_back(rec[2]);
  };
  // The values are read column-wise in chunks, each chunk in one read of the analysis file:
  // reading the file once per column would cost O(n S) per column, O(n S^2) in all, which
  // dominates everything else with thousands of predictors. A chunk holds 8 bytes per
  // observation and column; it takes every column when that is small (64 MB, and at most a
  // quarter of MEMLIMIT=), else half of them, so that with the ranks already made the build
  // stays within its 8 S bytes per observation. At most 2 reads of the file for any S.
  std::size_t smallChunkBytes = std::size_t{64} << 20;
  if (const int limitMb = ops.optionInt("MEMLIMIT"); limitMb > 0) {
    smallChunkBytes = std::min(smallChunkBytes, static_cast<std::size_t>(limitMb) << 18);
  }
  std::size_t chunk = Su;
  if (Su > 1 && n > 0 && 8 * n * Su > smallChunkBytes) chunk = (Su + 1) / 2;
  std::vector<double> columns;
  std::vector<SortEntry> pairs;
  for (std::size_t k0 = 0; k0 < Su; k0 += chunk) {
    const std::size_t width = std::min(chunk, Su - k0);
    columns.assign(width * n, 0.0);
    ops.utilRewind(ad->analysisFile);
    for (std::size_t i = 0; i < n; ++i) {
      if (ops.utilRead(ad->analysisFile, rec.data(), ad->analysisRecBytes) != 0) return ReadFailed(ctx);
      for (std::size_t c = 0; c < width; ++c) columns[c * n + i] = rec[4 + k0 + c];
      if (k0 == 0) keepTimeKey(i);
    }
    for (std::size_t c = 0; c < width; ++c) {
      const std::size_t k = k0 + c;
      pairs.clear();
      pairs.reserve(n);
      for (std::size_t i = 0; i < n; ++i) pairs.push_back(SortEntry{OrderedBits(columns[c * n + i]), i});
      RadixSortByKey(&pairs);
      std::size_t D = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (i == 0 || pairs[i].key != pairs[i - 1].key) ++D;
      }
      std::vector<double>& values = v->value[k];
      values.reserve(D);
      std::vector<std::int32_t>& ranks = (*rankOfRecord)[k];
      ranks.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (i == 0 || pairs[i].key != pairs[i - 1].key) values.push_back(FromOrderedBits(pairs[i].key));
        ranks[pairs[i].payload] = static_cast<std::int32_t>(values.size() - 1);
      }
      v->D[k] = ad->valueCounts[k] = static_cast<std::int64_t>(D);
    }
  }
  if (Su == 0) {
    ops.utilRewind(ad->analysisFile);
    for (std::size_t i = 0; i < n; ++i) {
      if (ops.utilRead(ad->analysisFile, rec.data(), ad->analysisRecBytes) != 0) return ReadFailed(ctx);
      keepTimeKey(i);
    }
  }
  return kStatusOk;
}

// The records in time order, one block per distinct time (events first): block starts, times,
// total and censored frequencies; per position the observation, status and frequency. Returns
// M, the longest run of equal times, and the total weight (whole frequencies summed by block).
void BuildBlocks(SurvivalView* v, TimeKeys* tk, bool competing, std::int64_t* maxTies,
                 std::int64_t* total) {
  std::vector<SortEntry>& keys = tk->keys;
  const std::vector<double>& recordFreq = tk->recordFreq;
  const std::size_t n = keys.size();
  std::stable_partition(keys.begin(), keys.end(),
                        [&](const SortEntry& e) { return (e.payload & kCensoredBit) == 0; });
  RadixSortByKey(&keys);
  // Blocks and M, the longest run of equal times.
  std::size_t blocks = 0;
  std::int64_t M = 1, run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool same = i > 0 && keys[i].key == keys[i - 1].key;
    run = same ? run + 1 : 1;
    M = std::max(M, run);
    if (!same) ++blocks;
  }
  v->blockStart.reserve(blocks + 1);
  v->blockTime.reserve(blocks);
  v->blockTotal.reserve(blocks);
  v->blockCensored.reserve(blocks);
  v->obs.reserve(n);
  v->event.reserve(n);
  v->freq.reserve(n);
  std::int64_t totalWeight = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const SortEntry& key = keys[i];
    if (i == 0 || key.key != keys[i - 1].key) {
      if (i > 0) totalWeight += static_cast<std::int64_t>(v->blockTotal.back());
      v->blockStart.push_back(static_cast<std::int64_t>(i));
      v->blockTime.push_back(FromOrderedBits(key.key));
      v->blockTotal.push_back(0.0);
      v->blockCensored.push_back(0.0);
    }
    const std::uint64_t o = key.payload & kRecordBits;
    const double f = recordFreq.empty() ? 1.0 : recordFreq[o];
    const bool isEvent = (key.payload & kCensoredBit) == 0;
    v->blockTotal.back() += f;
    if (!isEvent) v->blockCensored.back() += f;
    if (competing) {
      if (v->blockCompeting.size() < v->blockTotal.size()) v->blockCompeting.push_back(0.0);
      const bool isCompeting = (key.payload & kCompetingBit) != 0;
      v->competing.push_back(isCompeting ? 1 : 0);
      if (isCompeting) v->blockCompeting.back() += f;
    }
    v->obs.push_back(static_cast<std::int64_t>(o));
    v->event.push_back(isEvent ? 1 : 0);
    v->freq.push_back(f);
  }
  if (n > 0) totalWeight += static_cast<std::int64_t>(v->blockTotal.back());
  v->blockStart.push_back(static_cast<std::int64_t>(n));
  v->blocks = static_cast<std::int64_t>(blocks);
  *maxTies = M;
  *total = totalWeight;
}

// The summaries of the analysis file, built as the group's survival block view.
// Per column the distinct values in ascending order (a sorted array: the ordered container of
// the values) give every record its 0-based rank; the records sorted by (time ascending, status
// descending, observation number ascending) form one block per distinct time, events first,
// with their ranks, statuses, frequencies and observation numbers; the block arrays (time,
// total and censored frequency) stand for the time tree. The estimators read only this view,
// so the pass keeps no time-block file and no tree nodes: O(n S) time (radix sorts), and at the
// peak about 32 + 8S bytes of sort entries, ranks and values read per record besides the view
// itself. kStatusOk, kStatusNoMemory or kStatusStop after its message.
[[nodiscard]] int BuildView(ProcContext* ctx) {
  AnalysisData* ad = ctx->analysisData;
  const std::int32_t S = ad->labelCount;
  const auto Su = static_cast<std::size_t>(S);
  const auto n = static_cast<std::size_t>(ad->recordCount);
  ad->valueCounts = static_cast<std::int64_t*>(Alloc(ad->resultsPool, sizeof(std::int64_t) * Su));
  ad->distinctValues = static_cast<double**>(Alloc(ad->resultsPool, sizeof(double*) * Su));
  if (ad->valueCounts == nullptr || ad->distinctValues == nullptr) return OutOfMemory();
  // Handed to the results only when complete: a failed pass leaves no partial view.
  std::unique_ptr<SurvivalView> view(new (std::nothrow) SurvivalView);
  if (view == nullptr) return OutOfMemory();
  SurvivalView* v = view.get();
  try {
    TimeKeys tk;
    std::vector<std::vector<std::int32_t>> rankOfRecord(Su);
    v->S = S;
    v->D.assign(Su, 0);
    v->value.assign(Su, {});
    if (const int rc = RankColumns(ctx, v, &tk, &rankOfRecord); rc != kStatusOk) return rc;
    std::int64_t M = 1, totalWeight = 0;
    BuildBlocks(v, &tk, ad->eventCodeCount > 0, &M, &totalWeight);
    std::vector<SortEntry>().swap(tk.keys);
    std::vector<double>().swap(tk.recordFreq);
    v->rank.assign(Su, {});
    for (std::size_t k = 0; k < Su; ++k) {
      std::vector<std::int32_t>& byPosition = v->rank[k];
      byPosition.reserve(n);
      for (std::size_t p = 0; p < n; ++p) {
        byPosition.push_back(rankOfRecord[k][static_cast<std::size_t>(v->obs[p])]);
      }
      std::vector<std::int32_t>().swap(rankOfRecord[k]);
    }
    v->n = static_cast<std::int64_t>(n);
    v->W = static_cast<double>(totalWeight);
    ad->maxTies = M;
    ad->blockCountA = ad->blockCountB = v->blocks;
    ad->totalWeight = totalWeight;
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
  ad->survivalView = view.release();
  for (std::size_t k = 0; k < Su; ++k) ad->distinctValues[k] = ad->survivalView->value[k].data();
  return kStatusOk;
}

}  // namespace

int zrskdta(ProcContext* ctx, host::Statement* modelStatement) {
  AnalysisData* ad = ctx->analysisData;
  if (ad == nullptr || modelStatement == nullptr || ctx->components == nullptr ||
      ctx->components->inputData == nullptr || ad->resultsPool == nullptr ||
      ad->treeExt == nullptr) {
    return kStatusStop;
  }
  // A kept AnalysisData of an earlier run is emptied first.
  ReleaseAnalysisResults(ad);
  ClearAnalysisResults(ad);

  if (int rc = DescribeAnalysisVariables(ctx, modelStatement); rc != 0) return rc;
  // No predictor to evaluate (none given, or every source left out with its own warning): the
  // group's analysis ends at warning level.
  auto nothingToEvaluate = [ctx] {
    host::xpmlog(host::kProcCatalog, 216);
    RaiseReturnCode(ctx, 4);
    return kStatusSkip;
  };
  if (ctx->rocVarCount + ctx->storeSourceCount + ctx->rocStmtCount == 0) return nothingToEvaluate();
  if (int rc = MakeLabels(ctx); rc != 0) return rc;
  if (ad->labelCount == 0) return nothingToEvaluate();
  ad->analysisRecBytes = (ad->labelCount + 4) * 8;
  if (host::Ops().utilOpen(&ad->analysisFile, ad->analysisRecBytes) != 0 ||
      ad->analysisFile == nullptr) {
    ad->analysisFile = nullptr;
    host::xpmlog(host::kProcCatalog, 100);
    RaiseReturnCode(ctx, 120);
    return kStatusStop;
  }
  if (int rc = ReadObservations(ctx); rc != 0) return rc;
  if (ViewPassesMemoryLimit(ad)) {
    if (ad->eventCodeCount > 0) {  // the streamed view keeps no competing events
      host::xpmlog(host::kProcCatalog, 701, static_cast<long long>(ad->recordCount), InMemoryViewMegabytes(ad),
                   static_cast<long long>(host::Ops().optionInt("MEMLIMIT")));
      RaiseReturnCode(ctx, 1008);
      return kStatusStop;
    }
    host::xpmlog(host::kProcCatalog, 248, static_cast<long long>(ad->recordCount), InMemoryViewMegabytes(ad),
                 static_cast<long long>(host::Ops().optionInt("MEMLIMIT")));
    return BuildStreamedView(ctx);
  }
  return BuildView(ctx);
}

}  // namespace kav
