// The host's data-set, format and utility-file operations reached through the HostOps table,
// over KAVHELP.LUNG split into BY groups, and over a column mapped from a WORK file; libraries
// (librefs, WORK, KAVHELP, numeric columns in WORK files); OPTIONS MEMLIMIT= in a session.
#include "runtime/data/host_data_ops.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "numeric/missing.h"
#include "runtime/data/data_error.h"
#include "runtime/data/library.h"
#include "runtime/core/memory_limit.h"
#include "runtime/session.h"
#include "runtime/data/util_file.h"

namespace kav::runtime {
namespace {

// Fixture that fills the HostOps table, assigns the sample library and defines the value format
// sexfmt (1 to Male, 2 to Female). It then installs pointers to its own libs and cat as the
// process-wide data services. TearDown puts back an empty DataServices before those members are
// destroyed.
class HostData : public ::testing::Test {
 protected:
  void SetUp() override {
    FillDataOps(ops);
    libs.AssignSampleLibrary(std::string(KAV_DATA_DIR) + "/kavhelp");
    ValueFormatDef sex{"sexfmt", false, {}};
    sex.ranges.push_back(ValueRange{1, 1, "", "", false, false, false, "Male"});
    sex.ranges.push_back(ValueRange{2, 2, "", "", false, false, false, "Female"});
    cat.Define(sex);
    SetDataServices(DataServices{&libs, &cat});
  }
  void TearDown() override { SetDataServices(DataServices{}); }
  host::HostOps ops{};
  Libraries libs;
  FormatCatalog cat;
};

TEST_F(HostData, VariablesAndValuesOfLung) {
  // Variables are numbered from 1 through ops, while the table is indexed from 0: ops variable 6
  // (ph_ecog) is table column 5, and observation n is row n-1.
  auto table = libs.Read(libs.Resolve("kavhelp.lung"), ValidVarName::V7);
  DataView view(table);
  view.SetFormat("sex", ParseFormatSpec("sexfmt."), &cat);
  view.SetLabel("ph_ecog", "ECOG score");
  auto ds = MakeHostDataSet(view, &cat);
  host::DataSet* d = ds.get();

  EXPECT_EQ(ops.varCount(d), 10);
  EXPECT_EQ(ops.dataSetName(d), "KAVHELP.LUNG");
  int num = 0;
  // The lookup takes the name with its length and ignores case, so PH_ECOG finds ph_ecog; the
  // dotted spelling at the next check is not found.
  ASSERT_EQ(ops.varFind(d, "PH_ECOG", 7, &num), 0);
  EXPECT_EQ(num, 6);
  EXPECT_NE(ops.varFind(d, "ph.ecog", 7, &num), 0);
  host::VarDesc desc;
  ASSERT_EQ(ops.varInfo(d, 6, &desc), 0);
  EXPECT_EQ(std::string(desc.name, static_cast<std::size_t>(desc.nameLen)), "ph_ecog");
  // A numeric variable reports type 1 and length 8.
  EXPECT_EQ(desc.type, 1);
  EXPECT_EQ(desc.length, 8);
  EXPECT_EQ(desc.number, 6);
  EXPECT_EQ(std::string(desc.label, static_cast<std::size_t>(desc.labelLen)), "ECOG score");
  EXPECT_EQ(desc.hasFormat, 0);
  ASSERT_EQ(ops.varInfo(d, 5, &desc), 0);
  EXPECT_EQ(desc.hasFormat, 1);
  // The format name comes back upper case and without its dot, although it was set as "sexfmt.".
  EXPECT_EQ(std::string(desc.format, static_cast<std::size_t>(desc.formatLen)), "SEXFMT");
  // Lung has 10 variables, so only numbers 1 to 10 are valid; 0 and 11 both fail.
  EXPECT_NE(ops.varInfo(d, 11, &desc), 0);
  EXPECT_NE(ops.varInfo(d, 0, &desc), 0);

  // Whole data set: 228 observations, ph_ecog missing where the table says so.
  std::int64_t n = 0, missing = 0;
  // nextObs returns 1 while an observation is current and 0 at the end; obsNumber counts from 1 in
  // step with n.
  while (ops.nextObs(d) == 1) {
    ++n;
    EXPECT_EQ(ops.obsNumber(d), n);
    const double v = ops.numValue(d, 6);
    EXPECT_EQ(std::isnan(v), std::isnan(table->Num(5, n - 1)));
    if (std::isnan(v)) ++missing;
  }
  EXPECT_EQ(n, 228);
  EXPECT_GT(missing, 0);
  EXPECT_EQ(ops.nextObs(d), 0);
  // Past the last observation there is no current row, so any value reads as missing (NaN).
  EXPECT_TRUE(std::isnan(ops.numValue(d, 6)));  // no current observation

  // rewindGroup starts the pass again; without a BY split the group is the whole data set.
  ASSERT_EQ(ops.rewindGroup(d), 0);
  ASSERT_EQ(ops.nextObs(d), 1);
  char buf[64];
  const int len = ops.formattedValue(d, 5, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(len)), "Male");  // first patient: sex 1
  const char* text = nullptr;
  int tlen = 0;
  // textValue refuses a numeric variable rather than handing back a pointer.
  EXPECT_NE(ops.textValue(d, 5, &text, &tlen), 0);  // numeric variable
}

TEST_F(HostData, ByGroupsOfSortedCopy) {
  // pbc sorted by sex is not given; veteran is sorted by trt.
  auto table = libs.Read(libs.Resolve("kavhelp.veteran"), ValidVarName::V7);
  DataView view(table);
  // One BY variable, trt, ascending; veteran is already in that order, so each group is one run of
  // rows.
  ByGroups groups(view, BySpec{{{"trt", false}}, false}, &cat);
  auto ds = MakeHostDataSet(view, &cat);
  std::int64_t total = 0;
  int count = 0;
  while (groups.Next()) {
    // Limits the data set's passes to the current group, which also drives the BY line and BY
    // variable list below.
    PositionOnGroup(*ds, groups);
    ++count;
    EXPECT_EQ(HostByLine(ds.get()), "trt=" + std::to_string(count));
    // trt is ops variable 1, matching groups.NumValue(0) at the first BY position.
    EXPECT_EQ(HostByVars(ds.get()), std::vector<int>{1});
    std::int64_t inGroup = 0;
    while (ops.nextObs(ds.get()) == 1) {
      EXPECT_EQ(ops.numValue(ds.get(), 1), groups.NumValue(0));
      ++inGroup;
    }
    // Rewinds to the start of the current group only: the second count must equal the first, not
    // the whole data set.
    ops.rewindGroup(ds.get());
    std::int64_t again = 0;
    while (ops.nextObs(ds.get()) == 1) ++again;
    EXPECT_EQ(again, inGroup);
    // After a group is exhausted, obsNumber reports 0.
    EXPECT_EQ(ops.obsNumber(ds.get()), 0);
    total += inGroup;
    const char* text = nullptr;
    int tlen = 0;
    ops.rewindGroup(ds.get());
    ops.nextObs(ds.get());
    // Variable 2 is text; the first row of each trt group holds "squamous".
    ASSERT_EQ(ops.textValue(ds.get(), 2, &text, &tlen), 0);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(tlen)), "squamous");
  }
  EXPECT_EQ(count, 2);
  // The two groups together give all 137 rows of veteran.
  EXPECT_EQ(total, 137);
}

