// The table builder against a recording report service: the method number, target object and
// attribute list of every routine, the title and note sequences, and the failure exit.
#include "tables/table_builder.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The fake service's own handle types.
namespace kav::host {
// Fake text handle: FakeTextOf lends out the bytes of `text`, and Show prints it for text
// attributes.
struct ReportText {
  std::string text;
};
// Fake object handle whose `name` (such as "table1" or "note2") is how recorded calls and releases
// identify objects.
struct ReportObject {
  std::string name;
};
}  // namespace kav::host

namespace kav {
namespace {

using host::ReportObject;
using host::ReportText;
using host::RvxAttr;

// One method call turned into strings, so whole call sequences compare with the defaulted ==,
// which checks object, method and every attribute in order.
struct Recorded {
  std::string object;
  int method;
  std::vector<std::string> attrs;  // "id:type=value"
  bool operator==(const Recorded&) const = default;
};

// Lets gtest print a mismatched Recorded as readable text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Recorded& r) {
  os << r.object << " " << r.method << " {";
  for (const auto& a : r.attrs) os << " " << a;
  return os << " }";
}

// The recording service: every method call and release, the objects it made, and a status
// to return for the next call.
struct Fake {
  // Every method call, in the order the builder made it.
  std::vector<Recorded> calls;
  // Names of released objects, in release order.
  std::vector<std::string> released;
  // Codes passed to logReturnCode, in order.
  std::vector<int> loggedCodes;
  // Maps the address of a test variable to a short label, so a buffer attribute prints as "d", "s"
  // or "i".
  std::map<const void*, std::string> buffers;
  // Owns each object Make creates; unique_ptr keeps each address stable while the vector grows, so
  // handles given to the builder stay valid.
  std::vector<std::unique_ptr<ReportObject>> objects;
  std::vector<std::unique_ptr<ReportText>> texts;
  // One-shot status for the next FakeWobmth call; zero means success.
  int nextStatus = 0;
  // When set, a create of kind "title" returns success but leaves its new-object slot unfilled.
  bool failNoteCreation = false;
  ReportObject report{"report"};

