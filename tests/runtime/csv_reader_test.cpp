// CSV reader: table-driven parsing cases, error messages naming file and line, and the
// KAVHELP sample data checked against a naive line-split reading of the same file.
#include "runtime/csv_reader.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "numeric/missing.h"
#include "runtime/data_error.h"

namespace kav::runtime {
namespace {

std::string Cell(const DataTable& t, int c, std::int64_t r) {
  if (t.Var(c).type == kCharacter) return std::string(t.Text(c, r));
  const double v = t.Num(c, r);
  if (std::isnan(v)) return ".";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

struct CsvCase {
  const char* label;
  std::string text;
  ValidVarName mode;
  std::vector<std::string> names;
  std::string types;  // one letter per column: N numeric, C character
  std::vector<std::vector<std::string>> rows;
};

class CsvCases : public ::testing::TestWithParam<CsvCase> {};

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

const auto V7 = ValidVarName::V7;
const auto ANY = ValidVarName::Any;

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

TEST_P(CsvErrors, NameFileAndLine) {
  const ErrorCase& c = GetParam();
  try {
    ReadCsvText(c.text, "bad.csv", CsvOptions{});
    FAIL() << "no error for " << c.label;
  } catch (const DataError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("bad.csv"), std::string::npos) << msg;
    for (const auto& f : c.fragments) EXPECT_NE(msg.find(f), std::string::npos) << msg << " lacks " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reader, CsvErrors,
    ::testing::Values(
        ErrorCase{"unterminated", "a,b\n1,2\n3,\"abc\n4,5\n", {"line 3", "never closed"}},
        ErrorCase{"too many fields", "a,b\n1,2\n3,4,5\n", {"line 3", "3 fields", "header has 2"}},
        ErrorCase{"too few fields", "a,b\n1,2\n\n3\n", {"line 4", "1 field ", "header has 2"}},
        ErrorCase{"line after multi-line field", "a,b\n\"x\ny\",1\n1\n", {"line 4"}},
        ErrorCase{"text after closing quote", "a\n\"x\"y\n", {"line 2", "after a closing quote"}},
        ErrorCase{"empty", "", {"empty", "header"}},
        ErrorCase{"blank lines only", "\n\r\n\n", {"empty"}}));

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
  opt.displayName = "KAVHELP.LUNG";
  auto t = ReadCsv(path, opt);
  EXPECT_EQ(t->Name(), "KAVHELP.LUNG");
  ASSERT_EQ(t->Rows(), 228);
  ASSERT_EQ(t->VarCount(), 10);
  const int ecog = t->Find("PH_ECOG");
  ASSERT_GE(ecog, 0);
  EXPECT_EQ(t->Var(ecog).name, "ph_ecog");
  EXPECT_EQ(t->Var(ecog).type, kNumeric);

  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<double> sums(10, 0.0);
  std::vector<int> missing(10, 0);
  int rows = 0;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string f;
    for (int c = 0; c < 10; ++c) {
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
  EXPECT_GT(missing[5], 0);  // ph.ecog has missing values
  for (int c = 0; c < 10; ++c) {
    double s = 0;
    int m = 0;
    for (std::int64_t r = 0; r < t->Rows(); ++r) {
      const double v = t->Num(c, r);
      if (std::isnan(v)) {
        ++m;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(v), kMissingBits);
      } else {
        s += v;
      }
    }
    EXPECT_EQ(m, missing[static_cast<std::size_t>(c)]) << t->Var(c).name;
    EXPECT_DOUBLE_EQ(s, sums[static_cast<std::size_t>(c)]) << t->Var(c).name;
  }

  opt.names = ValidVarName::Any;
  auto any = ReadCsv(path, opt);
  EXPECT_EQ(any->Var(5).name, "ph.ecog");
  EXPECT_EQ(NameLiteral(any->Var(5).name), "'ph.ecog'n");
}

TEST(CsvFile, PbcHasCharacterColumn) {
  auto t = ReadCsv(std::string(KAV_DATA_DIR) + "/kavhelp/pbc.csv", CsvOptions{});
  const int sex = t->Find("sex");
  ASSERT_GE(sex, 0);
  EXPECT_EQ(t->Var(sex).type, kCharacter);
  EXPECT_EQ(t->Text(sex, 0), "f");
  EXPECT_EQ(t->Var(t->Find("alk_phos")).type, kNumeric);
}

}  // namespace
}  // namespace kav::runtime