TEST_F(HostData, FormatEntries) {
  char buf[64];
  // Returns "<error>" for a negative length, so a failed format shows up as a string comparison.
  auto num = [&](const char* fmt, int w, int d, double v) {
    const int n = ops.formatNumber(fmt, static_cast<int>(std::strlen(fmt)), w, d, v, buf, sizeof buf);
    return n < 0 ? std::string("<error>") : std::string(buf, static_cast<std::size_t>(n));
  };
  EXPECT_EQ(num("BEST", 0, 0, 1.0 / 3), "0.3333333333");
  EXPECT_EQ(num("", 0, 0, 2.5), "2.5");
  // An empty name uses w and d: width 8, 3 decimals gives "2.500", with no padding to the width in
  // the result.
  EXPECT_EQ(num("", 8, 3, 2.5), "2.500");
  // User formats from the installed catalog are found by name through the same entry.
  EXPECT_EQ(num("sexfmt", 0, 0, 2), "Female");
  EXPECT_EQ(num("nosuch", 0, 0, 2), "<error>");
  // "$" at width 3 cuts "abcdef" to its first three characters.
  const int n = ops.formatText("$", 1, 3, "abcdef", 6, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "abc");
  // A buffer of 4 bytes takes the first 4 characters, and the returned length is 4.
  EXPECT_EQ(ops.formatNumber("BEST", 4, 0, 0, 123456789.0, buf, 4), 4);  // cut to the buffer
}

