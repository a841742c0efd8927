// The runtime report service end to end: tables declared through the table builder with the
// real report operations land in the ReportStore with their columns, rows, notes, dynamic
// values, titles and BY group; misuse fails with a status and a message naming the table.
#include "runtime/report/report_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "numeric/missing.h"
#include "tables/table_builder.h"

namespace kav::runtime {
namespace {

// Return codes the host logs during a test, cleared in SetUp. An empty list means no failure
// status was logged.
std::vector<int> g_codes;

// Writes "Text of <catalog>-<number>", cut to size - 1 bytes plus a NUL, and returns its length.
// Message 1054-137, for example, gives the title "Text of 1054-137" checked below.
int TestMessageText(char* buf, int size, int catalog, int number) {
  const std::string t = "Text of " + std::to_string(catalog) + "-" + std::to_string(number);
  const int n = std::min(static_cast<int>(t.size()), size - 1);
  std::memcpy(buf, t.data(), static_cast<std::size_t>(n));
  buf[n] = '\0';
  return n;
}
void TestLogReturnCode(int code) { g_codes.push_back(code); }
// The end of a step becomes a HostExit exception carrying the exit code, which EXPECT_THROW and
// the try block catch.
[[noreturn]] void TestExit(int code) { throw host::HostExit{code}; }

// Blank-pads a fixed-width field and copies the text without a NUL. The text must fit within the
// width. Rows read back as "Age", so trailing blanks are not kept in the store.
void Blank(char* field, int width, const char* text) {
  std::memset(field, ' ', static_cast<std::size_t>(width));
  std::memcpy(field, text, std::strlen(text));
}

class ReportServiceTest : public ::testing::Test {
 protected:
  // The host operations are installed before the builder uses the service, and TearDown removes
  // them. Of the four titles the callback gives, the store keeps only the two non-empty ones.
  void SetUp() override {
    g_codes.clear();
    ops.messageText = TestMessageText;
    ops.logReturnCode = TestLogReturnCode;
    ops.exitStep = TestExit;
    ops.report = RuntimeReportOps();
    host::Install(&ops);
    service.BeginStep({3, "SURVROC", [] {
                         return std::vector<std::string>{"Lung cancer", "Validation", "", ""};
                       }});
    ByGroup by;
    by.index = 2;
    by.values = {{"sex", 2.0, "2"}, {"site", std::string("north"), "north"}};
    by.line = "sex=2 site=north";
    // The BY group applies to the tables this step closes after it is set.
    service.SetByGroup(by);
    tb.report = service.Handle();
    // The "%*s" text takes the number of characters to keep from the argument before it. So 6 of
    // "HAZFITxx" gives "HAZFIT", and the prefix becomes "Survroc.HAZFIT".
    tb.pathPrefix = host::rvxtxts("%k.%k", -1, host::rvxtxts("%*s", 3, 7, "Survroc"),
                                  host::rvxtxts("%*s", 3, 6, "HAZFITxx"));
  }
  void TearDown() override { host::Install(nullptr); }

  // A "Concordance" table as the concordance driver writes it: two rows, one missing.
  void WriteConcordance() {
    // Calls run in order: set up, columns, init, output path, one Put per row, then close. Put
    // reads the bound variables at each call, so each row takes their values at that moment.
    tb.title2 = host::rvxtxt("Standard errors from 200 samples");
    zrsktblSetUpTable(&tb, nullptr, nullptr, 137, "Concordance", 0);
    zrsktblSetContentsLabel(&tb, host::rvxmsg(1054, 168));
    zrsktblAddColumnD(&tb, &estimate, 181, "Estimate");
    zrsktblAddColumnD(&tb, &stdErr, 165, "StdErr");
    zrsktblAddColumnI(&tb, &id, 125, "SourceID", 0);
    zrsktblAddColumnS(&tb, 32, source, 172, "Source", nullptr);
    zrsktblInit(&tb);
    // The table's path is the prefix joined with its name, giving "Survroc.HAZFIT.Concordance".
    zrsktblOut(&tb, nullptr, host::rvxtxts("%k.%k", -1, tb.pathPrefix, host::rvxtxt("Concordance")));
    estimate = 0.5502398;
    stdErr = 0.0213;
    id = 1;
    Blank(source, 32, "Age");
    zrsktblPut(&tb);
    // The missing value is stored as NaN, as the isnan checks show.
    estimate = MissingValue();
    stdErr = MissingValue();
    id = 2;
    Blank(source, 32, "ECOG score");
    zrsktblPut(&tb);
    // A note set before close is attached to the table.
    tb.note = host::rvxtxt("No coefficients for ECOG score.");
    zrsktblClose(&tb);
  }

