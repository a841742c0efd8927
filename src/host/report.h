// The report-object service as the procedure sees it: report objects with methods invoked by
// number (wobmth), attribute records, and report texts made from strings or catalog messages.
// The table builder (src/tables) is its only client in the module; the runtime provides it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/host.h"

namespace kav::host {

// Opaque handles of the service. A report object is the step's report, a table, a note or an
// output; a report text is an immutable piece of text owned by the service (it lives until
// the end of the step). A class is the dispatch class of an object (null = the object's own).
struct ReportObject;
struct ReportText;
struct ReportClass;

// Attribute value types.
enum RvxType : std::uint8_t {
  kRvxInt = 1,        // 32-bit integer at byte 8
  kRvxInt32 = 3,      // 32-bit integer at byte 8
  kRvxDouble = 8,     // double at byte 8 (used for dynamic values of graphs)
  kRvxObject = 12,    // object handle at byte 8, or the address of a slot receiving a handle
  kRvxShort = 13,     // 16-bit integer at byte 8
  kRvxBuffer = 17,    // address of the caller's value buffer at byte 8
  kRvxChars = 20,     // text: length at byte 16, pointer at byte 24
  kRvxText = 66,      // report text at byte 8
  kRvxInt64 = 67,     // 64-bit value at byte 8
};

// One attribute of a method call (32 bytes): id, type, value at byte 8; a type-20 text keeps
// its length at byte 16 and its pointer at byte 24.
struct RvxAttr {
  std::int16_t id = 0;
  std::uint8_t type = 0;
  std::uint8_t reserved[5] = {};
  union Value {
    std::int64_t i64;
    std::int32_t i32;
    std::int16_t i16;
    double d;
    void* buffer;
    ReportObject* object;
    ReportObject** slot;
    ReportText* text;
  } value{};
  std::int64_t length = 0;
  const char* chars = nullptr;

  static RvxAttr Int(int id, std::int32_t v, std::uint8_t type = kRvxInt32) {
    RvxAttr a = Make(id, type);
    a.value.i32 = v;
    return a;
  }
  static RvxAttr Short(int id, std::int16_t v) {
    RvxAttr a = Make(id, kRvxShort);
    a.value.i16 = v;
    return a;
  }
  static RvxAttr Int64(int id, std::int64_t v) {
    RvxAttr a = Make(id, kRvxInt64);
    a.value.i64 = v;
    return a;
  }
  static RvxAttr Double(int id, double v) {
    RvxAttr a = Make(id, kRvxDouble);
    a.value.d = v;
    return a;
  }
  static RvxAttr Object(int id, ReportObject* o) {
    RvxAttr a = Make(id, kRvxObject);
    a.value.object = o;
    return a;
  }
  static RvxAttr Slot(int id, ReportObject** slot) {
    RvxAttr a = Make(id, kRvxObject);
    a.value.slot = slot;
    return a;
  }
  static RvxAttr Buffer(int id, void* p) {
    RvxAttr a = Make(id, kRvxBuffer);
    a.value.buffer = p;
    return a;
  }
  static RvxAttr Chars(int id, const char* s, std::int64_t len) {
    RvxAttr a = Make(id, kRvxChars);
    a.length = len;
    a.chars = s;
    return a;
  }
  static RvxAttr Chars(int id, const char* s) {
    return Chars(id, s, static_cast<std::int64_t>(std::strlen(s)));
  }
  static RvxAttr Text(int id, ReportText* t) {
    RvxAttr a = Make(id, kRvxText);
    a.value.text = t;
    return a;
  }

