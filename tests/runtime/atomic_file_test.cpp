// The one write path of the runtime: atomic replacement, links in the way, the failing-write
// layer over every writer (atomic files, output data sets, utility files), the cut of long
// echoed values, and the hash lookup of variable names.
#include "runtime/data/atomic_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "runtime/data/csv_reader.h"
#include "runtime/data/data_error.h"
#include "runtime/data/dataset.h"
#include "runtime/core/log.h"
#include "runtime/data/output_dataset.h"
#include "runtime/data/util_file.h"

namespace fs = std::filesystem;

namespace kav::runtime {
namespace {

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh directory per test, removed at the end; the fault layer is off again afterwards.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kav-atomic-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SetWriteFault(0, 0);
    fs::remove_all(dir_);
  }
  // Names in the directory other than `except`.
  std::vector<std::string> Others(const std::set<std::string>& except) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (!except.count(n)) out.push_back(n);
    }
    return out;
  }
  fs::path dir_;
};

TEST_F(Files, CommitReplacesAndAbortKeepsThePreviousFile) {
  const fs::path target = dir_ / "r.html";
  Put(target, "old");
  {
    AtomicFile f(target.string());
    f.Write("new text");
    EXPECT_EQ(Slurp(target), "old");  // nothing is visible before the commit
    EXPECT_EQ(fs::path(f.TempPath()).parent_path(), dir_);
    EXPECT_EQ(fs::path(f.TempPath()).filename().string().rfind(".r.html.kav-", 0), 0u);
  }  // destroyed without a commit
  EXPECT_EQ(Slurp(target), "old");
  EXPECT_TRUE(Others({"r.html"}).empty());
  AtomicFile g(target.string());
  g.Write(std::string(200000, 'x'));  // beyond the buffer: written straight through
  g.Write("end");
  g.Commit();
  EXPECT_EQ(Slurp(target), std::string(200000, 'x') + "end");
  EXPECT_TRUE(Others({"r.html"}).empty());
}