  // The columns are bound to these members by address, so they must stay in place for the whole
  // test.
  host::HostOps ops{};
  ReportStore store;
  ReportService service{&store};
  TableBuilder tb{};
  double estimate = 0, stdErr = 0;
  std::int32_t id = 0;
  char source[32] = {};
};

TEST_F(ReportServiceTest, TableThroughTheBuilderLandsInTheStore) {
  WriteConcordance();
  ASSERT_EQ(store.Tables().size(), 1u);
  const ReportTable& t = store.Tables()[0];
  EXPECT_EQ(t.name, "Concordance");
  EXPECT_EQ(t.path, "Survroc.HAZFIT.Concordance");
  EXPECT_EQ(t.title, "Text of 1054-137");
  EXPECT_EQ(t.title2, "Standard errors from 200 samples");
  EXPECT_EQ(t.contentsLabel, "Text of 1054-168");
  EXPECT_EQ(t.titles, (std::vector<std::string>{"Lung cancer", "Validation"}));
  EXPECT_EQ(t.step, 3);
  EXPECT_EQ(t.procedure, "SURVROC");
  ASSERT_TRUE(t.by.has_value());
  EXPECT_EQ(t.by->line, "sex=2 site=north");
  EXPECT_FALSE(t.graphData);

  ASSERT_EQ(t.columns.size(), 4u);
  EXPECT_EQ(t.columns[0].name, "Estimate");
  EXPECT_EQ(t.columns[0].label, "Text of 1054-181");
  EXPECT_EQ(t.columns[0].type, ColumnType::Double);
  EXPECT_EQ(t.columns[2].type, ColumnType::Integer);
  // An integer column added without a format gets BEST with width 4.
  EXPECT_EQ(t.columns[2].format.name, "BEST");
  EXPECT_EQ(t.columns[2].format.width, 4);
  EXPECT_EQ(t.columns[3].type, ColumnType::Character);
  EXPECT_EQ(t.columns[3].width, 32);

  ASSERT_EQ(t.rowCount, 2u);
  EXPECT_EQ(t.Number(0, 0), 0.5502398);
  EXPECT_EQ(t.Number(0, 1), 0.0213);
  EXPECT_EQ(t.Number(0, 2), 1);
  EXPECT_EQ(t.Text(0, 3), "Age");
  EXPECT_TRUE(std::isnan(t.Number(1, 0)));
  EXPECT_TRUE(std::isnan(t.Number(1, 1)));
  EXPECT_EQ(t.Number(1, 2), 2);
  EXPECT_EQ(t.Text(1, 3), "ECOG score");
  EXPECT_EQ(t.notes, std::vector<std::string>{"No coefficients for ECOG score."});

  // Dynamic values: the title, the second title and FirstSpace 0 because of it.
  ASSERT_NE(t.FindDynamic("Title"), nullptr);
  EXPECT_EQ(std::get<std::string>(t.FindDynamic("Title")->value), "Text of 1054-137");
  EXPECT_EQ(std::get<std::int64_t>(t.FindDynamic("FirstSpace")->value), 0);
  EXPECT_TRUE(g_codes.empty());
}

// Columns of every type with formats through zrsktblAddColumnF, and several notes: the notes
// are kept in the order they were queued.
TEST_F(ReportServiceTest, FormattedColumnsAndSeveralNotes) {
  // Message 418 supplies the title even though the id is passed as -418.
  zrsktblSetUpTable(&tb, nullptr, nullptr, -418, "ParameterEstimates", 0);
  // A null label gives an empty column label.
  zrsktblAddColumnF(&tb, host::kRvxColCharacter, 32, source, nullptr, "Parameter", nullptr);
  zrsktblAddColumnF(&tb, host::kRvxColInteger, 0, &id, nullptr, "DF", nullptr);
  // The format text "12.6" gives width 12 and 6 decimals.
  zrsktblAddColumnF(&tb, host::kRvxColDouble, 0, &estimate, host::rvxmsg(1054, 435), "Estimate", "12.6");
  zrsktblAddColumnF(&tb, host::kRvxColDouble, 0, &stdErr, host::rvxtxt("95% Lower Limit"), "LowerCL", "PVALUE6.4");
  zrsktblInit(&tb);
  zrsktblOut(&tb, "Hazfit.ParameterEstimates", nullptr);
  Blank(source, 32, "age");
  id = 1;
  estimate = 0.017;
  stdErr = MissingValue();
  zrsktblPut(&tb);
  zrsktblAddNote(&tb, host::rvxtxt("DIST=EXPONENTIAL fixes the scale at 1."));
  zrsktblAddNote(&tb, host::rvxtxt("The fit did not converge: these estimates are not reliable."));
  zrsktblClose(&tb);
  ASSERT_EQ(store.Tables().size(), 1u);
  const ReportTable& t = store.Tables()[0];
  EXPECT_EQ(t.path, "Hazfit.ParameterEstimates");
  EXPECT_EQ(t.title, "Text of 1054-418");
  ASSERT_EQ(t.columns.size(), 4u);
  EXPECT_EQ(t.columns[0].type, ColumnType::Character);
  EXPECT_EQ(t.columns[0].label, "");
  EXPECT_EQ(t.columns[1].type, ColumnType::Integer);
  EXPECT_TRUE(t.columns[1].format.empty());
  EXPECT_EQ(t.columns[2].label, "Text of 1054-435");
  EXPECT_EQ(t.columns[2].format.width, 12);
  EXPECT_EQ(t.columns[2].format.decimals, 6);
  EXPECT_EQ(t.columns[3].label, "95% Lower Limit");
  EXPECT_EQ(t.columns[3].format.name, "PVALUE");
  ASSERT_EQ(t.rowCount, 1u);
  EXPECT_EQ(t.Text(0, 0), "age");
  EXPECT_EQ(t.Number(0, 1), 1);
  EXPECT_EQ(t.Number(0, 2), 0.017);
  EXPECT_TRUE(std::isnan(t.Number(0, 3)));
  EXPECT_EQ(t.notes, (std::vector<std::string>{"DIST=EXPONENTIAL fixes the scale at 1.",
                                               "The fit did not converge: these estimates are not reliable."}));
  EXPECT_TRUE(g_codes.empty());
}

// A character column may be wider than 32 K (a cell listing thousands of class levels), up to
// 1 MiB; a width outside 1..1 MiB is refused with a message naming the column.
TEST_F(ReportServiceTest, CharacterWidthBounds) {
  std::string wide(40000, ' ');
  zrsktblSetUpTable(&tb, nullptr, nullptr, -413, "ClassLevelInfo", 0);
  zrsktblAddColumnF(&tb, host::kRvxColCharacter, 40000, wide.data(), nullptr, "Values", nullptr);
  zrsktblInit(&tb);
  zrsktblOut(&tb, "Hazfit.ClassLevelInfo", nullptr);
  // Text lands at positions 39990 to 39998, leaving one trailing blank at 39999. Trimmed, the cell
  // is 39999 characters.
  wide.replace(39990, 9, "last cell");
  zrsktblPut(&tb);
  zrsktblClose(&tb);
  ASSERT_EQ(store.Tables().size(), 1u);
  EXPECT_EQ(store.Tables()[0].Text(0, 0).size(), 39999u);
  EXPECT_TRUE(g_codes.empty());

  // Widths just outside 1..1 MiB on either side.
  for (const int width : {0, (1 << 20) + 1}) {
    SCOPED_TRACE(width);
    zrsktblSetUpTable(&tb, nullptr, nullptr, -413, "ClassLevelInfo", 0);
    EXPECT_THROW(zrsktblAddColumnF(&tb, host::kRvxColCharacter, width, wide.data(), nullptr, "Values", nullptr),
                 host::HostExit);
    EXPECT_NE(service.LastError().find("'Values': character width " + std::to_string(width)), std::string::npos)
        << service.LastError();
  }
}

TEST_F(ReportServiceTest, GraphDataRoutingAndScalars) {
  zrsktblSetUpTable(&tb, nullptr, nullptr, -127, "ROCCurve", 0);
  // A scalar becomes a dynamic value held as int64.
  zrsktblAddScalarInt(&tb, "leftwidth", 17);
  zrsktblAddColumnDG(&tb, &estimate, "FN", 2, "FN1", "FN");
  zrsktblInit(&tb);
  tb.groupValue = 9;
  // This output sends the table as graph data. The group value set before it is kept with the
  // table.
  zrsktblOutG(&tb, "Survroc.ROCCurve", nullptr, 1);
  estimate = 0.25;
  zrsktblPut(&tb);
  zrsktblClose(&tb);
  ASSERT_EQ(store.Tables().size(), 1u);
  const ReportTable& t = store.Tables()[0];
  EXPECT_TRUE(t.graphData);
  EXPECT_EQ(t.groupValue, 9);
  EXPECT_EQ(t.FindDynamic("Title"), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(t.FindDynamic("leftwidth")->value), 17);
  EXPECT_EQ(t.columns[0].group, "FN");
  EXPECT_TRUE(t.notes.empty());
}

TEST_F(ReportServiceTest, MisuseFailsWithStatusAndMessage) {
  zrsktblSetUpTable(&tb, nullptr, nullptr, 136, "Concordance", 0);
  zrsktblAddColumnD(&tb, &estimate, 181, "Estimate");
  // A row before the table is initialized ends the step (exit 120) after logging the status.
  try {
    // Put before Init: the host logs kRvxBadState first, then ends the step with 120.
    zrsktblPut(&tb);
    FAIL() << "expected the step to end";
  } catch (const host::HostExit& e) {
    EXPECT_EQ(e.code, 120);
  }
  EXPECT_EQ(g_codes, std::vector<int>{host::kRvxBadState});
  EXPECT_NE(service.LastError().find("'Concordance'"), std::string::npos) << service.LastError();

  // Direct calls: duplicate column, missing buffer, unknown method.
  host::RvxAttr dup[] = {host::RvxAttr::Int(103, 5), host::RvxAttr::Buffer(285, &estimate),
                         host::RvxAttr::Chars(138, "Estimate")};
  // Redefining "Estimate", which is already a column, is refused and named in the last error.
  EXPECT_EQ(host::wobmth(tb.table, nullptr, 338, 3, dup), host::kRvxBadArgument);
  EXPECT_NE(service.LastError().find("defined twice"), std::string::npos);
  host::RvxAttr nobuf[] = {host::RvxAttr::Int(103, 5), host::RvxAttr::Chars(138, "X")};
  EXPECT_EQ(host::wobmth(tb.table, nullptr, 338, 2, nobuf), host::kRvxBadArgument);
  EXPECT_EQ(host::wobmth(tb.table, nullptr, 9999, 0, nullptr), host::kRvxNoMethod);
  // The report has no table methods; a table inherits the release method from its base class.
  EXPECT_EQ(host::wobmth(tb.report, nullptr, host::kRvxPutRow, 0, nullptr), host::kRvxNoMethod);
  host::ReportObject* table = tb.table;
  // After release, the handle refuses further calls. The table, never closed, leaves the store
  // empty.
  EXPECT_EQ(host::rvxrelease(table), 0);
  EXPECT_EQ(host::wobmth(table, nullptr, host::kRvxInitTable, 0, nullptr), host::kRvxBadArgument);
  EXPECT_TRUE(store.Tables().empty());
}

TEST_F(ReportServiceTest, EndStepDropsUnfinishedTables) {
  zrsktblSetUpTable(&tb, nullptr, nullptr, 136, "Concordance", 0);
  zrsktblAddColumnD(&tb, &estimate, 181, "Estimate");
  zrsktblInit(&tb);
  // A row is put, but the table is never closed.
  zrsktblPut(&tb);
  service.EndStep();
  EXPECT_TRUE(store.Tables().empty());
  EXPECT_EQ(service.DroppedTables(), 1);
  // The handle is gone with the step; the report itself stays usable.
  EXPECT_EQ(host::wobmth(tb.table, nullptr, host::kRvxPutRow, 0, nullptr), host::kRvxBadArgument);
  // The new step has no title callback and no BY group set, so its tables get neither: the BY
  // group of step 3 does not carry over.
  service.BeginStep({4, "HAZFIT", nullptr});
  // A fresh builder, since the old handle died with the step.
  tb = TableBuilder{};
  tb.report = service.Handle();
  tb.pathPrefix = host::rvxtxt("Hazfit.HAZFIT");
  WriteConcordance();
  ASSERT_EQ(store.Tables().size(), 1u);
  EXPECT_EQ(store.Tables()[0].step, 4);
  EXPECT_FALSE(store.Tables()[0].by.has_value());
  EXPECT_TRUE(store.Tables()[0].titles.empty());
}

TEST_F(ReportServiceTest, FormattedTexts) {
  const char* bytes = nullptr;
  auto str = [&](host::ReportText* t) {
    // textOf returns the length and points bytes at the text, which need not end in NUL.
    const int n = ops.report->textOf(t, &bytes);
    return std::string(bytes, static_cast<std::size_t>(n));
  };
  EXPECT_EQ(str(host::rvxtxts("%*s", 3, 3, "abcdef")), "abc");
  EXPECT_EQ(str(host::rvxtxts("%k.%k", -1, host::rvxtxt("A"), host::rvxtxt("B"))), "A.B");
  EXPECT_EQ(str(host::rvxtxts("%k = %g", 2, host::rvxtxt("time"), 365.25)), "time = 365.25");
  // %6.4g keeps four significant digits ("0.1235"), and %% gives a literal percent sign.
  EXPECT_EQ(str(host::rvxtxts("%6.4g|%d%%", 2, 0.123456, 7)), "0.1235|7%");
  // An unknown conversion, or a null text argument, makes the whole result null.
  EXPECT_EQ(host::rvxtxts("%q", 1, 1), nullptr);
  EXPECT_EQ(host::rvxtxts("%k", 1, static_cast<host::ReportText*>(nullptr)), nullptr);
  EXPECT_EQ(str(host::rvxmsgs(1054, 177)), "Text of 1054-177");
}

TEST_F(ReportServiceTest, GraphsKeepTheirPlaceAmongTables) {
  WriteConcordance();
  ReportGraph g;
  g.name = "AUCPlot";
  g.svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
  service.AddGraph(g);
  WriteConcordance();
  // The graph added between the two tables stays in the middle of the store's three items. It
  // takes the current step 3 and BY group index 2 from the service.
  ASSERT_EQ(store.Items().size(), 3u);
  EXPECT_EQ(store.Items()[1].kind, ReportStore::Item::Graph);
  EXPECT_EQ(store.Graphs()[0].step, 3);
  EXPECT_EQ(store.Graphs()[0].by->index, 2);
}

}  // namespace
}  // namespace kav::runtime