  // Numbers objects per kind: n is 1 plus the count of existing names starting with kind, so after
  // "table1" and "note1" a table call yields "table2".
  ReportObject* Make(const std::string& kind) {
    int n = 1;
    for (const auto& o : objects) n += o->name.rfind(kind, 0) == 0 ? 1 : 0;
    objects.push_back(std::make_unique<ReportObject>(ReportObject{kind + std::to_string(n)}));
    return objects.back().get();
  }
  ReportText* Text(std::string s) {
    texts.push_back(std::make_unique<ReportText>(ReportText{std::move(s)}));
    return texts.back().get();
  }
};

// Global because the ops table holds plain function pointers with no context argument; SetUp sets
// it and TearDown clears it.
Fake* g_fake = nullptr;

// Renders one attribute as "id:type=value". For an out-parameter slot, `slot` prints "->", because
// its value is a place to be filled rather than an object.
std::string Show(const RvxAttr& a, bool slot) {
  std::string v;
  switch (a.type) {
    case host::kRvxInt: case host::kRvxInt32: v = std::to_string(a.value.i32); break;
    case host::kRvxShort: v = std::to_string(a.value.i16); break;
    case host::kRvxInt64: v = std::to_string(a.value.i64); break;
    case host::kRvxChars: v = std::string(a.chars, static_cast<std::size_t>(a.length)); break;
    case host::kRvxText: v = a.value.text != nullptr ? a.value.text->text : "<null>"; break;
    // Unregistered buffer addresses print "?", so a column bound to the wrong variable shows up in
    // the comparison.
    case host::kRvxBuffer: v = g_fake->buffers.count(a.value.buffer) ? g_fake->buffers[a.value.buffer] : "?"; break;
    case host::kRvxObject:
      v = slot ? "->" : (a.value.object != nullptr ? a.value.object->name : "<null>");
      break;
    default: v = "?";
  }
  return std::to_string(a.id) + ":" + std::to_string(a.type) + "=" + v;
}

// Records the call before anything else, so a call that returns a failure status still appears in
// `calls`; on success it then fills the output slots.
int FakeWobmth(ReportObject* object, const host::ReportClass*, int method, int count,
               RvxAttr* attrs) {
  Recorded r{object != nullptr ? object->name : "<null>", method, {}};
  int handles = 0;
  for (int i = 0; i < count; ++i) {
    const RvxAttr& a = attrs[i];
    // A create's slot is its new-object attribute. For a route, only the first id-0 attribute is
    // the slot (handles++ == 0 holds once), so the second id-0 attribute prints the table's name,
    // as in "0:12=->", "0:12=table1".
    const bool slot = (method == host::kRvxCreate && a.id == host::kRvxAttrNewObject) ||
                      (method == host::kRvxRoute && a.id == 0 && handles++ == 0);
    r.attrs.push_back(Show(a, slot));
  }
  g_fake->calls.push_back(r);
  // The queued status is cleared before it is returned, so only one call fails, and the slots of
  // that call stay unfilled.
  if (g_fake->nextStatus != 0) {
    const int s = g_fake->nextStatus;
    g_fake->nextStatus = 0;
    return s;
  }
  // Fill the slots: a new table or note, an output.
  handles = 0;
  for (int i = 0; i < count; ++i) {
    RvxAttr& a = attrs[i];
    // The kind attribute is searched across the whole list, whatever its position. Kind "data"
    // makes a table; any other kind makes a note.
    if (method == host::kRvxCreate && a.id == host::kRvxAttrNewObject) {
      std::string kind;
      for (int k = 0; k < count; ++k) {
        if (attrs[k].id == host::kRvxAttrKind) kind.assign(attrs[k].chars, static_cast<std::size_t>(attrs[k].length));
      }
      // Skipping leaves the builder's slot as it was while the call still returns 0, modelling a
      // creation that reports success without an object.
      if (kind == "title" && g_fake->failNoteCreation) continue;
      *a.value.slot = g_fake->Make(kind == "data" ? "table" : "note");
    }
    // The first id-0 slot of a route receives a fresh "output" object, which later appears as
    // "0:12=output1" in the close call.
    if (method == host::kRvxRoute && a.id == 0 && handles++ == 0) *a.value.slot = g_fake->Make("output");
  }
  return 0;
}

// Copies exactly len bytes, so the source need not be terminated.
ReportText* FakeTxt(const char* s, int len) {
  return g_fake->Text(std::string(s, static_cast<std::size_t>(len)));
}
// Only "%k.%k" is understood: it takes two text handles in argument order and joins them with a
// dot. Any other format yields an empty text.
ReportText* FakeTxts(const char* format, int count, ...) {
  va_list ap;
  va_start(ap, count);
  std::string out;
  if (std::string(format) == "%k.%k") {
    const ReportText* a = va_arg(ap, const ReportText*);
    const ReportText* b = va_arg(ap, const ReportText*);
    out = a->text + "." + b->text;
  }
  va_end(ap);
  return g_fake->Text(out);
}
// "msg" and "short" prefixes (FakeMsg vs FakeMsgs) let expectations tell which lookup the builder
// used, e.g. "msg 1054/136" versus "short 1054/177".
ReportText* FakeMsg(int catalog, int number) {
  return g_fake->Text("msg " + std::to_string(catalog) + "/" + std::to_string(number));
}
ReportText* FakeMsgs(int catalog, int number) {
  return g_fake->Text("short " + std::to_string(catalog) + "/" + std::to_string(number));
}
// Records the name only; the object stays owned by `objects`, so later prints of it still work.
int FakeRelease(ReportObject* o) {
  g_fake->released.push_back(o->name);
  return 0;
}
// Returns a pointer into the stored string together with its length; the pointer stays valid as
// long as the text stays in `texts`.
int FakeTextOf(const ReportText* t, const char** b) {
  *b = t->text.data();
  return static_cast<int>(t->text.size());
}

void FakeLogReturnCode(int code) { g_fake->loggedCodes.push_back(code); }
// Throwing HostExit instead of ending the process lets a test catch the exit code; the throw is
// what satisfies [[noreturn]].
[[noreturn]] void FakeExit(int code) { throw host::HostExit{code}; }

// Aggregate initialization is positional, so this order must match the member order of ReportOps.
const host::ReportOps kFakeReport = {FakeWobmth, FakeTxt,     FakeTxts,  FakeMsg,
                                     FakeMsgs,   FakeRelease, FakeTextOf};

class TableBuilderTest : public ::testing::Test {
 public:
  // Installs the fake ops before any builder call. It registers labels for d, s and i (the array s
  // decays to its first char) so that column buffer attributes print by name.
  void SetUp() override {
    g_fake = &fake;
    ops.report = &kFakeReport;
    ops.logReturnCode = FakeLogReturnCode;
    ops.exitStep = FakeExit;
    host::Install(&ops);
    tb.report = &fake.report;
    fake.buffers[&d] = "d";
    fake.buffers[s] = "s";
    fake.buffers[&i] = "i";
  }
  // Uninstalls the ops so that no later code reaches a fake which is about to be destroyed.
  void TearDown() override {
    host::Install(nullptr);
    g_fake = nullptr;
  }
  // A table created and the calls of set-up forgotten, for the column and routing tests.
  void Created() {
    // Positive title length 5 means a message title; suffix mode 0.
    zrsktblSetUpTable(&tb, nullptr, nullptr, 5, "T", 0);
    fake.calls.clear();
  }