 private:
  static RvxAttr Make(int id, std::uint8_t type) {
    RvxAttr a;
    a.id = static_cast<std::int16_t>(id);
    a.type = type;
    return a;
  }
};
static_assert(sizeof(RvxAttr) == 32, "attribute records are 32 bytes");
static_assert(offsetof(RvxAttr, value) == 8 && offsetof(RvxAttr, length) == 16 &&
                  offsetof(RvxAttr, chars) == 24,
              "attribute record layout");

// Method numbers.
enum RvxMethod : int {
  kRvxSetAttributes = 10,  // the attribute setter every object has
  kRvxRelease = 11,        // release an object (notes)
  kRvxCreate = 147,        // on the report: create a table ("data") or a note ("title")
  kRvxEndTable = 299,      // on a table: no more rows
  kRvxInitTable = 298,     // on a table: the columns are complete
  kRvxDynamic = 316,       // on a table: add a dynamic value
  kRvxPutRow = 329,        // on a table: emit one row from the bound buffers
  kRvxAddColumn = 338,     // on a table: add a column bound to a buffer
  kRvxRoute = 422,         // on the report: route a table to an output path
  kRvxCloseOutput = 428,   // on the report: close an output (with an optional note)
};

// Attribute ids.
enum RvxAttrId : int {
  kRvxAttrHandle = 0,          // create/route: output slot; route/close: table or output handle
  kRvxAttrColumnType = 103,    // 3 integer, 5 double, 6 character
  kRvxAttrName = 138,          // table or column name
  kRvxAttrTemplate = 143,      // create: template text ("rvx", "template")
  kRvxAttrNewObject = 144,     // create: slot receiving the new object
  kRvxAttrKind = 146,          // create: "data" (table) or "title" (note)
  kRvxAttrCreateFlag = 148,
  kRvxAttrFormatWidth = 272,   // column: format width
  kRvxAttrNoteStyle = 273,
  kRvxAttrBuffer = 285,        // column: the caller's value buffer
  kRvxAttrDynamicValue = 287,  // dynamic: the value
  kRvxAttrLabel = 296,         // column label, or the title of a table
  kRvxAttrWidth = 289,         // character column width in bytes
  kRvxAttrContentsLabel = 310,
  kRvxAttrDynamicName = 311,
  kRvxAttrSuffixDefault = 332,
  kRvxAttrSuffixMode = 333,
  kRvxAttrSuffixSet = 336,
  kRvxAttrGroup = 339,         // column: header group; route: the output path
  kRvxAttrFormat = 340,        // column: format ("BEST", "8.2", "PVALUE6.4", ...)
  kRvxAttrFormatDecimals = 341,
  kRvxAttrNoteIndent = 371,
  kRvxAttrNote = 378,          // close: the note object routed with the output
  kRvxAttrNoteText = 577,      // note: its text
  kRvxAttrGroupValue = 784,    // grouped route: the group value
  kRvxAttrGraphData = 2640,    // grouped route: non-zero marks the table as graph data only
};

// Column types (attribute 103). Buffers: integer columns read an int32_t, double columns a
// double (NaN = missing), character columns `width` blank-padded bytes.
enum RvxColumnType : std::int32_t { kRvxColInteger = 3, kRvxColDouble = 5, kRvxColCharacter = 6 };

// Method statuses (negative on failure). A status with (s & 0x3FF800) == 0x1F800 and
// (s & 0x7FF) == 0x35 is recoverable: the step goes on.
inline constexpr int kRvxNoMethod = static_cast<int>(0x80008001u);     // no class has the method
inline constexpr int kRvxBadArgument = static_cast<int>(0x80008002u);  // malformed attributes
inline constexpr int kRvxBadState = static_cast<int>(0x80008003u);     // call out of sequence
inline constexpr int kRvxRecoverable = static_cast<int>(0x8001F835u);
inline bool RvxStatusContinues(int status) {
  const auto s = static_cast<std::uint32_t>(status);
  return (s & 0x3FF800u) == 0x1F800u && (s & 0x7FFu) == 0x35u;
}

// The operation table of the service.
struct ReportOps {
  // Invokes `method` of `object`, dispatching from `cls` (null: the object's own class) up the
  // class chain. Returns 0 or a positive value on success, a negative status on failure.
  int (*wobmth)(ReportObject* object, const ReportClass* cls, int method, int count,
                RvxAttr* attributes);
  // A report text holding len bytes of text.
  ReportText* (*rvxtxt)(const char* text, int len);
  // Formatted report text. "%*s" with count 3 takes (int length, const char* text); "%k.%k"
  // with count -1 takes two ReportText* and joins them with a period. Null on a bad format.
  ReportText* (*rvxtxts)(const char* format, int count, ...);
  // Report texts made from the text of a catalog message (arguments not substituted). The
  // second form is the short variant used for column headers; both return null when the
  // catalog has no such message.
  ReportText* (*rvxmsg)(int catalog, int number);
  ReportText* (*rvxmsgs)(int catalog, int number);
  // Releases an object (through its class's release method); the report itself is never
  // released this way.
  int (*release)(ReportObject* object);
  // The bytes of a report text (for the host's own services and for tests).
  int (*textOf)(const ReportText* text, const char** bytes);
};

// ---------------------------------------------------------------------------------------------
// Convenience forms used by the table builder.

inline int wobmth(ReportObject* object, const ReportClass* cls, int method, int count,
                  RvxAttr* attributes) {
  return Ops().report->wobmth(object, cls, method, count, attributes);
}
inline ReportText* rvxtxt(const char* text, int len) { return Ops().report->rvxtxt(text, len); }
inline ReportText* rvxtxt(const char* text) {
  return Ops().report->rvxtxt(text, static_cast<int>(std::strlen(text)));
}
template <typename... A>
ReportText* rvxtxts(const char* format, int count, A... args) {
  return Ops().report->rvxtxts(format, count, args...);
}
inline ReportText* rvxmsg(int catalog, int number) {
  return Ops().report->rvxmsg(catalog, number);
}
inline ReportText* rvxmsgs(int catalog, int number) {
  return Ops().report->rvxmsgs(catalog, number);
}
inline int rvxrelease(ReportObject* object) { return Ops().report->release(object); }

}  // namespace kav::host
