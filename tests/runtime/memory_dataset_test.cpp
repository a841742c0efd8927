// Members in memory: read as a CSV member of the same content is read (names under V7 and ANY,
// values, text), numeric columns in place, bad columns refused with the column named, and an
// output data set of the member's name replacing it.
#include "runtime/data/memory_dataset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>

#include "runtime/data/data_error.h"
#include "runtime/data/library.h"

namespace kav::runtime {
namespace {

TextColumn Texts(std::initializer_list<const char*> values) {
  TextColumn t;
  for (const char* v : values) t.Append(v);
  return t;
}

TEST(MemoryDataSet, ReadsAsTheSameCsvMember) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kav_memory_test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "d.csv") << "ph.ecog,1st,name,ph_ecog\n1,2.5,a,7\n,3,,8\n";
  const std::vector<double> ecog = {1, std::nan("")}, first = {2.5, 3}, dup = {7, 8};
  auto mem = std::make_shared<MemoryDataSet>();
  mem->AddNumeric("ph.ecog", ecog.data(), 2, nullptr);
  mem->AddNumeric("1st", first.data(), 2, nullptr);
  mem->AddText("name", Texts({"a", ""}));
  mem->AddNumeric("ph_ecog", dup.data(), 2, nullptr);
  Libraries libs;
  libs.Assign("d", dir.string());
  for (ValidVarName names : {ValidVarName::V7, ValidVarName::Any}) {
    const MemberRef ref = libs.Resolve("d.d");
    const auto csv = libs.Read(ref, names);
    libs.AddMemoryMember("d.d", mem);
    const auto m = libs.Read(ref, names);
    ASSERT_EQ(m->VarCount(), csv->VarCount());
    EXPECT_EQ(m->Name(), csv->Name());
    for (int c = 0; c < m->VarCount(); ++c) {
      EXPECT_EQ(m->Var(c).name, csv->Var(c).name);
      EXPECT_EQ(m->Var(c).type, csv->Var(c).type);
      EXPECT_EQ(m->Var(c).length, csv->Var(c).length);
      for (std::int64_t r = 0; r < 2; ++r) {
        if (m->Var(c).type == kCharacter) {
          EXPECT_EQ(m->Text(c, r), csv->Text(c, r));
        } else {
          EXPECT_EQ(std::isnan(m->Num(c, r)), std::isnan(csv->Num(c, r)));
          if (!std::isnan(csv->Num(c, r))) {
            EXPECT_EQ(m->Num(c, r), csv->Num(c, r));
          }
        }
      }
    }
    // The numeric columns are the caller's arrays, not copies.
    EXPECT_EQ(m->NumColumn(1).data(), first.data());
    // A committed output of the member's name replaces it: the file is read again.
    libs.NoteWritten(ref);
    EXPECT_NE(libs.Read(ref, names)->NumColumn(1).data(), first.data());
    ASSERT_EQ(libs.Written().size(), names == ValidVarName::V7 ? 1u : 2u);
  }
  std::filesystem::remove_all(dir);
}

TEST(MemoryDataSet, BadColumnsAreNamed) {
  const std::vector<double> two = {1, 2}, three = {1, 2, 3};
  struct Case {
    const char* what;
    std::function<void(MemoryDataSet&)> add;
    const char* words;
  };
  const Case cases[] = {
      {"rows differ", [&](MemoryDataSet& m) { m.AddNumeric("b", three.data(), 3, nullptr); },
       "'b' has 3 rows where the columns before it have 2"},
      {"text rows differ", [&](MemoryDataSet& m) { m.AddText("c", Texts({"x"})); },
       "'c' has 1 rows"},
      {"same name", [&](MemoryDataSet& m) { m.AddNumeric("a", two.data(), 2, nullptr); },
       "two columns named 'a'"},
  };
  for (const Case& c : cases) {
    MemoryDataSet m;
    m.AddNumeric("a", two.data(), 2, nullptr);
    try {
      c.add(m);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const DataError& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << c.what << ": " << e.what();
    }
  }
  Libraries libs;
  EXPECT_THROW(libs.AddMemoryMember("1x", std::make_shared<MemoryDataSet>()), DataError);
  EXPECT_THROW(libs.AddMemoryMember("toolonglib.x", std::make_shared<MemoryDataSet>()), DataError);
}

}  // namespace
}  // namespace kav::runtime
