// The report-object service: object classes with hashed method tables, method dispatch up the
// class chain, the methods the table builder uses, report texts, and the ReportOps table.
#include "runtime/report/report_service.h"

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_set>

namespace kav::runtime {
class ReportService;
}

// The opaque host types, defined here for the runtime.
namespace kav::host {

// Holds the bytes of a report text. The bytes may include NULs, because RvxTxt copies exactly the
// length it is given.
struct ReportText {
  std::string text;
};

// Base of every report object. cls and service are set when the object is registered; Wobmth
// dispatches through cls and methods report errors through service. The virtual destructor lets
// LiveAs and ClassFor use dynamic_cast and lets owners delete through a base pointer.
struct ReportObject {
  const ReportClass* cls = nullptr;
  kav::runtime::ReportService* service = nullptr;
  virtual ~ReportObject() = default;
};

// A method entry: the routine with its data and integer, chained within a hash bucket.
struct MethodEntry;
using MethodRoutine = int (*)(ReportObject* object, void* data, int integer, int count,
                              RvxAttr* attrs, const MethodEntry* entry, const ReportClass* cls);
// An entry in one bucket's chain. AddMethod always leaves data null and integer 0; Wobmth passes
// them to the routine along with the entry itself.
struct MethodEntry {
  int method;
  MethodRoutine routine;
  void* data;
  int integer;
  const MethodEntry* next;
};

// Each class has its own bucket table. Wobmth searches it for a method and then moves on to the
// parent class. The deque keeps entry addresses fixed while entries are appended, so bucket
// pointers into it stay valid.
struct ReportClass {
  const char* name;
  const ReportClass* parent;
  std::uint32_t mask;                      // bucket count - 1 (a power of two minus one)
  std::vector<const MethodEntry*> buckets;
  std::deque<MethodEntry> entries;         // stable addresses
};

}  // namespace kav::host

