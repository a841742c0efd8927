// Stable sort of utility files: index sort in memory, or runs plus a k-way heap merge whose
// ties go to the earlier run (runs hold consecutive input, so the merge stays stable).
#include "runtime/data/external_sort.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <queue>

#include "numeric/ordered_bits.h"
#include "runtime/data/data_error.h"

namespace kav::runtime {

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

int CompareRecords(const char* a, const char* b, const std::vector<host::SortKey>& keys) {
  for (const auto& key : keys) {
    int c;
    if (key.type == 1) {
      double x, y;
      std::memcpy(&x, a + key.offset, 8);
      std::memcpy(&y, b + key.offset, 8);
      const bool mx = std::isnan(x), my = std::isnan(y);
      if (mx || my) {
        c = mx == my ? 0 : (mx ? -1 : 1);
      } else {
        c = x < y ? -1 : (x > y ? 1 : 0);
      }
    } else {
      c = std::memcmp(a + key.offset, b + key.offset, static_cast<std::size_t>(key.length));
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (c != 0) return key.order == 2 ? -c : c;
  }
  return 0;
}

namespace {

// Keys are compared through normalized 64-bit words: a double becomes its order-preserving
// bit image (NaN lowest, -0 equal to 0), a byte key its big-endian 8-byte words, and a
// descending key the complement of its words. Comparing word sequences as unsigned integers
// then gives the key order, which lets the in-memory sort move small fixed-size records.
struct KeyLayout {
  struct Part {
    std::int32_t offset, length, type;
    bool descending;
    int words;
  };
  std::vector<Part> parts;
  int words = 0;
};

KeyLayout MakeLayout(const std::vector<host::SortKey>& keys) {
  KeyLayout l;
  for (const auto& k : keys) {
    const int w = k.type == 1 ? 1 : (k.length + 7) / 8;
    l.parts.push_back({k.offset, k.length, k.type, k.order == 2, w});
    l.words += w;
  }
  return l;
}

inline std::uint64_t DoubleWord(const char* p) {
  double x;
  std::memcpy(&x, p, 8);
  // NaN sorts first: no number maps to 0.
  return std::isnan(x) ? 0 : OrderedBits(x);
}

inline void Normalize(const KeyLayout& l, const char* rec, std::uint64_t* out) {
  for (const auto& part : l.parts) {
    const char* p = rec + part.offset;
    if (part.type == 1) {
      *out = DoubleWord(p);
      if (part.descending) *out = ~*out;
      ++out;
      continue;
    }
    for (int w = 0; w < part.words; ++w) {
      std::uint64_t v = 0;
      const int take = std::min(8, part.length - 8 * w);
      for (int b = 0; b < take; ++b) {
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[8 * w + b])) << (56 - 8 * b);
      }
      *out++ = part.descending ? ~v : v;
    }
  }
}

inline int CompareWords(const std::uint64_t* a, const std::uint64_t* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// A record's normalized key and its position: sorting these by (key, position) is a stable
// sort of the records.
template <int W>
struct Keyed {
  std::uint64_t key[W];
  std::uint64_t pos;
  bool operator<(const Keyed& o) const {
    for (int i = 0; i < W; ++i) {
      if (key[i] != o.key[i]) return key[i] < o.key[i];
    }
    return pos < o.pos;
  }
};

template <int W>
void SortFixed(const KeyLayout& l, const char* base, std::int64_t n, std::int64_t rb,
               std::vector<std::int64_t>& order) {
  std::vector<Keyed<W>> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    Normalize(l, base + i * rb, v[static_cast<std::size_t>(i)].key);
    v[static_cast<std::size_t>(i)].pos = static_cast<std::uint64_t>(i);
  }
  std::sort(v.begin(), v.end());
  for (std::int64_t i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(v[static_cast<std::size_t>(i)].pos);
}

// A byte buffer that grows without zero-filling: every byte is written before it is read.
struct RawBuffer {
  std::unique_ptr<char[]> bytes;
  std::int64_t capacity = 0;
  char* Get(std::int64_t n) {
    if (n > capacity) {
      bytes.reset(new char[static_cast<std::size_t>(n)]);
      capacity = n;
    }
    return bytes.get();
  }
  void Release() {
    bytes.reset();
    capacity = 0;
  }
};

// Reads up to `max` records of `in` into buf and puts their stable key order into `order`.
std::int64_t SortChunk(UtilFile& in, std::int64_t max, const KeyLayout& l, RawBuffer& buf,
                       std::vector<std::int64_t>& order) {
  const std::int64_t rb = in.RecordBytes();
  char* data = buf.Get(std::max<std::int64_t>(1, std::min(max, in.Count()) * rb));
  const std::int64_t n = in.ReadRecords(data, max);
  order.resize(static_cast<std::size_t>(n));
  const char* base = data;
  switch (l.words) {
    case 0: std::iota(order.begin(), order.end(), 0); break;
    case 1: SortFixed<1>(l, base, n, rb, order); break;
    case 2: SortFixed<2>(l, base, n, rb, order); break;
    case 3: SortFixed<3>(l, base, n, rb, order); break;
    case 4: SortFixed<4>(l, base, n, rb, order); break;
    default: {
      const int w = l.words;
      std::vector<std::uint64_t> keys(static_cast<std::size_t>(n * w));
      for (std::int64_t i = 0; i < n; ++i) Normalize(l, base + i * rb, keys.data() + i * w);
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) {
        return CompareWords(keys.data() + x * w, keys.data() + y * w, w) < 0;
      });
    }
  }
  return n;
}