  // `fake` is declared before `tb` and outlives every handle the builder receives from it.
  Fake fake;
  host::HostOps ops{};
  TableBuilder tb{};
  double d = 0;
  char s[8] = {};
  std::int32_t i = 0;
};

// Expected attribute list of the table-creation call; "144:12=->" is the slot that receives the
// new table.
std::vector<std::string> CreateAttrs(const std::string& name, const std::string& title) {
  return {"143:20=rvx", "146:20=data", "144:12=->", "148:3=-1", "138:66=" + name,
          "296:66=" + title};
}

// A positive title length is a message number: message 136 becomes both the creation title and a
// Title dynamic, followed by FirstSpace 1.
TEST_F(TableBuilderTest, SetUpWithMessageTitle) {
  zrsktblSetUpTable(&tb, nullptr, nullptr, 136, "Concordance", 0);
  const std::vector<Recorded> want = {
      {"report", 147, CreateAttrs("Concordance", "msg 1054/136")},
      {"table1", 316, {"311:66=Title", "287:66=msg 1054/136"}},
      {"table1", 316, {"311:66=FirstSpace", "287:3=1"}},
  };
  EXPECT_EQ(fake.calls, want);
  ASSERT_NE(tb.table, nullptr);
  EXPECT_EQ(tb.table->name, "table1");
}

// With a negative length, the message uses its magnitude (-123 gives 123), but no Title dynamic is
// added.
TEST_F(TableBuilderTest, NegativeTitleLengthUsesMessageWithoutTitleDynamic) {
  zrsktblSetUpTable(&tb, nullptr, nullptr, -123, "AUC", 0);
  const std::vector<Recorded> want = {
      {"report", 147, CreateAttrs("AUC", "msg 1054/123")},
      {"table1", 316, {"311:66=FirstSpace", "287:3=1"}},
  };
  EXPECT_EQ(fake.calls, want);
}

// A title object beats both the text and the message, and "ignored" never appears.
TEST_F(TableBuilderTest, TitleObjectAndTextWinOverMessage) {
  ReportText* title = fake.Text("Given title");
  zrsktblSetUpTable(&tb, title, "ignored", 7, "A", 0);
  ASSERT_GE(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0].attrs.back(), "296:66=Given title");
  EXPECT_EQ(fake.calls[1], (Recorded{"table1", 316, {"311:66=Title", "287:66=Given title"}}));

  fake.calls.clear();
  // With text and no object, the number is the text's length: the first 10 characters of "Text
  // title and more" are "Text title".
  zrsktblSetUpTable(&tb, nullptr, "Text title and more", 10, "B", 0);
  EXPECT_EQ(fake.calls[0].attrs.back(), "296:66=Text title");
  EXPECT_EQ(fake.calls[1], (Recorded{"table2", 316, {"311:66=Title", "287:66=Text title"}}));
}

