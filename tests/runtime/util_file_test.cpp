// Utility files and the host sort: spilling beyond the budget, rewind and count, and the
// in-memory and external (run and merge) sorts checked against std::stable_sort.
#include "runtime/data/util_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "runtime/data/data_error.h"
#include "runtime/data/external_sort.h"

namespace kav::runtime {
namespace {

// A 24-byte record: a and b are the sort keys, and seq keeps the input position so that the order
// of tied records can be checked.
struct Rec {
  double a;
  double b;
  std::int64_t seq;
};
// The key offsets 0 and 8 and the budgets written as multiples of 24 rely on this exact size.
static_assert(sizeof(Rec) == 24);

// Sizes the buffer from Count, rewinds, and reads every record in one call; the final Read must
// fail, which shows that nothing is left past Count.
std::vector<Rec> ReadAll(UtilFile& f) {
  std::vector<Rec> out(static_cast<std::size_t>(f.Count()));
  f.Rewind();
  EXPECT_EQ(f.ReadRecords(out.data(), f.Count()), f.Count());
  Rec extra;
  EXPECT_FALSE(f.Read(&extra));
  return out;
}

TEST(UtilFile, SpillsBeyondBudgetAndReadsBack) {
  // A 4096-byte budget holds about 170 records of 24 bytes. At i == 10 only 11 records (264 bytes)
  // are written, and 10000 records (240000 bytes) must spill.
  UtilFile f(sizeof(Rec), 4096);
  const int n = 10000;
  for (int i = 0; i < n; ++i) {
    Rec r{i * 0.5, -i * 1.0, i};
    f.Write(&r);
    if (i == 10) {
      EXPECT_FALSE(f.Spilled());
    }
  }
  EXPECT_TRUE(f.Spilled());
  EXPECT_EQ(f.Count(), n);
  // Two full passes show that Rewind restarts reading from the first record even after the file
  // has spilled.
  for (int pass = 0; pass < 2; ++pass) {
    f.Rewind();
    Rec r;
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(f.Read(&r));
      ASSERT_EQ(r.seq, i);
      ASSERT_EQ(r.a, i * 0.5);
    }
    EXPECT_FALSE(f.Read(&r));
  }
  // Appending after reading, then reading on.
  Rec last{1, 2, n};
  // Reading had already reached the end, so the next Read must return this newly appended record.
  f.Write(&last);
  Rec r;
  ASSERT_TRUE(f.Read(&r));
  EXPECT_EQ(r.seq, n);
}

// A record length of zero must be refused when the file is constructed.
TEST(UtilFile, RejectsBadRecordLength) { EXPECT_THROW(UtilFile(0), DataError); }

// The oracle orders by the same rule written out separately: a ascending with NaN lowest,
// then b descending (NaN lowest, so last), ties in input order.
bool OracleLess(const Rec& x, const Rec& y) {
  auto cmp = [](double p, double q) {
    // Two NaNs compare equal, and a NaN ranks below every number.
    if (std::isnan(p) || std::isnan(q)) return std::isnan(p) == std::isnan(q) ? 0 : (std::isnan(p) ? -1 : 1);
    return p < q ? -1 : (p > q ? 1 : 0);
  };
  const int ca = cmp(x.a, y.a);
  if (ca != 0) return ca < 0;
  // b is compared in reverse, so a larger b comes first and a NaN b comes last.
  return cmp(x.b, y.b) > 0;
}

struct SortCase {
  const char* label;
  int n;
  std::int64_t budget;
  int distinct;  // value range (small = many ties)
};

class Sorting : public ::testing::TestWithParam<SortCase> {};

TEST_P(Sorting, MatchesStableSort) {
  const auto& c = GetParam();
  std::mt19937_64 rng(42);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  UtilFile in(sizeof(Rec), c.budget);
  std::vector<Rec> all;
  for (int i = 0; i < c.n; ++i) {
    Rec r{static_cast<double>(rng() % static_cast<std::uint64_t>(c.distinct)),
          static_cast<double>(rng() % 3) - 1.0, i};
    if (rng() % 10 == 0) r.a = nan;
    if (rng() % 7 == 0) r.b = nan;
    // -0.0 compares equal to 0.0, so these records are ties, and the sort must keep their input
    // order.
    if (r.a == 0 && rng() % 2 == 0) r.a = -0.0;
    in.Write(&r);
    all.push_back(r);
  }
  std::stable_sort(all.begin(), all.end(), OracleLess);
  // Each key is offset, length, type and order: a is a double sorted ascending and b a double
  // sorted descending, matching OracleLess.
  std::vector<host::SortKey> keys{{0, 8, 1, 1}, {8, 8, 1, 2}};
  auto out = SortUtilFile(in, keys);
  EXPECT_EQ(out->Count(), c.n);
  const auto got = ReadAll(*out);
  ASSERT_EQ(got.size(), all.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].seq, all[i].seq) << "position " << i;
  }
  // The input is left whole and rewound.
  Rec first;
  ASSERT_EQ(in.Read(&first), c.n > 0);
  if (c.n > 0) {
    EXPECT_EQ(first.seq, 0);
  }
}

// A budget of 24*700 bytes holds 700 records, so 5000 records overflow it about seven times. A
// budget of 24 bytes holds a single record.
INSTANTIATE_TEST_SUITE_P(UtilFile, Sorting,
                         ::testing::Values(SortCase{"in memory", 5000, 1 << 20, 50},
                                           SortCase{"external few runs", 5000, 24 * 700, 50},
                                           SortCase{"external many runs, ties", 20000, 24 * 64, 3},
                                           SortCase{"one record per run", 300, 24, 5},
                                           SortCase{"empty", 0, 4096, 5}),
                         [](const ::testing::TestParamInfo<SortCase>& p) {
                           // Test names may hold only letters, digits and '_', so "in memory"
                           // becomes "in_memory".
                           std::string s = p.param.label;
                           for (char& ch : s) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return s;
                         });

TEST(Sorting, ByteKeysAndKeyErrors) {
  UtilFile in(8, 1 << 16);
  const char* words[] = {"pear....", "apple...", "fig.....", "apple..."};
  for (const char* w : words) in.Write(w);
  // Only the first 5 bytes are compared, as type-2 bytes; the two "apple..." records are therefore
  // ties.
  auto out = SortUtilFile(in, {{0, 5, 2, 1}});
  char buf[9] = {};
  std::vector<std::string> got;
  while (out->Read(buf)) got.emplace_back(buf, 8);
  EXPECT_EQ(got, (std::vector<std::string>{"apple...", "apple...", "fig.....", "pear...."}));
  // A key at offset 4 with length 8 ends at byte 12, past the 8-byte record.
  EXPECT_THROW(SortUtilFile(in, {{4, 8, 1, 1}}), DataError);  // beyond the record
  EXPECT_THROW(SortUtilFile(in, {{0, 4, 1, 1}}), DataError);  // double of length 4
  EXPECT_THROW(SortUtilFile(in, {{0, 8, 3, 1}}), DataError);  // unknown type
  EXPECT_THROW(SortUtilFile(in, {{0, 8, 1, 0}}), DataError);  // unknown order
}

}  // namespace
}  // namespace kav::runtime
