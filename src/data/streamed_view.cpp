// The streamed survival view: built from the analysis file by host sorts, read block by block.
#include "data/streamed_view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "data/analysis_data.h"
#include "records/status.h"

namespace kav {

namespace {

int ReadFailed(ProcContext* ctx) {
  host::xpmlog(host::kProcCatalog, 100);
  RaiseReturnCode(ctx, 1008);
  return kStatusStop;
}

int OutOfMemory() {
  host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
  return kStatusNoMemory;
}

// A utility file that closes itself unless released.
struct OwnedFile {
  host::UtilFile* f = nullptr;
  OwnedFile() = default;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() { Reset(); }
  void Reset() {
    if (f != nullptr) host::Ops().utilClose(f);
    f = nullptr;
  }
  host::UtilFile* Release() {
    host::UtilFile* r = f;
    f = nullptr;
    return r;
  }
};

bool Open(OwnedFile* file, std::int64_t recordBytes) {
  file->Reset();
  if (host::Ops().utilOpen(&file->f, recordBytes) != 0 || file->f == nullptr) {
    file->f = nullptr;
    return false;
  }
  return true;
}

bool Sort(host::UtilFile* in, const std::vector<host::SortKey>& keys, OwnedFile* out) {
  out->Reset();
  if (host::Ops().utilSort(in, &out->f, keys.data(), static_cast<int>(keys.size())) != 0 ||
      out->f == nullptr) {
    out->f = nullptr;
    return false;
  }
  return true;
}

// A record of a source's value file: the value, the observation's position in block order and
// its frequency.
struct ValueRecord {
  double value;
  double position;
  double freq;
};

}  // namespace

SweepBlockReader::SweepBlockReader(host::UtilFile* file, std::int64_t n) : file_(file), left_(n) {
  if (host::Ops().utilRewind(file_) != 0) failed_ = true;
}

bool SweepBlockReader::Read(SweepRecord* r) {
  if (left_ == 0) return false;
  if (host::Ops().utilRead(file_, r, sizeof(SweepRecord)) != 0) {
    failed_ = true;
    return false;
  }
  --left_;
  return true;
}

bool SweepBlockReader::Next(ViewBlock* block) {
  if (failed_) return false;
  rank_.clear();
  event_.clear();
  freq_.clear();
  SweepRecord r;
  if (hasPending_) {
    r = pending_;
    hasPending_ = false;
  } else if (!Read(&r)) {
    return false;
  }
  time_ = r.time;
  try {
    for (;;) {
      rank_.push_back(r.rank);
      event_.push_back((r.flags & kSweepEvent) != 0 ? 1 : 0);
      freq_.push_back(r.freq);
      if (!Read(&r)) break;
      if ((r.flags & kSweepFirstOfBlock) != 0) {
        pending_ = r;
        hasPending_ = true;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    failed_ = true;
    return false;
  }
  if (failed_) return false;
  *block = ViewBlock{time_, rank_.data(), event_.data(), freq_.data(), rank_.size(), rank_.data() + rank_.size()};
  return true;
}

namespace {

double InMemoryViewBytes(const AnalysisData* ad) {
  // The view: 17 bytes and a rank per observation, up to 32 bytes of block arrays, 24 of the
  // parts built on request and 16 per distinct value; its build: sort entries and scratch (32
  // bytes) and the ranks by observation.
  return static_cast<double>(ad->recordCount) * (120.0 + 8.0 * ad->labelCount);
}

}  // namespace

long long InMemoryViewMegabytes(const AnalysisData* ad) {
  return static_cast<long long>(std::ceil(InMemoryViewBytes(ad) / 1048576.0));
}

bool ViewPassesMemoryLimit(const AnalysisData* ad) {
  const int limitMb = host::Ops().optionInt("MEMLIMIT");
  if (limitMb <= 0) return false;
  return InMemoryViewBytes(ad) > static_cast<double>(limitMb) * 1048576.0;
}

int BuildStreamedView(ProcContext* ctx) {
  AnalysisData* ad = ctx->analysisData;
  const auto& ops = host::Ops();
  const std::int32_t S = ad->labelCount;
  const auto Su = static_cast<std::size_t>(S);
  const std::int64_t n = ad->recordCount;
  std::unique_ptr<StreamedView> view(new (std::nothrow) StreamedView);
  if (view == nullptr) return OutOfMemory();
  StreamedView* v = view.get();
  // Files made so far; closed unless the view is complete.
  std::vector<std::unique_ptr<OwnedFile>> sweeps, weights;
  double W = 0;
  std::int64_t blocks = 0, largest = 0;
  try {
    ad->valueCounts = static_cast<std::int64_t*>(
        ops.poolAlloc(ad->resultsPool, sizeof(std::int64_t) * Su, host::kAllocZeroed));
    ad->distinctValues = static_cast<double**>(
        ops.poolAlloc(ad->resultsPool, sizeof(double*) * Su, host::kAllocZeroed));
    if (ad->valueCounts == nullptr || ad->distinctValues == nullptr) return OutOfMemory();

    // The block order: time ascending, events (status 1) first, then the analysis file's own
    // order (the observation number): the host sort is stable.
    const std::vector<host::SortKey> byTime = {{0, 8, 1, 1}, {8, 8, 1, 2}};
    OwnedFile timeSorted;
    if (!Sort(ad->analysisFile, byTime, &timeSorted)) return ReadFailed(ctx);
    const auto recBytes = static_cast<std::size_t>(ad->analysisRecBytes);
    std::vector<double> rec(recBytes / 8);

    // One pass in block order: the blocks, the weights, the first event, and each source's
    // (value, position, frequency) records.
    std::vector<std::unique_ptr<OwnedFile>> values(Su);
    for (auto& f : values) {
      f = std::make_unique<OwnedFile>();
      if (!Open(f.get(), sizeof(ValueRecord))) return ReadFailed(ctx);
    }
    // The block order without the predictors (time, frequency, flags; rank 0), read again for
    // every source's sweep file: the sorted analysis records hold all S predictors, and reading
    // them once per source would cost O(n S^2).
    OwnedFile blockOrder;
    if (!Open(&blockOrder, sizeof(SweepRecord))) return ReadFailed(ctx);
    if (ops.utilRewind(timeSorted.f) != 0) return ReadFailed(ctx);
    double lastTime = 0;
    std::int64_t run = 0;
    v->firstEventTime = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t p = 0; p < n; ++p) {
      if (ops.utilRead(timeSorted.f, rec.data(), ad->analysisRecBytes) != 0) return ReadFailed(ctx);
      const bool first = p == 0 || rec[0] != lastTime;
      run = first ? 1 : run + 1;
      if (first) ++blocks;
      largest = std::max(largest, run);
      lastTime = rec[0];
      if (rec[1] == 1 && std::isnan(v->firstEventTime)) v->firstEventTime = rec[0];
      W += rec[2];
      const SweepRecord order{rec[0], rec[2], 0,
                              (rec[1] == 1 ? kSweepEvent : 0u) | (first ? kSweepFirstOfBlock : 0u)};
      if (ops.utilWrite(blockOrder.f, &order, sizeof order) != 0) return ReadFailed(ctx);
      for (std::size_t k = 0; k < Su; ++k) {
        const ValueRecord vr{rec[4 + k], static_cast<double>(p), rec[2]};
        if (ops.utilWrite(values[k]->f, &vr, sizeof vr) != 0) return ReadFailed(ctx);
      }
    }

    // Per source: dense ranks in value order (held by position), the weight of each distinct
    // value, then the sweep file in block order.
    const std::vector<host::SortKey> byValue = {{0, 8, 1, 1}};
    timeSorted.Reset();
    std::vector<std::int32_t> rankAt;
    for (std::size_t k = 0; k < Su; ++k) {
      OwnedFile sorted;
      if (!Sort(values[k]->f, byValue, &sorted)) return ReadFailed(ctx);
      values[k]->Reset();
      weights.push_back(std::make_unique<OwnedFile>());
      if (!Open(weights.back().get(), sizeof(double))) return ReadFailed(ctx);
      rankAt.resize(static_cast<std::size_t>(n));
      if (ops.utilRewind(sorted.f) != 0) return ReadFailed(ctx);
      std::int64_t D = 0;
      double last = 0, weight = 0;
      for (std::int64_t i = 0; i < n; ++i) {
        ValueRecord vr;
        if (ops.utilRead(sorted.f, &vr, sizeof vr) != 0) return ReadFailed(ctx);
        if (i == 0 || vr.value != last) {
          if (i > 0 && ops.utilWrite(weights.back()->f, &weight, sizeof weight) != 0) return ReadFailed(ctx);
          ++D;
          weight = 0;
          last = vr.value;
        }
        weight += vr.freq;
        rankAt[static_cast<std::size_t>(vr.position)] = static_cast<std::int32_t>(D - 1);
      }
      if (n > 0 && ops.utilWrite(weights.back()->f, &weight, sizeof weight) != 0) return ReadFailed(ctx);
      sorted.Reset();
      ad->valueCounts[k] = D;
      ad->distinctValues[k] = nullptr;  // not kept: no estimator of a streamed view reads them

      sweeps.push_back(std::make_unique<OwnedFile>());
      if (!Open(sweeps.back().get(), sizeof(SweepRecord))) return ReadFailed(ctx);
      if (ops.utilRewind(blockOrder.f) != 0) return ReadFailed(ctx);
      for (std::int64_t p = 0; p < n; ++p) {
        SweepRecord sr;
        if (ops.utilRead(blockOrder.f, &sr, sizeof sr) != 0) return ReadFailed(ctx);
        sr.rank = rankAt[static_cast<std::size_t>(p)];
        if (ops.utilWrite(sweeps.back()->f, &sr, sizeof sr) != 0) return ReadFailed(ctx);
      }
    }
    std::vector<std::int32_t>().swap(rankAt);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
  for (auto& f : sweeps) v->sweep.push_back(f->Release());
  for (auto& f : weights) v->valueWeight.push_back(f->Release());
  ad->blockCountA = ad->blockCountB = blocks;
  ad->maxTies = largest;
  ad->totalWeight = static_cast<std::int64_t>(W);
  ad->streamedView = view.release();
  return 0;
}

void ReleaseStreamedView(AnalysisData* ad) {
  StreamedView* v = ad->streamedView;
  if (v == nullptr) return;
  for (host::UtilFile* f : v->sweep) host::Ops().utilClose(f);
  for (host::UtilFile* f : v->valueWeight) host::Ops().utilClose(f);
  delete v;
  ad->streamedView = nullptr;
}

ValueWeightReader::ValueWeightReader(const StreamedView& v, std::int32_t k)
    : file_(v.valueWeight[static_cast<std::size_t>(k)]) {
  if (host::Ops().utilRewind(file_) != 0) failed_ = true;
}

double ValueWeightReader::Next() {
  double w = 0;
  if (!failed_ && host::Ops().utilRead(file_, &w, sizeof w) != 0) failed_ = true;
  return failed_ ? 0.0 : w;
}

}  // namespace kav
