// BY groups: sorted and unsorted data, NOTSORTED, DESCENDING, formatted BY lines, and group
// boundaries on random tie-heavy data checked against a plain run-length oracle.
#include "runtime/data/by_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "runtime/data/csv_reader.h"
#include "runtime/data/data_error.h"

namespace kav::runtime {
namespace {

// Reads the CSV text under the display name WORK.T, which the unsorted-data errors below are
// expected to quote.
std::shared_ptr<DataTable> Csv(const std::string& text) {
  CsvOptions o;
  o.displayName = "WORK.T";
  return ReadCsvText(text, "t.csv", o);
}

// Drains the iterator: each group becomes the half-open row range [FirstRow, EndRow), so rows 0
// and 1 come out as (0, 2), until Next returns false.
std::vector<std::pair<std::int64_t, std::int64_t>> Ranges(ByGroups& g) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  while (g.Next()) out.emplace_back(g.FirstRow(), g.EndRow());
  return out;
}

using RangeList = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The sex values 1,1,2,2,2 give two groups, (0, 2) and (2, 5); the spec names "SEX" while the
// header says "sex", so the lookup ignores case.
TEST(ByGroups, SortedGroupsAndByLines) {
  DataView v(Csv("sex,x\n1,1\n1,2\n2,3\n2,4\n2,5\n"));
  ByGroups g(v, BySpec{{{"SEX", false}}, false}, nullptr);
  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.GroupNumber(), 1);
  EXPECT_EQ(g.FirstRow(), 0);
  EXPECT_EQ(g.EndRow(), 2);
  EXPECT_EQ(g.NumValue(0), 1.0);
  EXPECT_EQ(g.ByLine(), "sex=1");
  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.FirstRow(), 2);
  EXPECT_EQ(g.EndRow(), 5);
  EXPECT_EQ(g.ByLine(), "sex=2");
  EXPECT_FALSE(g.Next());
}

TEST(ByGroups, FormattedByLine) {
  FormatCatalog cat;
  ValueFormatDef sex{"sexfmt", false, {}};
  sex.ranges.push_back(ValueRange{1, 1, "", "", false, false, false, "Male"});
  sex.ranges.push_back(ValueRange{2, 2, "", "", false, false, false, "Female"});
  cat.Define(sex);
  DataView v(Csv("sex,grp,x\n1,a,1\n2,b,2\n"));
  // Attaching sexfmt to the sex column makes the BY line show Male and Female instead of 1 and 2,
  // while grp, a text column, shows its plain text.
  v.SetFormat("sex", ParseFormatSpec("sexfmt."), &cat);
  ByGroups g(v, BySpec{{{"sex", false}, {"grp", false}}, false}, &cat);
  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.ByLine(), "sex=Male grp=a");
  EXPECT_EQ(g.FormattedValue(0), "Male");
  EXPECT_EQ(g.TextValue(1), "a");
  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.ByLine(), "sex=Female grp=b");
}

// Under ValidVarName::Any the name ph.ecog is kept as written, so the BY line has to show it as a
// name literal.
TEST(ByGroups, NameLiteralInByLineUnderAny) {
  CsvOptions o;
  o.names = ValidVarName::Any;
  DataView v(ReadCsvText("ph.ecog,x\n0,1\n", "t.csv", o));
  ByGroups g(v, BySpec{{{"ph.ecog", false}}, false}, nullptr);
  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.ByLine(), "'ph.ecog'n=0");
}

// The sex values run 1,2,2,1, so observation 4 (sex=1) comes after observation 3 (sex=2); without
// NOTSORTED the constructor throws, naming both rows, the data set and the option.
TEST(ByGroups, UnsortedNamesObservation) {
  DataView v(Csv("sex,x\n1,1\n2,2\n2,3\n1,4\n"));
  try {
    ByGroups g(v, BySpec{{{"sex", false}}, false}, nullptr);
    FAIL();
  } catch (const DataError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("WORK.T"), std::string::npos) << m;
    EXPECT_NE(m.find("observation 4 (sex=1)"), std::string::npos) << m;
    EXPECT_NE(m.find("observation 3 (sex=2)"), std::string::npos) << m;
    EXPECT_NE(m.find("NOTSORTED"), std::string::npos) << m;
  }
}

