// The data pass: reads every observation of the current BY group into the analysis file (time,
// status, frequency, observation number, one predictor per column), then summarizes it into the
// per-column value trees, the time-sorted time-block file and the time tree.
#include "data/data_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "data/analysis_data.h"
#include "data/source_scoring.h"

namespace kav {

namespace {

// Tree creation parameters: key kind 1 (double) at byte 16 of the node.
constexpr std::int32_t kTreeKeyKind = 1;
constexpr std::int32_t kTreeKeyOffset = 16;
constexpr std::int32_t kTreeKeyLen = 7;
constexpr std::int32_t kTreeFlags = 1;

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

// Step 2: the analysis variables named by the MODEL statement and the step.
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
  if (ctx->freqVar != 0) {
    if (!describe(static_cast<int>(ctx->freqVar), &ad->freqVar)) return OutOfMemory();
  }
  ad->analysisVarCount = 1 + ad->hasCensor + (ad->freqVar != nullptr ? 1 : 0);
  return 0;
}

// Step 4: one label per predictor column; ROC variables first, then the usable sources.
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

// Steps 6-8: the pass over the BY group. Returns the status.
int ReadObservations(ProcContext* ctx) {
  AnalysisData* ad = ctx->analysisData;
  const auto& ops = host::Ops();
  host::DataSet* ds = ctx->components->inputData;
  const std::int32_t S = ad->labelCount;
  std::vector<double> rec(static_cast<std::size_t>(S) + 4);
  std::vector<int> rocVars;
  for (RocVariable* v = ctx->rocVarHead; v != nullptr; v = v->next) {
    rocVars.push_back(v->varInfo.number);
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
  ad->missingPredictorExclusions = 0;
  ad->analysisValueExclusions = 0;
  // Observations left out per predictor column: a missing ROC variable, or a source whose
  // model cannot score the observation (an observation counts for every predictor it lacks).
  std::vector<std::int64_t> leftOut(static_cast<std::size_t>(S), 0);
  ops.rewindGroup(ds);
  while (ops.nextObs(ds) == 1) {
    const double t = ops.numValue(ds, timeNo);
    const double c = censorNo != 0 ? ops.numValue(ds, censorNo) : 0.0;
    const double f = freqNo != 0 ? ops.numValue(ds, freqNo) : 1.0;
    bool predictorMissing = false;
    for (std::size_t k = 0; k < rocVars.size(); ++k) {
      rec[4 + k] = ops.numValue(ds, rocVars[k]);
      if (std::isnan(rec[4 + k])) predictorMissing = true;
    }
    // The analysis values themselves: a missing or negative time, a missing censoring value,
    // a missing or negative FREQ value.
    const bool badAnalysisValue =
        std::isnan(t) || t < 0 || std::isnan(c) || std::isnan(f) || f < 0;
    if (badAnalysisValue) {
      ++ad->analysisValueExclusions;
      if (predictorMissing) ++ad->missingPredictorExclusions;
      continue;
    }
    bool excluded = false, excludedByOther = false;
    if (int rc = ScoreSources(ctx, rec.data(), written, leftOut.data(), &excluded, &excludedByOther); rc != 0) {
      return rc;
    }
    if (predictorMissing || excluded) {
      for (std::size_t k = 0; k < rocVars.size(); ++k) {
        if (std::isnan(rec[4 + k])) ++leftOut[k];
      }
      ad->missingPredictorExclusions += (predictorMissing ? 1 : 0) + (excludedByOther ? 1 : 0);
      continue;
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
    double status = 1;
    if (ad->hasCensor != 0) {
      for (std::int32_t i = 0; i < ad->censorCount; ++i) {
        if (c == ad->censorValues[i]) status = 0;
      }
    }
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
  // 218 says that predictors were missing; 219 counts the observations that could not be
  // analysed at all because their own time, censoring or FREQ value is unusable (missing, or a
  // negative time or frequency). Users need both to see how many rows the result rests on and
  // why the others were left out; an observation with both kinds of faults counts in both.
  for (std::int32_t k = 0; k < S; ++k) {
    if (leftOut[static_cast<std::size_t>(k)] == 0) continue;
    const SourceLabel& l = ad->labels[k];
    host::xpmlog(host::kProcCatalog, 218, leftOut[static_cast<std::size_t>(k)],
                 std::string_view(l.name != nullptr ? l.name : "", l.name != nullptr ? static_cast<std::size_t>(l.nameLen) : 0));
    RaiseReturnCode(ctx, 4);
  }
  if (ad->analysisValueExclusions > 0) {
    host::xpmlog(host::kProcCatalog, 219, ad->analysisValueExclusions);
    RaiseReturnCode(ctx, 4);
  }
  return 0;
}

// Step 9: per column, the distinct values in a tree with rank, relative weight and cumulative
// weight. The values are collected and sorted once (O(n log n)), the tree receives each
// distinct value once, and the rank of every record is kept for the time blocks.
int BuildValueTrees(AnalysisData* ad, std::vector<std::vector<std::int32_t>>* rankOfRecord) {
  const auto& ops = host::Ops();
  const std::int32_t S = ad->labelCount;
  const auto n = static_cast<std::size_t>(ad->recordCount);
  const auto Su = static_cast<std::size_t>(S);
  ad->valueTrees = static_cast<host::Tree**>(Alloc(ad->resultsPool, sizeof(host::Tree*) * Su));
  ad->valueCounts = static_cast<std::int64_t*>(Alloc(ad->resultsPool, sizeof(std::int64_t) * Su));
  ad->distinctValues = static_cast<double**>(Alloc(ad->resultsPool, sizeof(double*) * Su));
  if (ad->valueTrees == nullptr || ad->valueCounts == nullptr || ad->distinctValues == nullptr) {
    return OutOfMemory();
  }
  std::vector<std::vector<std::pair<double, std::uint32_t>>> cols(Su);
  for (auto& c : cols) c.reserve(n);
  std::vector<double> freq(n);
  rankOfRecord->assign(Su, std::vector<std::int32_t>(n));
  std::vector<double> rec(Su + 4);
  ops.utilRewind(ad->analysisFile);
  for (std::size_t i = 0; i < n; ++i) {
    if (ops.utilRead(ad->analysisFile, rec.data(), ad->analysisRecBytes) != 0) {
      host::xpmlog(host::kProcCatalog, 100);
      return kStatusStop;
    }
    freq[i] = rec[2];
    for (std::size_t k = 0; k < Su; ++k) {
      cols[k].emplace_back(rec[4 + k], static_cast<std::uint32_t>(i));
    }
  }
  for (std::size_t k = 0; k < Su; ++k) {
    auto& c = cols[k];
    std::sort(c.begin(), c.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t D = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (i == 0 || c[i].first != c[i - 1].first) ++D;
    }
    host::Tree* tree = ad->treeExt->create(kTreeKeyKind, kTreeKeyOffset, kTreeKeyLen, kTreeFlags);
    auto* nodes = static_cast<ValueNode*>(Alloc(ad->resultsPool, sizeof(ValueNode) * D));
    auto* values = static_cast<double*>(Alloc(ad->resultsPool, sizeof(double) * D));
    ad->valueTrees[k] = tree;
    if (tree == nullptr || nodes == nullptr || values == nullptr) return OutOfMemory();
    double total = 0;
    std::size_t d = 0;
    std::vector<std::int32_t>& ranks = (*rankOfRecord)[k];
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (i > 0 && c[i].first != c[i - 1].first) ++d;
      nodes[d].key = c[i].first;
      nodes[d].weight += freq[c[i].second];
      total += freq[c[i].second];
      ranks[c[i].second] = static_cast<std::int32_t>(d);
    }
    double cum = 0;
    for (std::size_t r = 0; r < D; ++r) {
      nodes[r].rank = static_cast<std::int32_t>(r);
      if (total > 0) nodes[r].weight /= total;
      cum += nodes[r].weight;
      nodes[r].cumWeight = cum;
      values[r] = nodes[r].key;
      ad->treeExt->insert(tree, &nodes[r]);
    }
    ad->valueCounts[k] = static_cast<std::int64_t>(D);
    ad->distinctValues[k] = values;
    std::vector<std::pair<double, std::uint32_t>>().swap(c);
  }
  return 0;
}

// Steps 10-13: sort by (time ascending, status descending, observation number ascending), so
// that within one time the events come first; then one time-block record per distinct time and
// the time tree.
int BuildTimeBlocks(ProcContext* ctx, const std::vector<std::vector<std::int32_t>>& rankOfRecord) {
  AnalysisData* ad = ctx->analysisData;
  const auto& ops = host::Ops();
  const std::int64_t n = ad->recordCount;
  const std::int32_t S = ad->labelCount;
  // The records in time order (time ascending, status descending, observation number
  // ascending): when their keys fit half the utility-file memory (MEMSIZE), the keys are read
  // once and sorted in memory; otherwise the analysis file goes through the external sort,
  // which streams past the budget. Either way the order is the same: observation numbers are
  // distinct, so the three keys order the records completely.
  struct Key {
    double time, status, freq, obs;
  };
  std::vector<Key> order;
  const std::int64_t memMb = ops.optionInt != nullptr ? ops.optionInt("MEMSIZE") : 0;
  const bool inMemory =
      memMb > 0 && n * static_cast<std::int64_t>(sizeof(Key)) <= (memMb << 20) / 2;
  host::UtilFile* sorted = nullptr;
  struct Closer {
    host::UtilFile** f;
    ~Closer() {
      if (*f != nullptr) host::Ops().utilClose(*f);
    }
  } closer{&sorted};
  const auto recLen = static_cast<std::size_t>(S) + 4;
  std::vector<double> rec(recLen);
  if (inMemory) {
    try {
      order.reserve(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      return OutOfMemory();
    }
    ops.utilRewind(ad->analysisFile);
    for (std::int64_t i = 0; i < n; ++i) {
      if (ops.utilRead(ad->analysisFile, rec.data(), ad->analysisRecBytes) != 0) {
        host::xpmlog(host::kProcCatalog, 100);
        RaiseReturnCode(ctx, 1008);
        return kStatusStop;
      }
      order.push_back(Key{rec[0], rec[1], rec[2], rec[3]});
    }
    std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
      if (a.time != b.time) return a.time < b.time;
      if (a.status != b.status) return a.status > b.status;
      return a.obs < b.obs;
    });
  } else {
    const host::SortKey keys[3] = {{0, 8, 1, 1}, {8, 8, 1, 2}, {24, 8, 1, 1}};
    if (int code = ops.utilSort(ad->analysisFile, &sorted, keys, 3); code != 0 || sorted == nullptr) {
      if (code != 0) {
        host::xprrlog(0, code);
      } else {
        host::xpmlog(host::kProcCatalog, 100);
      }
      RaiseReturnCode(ctx, 1008);
      return kStatusStop;
    }
  }
  // The i-th record in time order into rec[0..3] (time, status, frequency, observation).
  auto readSorted = [&](std::int64_t i) {
    if (inMemory) {
      const Key& k = order[static_cast<std::size_t>(i)];
      rec[0] = k.time;
      rec[1] = k.status;
      rec[2] = k.freq;
      rec[3] = k.obs;
      return true;
    }
    return ops.utilRead(sorted, rec.data(), ad->analysisRecBytes) == 0;
  };

  // M: the longest run of equal times.
  std::int64_t M = 1, run = 0;
  double prev = 0;
  if (!inMemory) ops.utilRewind(sorted);
  for (std::int64_t i = 0; i < n; ++i) {
    if (!readSorted(i)) {
      host::xpmlog(host::kProcCatalog, 100);
      RaiseReturnCode(ctx, 1008);
      return kStatusStop;
    }
    run = (i > 0 && rec[0] == prev) ? run + 1 : 1;
    prev = rec[0];
    M = std::max(M, run);
  }

  ad->maxTies = M;
  ad->blockLen = (S + 3) * M + 5;
  ad->rankOffset = 5;
  ad->statusOffset = S * M + 5;
  ad->weightOffset = S * M + 5 + M;
  ad->obsNoOffset = S * M + 5 + 2 * M;
  ad->blockBytes = ad->blockLen * 8;
  if (ops.utilOpen(&ad->timeBlockFile, ad->blockBytes) != 0 || ad->timeBlockFile == nullptr) {
    ad->timeBlockFile = nullptr;
    host::xpmlog(host::kProcCatalog, 100);
    RaiseReturnCode(ctx, 120);
    return kStatusStop;
  }
  std::vector<double> block(static_cast<std::size_t>(ad->blockLen), 0.0);
  std::vector<double> blockTimes, blockTotal, blockCensored;
  std::int64_t m = 0;
  auto flush = [&]() {
    if (m == 0) return true;
    block[0] = static_cast<double>(m);
    blockTimes.push_back(block[4]);
    blockTotal.push_back(block[2]);
    blockCensored.push_back(block[3]);
    if (ops.utilWrite(ad->timeBlockFile, block.data(), ad->blockBytes) != 0) return false;
    // Only the m slots of each array and the header were written: clearing them leaves the
    // block all zero again in O(m), not O(M), so skewed ties cost no quadratic time.
    std::fill(block.begin(), block.begin() + 5, 0.0);
    for (std::int64_t a = 0; a < S + 3; ++a) {
      const auto first = block.begin() + static_cast<std::ptrdiff_t>(5 + a * M);
      std::fill(first, first + static_cast<std::ptrdiff_t>(m), 0.0);
    }
    m = 0;
    return true;
  };
  if (!inMemory) ops.utilRewind(sorted);
  for (std::int64_t i = 0; i < n; ++i) {
    if (!readSorted(i)) {
      host::xpmlog(host::kProcCatalog, 100);
      RaiseReturnCode(ctx, 1008);
      return kStatusStop;
    }
    if (m > 0 && rec[0] != block[4] && !flush()) {
      host::xpmlog(host::kProcCatalog, 100);
      RaiseReturnCode(ctx, 120);
      return kStatusStop;
    }
    block[4] = rec[0];
    const auto record = static_cast<std::size_t>(rec[3]);
    for (std::int32_t k = 0; k < S; ++k) {
      block[static_cast<std::size_t>(5 + k * M + m)] =
          rankOfRecord[static_cast<std::size_t>(k)][record];
    }
    block[static_cast<std::size_t>(ad->statusOffset + m)] = rec[1];
    block[static_cast<std::size_t>(ad->weightOffset + m)] = rec[2];
    block[static_cast<std::size_t>(ad->obsNoOffset + m)] = rec[3];
    block[2] += rec[2];
    if (rec[1] == 0) {
      block[1] += 1;
      block[3] += rec[2];
    }
    ++m;
  }
  if (!flush()) {
    host::xpmlog(host::kProcCatalog, 100);
    RaiseReturnCode(ctx, 120);
    return kStatusStop;
  }
  const auto blocks = static_cast<std::int64_t>(blockTimes.size());
  ad->blockCountA = ad->blockCountB = blocks;

  ad->timeTree = ad->treeExt->create(kTreeKeyKind, kTreeKeyOffset, kTreeKeyLen, kTreeFlags);
  auto* nodes = static_cast<TimeNode*>(
      Alloc(ad->resultsPool, sizeof(TimeNode) * static_cast<std::size_t>(blocks)));
  if (ad->timeTree == nullptr || nodes == nullptr) return OutOfMemory();
  ad->totalWeight = 0;
  for (std::int64_t b = 0; b < blocks; ++b) {
    TimeNode& node = nodes[b];
    const auto ub = static_cast<std::size_t>(b);
    node.key = node.time = blockTimes[ub];
    node.total = static_cast<std::int64_t>(blockTotal[ub]);
    node.censored = static_cast<std::int64_t>(blockCensored[ub]);
    node.events = node.total - node.censored;
    ad->treeExt->insert(ad->timeTree, &node);
    ad->totalWeight += node.total;
  }
  return 0;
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
  if (ctx->rocVarCount + ctx->storeSourceCount + ctx->rocStmtCount == 0) {
    host::xpmlog(host::kProcCatalog, 216);
    RaiseReturnCode(ctx, 4);
    return kStatusStop;
  }
  if (int rc = MakeLabels(ctx); rc != 0) return rc;
  ad->analysisRecBytes = (ad->labelCount + 4) * 8;
  if (host::Ops().utilOpen(&ad->analysisFile, ad->analysisRecBytes) != 0 ||
      ad->analysisFile == nullptr) {
    ad->analysisFile = nullptr;
    host::xpmlog(host::kProcCatalog, 100);
    RaiseReturnCode(ctx, 120);
    return kStatusStop;
  }
  if (int rc = ReadObservations(ctx); rc != 0) return rc;
  std::vector<std::vector<std::int32_t>> rankOfRecord;
  if (int rc = BuildValueTrees(ad, &rankOfRecord); rc != 0) return rc;
  return BuildTimeBlocks(ctx, rankOfRecord);
}

}  // namespace kav