namespace kav::runtime {

using host::MethodEntry;
using host::ReportClass;
using host::ReportObject;
using host::ReportText;
using host::RvxAttr;

namespace {

// ---------------------------------------------------------------------------------------------
// Objects.

enum class TableState { Declaring, Initialized, Ended };

// A table goes from Declaring to Initialized to Ended. buffers[k] is the host's value buffer for
// columns[k] and is read again on every TablePut. output is set once the table is routed, and a
// second route is refused while it is set.
struct TableObject : ReportObject {
  ReportTable table;
  std::vector<const void*> buffers;  // parallel to table.columns
  TableState state = TableState::Declaring;
  ReportObject* output = nullptr;
  int suffixDefault = 0;
  int suffixMode = 0;
};

struct OutputObject : ReportObject {
  // Links an open output to the table it will commit when ReportCloseOutput closes it.
  TableObject* table = nullptr;
};

struct NoteObject : ReportObject {
  std::string text;
};

// Type marker for the report itself. ClassFor maps it to the Report class, and ObjectRelease
// refuses to release it.
struct RootObject : ReportObject {};

// Every live object of every service, so that a stale or foreign handle is refused instead
// of dereferenced.
std::unordered_set<const ReportObject*>& LiveObjects() {
  // This set is shared by all services. A pointer is looked up here before anything dereferences
  // or casts it.
  static std::unordered_set<const ReportObject*> live;
  return live;
}

ReportService*& CurrentService() {
  // One current service per process. Each constructor makes itself current, and a destructor
  // clears the pointer only if it is still the current one.
  static ReportService* current = nullptr;
  return current;
}

// Texts made while no service is current (tests, or a host without a report) live for the
// process.
std::vector<std::unique_ptr<ReportText>>& FallbackTexts() {
  static std::vector<std::unique_ptr<ReportText>> texts;
  return texts;
}

// Texts from the current service are owned by that service and are freed by its EndStep or its
// destructor. Texts made with no current service are kept in the fallback list.
ReportText* MakeText(std::string s) {
  if (ReportService* svc = CurrentService()) return svc->NewText(std::move(s));
  FallbackTexts().push_back(std::make_unique<ReportText>(ReportText{std::move(s)}));
  return FallbackTexts().back().get();
}

// ---------------------------------------------------------------------------------------------
// Attribute access.

const char* TypeName(std::uint8_t t) {
  switch (t) {
    case host::kRvxInt: case host::kRvxInt32: return "integer";
    case host::kRvxDouble: return "double";
    case host::kRvxObject: return "object";
    case host::kRvxShort: return "short integer";
    case host::kRvxBuffer: return "buffer";
    case host::kRvxChars: return "text";
    case host::kRvxText: return "report text";
    case host::kRvxInt64: return "64-bit integer";
    default: return "unknown";
  }
}

// Produces "<what>: attribute <id> has type <n> (<type name>)", the detail of every bad-argument
// message.
std::string Where(std::string_view what, const RvxAttr& a) {
  return std::string(what) + ": attribute " + std::to_string(a.id) + " has type " +
         std::to_string(a.type) + " (" + TypeName(a.type) + ")";
}

// Only report texts and counted character strings are accepted. A counted string of length 0 with
// null chars gives an empty string. A negative length, or a null pointer with a positive length,
// is refused. Any other type returns false.
bool TextOf(const RvxAttr& a, std::string* out) {
  if (a.type == host::kRvxText) {
    if (a.value.text == nullptr) return false;
    *out = a.value.text->text;
    return true;
  }
  if (a.type == host::kRvxChars) {
    if (a.length < 0 || (a.length > 0 && a.chars == nullptr)) return false;
    out->assign(a.chars, static_cast<std::size_t>(a.length));
    return true;
  }
  return false;
}

// Widens all three integer attribute kinds to int64. Doubles and texts return false, so callers
// can try other types afterwards.
bool IntOf(const RvxAttr& a, std::int64_t* out) {
  switch (a.type) {
    case host::kRvxInt: case host::kRvxInt32: *out = a.value.i32; return true;
    case host::kRvxShort: *out = a.value.i16; return true;
    case host::kRvxInt64: *out = a.value.i64; return true;
    default: return false;
  }
}

template <typename T>
T* LiveAs(ReportObject* o) {
  // The set lookup comes first, so a stale or foreign pointer is never cast. dynamic_cast then
  // returns null when a live object has a different type.
  if (o == nullptr || LiveObjects().count(o) == 0) return nullptr;
  return dynamic_cast<T*>(o);
}

std::string TableWhat(const TableObject* t) { return "report table '" + t->table.name + "'"; }

// Removes trailing blanks and NULs, so "AB  " followed by a NUL gives "AB". Leading and interior
// blanks are kept.
std::string RightTrim(std::string s) {
  std::size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  s.resize(n);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Methods of every object.

// Attribute setter of notes and outputs: a note takes its text; other attributes are layout
// hints without effect on the kept tables.
int ObjectSetAttributes(ReportObject* object, void*, int, int count, RvxAttr* attrs,
                        const MethodEntry*, const ReportClass*) {
  // Outputs and the report itself also reach this method through the Object class; for them every
  // attribute is ignored.
  auto* note = dynamic_cast<NoteObject*>(object);
  for (int i = 0; i < count; ++i) {
    if (note != nullptr && attrs[i].id == host::kRvxAttrNoteText &&
        !TextOf(attrs[i], &note->text)) {
      return object->service->Fail(host::kRvxBadArgument, Where("note", attrs[i]));
    }
  }
  return 0;
}

int ObjectRelease(ReportObject* object, void*, int, int, RvxAttr*, const MethodEntry*,
                  const ReportClass*) {
  // The root is owned by rootOwner_, not objects_, so it cannot be released like other objects.
  if (dynamic_cast<RootObject*>(object) != nullptr) {
    return object->service->Fail(host::kRvxBadArgument, "the report itself cannot be released");
  }
  object->service->Destroy(object);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Methods of the report.

// 147: creates a table (kind "data": 138 name, 296 title) or a note (kind "title": 577 text);
// the new object goes into the slot of attribute 144.
int ReportCreate(ReportObject* object, void*, int, int count, RvxAttr* attrs, const MethodEntry*,
                 const ReportClass*) {
  // Attributes may come in any order. When an id repeats, the later value overwrites the earlier
  // one.
  ReportService* svc = object->service;
  std::string kind, name, title, noteText;
  ReportObject** slot = nullptr;
  bool haveName = false;
  for (int i = 0; i < count; ++i) {
    const RvxAttr& a = attrs[i];
    bool ok = true;
    switch (a.id) {
      case host::kRvxAttrKind: ok = TextOf(a, &kind); break;
      // haveName follows the conversion result, so a name of the wrong type fails here instead of
      // counting as absent.
      case host::kRvxAttrName: ok = haveName = TextOf(a, &name); break;
      case host::kRvxAttrLabel: ok = TextOf(a, &title); break;
      case host::kRvxAttrNoteText: ok = TextOf(a, &noteText); break;
      case host::kRvxAttrNewObject:
        ok = a.type == host::kRvxObject && a.value.slot != nullptr;
        slot = a.value.slot;
        break;
      default: break;  // template, flags, layout hints
    }
    if (!ok) return svc->Fail(host::kRvxBadArgument, Where("creating a report object", a));
  }
  if (slot == nullptr) {
    return svc->Fail(host::kRvxBadArgument,
                     "creating a report object: no slot (attribute 144) for the new object");
  }
  // kind is compared exactly as given, without trimming.
  if (kind == "data") {
    if (!haveName || RightTrim(name).empty()) {
      return svc->Fail(host::kRvxBadArgument, "creating a report table: the table has no name");
    }
    auto t = std::make_unique<TableObject>();
    t->table.name = RightTrim(name);
    t->table.title = RightTrim(title);
    // The current titles, BY group, step number and procedure are captured now, at creation.
    // Changes made later in the step do not reach this table.
    t->table.titles = svc->CurrentTitles();
    t->table.by = svc->CurrentBy();
    t->table.step = svc->Step().number;
    t->table.procedure = svc->Step().procedure;
    *slot = svc->Adopt(std::move(t));
    return 0;
  }
  if (kind == "title") {
    auto n = std::make_unique<NoteObject>();
    // An empty note text is allowed here; ReportCloseOutput skips empty notes.
    n->text = RightTrim(noteText);
    *slot = svc->Adopt(std::move(n));
    return 0;
  }
  return svc->Fail(host::kRvxBadArgument,
                   "creating a report object: unknown kind '" + kind + "' (attribute 146)");
}

// 422: routes an initialized table (second attribute 0) to its path (339); the output handle
// goes into the slot of the first attribute 0. 784 and 2640 come with grouped routing.
int ReportRoute(ReportObject* object, void*, int, int count, RvxAttr* attrs, const MethodEntry*,
                const ReportClass*) {
  // The order of handle attributes matters. The first one is the slot that receives the output,
  // and each later one is read as the table.
  ReportService* svc = object->service;
  ReportObject** slot = nullptr;
  TableObject* table = nullptr;
  int handles = 0;
  std::string path;
  std::int64_t groupValue = 0, graphFlag = 0;
  for (int i = 0; i < count; ++i) {
    const RvxAttr& a = attrs[i];
    bool ok = true;
    switch (a.id) {
      case host::kRvxAttrHandle:
        ok = a.type == host::kRvxObject;
        if (ok && handles == 0) {
          slot = a.value.slot;
          ok = slot != nullptr;
        } else if (ok) {
          table = LiveAs<TableObject>(a.value.object);
          if (table == nullptr) {
            return svc->Fail(host::kRvxBadArgument,
                             "routing a report table: the table handle is not a live table");
          }
        }
        ++handles;
        break;
      case host::kRvxAttrGroup: ok = TextOf(a, &path); break;
      case host::kRvxAttrGroupValue: ok = IntOf(a, &groupValue); break;
      case host::kRvxAttrGraphData: ok = IntOf(a, &graphFlag); break;
      default: break;
    }
    if (!ok) return svc->Fail(host::kRvxBadArgument, Where("routing a report table", a));
  }
  if (slot == nullptr || table == nullptr) {
    return svc->Fail(host::kRvxBadArgument,
                     "routing a report table: an output slot and a table handle are required");
  }
  // Routing is allowed only between TableInit and TableEnd, and only once per table.
  if (table->state != TableState::Initialized || table->output != nullptr) {
    return svc->Fail(host::kRvxBadState,
                     TableWhat(table) + (table->output != nullptr
                                             ? " is already routed"
                                             : " is routed before its columns are complete"));
  }
  // An empty or all-blank path falls back to the table name. For example, a table "Means" with
  // path "  " is routed to "Means".
  table->table.path = RightTrim(path).empty() ? table->table.name : RightTrim(path);
  table->table.groupValue = groupValue;
  table->table.graphData = graphFlag != 0;
  auto out = std::make_unique<OutputObject>();
  out->table = table;
  table->output = svc->Adopt(std::move(out));
  *slot = table->output;
  return 0;
}

// 428: closes an output (attribute 0): the table is finished and kept, with the texts of the
// note objects of attribute 378 (any number, printed in the order given).
int ReportCloseOutput(ReportObject* object, void*, int, int count, RvxAttr* attrs,
                      const MethodEntry*, const ReportClass*) {
  // Attributes other than the output handle and notes are skipped.
  ReportService* svc = object->service;
  OutputObject* out = nullptr;
  std::vector<NoteObject*> notes;
  for (int i = 0; i < count; ++i) {
    const RvxAttr& a = attrs[i];
    if (a.id != host::kRvxAttrHandle && a.id != host::kRvxAttrNote) continue;
    if (a.type != host::kRvxObject) {
      return svc->Fail(host::kRvxBadArgument, Where("closing a report output", a));
    }
    if (a.id == host::kRvxAttrHandle) {
      out = LiveAs<OutputObject>(a.value.object);
      if (out == nullptr) {
        return svc->Fail(host::kRvxBadArgument,
                         "closing a report output: the handle is not an open output");
      }
    } else {
      NoteObject* note = LiveAs<NoteObject>(a.value.object);
      notes.push_back(note);
      if (note == nullptr) {
        return svc->Fail(host::kRvxBadArgument,
                         "closing a report output: attribute 378 is not a note object");
      }
    }
  }
  if (out == nullptr) {
    return svc->Fail(host::kRvxBadArgument, "closing a report output: no output handle");
  }
  TableObject* table = out->table;
  // Notes keep the order of their attributes. The note objects themselves remain live until they
  // are released or EndStep.
  for (const NoteObject* note : notes) {
    if (!note->text.empty()) table->table.notes.push_back(note->text);
  }
  // The table is moved into the store before either object is destroyed. Destroying the table
  // object frees the TableObject that holds the table being committed.
  svc->Commit(std::move(table->table));
  svc->Destroy(out);
  svc->Destroy(table);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Methods of a table.

int TableSetAttributes(ReportObject* object, void*, int, int count, RvxAttr* attrs,
                       const MethodEntry*, const ReportClass*) {
  // The cast assumes the method was reached for a TableObject, which is what the Table class gets
  // from ClassFor.
  auto* t = static_cast<TableObject*>(object);
  for (int i = 0; i < count; ++i) {
    const RvxAttr& a = attrs[i];
    std::int64_t v = 0;
    bool ok = true;
    switch (a.id) {
      case host::kRvxAttrContentsLabel: ok = TextOf(a, &t->table.contentsLabel); break;
      case host::kRvxAttrLabel: ok = TextOf(a, &t->table.title); break;
      // On a conversion failure v stays 0, but the loop returns the failure right after this line.
      case host::kRvxAttrSuffixDefault: ok = IntOf(a, &v); t->suffixDefault = static_cast<int>(v); break;
      case host::kRvxAttrSuffixSet: ok = IntOf(a, &v); break;
      case host::kRvxAttrSuffixMode: ok = IntOf(a, &v); t->suffixMode = static_cast<int>(v); break;
      default: break;
    }
    if (!ok) return t->service->Fail(host::kRvxBadArgument, Where(TableWhat(t), a));
  }
  return 0;
}

// 316: a dynamic value: name (311) and value (287: integer, double or text). A name given
// again replaces the value. "Title2" is also kept as the table's second title line.
int TableDynamic(ReportObject* object, void*, int, int count, RvxAttr* attrs, const MethodEntry*,
                 const ReportClass*) {
  auto* t = static_cast<TableObject*>(object);
  DynamicValue d;
  bool haveName = false, haveValue = false;
  for (int i = 0; i < count; ++i) {
    const RvxAttr& a = attrs[i];
    bool ok = true;
    if (a.id == host::kRvxAttrDynamicName) {
      // The name is trimmed only after the loop, so "Title2  " and "Title2" count as the same
      // name.
      ok = haveName = TextOf(a, &d.name);
    } else if (a.id == host::kRvxAttrDynamicValue) {
      std::int64_t iv = 0;
      std::string sv;
      // The value type is chosen in order: any integer kind, then double, then text. A text value
      // is trimmed of trailing blanks and NULs.
      if (IntOf(a, &iv)) {
        d.value = iv;
      } else if (a.type == host::kRvxDouble) {
        d.value = a.value.d;
      } else if (TextOf(a, &sv)) {
        d.value = RightTrim(std::move(sv));
      } else {
        ok = false;
      }
      haveValue = ok;
    }
    if (!ok) return t->service->Fail(host::kRvxBadArgument, Where(TableWhat(t) + " dynamic", a));
  }
  if (!haveName || !haveValue) {
    return t->service->Fail(host::kRvxBadArgument,
                            TableWhat(t) + ": a dynamic value needs a name (311) and a value (287)");
  }
  d.name = RightTrim(d.name);
  if (d.name == "Title2") {
    // title2 changes only when the Title2 value is text. An integer or double is still stored as a
    // dynamic value.
    if (const auto* s = std::get_if<std::string>(&d.value)) t->table.title2 = *s;
  }
  // A repeated name is replaced in place, so it keeps the position where it was first given.
  for (DynamicValue& old : t->table.dynamics) {
    if (old.name == d.name) {
      old = std::move(d);
      return 0;
    }
  }
  t->table.dynamics.push_back(std::move(d));
  return 0;
}

// 338: a column: type (103), buffer (285), name (138), and optionally the character width
// (289), label (296), header group (339), format (340) with width (272) and decimals (341).
int TableAddColumn(ReportObject* object, void*, int, int count, RvxAttr* attrs,
                   const MethodEntry*, const ReportClass*) {
  auto* t = static_cast<TableObject*>(object);
  ReportService* svc = t->service;
  // Columns are accepted only before TableInit, so the column layout is fixed before any row is
  // read.
  if (t->state != TableState::Declaring) {
    return svc->Fail(host::kRvxBadState,
                     TableWhat(t) + ": a column is added after the table was initialized");
  }
  ReportColumn c;
  // fmtWidth and fmtDecimals start at -1 to mean "not given", so that an explicit 0 decimals can
  // still be told apart.
  std::int64_t type = 0, width = 0, fmtWidth = -1, fmtDecimals = -1;
  const void* buffer = nullptr;
  bool haveName = false;
  std::string format;
  for (int i = 0; i < count; ++i) {
    const RvxAttr& a = attrs[i];
    bool ok = true;
    switch (a.id) {
      case host::kRvxAttrColumnType: ok = IntOf(a, &type); break;
      case host::kRvxAttrWidth: ok = IntOf(a, &width); break;
      case host::kRvxAttrBuffer:
        ok = a.type == host::kRvxBuffer;
        buffer = a.value.buffer;
        break;
      case host::kRvxAttrName: ok = haveName = TextOf(a, &c.name); break;
      case host::kRvxAttrLabel: ok = TextOf(a, &c.label); break;
      case host::kRvxAttrGroup: ok = TextOf(a, &c.group); break;
      case host::kRvxAttrFormat: ok = TextOf(a, &format); break;
      case host::kRvxAttrFormatWidth: ok = IntOf(a, &fmtWidth); break;
      case host::kRvxAttrFormatDecimals: ok = IntOf(a, &fmtDecimals); break;
      default: break;
    }
    if (!ok) return svc->Fail(host::kRvxBadArgument, Where(TableWhat(t) + " column", a));
  }
  c.name = RightTrim(c.name);
  c.label = RightTrim(c.label);
  c.group = RightTrim(c.group);
  if (!haveName || c.name.empty()) {
    return svc->Fail(host::kRvxBadArgument, TableWhat(t) + ": a column has no name (138)");
  }
  const std::string what = TableWhat(t) + " column '" + c.name + "'";
  switch (type) {
    case host::kRvxColInteger: c.type = ColumnType::Integer; break;
    case host::kRvxColDouble: c.type = ColumnType::Double; break;
    case host::kRvxColCharacter: c.type = ColumnType::Character; break;
    default:
      return svc->Fail(host::kRvxBadArgument,
                       what + ": unknown column type " + std::to_string(type) + " (103)");
  }
  if (buffer == nullptr) {
    return svc->Fail(host::kRvxBadArgument, what + ": no value buffer (285)");
  }
  // width is checked and stored only for character columns. Integer and double columns read a
  // fixed size in TablePut.
  if (c.type == ColumnType::Character) {
    // A value of a procedure's table can pass 32 K (the levels of a CLASS variable with a
    // few thousand levels, listed in one cell): the buffer may hold up to 1 MiB.
    constexpr std::int64_t kMaxCharacterWidth = std::int64_t{1} << 20;
    // The bounds are 1..1048576 bytes, the count TablePut copies from the buffer for each row.
    if (width <= 0 || width > kMaxCharacterWidth) {
      return svc->Fail(host::kRvxBadArgument,
                       what + ": character width " + std::to_string(width) + " is not in 1.." +
                           std::to_string(kMaxCharacterWidth) + " (289)");
    }
    c.width = static_cast<int>(width);
  }
  // Names are compared after trimming, so "X " is a duplicate of an existing "X".
  if (t->table.FindColumn(c.name) >= 0) {
    return svc->Fail(host::kRvxBadArgument, what + " is defined twice");
  }
  // The parsed format comes first, so separate width and decimals attributes override it. For
  // example, a width of 100 is capped to 64 and decimals of 40 are capped to 30. A width of 0 or
  // less leaves the format's width unchanged.
  if (!format.empty()) c.format = ParseColumnFormat(format);
  if (fmtWidth > 0) c.format.width = static_cast<int>(std::min<std::int64_t>(fmtWidth, 64));
  if (fmtDecimals >= 0) c.format.decimals = static_cast<int>(std::min<std::int64_t>(fmtDecimals, 30));
  // columns, data and buffers are appended together so that index k refers to the same column in
  // all three.
  t->table.columns.push_back(std::move(c));
  t->table.data.emplace_back();
  t->buffers.push_back(buffer);
  return 0;
}

int TableInit(ReportObject* object, void*, int, int, RvxAttr*, const MethodEntry*,
              const ReportClass*) {
  auto* t = static_cast<TableObject*>(object);
  if (t->state != TableState::Declaring) {
    return t->service->Fail(host::kRvxBadState, TableWhat(t) + " is initialized twice");
  }
  // Completes the column list; routing and rows are allowed from now on.
  t->state = TableState::Initialized;
  return 0;
}

// 329: one row from the current contents of the bound buffers.
int TablePut(ReportObject* object, void*, int, int, RvxAttr*, const MethodEntry*,
             const ReportClass*) {
  auto* t = static_cast<TableObject*>(object);
  if (t->state != TableState::Initialized) {
    return t->service->Fail(host::kRvxBadState,
                            TableWhat(t) + (t->state == TableState::Declaring
                                                ? ": a row is written before the table was initialized"
                                                : ": a row is written after the table was ended"));
  }
  // Each buffer is read now, so a row holds what the host stored there just before this call. A
  // table with no columns still counts the row.
  for (std::size_t k = 0; k < t->table.columns.size(); ++k) {
    const ReportColumn& c = t->table.columns[k];
    ReportTable::ColumnData& d = t->table.data[k];
    switch (c.type) {
      case ColumnType::Integer: {
        std::int32_t v;
        // memcpy reads the four bytes of an int32 without needing aligned memory. Integers are
        // kept as doubles, in the same numbers list as double columns.
        std::memcpy(&v, t->buffers[k], sizeof v);
        d.numbers.push_back(static_cast<double>(v));
        break;
      }
      case ColumnType::Double: {
        double v;
        std::memcpy(&v, t->buffers[k], sizeof v);
        d.numbers.push_back(v);
        break;
      }
      case ColumnType::Character:
        // Exactly width bytes are copied, interior NULs included, and then trailing blanks and
        // NULs are removed.
        d.texts.push_back(RightTrim(std::string(static_cast<const char*>(t->buffers[k]),
                                                static_cast<std::size_t>(c.width))));
        break;
    }
  }
  ++t->table.rowCount;
  return 0;
}

int TableEnd(ReportObject* object, void*, int, int, RvxAttr*, const MethodEntry*,
             const ReportClass*) {
  auto* t = static_cast<TableObject*>(object);
  if (t->state != TableState::Initialized) {
    return t->service->Fail(host::kRvxBadState,
                            TableWhat(t) + (t->state == TableState::Declaring
                                                ? " is ended before it was initialized"
                                                : " is ended twice"));
  }
  // After this no row can be written, but the table can still be closed through its output.
  t->state = TableState::Ended;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Classes and dispatch.

std::uint32_t HashMethod(int method) {
  // Multiplies modulo 2^32 and keeps the upper bits. Masking with the class's mask then picks the
  // bucket. For example, method 1 gives 0x9E3779B1, shifting leaves 0x9E37, and with mask 7 that
  // is bucket 7.
  return (static_cast<std::uint32_t>(method) * 0x9E3779B1u) >> 16;
}

void AddMethod(ReportClass& c, int method, host::MethodRoutine routine) {
  // A deque keeps the addresses of earlier entries stable on push_back, so bucket chains can point
  // into it.
  c.entries.push_back(MethodEntry{method, routine, nullptr, 0, nullptr});
  MethodEntry& e = c.entries.back();
  const std::uint32_t b = HashMethod(method) & c.mask;
  // New entries are put at the head of the chain, so a later entry for the same method in the same
  // class hides the earlier one.
  e.next = c.buckets[b];
  c.buckets[b] = &e;
}

ReportClass MakeClass(const char* name, const ReportClass* parent) {
  // Mask 7 gives 8 buckets per class.
  ReportClass c{name, parent, 7u, {}, {}};
  c.buckets.assign(c.mask + 1, nullptr);
  return c;
}

// The Table class overrides SetAttributes. Report, Note, Output and Table get any method they
// lack, such as Release, from Object through the parent chain.
struct Classes {
  ReportClass object = MakeClass("Object", nullptr);
  ReportClass report = MakeClass("Report", &object);
  ReportClass table = MakeClass("Table", &object);
  ReportClass note = MakeClass("Note", &object);
  ReportClass output = MakeClass("Output", &object);
  Classes() {
    AddMethod(object, host::kRvxSetAttributes, ObjectSetAttributes);
    AddMethod(object, host::kRvxRelease, ObjectRelease);
    AddMethod(report, host::kRvxCreate, ReportCreate);
    AddMethod(report, host::kRvxRoute, ReportRoute);
    AddMethod(report, host::kRvxCloseOutput, ReportCloseOutput);
    AddMethod(table, host::kRvxSetAttributes, TableSetAttributes);
    AddMethod(table, host::kRvxDynamic, TableDynamic);
    AddMethod(table, host::kRvxAddColumn, TableAddColumn);
    AddMethod(table, host::kRvxInitTable, TableInit);
    AddMethod(table, host::kRvxPutRow, TablePut);
    AddMethod(table, host::kRvxEndTable, TableEnd);
  }
};

const Classes& TheClasses() {
  // Built once, on first use, and kept for the whole process. C++ initializes a function-local
  // static only once even when threads race.
  static const Classes classes;
  return classes;
}

// Chooses the class from the dynamic type. Any other ReportObject gets the plain Object class.
const ReportClass* ClassFor(const ReportObject* o) {
  const Classes& c = TheClasses();
  if (dynamic_cast<const TableObject*>(o) != nullptr) return &c.table;
  if (dynamic_cast<const NoteObject*>(o) != nullptr) return &c.note;
  if (dynamic_cast<const OutputObject*>(o) != nullptr) return &c.output;
  if (dynamic_cast<const RootObject*>(o) != nullptr) return &c.report;
  return &c.object;
}

// Dispatch: from `cls` (or the object's class) up the parent chain; in each class the method
// number hashed with the class's mask selects a bucket whose chain is searched.
int Wobmth(ReportObject* object, const ReportClass* cls, int method, int count, RvxAttr* attrs) {
  // A dead handle is refused before its service field is read. With no current service there is
  // nobody to record a message, so only the status is returned.
  if (object == nullptr || LiveObjects().count(object) == 0) {
    if (ReportService* svc = CurrentService()) {
      return svc->Fail(host::kRvxBadArgument,
                       "report method " + std::to_string(method) +
                           " called on a handle that is not a live report object");
    }
    return host::kRvxBadArgument;
  }
  if (count < 0 || (count > 0 && attrs == nullptr)) {
    return object->service->Fail(host::kRvxBadArgument,
                                 "report method " + std::to_string(method) +
                                     ": attribute count " + std::to_string(count) +
                                     " without attributes");
  }
  // An explicit cls starts the search at that class instead of the object's own. For example,
  // Release on a table misses in the Table class and is found in Object. The routine receives the
  // class where the method was found.
  for (const ReportClass* c = cls != nullptr ? cls : object->cls; c != nullptr; c = c->parent) {
    for (const MethodEntry* e = c->buckets[HashMethod(method) & c->mask]; e != nullptr;
         e = e->next) {
      if (e->method == method) return e->routine(object, e->data, e->integer, count, attrs, e, c);
    }
  }
  return object->service->Fail(host::kRvxNoMethod, std::string("report object of class ") +
                                                       object->cls->name + " has no method " +
                                                       std::to_string(method));
}

// ---------------------------------------------------------------------------------------------
// Report texts.

ReportText* RvxTxt(const char* text, int len) {
  // Exactly len bytes are copied. A null text is allowed only with length 0 and gives an empty
  // text.
  if (len < 0 || (len > 0 && text == nullptr)) return nullptr;
  return MakeText(std::string(text == nullptr ? "" : text, static_cast<std::size_t>(len)));
}

// Formats: %*s takes (int length, const char* text); %k a report text; %s a C string; %d, %i,
// %u, %x (int) and %g, %f, %e (double) with printf flags, width and precision; %% a percent.
ReportText* RvxTxts(const char* format, int count, ...) {
  if (format == nullptr || count < -1) return nullptr;
  va_list ap;
  va_start(ap, count);
  std::string out;
  bool ok = true;
  // The loop stops at the first failed directive, and no text is made for a failed format.
  for (const char* p = format; *p != '\0' && ok; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    ++p;
    if (*p == '%') {
      out.push_back('%');
      continue;
    }
    // "%*s" consumes two arguments, a length and then a pointer. The extra ++p skips the 's'.
    if (p[0] == '*' && p[1] == 's') {
      const int len = va_arg(ap, int);
      const char* s = va_arg(ap, const char*);
      if (len < 0 || (len > 0 && s == nullptr)) ok = false;
      else out.append(s == nullptr ? "" : s, static_cast<std::size_t>(len));
      ++p;
      continue;
    }
    if (*p == 'k') {
      const ReportText* t = va_arg(ap, const ReportText*);
      // A null report text fails the whole format, while a null C string for %s adds nothing.
      if (t == nullptr) ok = false;
      else out += t->text;
      continue;
    }
    if (*p == 's') {
      const char* s = va_arg(ap, const char*);
      out += s == nullptr ? "" : s;
      continue;
    }
    // printf-style numeric directive: flags, width, precision, conversion.
    std::string directive = "%";
    // At most 15 flag, width and precision characters are copied after the '%'. Anything else ends
    // the directive.
    while (*p != '\0' && std::strchr("-+ #0123456789.", *p) != nullptr && directive.size() < 16) {
      directive.push_back(*p++);
    }
    char buf[128];
    // The integer and double conversions rebuild the directive and let snprintf format it. For
    // example, "%5.2f" with 3.14159 gives " 3.14". Output longer than 127 characters is cut to fit
    // buf.
    if (*p != '\0' && std::strchr("diux", *p) != nullptr) {
      directive.push_back(*p);
      const int v = va_arg(ap, int);
      std::snprintf(buf, sizeof buf, directive.c_str(), v);
      out += buf;
    } else if (*p != '\0' && std::strchr("gGfFeE", *p) != nullptr) {
      directive.push_back(*p);
      const double v = va_arg(ap, double);
      std::snprintf(buf, sizeof buf, directive.c_str(), v);
      out += buf;
    } else {
      ok = false;
    }
  }
  va_end(ap);
  if (!ok) return nullptr;
  return MakeText(std::move(out));
}

ReportText* MessageTextOf(int catalog, int number) {
  std::array<char, 4096> buf{};
  // The host fills buf and returns a length, and a negative length means there is no message.
  const int n = host::Ops().messageText(buf.data(), static_cast<int>(buf.size()), catalog, number);
  if (n < 0) return nullptr;
  // A reported length beyond the buffer is clipped, so a length of 5000 keeps 4095 bytes.
  return MakeText(std::string(buf.data(), static_cast<std::size_t>(std::min<int>(n, 4095))));
}

ReportText* RvxMsg(int catalog, int number) { return MessageTextOf(catalog, number); }
// Both message entry points give the same result.
ReportText* RvxMsgs(int catalog, int number) { return MessageTextOf(catalog, number); }

int Release(ReportObject* object) {
  // Goes through Wobmth so that a stale handle is refused and the class chain decides how release
  // works.
  return Wobmth(object, nullptr, host::kRvxRelease, 0, nullptr);
}

// A null text reads as zero bytes at an empty string. Otherwise the pointer stays valid only as
// long as the text itself.
int TextBytes(const ReportText* text, const char** bytes) {
  if (text == nullptr) {
    *bytes = "";
    return 0;
  }
  *bytes = text->text.data();
  return static_cast<int>(text->text.size());
}

// The members are listed in the order of ReportOps fields, because aggregate initialization is
// positional.
const host::ReportOps kOps = {Wobmth, RvxTxt, RvxTxts, RvxMsg, RvxMsgs, Release, TextBytes};

}  // namespace

const host::ReportOps* RuntimeReportOps() { return &kOps; }

std::string ReportTextString(const host::ReportText* text) {
  // A null text gives an empty string.
  return text == nullptr ? std::string() : text->text;
}

// ---------------------------------------------------------------------------------------------
// ReportService.

ReportService::ReportService(ReportStore* store) : store_(store) {
  // The root is owned separately from objects_, so EndStep, which clears objects_, never removes
  // it.
  auto root = std::make_unique<RootObject>();
  root->cls = ClassFor(root.get());
  root->service = this;
  root_ = root.get();
  LiveObjects().insert(root_);
  rootOwner_ = std::move(root);
  // The newest service becomes current, and texts made through MakeText from then on belong to it.
  MakeCurrent();
}

ReportService::~ReportService() {
  // Drops this service's objects from the shared live set before freeing them, so handles to them
  // are refused afterwards.
  for (auto& [p, o] : objects_) LiveObjects().erase(p);
  objects_.clear();
  LiveObjects().erase(root_);
  if (CurrentService() == this) CurrentService() = nullptr;
}

void ReportService::MakeCurrent() { CurrentService() = this; }
ReportService* ReportService::Current() { return CurrentService(); }

void ReportService::BeginStep(ReportStep step) {
  step_ = std::move(step);
  // A new step starts with no BY group.
  by_.reset();
}

void ReportService::SetByGroup(ByGroup by) { by_ = std::move(by); }
void ReportService::ClearByGroup() { by_.reset(); }

void ReportService::EndStep() {
  for (auto& [p, o] : objects_) {
    // Tables still open when the step ends were never committed, and they are counted as dropped.
    if (dynamic_cast<TableObject*>(o.get()) != nullptr) ++dropped_;
    LiveObjects().erase(p);
  }
  objects_.clear();
  // Every text made through this service is freed here, so ReportText pointers from the step are
  // invalid afterwards.
  texts_.clear();
  by_.reset();
  step_ = ReportStep{};
}

std::vector<std::string> ReportService::CurrentTitles() const {
  std::vector<std::string> t;
  // Titles are read from the step's callback when one is set. Trailing blank titles are dropped:
  // {"A", "", " "} becomes {"A"}, while blank titles between others remain.
  if (step_.titles) t = step_.titles();
  while (!t.empty() && RightTrim(t.back()).empty()) t.pop_back();
  return t;
}

void ReportService::AddGraph(ReportGraph graph) {
  // Graphs get the same context stamps as tables created in ReportCreate.
  graph.titles = CurrentTitles();
  graph.by = by_;
  graph.step = step_.number;
  graph.procedure = step_.procedure;
  if (store_ != nullptr) store_->AddGraph(std::move(graph));
}

int ReportService::Fail(int status, std::string message) {
  // The last message is kept and also passed to the sink when one is set. The status is returned
  // unchanged so callers can write "return Fail(...)".
  lastError_ = std::move(message);
  if (sink_) sink_(lastError_);
  return status;
}

ReportText* ReportService::NewText(std::string text) {
  texts_.push_back(std::make_unique<ReportText>(ReportText{std::move(text)}));
  return texts_.back().get();
}

void ReportService::Register(std::unique_ptr<ReportObject> object) {
  // Sets the class and service before the object becomes live, since Wobmth and every method rely
  // on both.
  object->cls = ClassFor(object.get());
  object->service = this;
  ReportObject* raw = object.get();
  LiveObjects().insert(raw);
  objects_.emplace(raw, std::move(object));
}

void ReportService::Destroy(ReportObject* object) {
  // Removing the object from objects_ frees it, so it is first removed from the live set so that
  // its address is not found there.
  LiveObjects().erase(object);
  objects_.erase(object);
}

void ReportService::Commit(ReportTable table) {
  // Without a store the committed table is discarded.
  if (store_ != nullptr) store_->AddTable(std::move(table));
}

}  // namespace kav::runtime
