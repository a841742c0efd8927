// Stable sort of utility files: index sort in memory, or runs plus a k-way heap merge whose
// ties go to the earlier run (runs hold consecutive input, so the merge stays stable).
#include "runtime/external_sort.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <queue>

#include "runtime/data_error.h"

namespace kav::runtime {

// Each key must lie wholly inside the record: with a 16-byte record, offset 10 and length 8 reach
// byte 18 and throw. Numeric keys are 8-byte doubles, and type and order each take only the values
// 1 or 2. The message numbers keys from 1.
void CheckSortKeys(const std::vector<host::SortKey>& keys, std::int64_t recordBytes) {
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const auto& key = keys[k];
    const std::string which = "Sort key " + std::to_string(k + 1);
    if (key.offset < 0 || key.length <= 0 || key.offset + static_cast<std::int64_t>(key.length) > recordBytes) {
      throw DataError(which + " (offset " + std::to_string(key.offset) + ", length " +
                      std::to_string(key.length) + ") lies outside the " + std::to_string(recordBytes) +
                      "-byte record.");
    }
    if (key.type == 1 && key.length != 8) throw DataError(which + ": a numeric key has length 8.");
    if (key.type != 1 && key.type != 2) {
      throw DataError(which + ": unknown key type " + std::to_string(key.type) + " (1 number, 2 bytes).");
    }
    if (key.order != 1 && key.order != 2) {
      throw DataError(which + ": unknown order " + std::to_string(key.order) + " (1 ascending, 2 descending).");
    }
  }
}

// Returns -1, 0 or 1 from the first key that differs, so later keys only break ties of earlier
// ones. Records equal on every key give 0.
int CompareRecords(const char* a, const char* b, const std::vector<host::SortKey>& keys) {
  for (const auto& key : keys) {
    int c;
    if (key.type == 1) {
      double x, y;
      std::memcpy(&x, a + key.offset, 8);
      std::memcpy(&y, b + key.offset, 8);
      // NaN stands for missing and orders below every number. Two NaNs compare equal whatever
      // their bits.
      const bool mx = std::isnan(x), my = std::isnan(y);
      if (mx || my) {
        c = mx == my ? 0 : (mx ? -1 : 1);
      } else {
        c = x < y ? -1 : (x > y ? 1 : 0);
      }
    } else {
      // memcmp compares the bytes as unsigned values, so byte keys order by raw byte value.
      c = std::memcmp(a + key.offset, b + key.offset, static_cast<std::size_t>(key.length));
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // A descending key flips the sign only after the comparison, so missing values come last in
    // descending order.
    if (c != 0) return key.order == 2 ? -c : c;
  }
  return 0;
}

namespace {

// Reads up to `max` records of `in` and returns them in stable key order.
std::int64_t SortChunk(UtilFile& in, std::int64_t max, const std::vector<host::SortKey>& keys,
                       std::vector<char>& buf, std::vector<char>& sorted) {
  const std::int64_t rb = in.RecordBytes();
  // The buffer is sized for `max` records, but ReadRecords may return fewer near the end of the
  // input. Only the first n are sorted and copied.
  buf.resize(static_cast<std::size_t>(max * rb));
  const std::int64_t n = in.ReadRecords(buf.data(), max);
  std::vector<std::int64_t> idx(static_cast<std::size_t>(n));
  std::iota(idx.begin(), idx.end(), 0);
  const char* base = buf.data();
  // Sorting 8-byte indices rather than whole records moves less data. stable_sort keeps records
  // with equal keys in input order.
  std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t x, std::int64_t y) {
    return CompareRecords(base + x * rb, base + y * rb, keys) < 0;
  });
  sorted.resize(static_cast<std::size_t>(n * rb));
  for (std::int64_t i = 0; i < n; ++i) {
    std::memcpy(sorted.data() + i * rb, base + idx[static_cast<std::size_t>(i)] * rb,
                static_cast<std::size_t>(rb));
  }
  return n;
}

// One sorted run in the scratch file, read through a small buffer.
struct Run {
  std::int64_t first = 0;  // record index in the scratch file
  std::int64_t count = 0;
  // next counts the records of this run already merged. bufFirst and bufCount give the window of
  // the run, in run-relative records, that is held in buf.
  std::int64_t next = 0;  // records consumed
  std::vector<char> buf;
  std::int64_t bufFirst = 0, bufCount = 0;
};

}  // namespace

