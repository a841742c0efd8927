// ProcTable through the table builder and the runtime report service: the table that lands in
// the report store (path, catalog title and labels, ready labels, formats, column types and
// widths, rows with missing cells, notes in order), and nothing when the step does not print.
#include "procs/proc_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "procs/fit_texts.h"
#include "runtime/core/message_catalog.h"
#include "runtime/report/report_service.h"

namespace kav::procs {
namespace {

// Hook for the host's messageText: it copies at most size-1 bytes of the catalog text and always
// terminates them, so for a 30-character text and size 16 it copies 15 and returns 15. It returns
// -1 when the catalog has no such message, and it needs size of at least 1.
int CatalogMessageText(char* buf, int size, int catalog, int number) {
  const runtime::MessageDef* def = runtime::FindMessage(catalog, number);
  if (def == nullptr) return -1;
  const int n = std::min(static_cast<int>(std::strlen(def->text)), size - 1);
  std::memcpy(buf, def->text, static_cast<std::size_t>(n));
  buf[n] = '\0';
  return n;
}
// Turns a step exit into a thrown host::HostExit carrying the code, so the test unwinds instead of
// the process ending.
[[noreturn]] void ThrowExit(int code) { throw host::HostExit{code}; }
void IgnoreReturnCode(int) {}

class ProcTableTest : public ::testing::Test {
 protected:
  // The hooks are installed before the service becomes current and begins the step; the step name
  // HAZFIT is what every stored table later reports as its procedure.
  void SetUp() override {
    ops.messageText = CatalogMessageText;
    ops.exitStep = ThrowExit;
    ops.logReturnCode = IgnoreReturnCode;
    ops.report = runtime::RuntimeReportOps();
    host::Install(&ops);
    service.MakeCurrent();
    service.BeginStep({1, "HAZFIT", {}});
  }
  // Clears the installed hooks, which point at this fixture's ops, so no later test reaches them
  // after the fixture is gone.
  void TearDown() override { host::Install(nullptr); }

  host::HostOps ops{};
  runtime::ReportStore store;
  // The service writes into store, and store is declared first so it is built before the service
  // and outlives it.
  runtime::ReportService service{&store};
};

TEST_F(ProcTableTest, TableLandsWithCatalogTextsFormatsAndNotes) {
  using namespace fit_text;
  ProcTable t("ParameterEstimates", kTitleParameterEstimates);
  t.Text("Parameter").Int("DF").Num("Estimate", kLabelEstimate, "12.6")
      .NumLabelled("LowerCL", CatalogText(kLabelLowerCL, {95}), "10.6").Text("Label", kLabelValue);
  // Cells follow the column order, and the Int column takes a double (1.0).
  t.Row({std::string("age"), 1.0, 0.017, -0.002, std::string(" leading blank kept")});
  t.Row({std::string("Weibull Shape"), 0.0});  // the cells left out are missing
  t.Row({1.5, std::string("wrong kinds")});     // a cell of the wrong kind is missing too
  t.Note(CatalogText(kNoteFixedScale, {"EXPONENTIAL", "1"}));
  t.Note(CatalogText(kNoteEstimatesUnreliable));
  // The first argument becomes the path prefix, and true means the step prints, so the table is
  // stored.
  t.Commit("Aftfit", true);

  ASSERT_EQ(store.Tables().size(), 1u);
  const runtime::ReportTable& r = store.Tables()[0];
  EXPECT_EQ(r.name, "ParameterEstimates");
  EXPECT_EQ(r.path, "Aftfit.ParameterEstimates");
  EXPECT_EQ(r.title, "Analysis of Maximum Likelihood Estimates");
  EXPECT_EQ(r.procedure, "HAZFIT");
  ASSERT_EQ(r.columns.size(), 5u);
  EXPECT_EQ(r.columns[0].type, runtime::ColumnType::Character);
  EXPECT_EQ(r.columns[0].label, "");
  EXPECT_EQ(r.columns[0].width, 13);  // "Weibull Shape", the widest value
  EXPECT_EQ(r.columns[1].type, runtime::ColumnType::Integer);
  EXPECT_TRUE(r.columns[1].format.empty());
  EXPECT_EQ(r.columns[2].label, "Parameter Estimate");
  // The format string "12.6" gives width 12 and 6 decimals.
  EXPECT_EQ(r.columns[2].format.width, 12);
  EXPECT_EQ(r.columns[2].format.decimals, 6);
  EXPECT_EQ(r.columns[3].label, "95% Lower Limit");
  EXPECT_EQ(r.columns[4].label, "Value");

  ASSERT_EQ(r.rowCount, 3u);
  EXPECT_EQ(r.Text(0, 0), "age");
  EXPECT_EQ(r.Number(0, 1), 1);
  EXPECT_EQ(r.Number(0, 2), 0.017);
  EXPECT_EQ(r.Number(0, 3), -0.002);
  EXPECT_EQ(r.Text(0, 4), " leading blank kept");
  EXPECT_EQ(r.Text(1, 0), "Weibull Shape");
  EXPECT_EQ(r.Number(1, 1), 0);
  // Missing numeric cells read back as NaN, and missing text cells read back as "".
  EXPECT_TRUE(std::isnan(r.Number(1, 2)));
  EXPECT_TRUE(std::isnan(r.Number(1, 3)));
  EXPECT_EQ(r.Text(1, 4), "");
  EXPECT_EQ(r.Text(2, 0), "");
  // This Int cell held a string, yet it reads back 0 rather than NaN, unlike the missing Num
  // cells.
  EXPECT_EQ(r.Number(2, 1), 0);
  EXPECT_TRUE(std::isnan(r.Number(2, 2)));
  // Notes keep the order of the Note calls, with their catalog arguments filled in.
  EXPECT_EQ(r.notes, (std::vector<std::string>{"DIST=EXPONENTIAL fixes the scale at 1.",
                                               "The fit did not converge: these estimates are not reliable."}));
}

TEST_F(ProcTableTest, TitleWithArgumentsAndEmptyTextColumns) {
  using namespace fit_text;
  // A catalog title can take arguments; the test below shows the text substituted into the title.
  ProcTable t("SubModelEstimates", CatalogText(kTitleSubModelEstimates, {std::string("Age only")}));
  t.Text("Source").Num("ChiSq", kLabelChiSq, "10.4");
  t.Row({std::string(), 3.25});
  t.Commit("Hazfit", true);
  ASSERT_EQ(store.Tables().size(), 1u);
  const runtime::ReportTable& r = store.Tables()[0];
  EXPECT_EQ(r.title, "Sub-Model Age only: Analysis of Maximum Likelihood Estimates");
  EXPECT_EQ(r.columns[0].width, 1);  // no value: the narrowest buffer the service takes
  EXPECT_EQ(r.Text(0, 0), "");
  EXPECT_EQ(r.columns[1].label, "Chi-Square");
  EXPECT_TRUE(r.notes.empty());
}

TEST_F(ProcTableTest, NothingWhenTheStepDoesNotPrint) {
  ProcTable t("NObs", fit_text::kTitleNObs);
  t.Text("Label").Int("N", fit_text::kLabelNumber);
  t.Row({std::string("Number of Observations Read"), 228.0});
  // With false, Commit stores nothing at all.
  t.Commit("Hazfit", false);
  EXPECT_TRUE(store.Tables().empty());
}

}  // namespace
}  // namespace kav::procs