// Suffix mode -1 gives FirstSpace 0 and sets 332=1, while mode 5 sets 336=1 and 333=5; objects are
// not cleared, so the second table is "table2".
TEST_F(TableBuilderTest, SecondTitleAndSuffixModes) {
  tb.title2 = fake.Text("Standard errors from 200 samples");
  // title2 is emitted as a Title2 dynamic right after Title.
  zrsktblSetUpTable(&tb, nullptr, nullptr, 137, "Concordance", -1);
  const std::vector<Recorded> want = {
      {"report", 147, CreateAttrs("Concordance", "msg 1054/137")},
      {"table1", 316, {"311:66=Title", "287:66=msg 1054/137"}},
      {"table1", 316, {"311:66=Title2", "287:66=Standard errors from 200 samples"}},
      {"table1", 316, {"311:66=FirstSpace", "287:3=0"}},
      {"table1", host::kRvxSetAttributes, {"332:3=1"}},
  };
  EXPECT_EQ(fake.calls, want);

  fake.calls.clear();
  tb.title2 = nullptr;
  zrsktblSetUpTable(&tb, nullptr, nullptr, 137, "X", 5);
  EXPECT_EQ(fake.calls.back(),
            (Recorded{"table2", host::kRvxSetAttributes, {"336:3=1", "333:3=5"}}));
}

// Every routine that adds something to a declared table: the call it makes.
struct RoutineCase {
  const char* what;
  // Receives the fixture so a case can reach its fake and its bound variables.
  std::function<void(TableBuilderTest&, TableBuilder*)> run;
  Recorded want;
};