// With NOTSORTED each run of equal values is its own group, so the two separate runs of sex=1
// become (0, 1) and (3, 4).
TEST(ByGroups, NotSortedGivesRuns) {
  DataView v(Csv("sex,x\n1,1\n2,2\n2,3\n1,4\n"));
  ByGroups g(v, BySpec{{{"sex", false}}, true}, nullptr);
  EXPECT_EQ(Ranges(g), (RangeList{{0, 1}, {1, 3}, {3, 4}}));
}

// b is descending within each a (z before y, b before a), so every row is a group of its own; the
// second spec calls a descending although it rises from 1 to 2, so the error points at observation
// 3.
TEST(ByGroups, DescendingPerVariable) {
  DataView v(Csv("a,b\n1,z\n1,y\n2,b\n2,a\n"));
  ByGroups g(v, BySpec{{{"a", false}, {"b", true}}, false}, nullptr);
  EXPECT_EQ(Ranges(g), (RangeList{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
  try {
    ByGroups bad(v, BySpec{{{"a", true}}, false}, nullptr);
    FAIL();
  } catch (const DataError& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("DESCENDING a"), std::string::npos) << m;
    EXPECT_NE(m.find("observation 3 (a=2)"), std::string::npos) << m;
  }
}

// Missing values sort before 1, so rows 0 and 1 form the first group with the BY line "a=."; an
// empty BySpec makes the whole table one group.
TEST(ByGroups, MissingSortsFirstAndUnknownVariable) {
  DataView v(Csv("a\n.\n.\n1\n"));
  ByGroups g(v, BySpec{{{"a", false}}, false}, nullptr);
  ASSERT_TRUE(g.Next());
  EXPECT_EQ(g.ByLine(), "a=.");
  EXPECT_EQ(g.EndRow(), 2);
  EXPECT_THROW(ByGroups(v, BySpec{{{"nosuch", false}}, false}, nullptr), DataError);
  ByGroups all(v, BySpec{}, nullptr);
  EXPECT_EQ(Ranges(all), (RangeList{{0, 3}}));
}

// Random tie-heavy rows sorted by (a ascending, s descending) with std::stable_sort; the
// groups must be exactly the runs of equal (a, s) found by comparing neighbours directly.
TEST(ByGroups, RandomTieHeavyMatchesRunOracle) {
  // A fixed seed makes any failing trial repeat; only four a values and three s letters force many
  // ties.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 60);
    std::vector<std::tuple<int, std::string, int>> rows;
    for (int i = 0; i < n; ++i) {
      const int a = static_cast<int>(rng() % 4) - 1;  // -1 stands for missing
      rows.emplace_back(a, std::string(1, static_cast<char>('p' + rng() % 3)), i);
    }
    // The comparator follows the BY spec, a ascending and s descending, and the stable sort keeps
    // tied rows in their input order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
      if (std::get<0>(x) != std::get<0>(y)) return std::get<0>(x) < std::get<0>(y);
      return std::get<1>(x) > std::get<1>(y);
    });
    std::string text = "a,s,i\n";
    for (const auto& [a, s, i] : rows) {
      // Writing -1 as "." makes the reader see a missing value, which the spec sorts first, just
      // as -1 sorts before 0 here.
      text += (a < 0 ? std::string(".") : std::to_string(a)) + "," + s + "," + std::to_string(i) + "\n";
    }
    DataView v(Csv(text));
    ByGroups g(v, BySpec{{{"a", false}, {"s", true}}, false}, nullptr);
    RangeList oracle;
    std::int64_t start = 0;
    // A run closes at i when i reaches n or (a, s) changes; for example, keys (0,q),(0,q),(1,p)
    // give (0, 2) and (2, 3).
    for (int i = 1; i <= n; ++i) {
      if (i == n || std::get<0>(rows[static_cast<std::size_t>(i)]) != std::get<0>(rows[static_cast<std::size_t>(i - 1)]) ||
          std::get<1>(rows[static_cast<std::size_t>(i)]) != std::get<1>(rows[static_cast<std::size_t>(i - 1)])) {
        oracle.emplace_back(start, i);
        start = i;
      }
    }
    EXPECT_EQ(Ranges(g), oracle) << "trial " << trial;
  }
}

}  // namespace
}  // namespace kav::runtime
