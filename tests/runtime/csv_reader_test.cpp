// CSV reader: table-driven parsing cases, error messages naming file and line, and the
// KAVHELP sample data checked against a naive line-split reading of the same file. Every case
// is also read with its numeric columns in WORK files, which must give the same data set bit
// for bit (or the same error).
#include "runtime/data/csv_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "numeric/missing.h"
#include "runtime/data/atomic_file.h"
#include "runtime/data/data_error.h"
#include "runtime/data/library.h"

namespace kav::runtime {
namespace {

// Character cells come back verbatim and missing numbers (NaN) as ".". Other numbers go through
// std::to_chars without a precision, which gives the shortest text that reads back to the same
// double. So 1.50 read as numeric prints "1.5", -2.5e3 prints "-2500" and +1 prints "1".
std::string Cell(const DataTable& t, int c, std::int64_t r) {
  if (t.Var(c).type == kCharacter) return std::string(t.Text(c, r));
  const double v = t.Num(c, r);
  if (std::isnan(v)) return ".";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// One parsing case: `names`, `types` and `rows` describe the expected table, with each cell in the
// form `Cell` produces, and `mode` is the naming rule passed as `CsvOptions::names`.
struct CsvCase {
  const char* label;
  std::string text;
  ValidVarName mode;
  std::vector<std::string> names;
  std::string types;  // one letter per column: N numeric, C character
  std::vector<std::vector<std::string>> rows;
};

class CsvCases : public ::testing::TestWithParam<CsvCase> {};

// Options that put the numeric columns of any non-empty text into files in `dir`.
CsvOptions InFiles(const std::string& dir, CsvOptions opt = {}) {
  // ThresholdIsTheFileSize shows that files are used only when the input size is strictly above
  // this value, so 0 sends the numeric columns of every non-empty input to files.
  opt.numericFilesAbove = 0;
  opt.workDirectory = dir;
  return opt;
}

// The same data set: names, types, lengths, where a character column's first text is, and
// every value (numbers compared as bits).
void ExpectSameTable(const DataTable& a, const DataTable& b) {
  EXPECT_EQ(a.Name(), b.Name());
  ASSERT_EQ(a.VarCount(), b.VarCount());
  ASSERT_EQ(a.Rows(), b.Rows());
  for (int i = 0; i < a.VarCount(); ++i) {
    const Variable& va = a.Var(i);
    const Variable& vb = b.Var(i);
    EXPECT_EQ(va.name, vb.name);
    ASSERT_EQ(va.type, vb.type) << va.name;
    EXPECT_EQ(va.length, vb.length) << va.name;
    EXPECT_EQ(va.number, vb.number) << va.name;
    EXPECT_EQ(va.firstTextLine, vb.firstTextLine) << va.name;
    EXPECT_EQ(va.firstText, vb.firstText) << va.name;
    // Mismatching rows are counted rather than checked one by one, so a bad 30000-row column gives
    // one failure, not thousands.
    std::int64_t differ = 0;
    for (std::int64_t r = 0; r < a.Rows(); ++r) {
      if (va.type == kNumeric) {
        // The comparison is on bit patterns because `==` would call two NaN missing values
        // different and would treat -0 and +0 as equal.
        differ += std::bit_cast<std::uint64_t>(a.Num(i, r)) != std::bit_cast<std::uint64_t>(b.Num(i, r));
      } else {
        differ += a.Text(i, r) != b.Text(i, r);
      }
    }
    EXPECT_EQ(differ, 0) << va.name;
    // The contiguous numeric span is compared byte for byte as well, so the column view must match
    // and not only the per-row `Num` values.
    if (va.type == kNumeric) {
      const auto ca = a.NumColumn(i);
      const auto cb = b.NumColumn(i);
      ASSERT_EQ(ca.size(), cb.size());
      // `memcmp` with a null pointer is undefined even for zero bytes, and an empty span may have
      // a null `data()`.
      if (!ca.empty()) {
        EXPECT_EQ(std::memcmp(ca.data(), cb.data(), ca.size_bytes()), 0) << va.name;
      }
    }
  }
}

// File-backed columns are expected only when there is at least one row and one numeric column, so
// a header-only text gives false even though its columns are numeric.
bool AnyNumericRows(const DataTable& t) {
  if (t.Rows() == 0) return false;
  for (int i = 0; i < t.VarCount(); ++i) {
    if (t.Var(i).type == kNumeric) return true;
  }
  return false;
}

// Files in `dir` (column files are unlinked when created, so none should be there).
int FilesIn(const std::string& dir) {
  int n = 0;
  // The entry itself is unused; the loop only counts.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Each case is read in memory and again with numeric columns forced into `work`. Both readings
// must give the same table, and no column file may be left in the directory.
TEST_P(CsvCases, ColumnFilesReadTheSame) {
  const CsvCase& c = GetParam();
  CsvOptions opt;
  opt.names = c.mode;
  TempDirectory work("kav-csv-test-");
  auto inMemory = ReadCsvText(c.text, "case.csv", opt);
  auto inFiles = ReadCsvText(c.text, "case.csv", InFiles(work.Path(), opt));
  EXPECT_FALSE(inMemory->HasFileBackedColumns());
  // For "header only" the columns are numeric but there are no rows, so no file-backed column is
  // expected.
  EXPECT_EQ(inFiles->HasFileBackedColumns(), AnyNumericRows(*inFiles));
  ExpectSameTable(*inMemory, *inFiles);
  EXPECT_EQ(FilesIn(work.Path()), 0);
}

TEST_P(CsvCases, Parses) {
  const CsvCase& c = GetParam();
  CsvOptions opt;
  opt.names = c.mode;
  auto t = ReadCsvText(c.text, "case.csv", opt);
  ASSERT_EQ(t->VarCount(), static_cast<int>(c.names.size()));
  for (int i = 0; i < t->VarCount(); ++i) {
    EXPECT_EQ(t->Var(i).name, c.names[static_cast<std::size_t>(i)]) << "column " << i;
    EXPECT_EQ(t->Var(i).type, c.types[static_cast<std::size_t>(i)] == 'N' ? kNumeric : kCharacter)
        << t->Var(i).name;
    // Variable numbers are 1-based and follow column order.
    EXPECT_EQ(t->Var(i).number, i + 1);
  }
  ASSERT_EQ(t->Rows(), static_cast<std::int64_t>(c.rows.size()));
  for (std::int64_t r = 0; r < t->Rows(); ++r) {
    for (int i = 0; i < t->VarCount(); ++i) {
      EXPECT_EQ(Cell(*t, i, r), c.rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(i)])
          << "row " << r << " column " << t->Var(i).name;
    }
  }
}

// These short aliases keep the case table lines readable.
const auto V7 = ValidVarName::V7;
const auto ANY = ValidVarName::Any;

// In "late character keeps early text", column a reads 1.50 and 2 before foo, so it becomes
// character and keeps the source text "1.50" rather than "1.5". Under V7, ph.ecog becomes ph_ecog,
// 1st becomes _1st, AGE clashes with age and becomes AGE_2, and a blank header becomes VAR5 after
// its column number. For the long names, the second name cuts to the same 32 characters as the
// first, so it is cut to 30 and given _2.
INSTANTIATE_TEST_SUITE_P(
    Reader, CsvCases,
    ::testing::Values(
        CsvCase{"basic", "a,b\n1,x\n2,y\n", V7, {"a", "b"}, "NC", {{"1", "x"}, {"2", "y"}}},
        CsvCase{"quotes", "name,n\n\"Smith, J\",1\n\"say \"\"hi\"\"\",2\n\"\"\"\",3\n", V7, {"name", "n"}, "CN",
                {{"Smith, J", "1"}, {"say \"hi\"", "2"}, {"\"", "3"}}},
        CsvCase{"embedded newline", "a,b\n\"line1\nline2\",3\n\"x\r\ny\",4\n", V7, {"a", "b"}, "CN",
                {{"line1\nline2", "3"}, {"x\r\ny", "4"}}},
        CsvCase{"crlf", "a,b\r\n1,2\r\n3,4\r\n", V7, {"a", "b"}, "NN", {{"1", "2"}, {"3", "4"}}},
        CsvCase{"no final newline", "a,b\n1,2\n3,4", V7, {"a", "b"}, "NN", {{"1", "2"}, {"3", "4"}}},
        CsvCase{"missing", "a,b\n1,\n.,x\n,y\n", V7, {"a", "b"}, "NC", {{"1", ""}, {".", "x"}, {".", "y"}}},
        CsvCase{"all missing is numeric", "a,b\n,1\n.,2\n", V7, {"a", "b"}, "NN", {{".", "1"}, {".", "2"}}},
        CsvCase{"late character keeps early text", "a,b\n1.50,1\n2,2\nfoo,3\n", V7, {"a", "b"}, "CN",
                {{"1.50", "1"}, {"2", "2"}, {"foo", "3"}}},
        CsvCase{"number forms", "a\n+1\n-2.5e3\n.5\n1e-300\n 3 \n\"7\"\n", V7, {"a"}, "N",
                {{"1"}, {"-2500"}, {"0.5"}, {"1e-300"}, {"3"}, {"7"}}},
        CsvCase{"not numbers", "a,b,c\ninf,nan,+-1\n1,2,3\n", V7, {"a", "b", "c"}, "CCC",
                {{"inf", "nan", "+-1"}, {"1", "2", "3"}}},
        CsvCase{"trailing blanks of texts", "a\n\"x  \"\n y\n", V7, {"a"}, "C", {{"x"}, {" y"}}},
        CsvCase{"empty lines skipped", "a,b\n\n1,2\n\r\n3,4\n\n", V7, {"a", "b"}, "NN", {{"1", "2"}, {"3", "4"}}},
        CsvCase{"one column keeps empty lines", "a\n1\n\n3\n", V7, {"a"}, "N", {{"1"}, {"."}, {"3"}}},
        CsvCase{"byte order mark", "\xEF\xBB\xBFx,y\n1,2\n", V7, {"x", "y"}, "NN", {{"1", "2"}}},
        CsvCase{"header only", "a,b\n", V7, {"a", "b"}, "NN", {}},
        CsvCase{"v7 names", "\"ph.ecog\",1st,age,AGE, ,x y\n1,2,3,4,5,6\n", V7,
                {"ph_ecog", "_1st", "age", "AGE_2", "VAR5", "x_y"}, "NNNNNN", {{"1", "2", "3", "4", "5", "6"}}},
        CsvCase{"any names", "\"ph.ecog\",1st,age,AGE, ,x y\n1,2,3,4,5,6\n", ANY,
                {"ph.ecog", "1st", "age", "AGE_2", "VAR5", "x y"}, "NNNNNN", {{"1", "2", "3", "4", "5", "6"}}},
        CsvCase{"long names cut to 32", "abcdefghijklmnopqrstuvwxyz0123456789,abcdefghijklmnopqrstuvwxyz0123456789x\n1,2\n",
                V7, {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz0123_2"}, "NN", {{"1", "2"}}}),
    [](const ::testing::TestParamInfo<CsvCase>& p) {
      // Test names may hold only letters, digits and underscores, so "embedded newline" becomes
      // embedded_newline. The labels must stay distinct after this mapping.
      std::string s = p.param.label;
      for (char& ch : s) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return s;
    });

struct ErrorCase {
  const char* label;
  std::string text;
  std::vector<std::string> fragments;  // all must appear in the message
};

class CsvErrors : public ::testing::TestWithParam<ErrorCase> {};

// Any exception other than `DataError` escapes the catch and fails the test. The message must name
// bad.csv and contain every fragment of the case.
TEST_P(CsvErrors, NameFileAndLine) {
  const ErrorCase& c = GetParam();
  try {
    ReadCsvText(c.text, "bad.csv", CsvOptions{});
    // This line is reached only when the reading did not throw.
    FAIL() << "no error for " << c.label;
  } catch (const DataError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("bad.csv"), std::string::npos) << msg;
    for (const auto& f : c.fragments) EXPECT_NE(msg.find(f), std::string::npos) << msg << " lacks " << f;
  }
}

// The in-memory and file-backed readings must fail with exactly the same message and leave no
// column file behind.
TEST_P(CsvErrors, ColumnFilesGiveTheSameError) {
  const ErrorCase& c = GetParam();
  TempDirectory work("kav-csv-test-");
  std::string inMemory, inFiles;
  try {
    ReadCsvText(c.text, "bad.csv", CsvOptions{});
  } catch (const DataError& e) {
    inMemory = e.what();
  }
  try {
    ReadCsvText(c.text, "bad.csv", InFiles(work.Path()));
  } catch (const DataError& e) {
    inFiles = e.what();
  }
  // An empty string here means the in-memory reading did not throw, which would make the equality
  // check meaningless.
  EXPECT_FALSE(inMemory.empty());
  EXPECT_EQ(inMemory, inFiles);
  EXPECT_EQ(FilesIn(work.Path()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, CsvErrors,
    ::testing::Values(
        ErrorCase{"unterminated", "a,b\n1,2\n3,\"abc\n4,5\n", {"line 3", "never closed"}},
        ErrorCase{"too many fields", "a,b\n1,2\n3,4,5\n", {"line 3", "3 fields", "header has 2"}},
        ErrorCase{"too few fields", "a,b\n1,2\n\n3\n", {"line 4", "1 field ", "header has 2"}},
        ErrorCase{"line after multi-line field", "a,b\n\"x\ny\",1\n1\n", {"line 4"}},
        ErrorCase{"text after closing quote", "a\n\"x\"y\n", {"line 2", "after a closing quote"}},
        ErrorCase{"number out of range", "a,b\n1,2\n3,1e999\n", {"line 3", "column 2", "1e999"}},
        ErrorCase{"out of range, then text", "a,b\n1e999,1\nx,2\n4,1e400\n", {"line 4", "column 2"}},
        ErrorCase{"empty", "", {"empty", "header"}},
        ErrorCase{"blank lines only", "\n\r\n\n", {"empty"}}));

// `KAV_DATA_DIR` is a build-time path to the sample data. A missing file must be named in the
// message, and a directory given as the file must also raise `DataError`.
TEST(CsvFile, UnreadableFileIsNamed) {
  const std::string missing = std::string(KAV_DATA_DIR) + "/no_such_file.csv";
  try {
    ReadCsv(missing, CsvOptions{});
    FAIL();
  } catch (const DataError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  EXPECT_THROW(ReadCsv(KAV_DATA_DIR, CsvOptions{}), DataError);
}

// The character length is that of the widest text, "longer" with 6 characters, while a numeric
// column reports length 8.
TEST(CsvFile, CharacterLengthIsWidestText) {
  auto t = ReadCsvText("a\nxy\nlonger\n\n", "t.csv", CsvOptions{});
  EXPECT_EQ(t->Var(0).length, 6);
  auto n = ReadCsvText("a\n1\n", "t.csv", CsvOptions{});
  EXPECT_EQ(n->Var(0).length, 8);
}

// lung.csv against a naive split of its lines (the file has no quoted data fields).
TEST(CsvFile, LungMatchesNaiveSplit) {
  const std::string path = std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv";
  CsvOptions opt;
  // `displayName` becomes the table name in place of the path.
  opt.displayName = "KAVHELP.LUNG";
  auto t = ReadCsv(path, opt);
  EXPECT_EQ(t->Name(), "KAVHELP.LUNG");
  ASSERT_EQ(t->Rows(), 228);
  ASSERT_EQ(t->VarCount(), 10);
  // `Find` matches "PH_ECOG" to the V7 name ph_ecog, so the lookup ignores case.
  const int ecog = t->Find("PH_ECOG");
  ASSERT_GE(ecog, 0);
  EXPECT_EQ(t->Var(ecog).name, "ph_ecog");
  EXPECT_EQ(t->Var(ecog).type, kNumeric);

  std::ifstream in(path);
  std::string line;
  // The header line is read and discarded.
  std::getline(in, line);
  std::vector<double> sums(10, 0.0);
  std::vector<int> missing(10, 0);
  int rows = 0;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string f;
    for (int c = 0; c < 10; ++c) {
      // If a line runs out of fields, the rest count as missing. `getline` with ',' also drops an
      // empty last field after a trailing comma, and this branch counts that field too.
      if (!std::getline(ss, f, ',')) f.clear();
      if (f.empty()) {
        ++missing[static_cast<std::size_t>(c)];
      } else {
        sums[static_cast<std::size_t>(c)] += std::stod(f);
      }
    }
    ++rows;
  }
  ASSERT_EQ(rows, 228);
  // Column 5 is ph.ecog, so the comparison below includes missing values.
  EXPECT_GT(missing[5], 0);  // ph.ecog has missing values
  for (int c = 0; c < 10; ++c) {
    double s = 0;
    int m = 0;
    for (std::int64_t r = 0; r < t->Rows(); ++r) {
      const double v = t->Num(c, r);
      if (std::isnan(v)) {
        ++m;
        // Each missing value must carry the exact `kMissingBits` pattern, not just any NaN.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v), kMissingBits);
      } else {
        s += v;
      }
    }
    EXPECT_EQ(m, missing[static_cast<std::size_t>(c)]) << t->Var(c).name;
    EXPECT_DOUBLE_EQ(s, sums[static_cast<std::size_t>(c)]) << t->Var(c).name;
  }

  // Under Any, the header text is kept as is, and `NameLiteral` writes such a name in quoted
  // 'name'n form.
  opt.names = ValidVarName::Any;
  auto any = ReadCsv(path, opt);
  EXPECT_EQ(any->Var(5).name, "ph.ecog");
  EXPECT_EQ(NameLiteral(any->Var(5).name), "'ph.ecog'n");
}

// The sex column holds text such as "f", so it must be read as character, while alk_phos stays
// numeric.
TEST(CsvFile, PbcHasCharacterColumn) {
  auto t = ReadCsv(std::string(KAV_DATA_DIR) + "/kavhelp/pbc.csv", CsvOptions{});
  const int sex = t->Find("sex");
  ASSERT_GE(sex, 0);
  EXPECT_EQ(t->Var(sex).type, kCharacter);
  EXPECT_EQ(t->Text(sex, 0), "f");
  EXPECT_EQ(t->Var(t->Find("alk_phos")).type, kNumeric);
}

// A file of many rows exercising everything at once: numbers of every kind and missing values,
// a column that turns character late (its column file is dropped), quoted fields across lines,
// CRLF and blank lines; read from disk in memory and through column files with the parsed text
// handed back every few pages.
class CsvColumnFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = work_.Path() + "/big.csv";
    // The seed is fixed, so every run writes the same file.
    std::mt19937_64 rng(20261214);
    std::uniform_real_distribution<double> u(-1e6, 1e6);
    // Binary mode writes "\r\n" and "\n" exactly as given, with no newline translation.
    std::ofstream out(path_, std::ios::binary);
    out << "time,\"late text\",x,label,k\r\n";
    for (int r = 0; r < kRows; ++r) {
      char num[64];
      // Every 97th value is scaled by 2^-900, which adds very small magnitudes to the ordinary
      // ±1e6 values.
      const double v = r % 97 == 0 ? std::ldexp(u(rng), -900) : u(rng);
      auto res = std::to_chars(num, num + sizeof num, v);
      out << std::string_view(num, static_cast<std::size_t>(res.ptr - num)) << ',';
      // The "late text" column holds numbers or "." until row kRows-10, where "later" turns it
      // character. SameAsInMemory then expects row 13's "." to read as empty text.
      if (r == kRows - 10) {
        out << "later";
      } else if (r % 13 == 0) {
        out << '.';
      } else {
        out << r;
      }
      // Column x is empty every 7th row. Otherwise every 11th row holds a quoted number followed
      // by a blank after the quote, and the remaining rows hold r*0.25 in `std::to_string` form.
      out << ',' << (r % 7 == 0 ? "" : r % 11 == 0 ? "\"" + std::to_string(r) + "\" " : std::to_string(r * 0.25));
      // Every 500th label is a quoted field spanning two lines with doubled quotes inside.
      out << ',' << (r % 500 == 0 ? "\"two\nlines, \"\"quoted\"\"\"" : "plain");
      // Column k alternates "+1e-3" and "-0", where the bit comparison checks that the sign of
      // zero survives. Line ends alternate between CRLF and LF.
      out << ',' << (r % 3 == 0 ? "+1e-3" : "-0") << (r % 2 == 0 ? "\r\n" : "\n");
      // A blank line follows every 1000th row; with five columns it is skipped and does not count
      // as a row.
      if (r % 1000 == 999) out << "\n";
    }
  }
  static constexpr int kRows = 30000;
  TempDirectory work_{"kav-csv-test-"};
  std::string path_;
};

TEST_F(CsvColumnFiles, SameAsInMemory) {
  CsvOptions opt;
  opt.displayName = "WORK.BIG";
  auto inMemory = ReadCsv(path_, opt);
  ASSERT_EQ(inMemory->Rows(), kRows);
  ASSERT_EQ(inMemory->Var(1).type, kCharacter);
  // `firstText` is the text that turned the column character.
  EXPECT_EQ(inMemory->Var(1).firstText, "later");
  EXPECT_EQ(inMemory->Text(1, 13), "");
  opt = InFiles(work_.Path(), opt);
  // This option hands back parsed text while reading, with the unit of 4096 defined by
  // `CsvOptions`.
  opt.releaseTextEvery = 4096;
  auto inFiles = ReadCsv(path_, opt);
  EXPECT_FALSE(inMemory->HasFileBackedColumns());
  EXPECT_TRUE(inFiles->HasFileBackedColumns());
  ExpectSameTable(*inMemory, *inFiles);
  // Handing back the pages read so far changes no value: they come back from the file.
  inFiles->ReleaseRowsBefore(kRows / 2);
  // Releasing every row must still leave each value readable from the column files.
  inFiles->ReleaseRowsBefore(kRows);
  ExpectSameTable(*inMemory, *inFiles);
  EXPECT_EQ(FilesIn(work_.Path()), 1);  // the CSV file only
}

// Files are used only when the size is strictly greater than the threshold: equal to the size
// gives memory, one less gives files.
TEST_F(CsvColumnFiles, ThresholdIsTheFileSize) {
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path_));
  CsvOptions opt = InFiles(work_.Path());
  opt.numericFilesAbove = size;
  EXPECT_FALSE(ReadCsv(path_, opt)->HasFileBackedColumns());
  opt.numericFilesAbove = size - 1;
  EXPECT_TRUE(ReadCsv(path_, opt)->HasFileBackedColumns());
}

// The message must name the CSV file and the work directory, and include the system text for
// ENOENT.
TEST_F(CsvColumnFiles, WorkNotWritableIsADataError) {
  try {
    ReadCsv(path_, InFiles(work_.Path() + "/no_such_dir"));
    FAIL() << "no error";
  } catch (const DataError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("File '" + path_ + "'"), std::string::npos) << msg;
    EXPECT_NE(msg.find(work_.Path() + "/no_such_dir"), std::string::npos) << msg;
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
  }
}

// A full disk at the first, a middle and the last write of the column files.
TEST_F(CsvColumnFiles, FullDiskIsADataError) {
  // Counting write calls around a clean reading gives how many writes the column files need, so
  // faults can be placed at the first, middle and last of them.
  const long long before = WriteCalls();
  ReadCsv(path_, InFiles(work_.Path()));
  const long long writes = WriteCalls() - before;
  ASSERT_GE(writes, 3);  // three numeric columns, each written at least once
  for (long long nth : {1LL, writes / 2, writes}) {
    SetWriteFault(nth, ENOSPC);
    try {
      ReadCsv(path_, InFiles(work_.Path()));
      // `ADD_FAILURE` is used instead of `FAIL` because `FAIL` would return early, skip the
      // `SetWriteFault(0, 0)` reset and leave the fault armed.
      ADD_FAILURE() << "no error at write " << nth;
    } catch (const DataError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("File '" + path_ + "'"), std::string::npos) << msg;
      EXPECT_NE(msg.find("No space left on device"), std::string::npos) << msg;
    }
    // Disarming the fault keeps later readings and tests unaffected.
    SetWriteFault(0, 0);
  }
  // Even after the failed readings, only the CSV file may remain.
  EXPECT_EQ(FilesIn(work_.Path()), 1);
}

}  // namespace
}  // namespace kav::runtime