// Each case resets the calls, the objects and the builder, so every case expects exactly one call
// on "table1".
TEST_F(TableBuilderTest, RoutineAttributeLists) {
  const std::vector<RoutineCase> cases = {
      {"scalar", [](auto&, TableBuilder* b) { zrsktblAddScalarInt(b, "leftwidth", 17); },
       {"table1", 316, {"311:66=leftwidth", "287:3=17"}}},
      {"dynamic key", [](auto& t, TableBuilder* b) { zrsktblAddDynamicSkey(b, "alpha", t.fake.Text("95")); },
       {"table1", 316, {"311:66=alpha", "287:66=95"}}},
      {"contents label", [](auto& t, TableBuilder* b) { zrsktblSetContentsLabel(b, t.fake.Text("Conc")); },
       {"table1", host::kRvxSetAttributes, {"310:66=Conc"}}},
      {"D with label", [](auto& t, TableBuilder* b) { zrsktblAddColumnD(b, &t.d, 181, "Estimate"); },
       {"table1", 338, {"103:3=5", "285:17=d", "296:66=msg 1054/181", "138:66=Estimate"}}},
      {"D without label", [](auto& t, TableBuilder* b) { zrsktblAddColumnD(b, &t.d, 0, "Time"); },
       {"table1", 338, {"103:3=5", "285:17=d", "138:66=Time"}}},
      {"DG", [](auto& t, TableBuilder* b) { zrsktblAddColumnDG(b, &t.d, "FN rate", 2, "FN1", "FN"); },
       {"table1", 338, {"103:3=5", "285:17=d", "296:66=FN", "138:66=FN1", "339:66=FN"}}},
      {"DGK", [](auto& t, TableBuilder* b) {
         zrsktblAddColumnDGK(b, &t.d, t.fake.Text("L"), t.fake.Text("N"), t.fake.Text("G"));
       },
       {"table1", 338, {"103:3=5", "285:17=d", "296:66=L", "138:66=N", "339:66=G"}}},
      {"S with message", [](auto& t, TableBuilder* b) { zrsktblAddColumnS(b, 8, t.s, 172, "Source", "x"); },
       {"table1", 338, {"103:3=6", "289:3=8", "285:17=s", "296:66=msg 1054/172", "138:66=Source"}}},
      {"S with text", [](auto& t, TableBuilder* b) { zrsktblAddColumnS(b, 8, t.s, 0, "Value", "The value"); },
       {"table1", 338, {"103:3=6", "289:3=8", "285:17=s", "296:66=The value", "138:66=Value"}}},
      {"SG", [](auto& t, TableBuilder* b) { zrsktblAddColumnSG(b, 5, t.s, "At time", 2, "At1", "At"); },
       {"table1", 338, {"103:3=6", "289:3=5", "285:17=s", "296:66=At", "138:66=At1", "339:66=At"}}},
      {"SGK", [](auto& t, TableBuilder* b) {
         zrsktblAddColumnSGK(b, 5, t.s, t.fake.Text("L"), t.fake.Text("N"), t.fake.Text("G"));
       },
       {"table1", 338, {"103:3=6", "289:3=5", "285:17=s", "296:66=L", "138:66=N", "339:66=G"}}},
      {"I width 0", [](auto& t, TableBuilder* b) { zrsktblAddColumnI(b, &t.i, 125, "SourceID", 0); },
       {"table1", 338, {"103:3=3", "285:17=i", "296:66=msg 1054/125", "272:3=4", "340:66=BEST", "138:66=SourceID"}}},
      {"I width 7", [](auto& t, TableBuilder* b) { zrsktblAddColumnI(b, &t.i, 0, "N", 7); },
       {"table1", 338, {"103:3=3", "285:17=i", "272:3=7", "340:66=BEST", "138:66=N"}}},
      {"IG text", [](auto& t, TableBuilder* b) { zrsktblAddColumnIG(b, &t.i, "ID here", 2, "PairID", "G"); },
       {"table1", 338, {"103:3=3", "285:17=i", "296:66=ID", "138:66=PairID", "339:66=G"}}},
      {"IG message", [](auto& t, TableBuilder* b) { zrsktblAddColumnIG(b, &t.i, nullptr, 177, "PairID", "G"); },
       {"table1", 338, {"103:3=3", "285:17=i", "296:66=short 1054/177", "138:66=PairID", "339:66=G"}}},
      {"F double with format", [](auto& t, TableBuilder* b) {
         zrsktblAddColumnF(b, host::kRvxColDouble, 0, &t.d, t.fake.Text("Chi-Square"), "ChiSq", "10.4");
       },
       {"table1", 338, {"103:3=5", "285:17=d", "296:66=Chi-Square", "340:66=10.4", "138:66=ChiSq"}}},
      {"F integer, no label, no format", [](auto& t, TableBuilder* b) {
         zrsktblAddColumnF(b, host::kRvxColInteger, 0, &t.i, nullptr, "DF", nullptr);
       },
       {"table1", 338, {"103:3=3", "285:17=i", "138:66=DF"}}},
      {"F character, empty format", [](auto& t, TableBuilder* b) {
         zrsktblAddColumnF(b, host::kRvxColCharacter, 8, t.s, nullptr, "Effect", "");
       },
       {"table1", 338, {"103:3=6", "289:3=8", "285:17=s", "138:66=Effect"}}},
      {"init", [](auto&, TableBuilder* b) { zrsktblInit(b); }, {"table1", 298, {}}},
      {"put", [](auto&, TableBuilder* b) { zrsktblPut(b); }, {"table1", 329, {}}},
      {"out with text", [](auto&, TableBuilder* b) { zrsktblOut(b, "Survroc.AUC", nullptr); },
       {"report", 422, {"0:12=->", "0:12=table1", "339:66=Survroc.AUC"}}},
      {"out with object", [](auto& t, TableBuilder* b) { zrsktblOut(b, nullptr, t.fake.Text("P.Q")); },
       {"report", 422, {"0:12=->", "0:12=table1", "339:66=P.Q"}}},
      {"grouped out", [](auto&, TableBuilder* b) {
         b->groupValue = 77;
         zrsktblOutG(b, "Survroc.ROCCurve", nullptr, 1);
       },
       {"report", 422, {"0:12=->", "0:12=table1", "339:66=Survroc.ROCCurve", "784:67=77", "2640:13=1"}}},
  };
  for (const RoutineCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake.calls.clear();
    // Clearing objects restarts numbering, so Created makes "table1" again.
    fake.objects.clear();
    // A fresh builder drops handles from the previous case; report must then be set again.
    tb = TableBuilder{};
    tb.report = &fake.report;
    Created();
    c.run(*this, &tb);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0], c.want);
  }
}