// Hands the records base[order[i]] in order to write(records, count), about 1 MB at a time.
template <typename Write>
void EmitInOrder(const char* base, const std::vector<std::int64_t>& order, std::int64_t rb,
                 RawBuffer& stage, Write write) {
  const auto n = static_cast<std::int64_t>(order.size());
  const std::int64_t batch = std::max<std::int64_t>(1, (1 << 20) / rb);
  char* out = stage.Get(std::min(batch, std::max<std::int64_t>(n, 1)) * rb);
  for (std::int64_t first = 0; first < n; first += batch) {
    const std::int64_t count = std::min(batch, n - first);
    for (std::int64_t i = 0; i < count; ++i) {
      std::memcpy(out + i * rb, base + order[static_cast<std::size_t>(first + i)] * rb,
                  static_cast<std::size_t>(rb));
    }
    write(out, count);
  }
}

// One sorted run in the scratch file, read through a small buffer.
struct Run {
  std::int64_t first = 0;  // record index in the scratch file
  std::int64_t count = 0;
  std::int64_t next = 0;  // records consumed
  std::vector<char> buf;
  std::int64_t bufFirst = 0, bufCount = 0;
  std::vector<std::uint64_t> key;  // normalized key of the head record
};

}  // namespace

std::unique_ptr<UtilFile> SortUtilFile(UtilFile& in, const std::vector<host::SortKey>& keys) {
  const std::int64_t rb = in.RecordBytes();
  CheckSortKeys(keys, rb);
  const KeyLayout layout = MakeLayout(keys);
  auto out = std::make_unique<UtilFile>(rb, in.Budget(), in.Directory());
  in.Rewind();
  const std::int64_t n = in.Count();
  // A run holds as many records as fit the budget together with their sort entries (the key
  // words and the position, twice over while they are sorted).
  const std::int64_t runRecords = std::max<std::int64_t>(1, in.Budget() / (2 * rb + 16 + 8 * layout.words));
  RawBuffer buf, stage;
  std::vector<std::int64_t> order;
  if (n <= runRecords) {
    SortChunk(in, n, layout, buf, order);
    EmitInOrder(buf.bytes.get(), order, rb, stage,
                [&](const char* recs, std::int64_t count) { out->WriteRecords(recs, count); });
    in.Rewind();
    return out;
  }

  ScratchFile scratch(in.Directory());
  std::vector<Run> runs;
  std::int64_t written = 0;
  while (written < n) {
    const std::int64_t got = SortChunk(in, runRecords, layout, buf, order);
    if (got == 0) break;
    std::int64_t at = written;
    EmitInOrder(buf.bytes.get(), order, rb, stage, [&](const char* recs, std::int64_t count) {
      scratch.WriteAt(at * rb, recs, count * rb);
      at += count;
    });
    Run run;
    run.first = written;
    run.count = got;
    runs.push_back(std::move(run));
    written += got;
  }
  in.Rewind();
  buf.Release();
  stage.Release();
  std::vector<std::int64_t>().swap(order);

  // Each run head gets an equal share of the budget, at least one record.
  const std::int64_t share = std::max<std::int64_t>(1, in.Budget() / static_cast<std::int64_t>(runs.size() + 1) / rb);
  auto head = [&](Run& r) -> const char* {
    if (r.next >= r.bufFirst + r.bufCount) {
      r.bufFirst = r.next;
      r.bufCount = std::min(share, r.count - r.next);
      r.buf.resize(static_cast<std::size_t>(r.bufCount * rb));
      scratch.ReadAt((r.first + r.bufFirst) * rb, r.buf.data(), r.bufCount * rb);
    }
    return r.buf.data() + (r.next - r.bufFirst) * rb;
  };
  const int w = layout.words;
  auto later = [&](std::size_t x, std::size_t y) {  // heap order: true when x comes after y
    const int c = CompareWords(runs[x].key.data(), runs[y].key.data(), w);
    return c != 0 ? c > 0 : x > y;
  };
  for (auto& r : runs) {
    r.key.resize(static_cast<std::size_t>(w));
    Normalize(layout, head(r), r.key.data());
  }
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heap(later);
  for (std::size_t r = 0; r < runs.size(); ++r) heap.push(r);
  std::vector<char> outBuf;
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
    if (++runs[r].next < runs[r].count) {
      Normalize(layout, head(runs[r]), runs[r].key.data());
      heap.push(r);
    }
  }
  out->WriteRecords(outBuf.data(), static_cast<std::int64_t>(outBuf.size()) / rb);
  return out;
}

}  // namespace kav::runtime