TEST_F(HostData, UtilityFileEntries) {
  host::UtilFile* f = nullptr;
  // Records are 16 bytes: two doubles, a key and the row index.
  ASSERT_EQ(ops.utilOpen(&f, 16), 0);
  for (int i = 0; i < 100; ++i) {
    // 37 and 100 have no common factor, so (i*37)%100 gives each of 0 to 99 once, out of order;
    // for example i = 3 gives 11.
    double rec[2] = {static_cast<double>((i * 37) % 100), static_cast<double>(i)};
    ASSERT_EQ(ops.utilWrite(f, rec, 16), 0);
  }
  EXPECT_EQ(ops.utilCount(f), 100);
  host::SortKey key{0, 8, 1, 2};
  host::UtilFile* sorted = nullptr;
  // The sorted copy is a new UtilFile; f stays open and is closed separately at the end.
  ASSERT_EQ(ops.utilSort(f, &sorted, &key, 1), 0);
  double rec[2];
  // Starts above any key, so the first record passes; each later key must not exceed the one
  // before (descending order).
  double prev = 1e9;
  int n = 0;
  while (ops.utilRead(sorted, rec, 16) == 0) {
    EXPECT_LE(rec[0], prev);
    prev = rec[0];
    ++n;
  }
  EXPECT_EQ(n, 100);
  host::SortKey bad{12, 8, 1, 1};
  host::UtilFile* none = nullptr;
  // This key is refused: the sort fails and the output handle is left null.
  EXPECT_NE(ops.utilSort(f, &none, &bad, 1), 0);
  EXPECT_EQ(none, nullptr);
  // A write whose length differs from the 16 bytes given at open fails.
  EXPECT_NE(ops.utilWrite(f, rec, 17), 0);
  EXPECT_EQ(ops.utilClose(sorted), 0);
  EXPECT_EQ(ops.utilClose(f), 0);
}