// A grouped column whose label is null with length 0, or whose label object is null, makes no call
// at all.
TEST_F(TableBuilderTest, GroupedColumnsWithoutLabelAddNothing) {
  Created();
  zrsktblAddColumnDG(&tb, &d, nullptr, 0, "X", "G");
  zrsktblAddColumnDGK(&tb, &d, nullptr, fake.Text("N"), nullptr);
  EXPECT_TRUE(fake.calls.empty());
}

// The builder keeps the object that the route call put in its slot.
TEST_F(TableBuilderTest, OutputHandleComesFromRouting) {
  Created();
  zrsktblOut(&tb, "P.T", nullptr);
  ASSERT_NE(tb.output, nullptr);
  EXPECT_EQ(tb.output->name, "output1");
}

// With no note, close makes two calls: close the table (299), then 428 with the output alone;
// nothing is released.
TEST_F(TableBuilderTest, CloseWithoutNote) {
  Created();
  zrsktblOut(&tb, "P.T", nullptr);
  fake.calls.clear();
  zrsktblClose(&tb);
  const std::vector<Recorded> want = {{"table1", 299, {}}, {"report", 428, {"0:12=output1"}}};
  EXPECT_EQ(fake.calls, want);
  EXPECT_TRUE(fake.released.empty());
}

// The note is created as a report object of kind "title" between closing the table and the final
// call, attached to that call, and then released. The builder's note is then cleared.
TEST_F(TableBuilderTest, CloseRoutesTheNoteBeforeClosingTheOutput) {
  Created();
  zrsktblOut(&tb, "P.T", nullptr);
  tb.note = fake.Text("Sources without coefficients were not perturbed.");
  fake.calls.clear();
  zrsktblClose(&tb);
  const std::vector<Recorded> want = {
      {"table1", 299, {}},
      {"report", 147,
       {"143:20=template", "146:20=title", "144:12=->", "148:3=-1", "371:3=0",
        "577:66=Sources without coefficients were not perturbed.", "273:1=99"}},
      {"report", 428, {"0:12=output1", "378:12=note1"}},
  };
  EXPECT_EQ(fake.calls, want);
  EXPECT_EQ(fake.released, std::vector<std::string>{"note1"});
  EXPECT_EQ(tb.note, nullptr);
}

// A null note is not queued; three notes become note1 to note3, created in the order they were
// added.
TEST_F(TableBuilderTest, QueuedNotesAreRoutedInOrder) {
  Created();
  zrsktblOut(&tb, "P.T", nullptr);
  zrsktblAddNote(&tb, fake.Text("first"));
  zrsktblAddNote(&tb, nullptr);  // nothing to queue
  zrsktblAddNote(&tb, fake.Text("second"));
  zrsktblAddNote(&tb, fake.Text("third"));
  fake.calls.clear();
  zrsktblClose(&tb);
  ASSERT_EQ(fake.calls.size(), 5u);
  // Index 5 is the note text attribute in the note-creation list.
  EXPECT_EQ(fake.calls[1].attrs[5], "577:66=first");
  EXPECT_EQ(fake.calls[2].attrs[5], "577:66=second");
  EXPECT_EQ(fake.calls[3].attrs[5], "577:66=third");
  EXPECT_EQ(fake.calls[4], (Recorded{"report", 428, {"0:12=output1", "378:12=note1", "378:12=note2", "378:12=note3"}}));
  EXPECT_EQ(fake.released, (std::vector<std::string>{"note1", "note2", "note3"}));
  // Consumed: the next table of the builder starts without notes.
  EXPECT_EQ(tb.note, nullptr);
  EXPECT_EQ(tb.moreNoteCount, 0);
}

// Four notes are accepted without logging. The fifth logs kRvxBadArgument and exits with 120, the
// same path as a failed method.
TEST_F(TableBuilderTest, AFifthNoteFailsLikeAFailedMethod) {
  Created();
  for (const char* n : {"a", "b", "c", "d"}) zrsktblAddNote(&tb, fake.Text(n));
  EXPECT_TRUE(fake.loggedCodes.empty());
  try {
    zrsktblAddNote(&tb, fake.Text("e"));
    FAIL() << "a fifth note must end the step";
  } catch (const host::HostExit& e) {
    EXPECT_EQ(e.code, 120);
  }
  EXPECT_EQ(fake.loggedCodes, std::vector<int>{host::kRvxBadArgument});
}

