// Output data sets: round trip through the CSV reader, atomic replacement (an aborted or
// failed write leaves the previous file intact and no temporary file), and the OutputOps table.
#include "runtime/data/output_dataset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "numeric/missing.h"
#include "runtime/data/data_error.h"
#include "runtime/data/data_services.h"

namespace fs = std::filesystem;

namespace kav::runtime {
namespace {

// Reads the whole file through its stream buffer; a file that cannot be opened gives an empty
// string rather than an exception.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted so that comparisons with expected vectors do not depend on directory order; the tests use
// this to show that no temporary file is left beside the target.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The length defaults to 8; the character column in the round trip passes 12, which then limits
// the text read back.
Variable Var(const char* name, int type, int length = 8) {
  Variable v;
  v.name = name;
  v.type = type;
  v.length = length;
  return v;
}

class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh temporary directory as libref OUT, plus the sample library, which
    // RefusesReadOnlyAndBadVariables and HostTable expect to be refused for writing.
    dir = std::make_unique<TempDirectory>("kav-out-test-");
    libs.Assign("out", dir->Path());
    libs.AssignSampleLibrary(std::string(KAV_DATA_DIR) + "/kavhelp");
  }
  std::unique_ptr<TempDirectory> dir;
  Libraries libs;
};

TEST_F(Output, RoundTripGivesSameValues) {
  // The values stress exact CSV round trips: repeating fractions, magnitudes near both ends of the
  // double range, negative zero, the next double after 1, and the smallest subnormal.
  const double values[] = {0.1, 1.0 / 3, -2.5e-300, 1e300, 306, -0.0, 123456789.123456789,
                           std::nextafter(1.0, 2.0), 4.9e-324};
  // The texts need CSV quoting (comma, double quote, newline, leading space); the last one has 18
  // characters and must come back cut to the declared length 12 as "cut to eight".
  const std::string texts[] = {"plain", "a, comma", "say \"hi\"", "two\nlines", " lead",
                               "x", "y", "z", "cut to eight chars"};
  {
    OutputDataset out(libs.Resolve("out.Values"), {Var("x", kNumeric), Var("label", kCharacter, 12), Var("m", kNumeric)});
    for (std::size_t i = 0; i < std::size(values); ++i) {
      // Column m is missing on even rows (0, 2, 4, 6, 8) and 1.0 on odd rows, so reading back must
      // give NaN exactly on even rows.
      const host::OutValue row[] = {values[i], std::string_view(texts[i]), i % 2 == 0 ? MissingValue() : 1.0};
      out.AddRow(row, 3);
    }
    out.Commit();
  }
  // The member was named Values but the file is written in lower case, and it is the only entry,
  // so no temporary file survived the commit.
  EXPECT_EQ(DirEntries(dir->Path()), std::vector<std::string>{"values.csv"});
  auto t = libs.Read(libs.Resolve("out.values"), ValidVarName::V7);
  ASSERT_EQ(t->Rows(), static_cast<std::int64_t>(std::size(values)));
  ASSERT_EQ(t->Var(0).type, kNumeric);
  ASSERT_EQ(t->Var(1).type, kCharacter);
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const auto r = static_cast<std::int64_t>(i);
    // Comparing bit patterns rather than values makes -0.0 differ from 0.0 and rejects any change
    // in the last digit.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(t->Num(0, r)), std::bit_cast<std::uint64_t>(values[i])) << i;
    EXPECT_EQ(t->Text(1, r), texts[i].substr(0, 12)) << i;
    EXPECT_EQ(std::isnan(t->Num(2, r)), i % 2 == 0) << i;
  }
}

