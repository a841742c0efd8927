// Member names and their files: one file per member whatever the case of its name, for data
// sets and item stores, read and written; two files that differ only by case are an error
// naming both.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/data/data_error.h"
#include "runtime/data/data_services.h"
#include "runtime/data/item_store.h"
#include "runtime/data/library.h"
#include "runtime/data/output_dataset.h"
#include "runtime/session.h"

namespace fs = std::filesystem;

namespace kav::runtime {
namespace {

// The naming table: the files of the library's directory beforehand, then a name as a script
// writes it, read or written as a data set (.csv) or a store (.kst); the file it must map to,
// or (want empty) the files the error must name.
struct NamingCase {
  const char* what;
  std::vector<std::string> files;
  const char* ext;
  bool write;
  const char* name;
  const char* want;
  std::vector<std::string> clash;
};

const NamingCase kNaming[] = {
    {"a new store is written in lower case", {}, ".kst", true, "st.Mixed", "mixed.kst", {}},
    {"a new data set is written in lower case", {}, ".csv", true, "st.Mixed", "mixed.csv", {}},
    {"rewriting a store in another case keeps its file", {"mixed.kst"}, ".kst", true, "st.Mixed", "mixed.kst", {}},
    {"rewriting keeps a spelling made elsewhere", {"MiXeD.kst"}, ".kst", true, "st.mixed", "MiXeD.kst", {}},
    {"rewriting a data set in another case keeps its file", {"Mixed.csv"}, ".csv", true, "st.MIXED", "Mixed.csv", {}},
    {"a store is read in any case", {"mixed.kst"}, ".kst", false, "st.MIXED", "mixed.kst", {}},
    {"a store spelled elsewhere is read in any case", {"Mixed.kst"}, ".kst", false, "st.mixed", "Mixed.kst", {}},
    {"a data set is read in any case", {"LUNG.CSV"}, ".csv", false, "st.Lung", "LUNG.CSV", {}},
    {"a missing member is looked for in lower case", {"other.kst"}, ".kst", false, "st.Mixed", "mixed.kst", {}},
    {"the extension is part of the match", {"MIXED.csv", "mixed.kst"}, ".kst", false, "st.Mixed", "mixed.kst", {}},
    {"other names that contain the member do not match",
     {"mixed.kst.bak", "xmixed.kst", ".mixed.kst.kav-123-AbC123", "mixed.kst2"}, ".kst", true, "st.MIXED", "mixed.kst", {}},
    {"two stores that differ by case, read", {"Mixed.kst", "mixed.kst"}, ".kst", false, "st.mixed", nullptr,
     {"Mixed.kst", "mixed.kst"}},
    {"two stores that differ by case, written", {"Mixed.kst", "mixed.kst"}, ".kst", true, "st.MIXED", nullptr,
     {"Mixed.kst", "mixed.kst"}},
    {"two data sets that differ by case, read", {"d.csv", "D.csv"}, ".csv", false, "st.d", nullptr, {"D.csv", "d.csv"}},
    {"two data sets that differ by case, written", {"d.csv", "D.csv"}, ".csv", true, "st.D", nullptr, {"D.csv", "d.csv"}},
    {"three spellings are all named", {"ab.kst", "Ab.kst", "AB.kst"}, ".kst", false, "st.aB", nullptr,
     {"AB.kst", "Ab.kst", "ab.kst"}},
    {"two data sets that differ by case do not stop the store of that name", {"d.csv", "D.csv"}, ".kst", true, "st.d",
     "d.kst", {}},
};

class MemberNames : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<TempDirectory>("kav-names-test-");
    libs_.Assign("st", dir_->Path());
  }
  void Touch(const std::string& name) { std::ofstream(fs::path(dir_->Path()) / name) << "x\n"; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_->Path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The file `name` maps to, as the session's data set and store lookups find it.
  std::string Map(const NamingCase& c) {
    if (std::string(c.ext) == ".csv") {
      MemberRef ref = libs_.Resolve(c.name);
      if (c.write) Libraries::RequireWritable(ref);
      return ref.path;
    }
    std::string path, error;
    if (!ResolveStorePath(libs_, c.name, c.write, &path, &error)) throw DataError(error);
    return path;
  }

  std::unique_ptr<TempDirectory> dir_;
  Libraries libs_;
};

TEST_F(MemberNames, NamingTable) {
  for (const NamingCase& c : kNaming) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_->Path())) fs::remove_all(e.path());
    for (const std::string& f : c.files) Touch(f);
    if (c.want != nullptr) {
      EXPECT_EQ(Map(c), (fs::path(dir_->Path()) / c.want).string());
      continue;
    }
    try {
      const std::string got = Map(c);
      ADD_FAILURE() << "mapped to " << got;
    } catch (const DataError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("ST." + UpperName(std::string(c.name).substr(3))), std::string::npos) << text;
      for (const std::string& f : c.clash) {
        EXPECT_NE(text.find("'" + (fs::path(dir_->Path()) / f).string() + "'"), std::string::npos) << text;
      }
    }
  }
}

std::vector<Variable> OneNumber() {
  Variable v;
  v.name = "x";
  return {v};
}

// Writing the member under two spellings leaves one file, which a third spelling reads.
TEST_F(MemberNames, OneFileWhateverTheSpelling) {
  for (const char* name : {"st.Roc", "st.ROC", "st.roc"}) {
    OutputDataset out(libs_.Resolve(name), OneNumber());
    const host::OutValue row[] = {1.0};
    out.AddRow(row, 1);
    out.Commit();
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"roc.csv"});
  Touch("RoC.csv");
  EXPECT_THROW(OutputDataset(libs_.Resolve("st.roc"), OneNumber()), DataError);
  EXPECT_THROW(libs_.Read(libs_.Resolve("st.ROC"), ValidVarName::V7), DataError);
}

}  // namespace
}  // namespace kav::runtime