// The creation call is still recorded (three calls in total), but the final call lists only the
// output, and nothing is released.
TEST_F(TableBuilderTest, CloseWhenTheNoteCannotBeMade) {
  Created();
  zrsktblOut(&tb, "P.T", nullptr);
  tb.note = fake.Text("n");
  fake.failNoteCreation = true;
  fake.calls.clear();
  zrsktblClose(&tb);
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[2], (Recorded{"report", 428, {"0:12=output1"}}));
  EXPECT_TRUE(fake.released.empty());
}

// With a null builder every routine returns without a call and without exiting.
TEST_F(TableBuilderTest, NullBuilderDoesNothing) {
  zrsktblSetUpTable(nullptr, nullptr, nullptr, 136, "A", -1);
  zrsktblAddScalarInt(nullptr, "a", 1);
  zrsktblSetContentsLabel(nullptr, nullptr);
  zrsktblAddColumnD(nullptr, &d, 1, "a");
  zrsktblAddColumnDG(nullptr, &d, "a", 1, "a", "g");
  zrsktblAddColumnDGK(nullptr, &d, nullptr, nullptr, nullptr);
  zrsktblAddColumnS(nullptr, 8, s, 1, "a", "b");
  zrsktblAddColumnSG(nullptr, 8, s, "a", 1, "a", "g");
  zrsktblAddColumnSGK(nullptr, 8, s, nullptr, nullptr, nullptr);
  zrsktblAddColumnI(nullptr, &i, 1, "a", 0);
  zrsktblAddColumnIG(nullptr, &i, "a", 1, "a", "g");
  zrsktblAddColumnF(nullptr, host::kRvxColDouble, 0, &d, nullptr, "a", "8.2");
  zrsktblAddNote(nullptr, nullptr);
  zrsktblInit(nullptr);
  zrsktblOut(nullptr, "p", nullptr);
  zrsktblOutG(nullptr, "p", nullptr, 1);
  zrsktblPut(nullptr);
  zrsktblClose(nullptr);
  EXPECT_TRUE(fake.calls.empty());
}

// A failing status is logged first, then exitStep ends the step with 120.
TEST_F(TableBuilderTest, FailedMethodEndsTheStep) {
  Created();
  fake.nextStatus = host::kRvxBadState;
  try {
    zrsktblPut(&tb);
    FAIL() << "a failed put must end the step";
  } catch (const host::HostExit& e) {
    EXPECT_EQ(e.code, 120);
  }
  EXPECT_EQ(fake.loggedCodes, std::vector<int>{host::kRvxBadState});
}

// A recoverable status is logged, but the step continues.
TEST_F(TableBuilderTest, RecoverableStatusContinues) {
  Created();
  fake.nextStatus = host::kRvxRecoverable;
  EXPECT_NO_THROW(zrsktblPut(&tb));
  EXPECT_EQ(fake.loggedCodes, std::vector<int>{host::kRvxRecoverable});
  // The recoverable class is exactly (s & 0x3FF800) == 0x1F800 with low bits 0x35.
  EXPECT_TRUE(host::RvxStatusContinues(static_cast<int>(0x8001F835u)));
  // 0x8041F835 & 0x3FF800 is 0x1F800, because bit 0x400000 lies outside the mask, and the low bits
  // are 0x35, so it continues.
  EXPECT_TRUE(host::RvxStatusContinues(static_cast<int>(0x8041F835u)));
  // Low bits 0x36 instead of 0x35 fail the check.
  EXPECT_FALSE(host::RvxStatusContinues(static_cast<int>(0x8001F836u)));
  // 0x8003F835 & 0x3FF800 is 0x3F800, which is not 0x1F800.
  EXPECT_FALSE(host::RvxStatusContinues(static_cast<int>(0x8003F835u)));
  EXPECT_FALSE(host::RvxStatusContinues(host::kRvxNoMethod));
}

}  // namespace
}  // namespace kav