TEST_F(Output, AbortAndFailureKeepPreviousFile) {
  const std::string path = dir->Path() + "/auc.csv";
  std::ofstream(path) << "old\n1\n";
  {
    OutputDataset out(libs.Resolve("out.auc"), {Var("x", kNumeric)});
    const host::OutValue row[] = {2.0};
    out.AddRow(row, 1);
    // Before Commit the rows go to a temporary file beside the target, so the directory holds two
    // entries while the old file is still unchanged.
    EXPECT_EQ(DirEntries(dir->Path()).size(), 2u);  // the old file and the temporary one
    EXPECT_EQ(Slurp(path), "old\n1\n");             // untouched before commit
    out.Abort();
  }
  EXPECT_EQ(Slurp(path), "old\n1\n");
  EXPECT_EQ(DirEntries(dir->Path()), std::vector<std::string>{"auc.csv"});
  // A step that fails half-way (an exception unwinding past the writer) behaves the same.
  try {
    // The writer lives inside the try block, so the exception thrown by AddRow destroys it during
    // unwinding without Commit ever running.
    OutputDataset out(libs.Resolve("out.auc"), {Var("x", kNumeric)});
    const host::OutValue row[] = {2.0, 3.0};
    out.AddRow(row, 2);  // wrong count: throws
    out.Commit();
  } catch (const DataError& e) {
    EXPECT_NE(std::string(e.what()).find("2 values for 1 variables"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Slurp(path), "old\n1\n");
  EXPECT_EQ(DirEntries(dir->Path()), std::vector<std::string>{"auc.csv"});
  // Commit replaces it.
  OutputDataset out(libs.Resolve("out.AUC"), {Var("x", kNumeric)});
  const host::OutValue row[] = {2.0};
  out.AddRow(row, 1);
  out.Commit();
  // The new writer was resolved as out.AUC, yet it replaces the existing auc.csv: the old content
  // is gone and only the header and the new row remain.
  EXPECT_EQ(Slurp(path), "x\n2\n");
}

TEST_F(Output, RefusesReadOnlyAndBadVariables) {
  // The refusals are a write to the sample library, an empty variable list, two names that differ
  // only by case, and a type code that is neither kNumeric nor kCharacter.
  EXPECT_THROW(OutputDataset(libs.Resolve("kavhelp.lung"), {Var("x", kNumeric)}), DataError);
  EXPECT_THROW(OutputDataset(libs.Resolve("out.a"), {}), DataError);
  EXPECT_THROW(OutputDataset(libs.Resolve("out.a"), {Var("x", kNumeric), Var("X", kNumeric)}), DataError);
  EXPECT_THROW(OutputDataset(libs.Resolve("out.a"), {Var("x", 3)}), DataError);
  // None of the refused constructors may leave a file or a temporary file behind.
  EXPECT_TRUE(DirEntries(dir->Path()).empty());
}

TEST_F(Output, HostTable) {
  SetDataServices(DataServices{&libs, nullptr});
  const host::OutputOps* ops = DataOutputOps();
  const host::OutVar vars[] = {{"_ID_", 1, 8, "ID", "", 0, 0}, {"_Source_", 2, 10, "Source", "", 0, 0}};
  host::OutData* od = nullptr;
  // The member name is passed with an explicit length (7 for out.roc) rather than as a terminated
  // string; 0 means success.
  ASSERT_EQ(ops->create(&od, "out.roc", 7, vars, 2), 0);
  const host::OutValue row[] = {1.0, "Age"};
  ASSERT_EQ(ops->putRow(od, row, 2), 0);
  // A row with one value for two variables fails, and the error text names the member in upper
  // case; the output stays usable, and the commit below writes only the good row.
  EXPECT_NE(ops->putRow(od, row, 1), 0);
  char msg[256];
  EXPECT_GT(ops->errorText(msg, sizeof msg), 0);
  EXPECT_NE(std::string(msg).find("OUT.ROC"), std::string::npos) << msg;
  ASSERT_EQ(ops->commit(od), 0);
  EXPECT_EQ(Slurp(dir->Path() + "/roc.csv"), "_ID_,_Source_\n1,Age\n");

  host::OutData* ro = nullptr;
  // Creating in the read-only sample library fails and must leave the handle null, so the caller
  // has nothing to commit or abort.
  EXPECT_NE(ops->create(&ro, "kavhelp.x", 9, vars, 2), 0);
  EXPECT_EQ(ro, nullptr);
  ops->errorText(msg, sizeof msg);
  EXPECT_NE(std::string(msg).find("read-only"), std::string::npos) << msg;

  // A quoted path is written where it points.
  const std::string quoted = "'" + dir->Path() + "/direct.csv'";
  host::OutData* direct = nullptr;
  // A quoted name bypasses library lookup, and the file is written at the path inside the quotes;
  // committing with no rows writes the header alone.
  ASSERT_EQ(ops->create(&direct, quoted.data(), static_cast<int>(quoted.size()), vars, 2), 0);
  ASSERT_EQ(ops->commit(direct), 0);
  EXPECT_EQ(Slurp(dir->Path() + "/direct.csv"), "_ID_,_Source_\n");
  std::filesystem::remove(dir->Path() + "/direct.csv");

  // Outputs left open by a failed step are aborted by the driver.
  host::OutData* open = nullptr;
  ASSERT_EQ(ops->create(&open, "out.left", 8, vars, 2), 0);
  ASSERT_EQ(ops->putRow(open, row, 2), 0);
  // Only out.left is still open, since roc and direct were committed, so exactly one output is
  // aborted and left.csv never appears.
  EXPECT_EQ(AbortOpenOutputs(), 1);
  EXPECT_EQ(DirEntries(dir->Path()), std::vector<std::string>{"roc.csv"});
  SetDataServices(DataServices{});
}

}  // namespace
}  // namespace kav::runtime