TEST(Libraries, ResolveAndReadOnly) {
  Libraries libs;
  libs.AssignSampleLibrary(std::string(KAV_DATA_DIR) + "/kavhelp");
  // Resolution ignores case and gives an upper-case LIBREF.MEMBER display name; the sample library
  // is read-only.
  const MemberRef lung = libs.Resolve("KavHelp.LUNG");
  EXPECT_EQ(lung.displayName, "KAVHELP.LUNG");
  EXPECT_TRUE(lung.readOnly);
  EXPECT_TRUE(libs.Exists(lung));  // found although the file is lung.csv
  EXPECT_THROW(Libraries::RequireWritable(lung), DataError);
  // A libref already assigned cannot be assigned again.
  EXPECT_THROW(libs.Assign("kavhelp", KAV_DATA_DIR), DataError);
  EXPECT_THROW(libs.Resolve("nolib.x"), DataError);
  // A member name starting with a digit is rejected, as are an 11-character libref and a directory
  // that does not exist.
  EXPECT_THROW(libs.Resolve("work.1abc"), DataError);
  EXPECT_THROW(libs.Assign("toolongname", KAV_DATA_DIR), DataError);
  EXPECT_THROW(libs.Assign("mylib", std::string(KAV_DATA_DIR) + "/no_such_dir"), DataError);
  // A direct path to a file inside the sample directory is read-only as well.
  EXPECT_TRUE(libs.ResolvePath(std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv").readOnly);
  try {
    libs.Read(libs.Resolve("kavhelp.nosuch"), ValidVarName::V7);
    FAIL();
  } catch (const DataError& e) {
    // The error names the member in its upper-case display form.
    EXPECT_NE(std::string(e.what()).find("KAVHELP.NOSUCH"), std::string::npos) << e.what();
  }
}

TEST(Libraries, WorkIsTemporary) {
  std::string dir;
  {
    Libraries libs;
    // A one-level name resolves to WORK.
    const MemberRef r = libs.Resolve("auc");
    EXPECT_EQ(r.displayName, "WORK.AUC");
    dir = libs.WorkDirectory();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // A CSV dropped straight into the WORK directory is read as a member, found under the
    // upper-case name.
    std::ofstream(dir + "/auc.csv") << "a\n1\n";
    EXPECT_EQ(libs.Read(libs.Resolve("work.AUC"), ValidVarName::V7)->Rows(), 1);
  }
  // Destroying the Libraries object removes its WORK directory.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A pass through nextObs over a file-backed column of more than 2^21 rows hands back the
// pages behind the current row on the way and still reads every value, also after a rewind.
TEST_F(HostData, NextObsOverAColumnFile) {
  TempDirectory work("kav-host-test-");
  // 2^21 + 77 = 2,097,229 rows. Row i holds i*0.5 - 3, so row 0 is -3.0 and row 10 is 2.0.
  const std::int64_t n = (std::int64_t{1} << 21) + 77;
  NumColumnWriter writer(work.Path(), "File 'big.csv'", 4096);
  for (std::int64_t i = 0; i < n; ++i) writer.push_back(static_cast<double>(i) * 0.5 - 3.0);
  EXPECT_EQ(writer.size(), n);
  auto table = std::make_shared<DataTable>("WORK.BIG", "big.csv");
  Variable x;
  x.name = "x";
  table->AddNumeric(x, writer.Finish());
  ASSERT_TRUE(table->HasFileBackedColumns());
  ASSERT_EQ(table->Rows(), n);
  DataView view(table);
  // No format catalog is needed for a plain numeric column.
  auto ds = MakeHostDataSet(view, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(ops.rewindGroup(ds.get()), 0);
    std::int64_t rows = 0, wrong = 0;
    while (ops.nextObs(ds.get()) == 1) {
      // Mismatches are summed, so each pass makes one assertion instead of millions.
      wrong += ops.numValue(ds.get(), 1) != static_cast<double>(rows) * 0.5 - 3.0;
      ++rows;
    }
    EXPECT_EQ(rows, n) << "pass " << pass;
    EXPECT_EQ(wrong, 0) << "pass " << pass;
  }
  // Row 0 is read again after both full passes and still gives -3.0.
  EXPECT_EQ(table->Num(0, 0), -3.0);  // pages handed back come again from the file
}

// With the threshold at 0 every data set keeps its numeric columns in WORK files, reads the
// same as in memory, and leaves no file behind in WORK.
TEST(Libraries, NumericColumnsInWorkFiles) {
  Libraries libs;
  libs.AssignSampleLibrary(std::string(KAV_DATA_DIR) + "/kavhelp");
  const std::string work = libs.WorkDirectory();
  // -1 is the default, and the first read keeps its columns in memory.
  EXPECT_EQ(libs.NumericFilesAbove(), -1);
  auto inMemory = libs.Read(libs.Resolve("kavhelp.veteran"), ValidVarName::V7);
  libs.SetNumericFilesAbove(0);
  auto inFiles = libs.Read(libs.Resolve("kavhelp.veteran"), ValidVarName::V7);
  EXPECT_FALSE(inMemory->HasFileBackedColumns());
  EXPECT_TRUE(inFiles->HasFileBackedColumns());
  ASSERT_EQ(inMemory->VarCount(), inFiles->VarCount());
  ASSERT_EQ(inMemory->Rows(), inFiles->Rows());
  for (int c = 0; c < inMemory->VarCount(); ++c) {
    ASSERT_EQ(inMemory->Var(c).type, inFiles->Var(c).type);
    for (std::int64_t r = 0; r < inMemory->Rows(); ++r) {
      if (inMemory->Var(c).type == kNumeric) {
        // Compares bit patterns: missing values are NaN, and NaN never compares equal to itself.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(inMemory->Num(c, r)), std::bit_cast<std::uint64_t>(inFiles->Num(c, r)));
      } else {
        EXPECT_EQ(inMemory->Text(c, r), inFiles->Text(c, r));
      }
    }
  }
  // The WORK directory is empty even while inFiles still holds its file-backed columns.
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

// OPTIONS MEMLIMIT= in a session: the option the module reads, and the size above which data
// sets keep their numeric columns in WORK files (a quarter of the limit).
TEST(SessionOptions, MemLimit) {
  // The session replaces these process-wide settings, so they are saved here and restored at the
  // end.
  const std::int64_t budget = DefaultUtilBudget();
  const std::string directory = DefaultUtilDirectory();
  const std::int64_t memory = UtilMemoryLimit();
  {
    Session session("");
    EXPECT_EQ(session.runtime().MemLimitMb(), DefaultMemLimitMb());
    // The threshold is a quarter of the limit in bytes: for 64 MB, (64 << 20) / 4 = 16 << 20 =
    // 16,777,216.
    EXPECT_EQ(session.libraries().NumericFilesAbove(), (std::int64_t{DefaultMemLimitMb()} << 20) / 4);
    EXPECT_EQ(session.Run("options memlimit=64;"), kExitOk);
    EXPECT_EQ(session.runtime().MemLimitMb(), 64);
    EXPECT_EQ(session.runtime().ops().optionInt("MEMLIMIT"), 64);
    EXPECT_EQ(session.libraries().NumericFilesAbove(), std::int64_t{16} << 20);
    // memlimit=0 is refused with kExitUsage and leaves the limit at 64.
    EXPECT_EQ(session.Run("options memlimit=0;"), kExitUsage);
    EXPECT_EQ(session.runtime().MemLimitMb(), 64);
  }
  // The session set the process-wide data services and utility-file defaults to its own.
  SetDataServices(DataServices{});
  SetUtilFileDefaults(budget, directory);
  SetUtilMemoryLimit(memory);
}

}  // namespace
}  // namespace kav::runtime