TEST_F(Files, LinksInTheWayAreReplacedNeverFollowed) {
  const fs::path victim = dir_ / "victim.txt";
  Put(victim, "precious");
  // The name the previous writer used for its temporary file, planted as a link.
  fs::create_symlink(victim, dir_ / "out.json.tmp-kav");
  // The target itself is a link: the rename replaces the link, the file it names stays.
  fs::create_symlink(victim, dir_ / "out.json");
  std::string error;
  ASSERT_TRUE(WriteFileAtomically((dir_ / "out.json").string(), "{}", &error)) << error;
  EXPECT_EQ(Slurp(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(dir_ / "out.json"));
  EXPECT_EQ(Slurp(dir_ / "out.json"), "{}");
}

TEST_F(Files, UnwritablePlacesGiveAReason) {
  std::string error;
  EXPECT_FALSE(WriteFileAtomically((dir_ / "no" / "such" / "x.html").string(), "x", &error));
  EXPECT_NE(error.find("cannot create a file in"), std::string::npos) << error;
  fs::create_directory(dir_ / "d.json");
  EXPECT_FALSE(WriteFileAtomically((dir_ / "d.json").string(), "x", &error));
  EXPECT_NE(error.find("d.json"), std::string::npos) << error;
  EXPECT_TRUE(Others({"d.json", "no"}).empty());
}

TEST(WriteFault, ParsesItsSetting) {
  struct Case {
    const char* text;
    bool ok;
    long long nth;
    int err;
  };
  const Case cases[] = {{"3", true, 3, EIO},         {"12:enospc", true, 12, ENOSPC},
                        {"1:eio", true, 1, EIO},     {"", false, 0, 0},
                        {"x", false, 0, 0},          {"3:full", false, 0, 0},
                        {"-1", false, 0, 0},         {"99999999999999999999", false, 0, 0}};
  for (const Case& c : cases) {
    long long nth = -7;
    int err = -7;
    EXPECT_EQ(ParseWriteFault(c.text, &nth, &err), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(nth, c.nth) << c.text;
      EXPECT_EQ(err, c.err) << c.text;
    }
  }
}

// Every writer, failed at each of its writes in turn as an I/O error and as a full disk: a
// DataError with the reason, the previous file unchanged, no temporary file left.
TEST_F(Files, EveryWriteOfAnAtomicFileCanFail) {
  const fs::path target = dir_ / "r.log";
  Put(target, "previous");
  const std::string big(300000, 'y');
  for (int err : {EIO, ENOSPC}) {
    for (int n = 1; n <= 4; ++n) {
      SetWriteFault(n, err);
      bool failed = false;
      try {
        AtomicFile f(target.string());
        for (int k = 0; k < 3; ++k) f.Write(big);  // writes 1 to 3, straight through
        f.Write("end");                            // write 4, at the commit
        f.Commit();
      } catch (const DataError& e) {
        failed = true;
        EXPECT_NE(std::string(e.what()).find(std::strerror(err)), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("r.log"), std::string::npos) << e.what();
      }
      SetWriteFault(0, 0);
      EXPECT_TRUE(failed) << "write " << n;
      EXPECT_EQ(Slurp(target), "previous");
      EXPECT_TRUE(Others({"r.log"}).empty());
    }
  }
}

TEST_F(Files, AFailedWriteOfAnOutputDataSetKeepsThePreviousOne) {
  const fs::path target = dir_ / "auc.csv";
  Put(target, "a\n1\n");
  MemberRef ref;
  ref.path = target.string();
  ref.displayName = "LIB.AUC";
  Variable v;
  v.name = "a";
  v.type = kNumeric;
  SetWriteFault(1, ENOSPC);
  try {
    OutputDataset out(ref, {v});
    for (int i = 0; i < 100000; ++i) {
      const host::OutValue value(static_cast<double>(i));
      out.AddRow(&value, 1);
    }
    out.Commit();
    FAIL() << "the full disk went unnoticed";
  } catch (const DataError& e) {
    EXPECT_NE(std::string(e.what()).find("Output data set LIB.AUC: cannot write"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
  }
  EXPECT_EQ(Slurp(target), "a\n1\n");
  EXPECT_TRUE(Others({"auc.csv"}).empty());
}

TEST_F(Files, AFailedWriteOfAUtilityFileIsAnError) {
  UtilFile f(sizeof(double), 1024, dir_.string());
  SetWriteFault(1, EIO);
  try {
    for (int i = 0; i < 100000; ++i) {
      const double x = i;
      f.Write(&x);
    }
    f.Rewind();
    double x;
    while (f.Read(&x)) {
    }
    FAIL() << "the failed write went unnoticed";
  } catch (const DataError& e) {
    EXPECT_NE(std::string(e.what()).find("utility file"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(Others({}).empty());  // the spill file is unlinked from the start
}

TEST(CutForLog, LongWordsAndMessagesAreCutAtCharacterBoundaries) {
  EXPECT_EQ(CutForLog("short words stay as they are"), "short words stay as they are");
  const std::string word(5000, 'x');
  EXPECT_EQ(CutForLog("unknown option " + word + " in PROC"),
            "unknown option " + std::string(100, 'x') + "...(5000 characters) in PROC");
  // A two-byte character across the 100th byte is kept whole or dropped whole.
  const std::string utf8 = std::string(99, 'a') + "\xC3\xA9" + std::string(200, 'b');
  const std::string cut = CutForLog(utf8);
  EXPECT_EQ(cut.substr(0, 99), std::string(99, 'a'));
  EXPECT_EQ(cut.substr(99, 3), "...");
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "word ";
  EXPECT_LE(CutForLog(many).size(), 2000u + 16u);
  EXPECT_EQ(CutForLog(many).substr(CutForLog(many).size() - 8), "...(cut)");
}

TEST(DataTableIndex, FindsNamesWithoutRegardToCaseOrTrailingBlanks) {
  DataTable t("T", "t.csv");
  for (const char* n : {"Age", "ph_ecog", "x1"}) {
    Variable v;
    v.name = n;
    t.AddNumeric(v, NumColumnData{1.0, 2.0});
  }
  EXPECT_EQ(t.Find("AGE"), 0);
  EXPECT_EQ(t.Find("age  "), 0);
  EXPECT_EQ(t.Find("PH_Ecog"), 1);
  EXPECT_EQ(t.Find("x1"), 2);
  EXPECT_EQ(t.Find("x"), -1);
  EXPECT_EQ(t.Find(""), -1);
  Variable dup;
  dup.name = "AGE";
  EXPECT_THROW(t.AddNumeric(dup, NumColumnData{1.0, 2.0}), DataError);
}

TEST(CsvRanges, NumbersBeyondTheDoubleRangeAreErrorsWithTheirPlace) {
  CsvOptions o;
  try {
    ReadCsvText("a,b,c\n1,2,3\n4,5,1e400\n", "f.csv", o);
    FAIL() << "1e400 was read";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "File 'f.csv', line 3, column 3 (c): the number 1e400 lies outside the "
                           "range of numbers (about -1.8e308 to 1.8e308).");
  }
  // In a column that holds text as well, it is just text.
  auto t = ReadCsvText("a,b\n1e400,x\nabc,y\n", "f.csv", o);
  EXPECT_EQ(t->Var(0).type, kCharacter);
  EXPECT_EQ(t->Text(0, 0), "1e400");
  // The largest doubles and numbers that underflow to zero are numbers.
  auto u = ReadCsvText("a\n1.7976931348623157e308\n1e-400\n", "f.csv", o);
  EXPECT_EQ(u->Num(0, 0), 1.7976931348623157e308);
  EXPECT_EQ(u->Num(0, 1), 0.0);
}

TEST(CsvRanges, ACharacterColumnKnowsItsFirstText) {
  CsvOptions o;
  auto t = ReadCsvText("a,b\n1,x\n\n2,y\nn/a,z\n3,w\n", "f.csv", o);
  ASSERT_EQ(t->Var(0).type, kCharacter);
  EXPECT_EQ(t->Var(0).firstTextLine, 5);  // the empty line counts
  EXPECT_EQ(t->Var(0).firstText, "n/a");
  EXPECT_EQ(t->Var(1).firstTextLine, 2);
  EXPECT_EQ(t->Var(1).firstText, "x");
}

}  // namespace
}  // namespace kav::runtime