std::unique_ptr<UtilFile> SortUtilFile(UtilFile& in, const std::vector<host::SortKey>& keys) {
  const std::int64_t rb = in.RecordBytes();
  CheckSortKeys(keys, rb);
  auto out = std::make_unique<UtilFile>(rb, in.Budget(), in.Directory());
  in.Rewind();
  const std::int64_t n = in.Count();
  // A run holds as many records as fit the budget together with their 8-byte indices.
  const std::int64_t runRecords = std::max<std::int64_t>(1, in.Budget() / (rb + 8));
  std::vector<char> buf, sorted;
  if (n <= runRecords) {
    const std::int64_t got = SortChunk(in, n, keys, buf, sorted);
    out->WriteRecords(sorted.data(), got);
    // The input is left rewound on both paths, so it can be read again after the sort.
    in.Rewind();
    return out;
  }

  ScratchFile scratch(in.Directory());
  std::vector<Run> runs;
  std::int64_t written = 0;
  while (written < n) {
    const std::int64_t got = SortChunk(in, runRecords, keys, buf, sorted);
    // Stops if the input yields fewer records than Count reported. The runs then cover only what
    // was read.
    if (got == 0) break;
    // Runs are written back to back, so a run's first record index equals the number of records
    // written before it.
    scratch.WriteAt(written * rb, sorted.data(), got * rb);
    Run run;
    run.first = written;
    run.count = got;
    runs.push_back(std::move(run));
    written += got;
  }
  in.Rewind();
  // Frees the chunk buffers before the merge, so the budget goes to the run windows and the output
  // buffer.
  std::vector<char>().swap(buf);
  std::vector<char>().swap(sorted);

  // Each run head gets an equal share of the budget, at least one record.
  const std::int64_t share = std::max<std::int64_t>(1, in.Budget() / static_cast<std::int64_t>(runs.size() + 1) / rb);
  // Refills the run's window from the scratch file when next has moved past it. The window is
  // never larger than the records the run has left.
  auto head = [&](Run& r) -> const char* {
    if (r.next >= r.bufFirst + r.bufCount) {
      r.bufFirst = r.next;
      r.bufCount = std::min(share, r.count - r.next);
      r.buf.resize(static_cast<std::size_t>(r.bufCount * rb));
      scratch.ReadAt((r.first + r.bufFirst) * rb, r.buf.data(), r.bufCount * rb);
    }
    return r.buf.data() + (r.next - r.bufFirst) * rb;
  };
  auto later = [&](std::size_t x, std::size_t y) {  // heap order: true when x comes after y
    const int c = CompareRecords(head(runs[x]), head(runs[y]), keys);
    // priority_queue keeps the greatest element on top under this order. On equal keys the lower
    // run index comes out first, and because runs hold consecutive input, the merge stays stable.
    return c != 0 ? c > 0 : x > y;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heap(later);
  for (std::size_t r = 0; r < runs.size(); ++r) heap.push(r);
  std::vector<char> outBuf;
  // The output buffer is capped at about 1 MiB of records and at one run share, and always holds
  // at least one record.
  const std::int64_t outCap = std::max<std::int64_t>(1, std::min<std::int64_t>(share, (1 << 20) / rb));
  outBuf.reserve(static_cast<std::size_t>(outCap * rb));
  while (!heap.empty()) {
    const std::size_t r = heap.top();
    heap.pop();
    const char* rec = head(runs[r]);
    outBuf.insert(outBuf.end(), rec, rec + rb);
    if (static_cast<std::int64_t>(outBuf.size()) >= outCap * rb) {
      out->WriteRecords(outBuf.data(), static_cast<std::int64_t>(outBuf.size()) / rb);
      outBuf.clear();
    }
    // A run is pushed back only while it has records left. Its new head is read lazily by the next
    // comparison.
    if (++runs[r].next < runs[r].count) heap.push(r);
  }
  // Flushes the rest of the buffer, which may hold zero records.
  out->WriteRecords(outBuf.data(), static_cast<std::int64_t>(outBuf.size()) / rb);
  return out;
}

}  // namespace kav::runtime
