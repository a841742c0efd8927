// The table builder routines: each builds the attribute list its report method expects,
// invokes the method and checks the status.
#include "tables/table_builder.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace kav {

using host::ReportText;
using host::RvxAttr;

namespace {

// A report method returns 0 (or a count) on success, a negative kRvx* code on failure.
constexpr int kMethodOk = 0;
// Only negative statuses count as failures, so a method that returns a positive count passes
// through Call as its result.
bool MethodFailed(int status) { return status < kMethodOk; }

// Invokes a method with the given attributes; a failure (a negative status, kRvxNoMethod and
// the other kRvx* failures of host/report.h) goes to zrvxexit.
int Call(host::ReportObject* object, int method, std::initializer_list<RvxAttr> attrs) {
  // The initializer list is copied into a vector so that a contiguous array and its count can be
  // passed to wobmth. An empty list passes a null pointer and count 0, as the calls made with {}
  // by zrsktblInit, zrsktblPut and zrsktblClose do.
  std::vector<RvxAttr> list(attrs);
  const int status = host::wobmth(object, nullptr, method, static_cast<int>(list.size()),
                                  list.empty() ? nullptr : list.data());
  // zrvxexit returns only for a status the host classes as recoverable. In that case the negative
  // status still comes back to the caller, and no caller in this file uses it.
  if (MethodFailed(status)) zrvxexit(status);
  return status;
}

// This does the same as the initializer-list form, but for a list built step by step, as the
// column and routing routines build theirs from optional attributes.
int Call(host::ReportObject* object, int method, std::vector<RvxAttr>& list) {
  const int status = host::wobmth(object, nullptr, method, static_cast<int>(list.size()),
                                  list.empty() ? nullptr : list.data());
  if (MethodFailed(status)) zrvxexit(status);
  return status;
}

// The length comes from strlen, so s must be non-null and NUL-terminated. Msg looks a number up in
// the procedure's own message catalog.
ReportText* Txt(const char* s) { return host::rvxtxt(s, static_cast<int>(std::strlen(s))); }
ReportText* Msg(int number) { return host::rvxmsg(kTableMessageCatalog, number); }

// Sets one named dynamic value on tb->table, so it acts on whatever table zrsktblSetUpTable last
// created.
void Dynamic(TableBuilder* tb, const char* name, ReportText* value) {
  Call(tb->table, host::kRvxDynamic,
       {RvxAttr::Text(host::kRvxAttrDynamicName, Txt(name)),
        RvxAttr::Text(host::kRvxAttrDynamicValue, value)});
}

// The integer form sends the value as an Int under the same value key, for example FirstSpace 0 or
// 1.
void DynamicInt(TableBuilder* tb, const char* name, int value) {
  Call(tb->table, host::kRvxDynamic,
       {RvxAttr::Text(host::kRvxAttrDynamicName, Txt(name)),
        RvxAttr::Int(host::kRvxAttrDynamicValue, value)});
}

// The common attributes of a column: type, then (character columns) width, then buffer.
std::vector<RvxAttr> ColumnHead(std::int32_t type, int width, void* buffer) {
  std::vector<RvxAttr> a;
  a.push_back(RvxAttr::Int(host::kRvxAttrColumnType, type));
  // Only character columns carry a width, so numeric columns ignore the width argument. A double
  // column gets two head attributes and a 12-byte character column gets three.
  if (type == host::kRvxColCharacter) a.push_back(RvxAttr::Int(host::kRvxAttrWidth, width));
  a.push_back(RvxAttr::Buffer(host::kRvxAttrBuffer, buffer));
  return a;
}

void AddColumnTexts(TableBuilder* tb, std::int32_t type, int width, void* buffer,
                    ReportText* label, ReportText* name, ReportText* group) {
  // The label and group are omitted when null, but the name is always sent, so every caller must
  // supply one.
  std::vector<RvxAttr> a = ColumnHead(type, width, buffer);
  if (label != nullptr) a.push_back(RvxAttr::Text(host::kRvxAttrLabel, label));
  a.push_back(RvxAttr::Text(host::kRvxAttrName, name));
  if (group != nullptr) a.push_back(RvxAttr::Text(host::kRvxAttrGroup, group));
  Call(tb->table, host::kRvxAddColumn, a);
}

void Route(TableBuilder* tb, const char* pathText, ReportText* pathObj, bool grouped,
           std::int16_t flag) {
  // pathText takes precedence over pathObj whenever it is non-null.
  ReportText* path = pathText != nullptr ? Txt(pathText) : pathObj;
  // The slot attribute lets the method write the new output handle into tb->output, where
  // zrsktblClose finds it. The object attribute names the table being routed.
  std::vector<RvxAttr> a{RvxAttr::Slot(host::kRvxAttrHandle, &tb->output),
                         RvxAttr::Object(host::kRvxAttrHandle, tb->table),
                         RvxAttr::Text(host::kRvxAttrGroup, path)};
  // Grouped routing adds the builder's groupValue as a 64-bit integer and the caller's flag as a
  // short, after the path.
  if (grouped) {
    a.push_back(RvxAttr::Int64(host::kRvxAttrGroupValue, tb->groupValue));
    a.push_back(RvxAttr::Short(host::kRvxAttrGraphData, flag));
  }
  Call(tb->report, host::kRvxRoute, a);
}

}  // namespace

// Every status is logged first. Code after a failed Call therefore runs only when the status was
// recoverable; any other status ends the step with code 120.
void zrvxexit(int status) {
  host::xprrlog(0, status);
  if (host::RvxStatusContinues(status)) return;
  host::xexit(120, 0);
}

void zrsktblSetUpTable(TableBuilder* tb, ReportText* titleObj, const char* titleText,
                       int titleLen, const char* name, int suffixMode) {
  // A null builder makes the whole setup a no-op, leaving tb->table as it was.
  if (tb == nullptr) return;
  ReportText* title = nullptr;
  bool titleDynamic = true;
  // The title is chosen in this order: a ready text, then raw text of titleLen bytes, then a
  // message number. titleLen doubles as that number. For example, titleLen -12 takes message 12
  // and suppresses the Title dynamic, titleLen 12 takes message 12 and keeps it, and titleLen 0
  // takes message 0 without it.
  if (titleObj != nullptr) {
    title = titleObj;
  } else if (titleText != nullptr) {
    title = host::rvxtxt(titleText, titleLen);
  } else if (titleLen <= 0) {
    title = Msg(-titleLen);
    titleDynamic = false;
  } else {
    title = Msg(titleLen);
  }

  // Cleared before the create call, whose new-object slot is what stores the new table handle in
  // tb->table.
  tb->table = nullptr;
  Call(tb->report, host::kRvxCreate,
       {RvxAttr::Chars(host::kRvxAttrTemplate, "rvx"), RvxAttr::Chars(host::kRvxAttrKind, "data"),
        RvxAttr::Slot(host::kRvxAttrNewObject, &tb->table),
        RvxAttr::Int(host::kRvxAttrCreateFlag, -1), RvxAttr::Text(host::kRvxAttrName, Txt(name)),
        RvxAttr::Text(host::kRvxAttrLabel, title)});

  // The title also becomes the Title dynamic, unless it came from a non-positive message number.
  if (titleDynamic) Dynamic(tb, "Title", title);
  // FirstSpace is 0 with a second title and 1 without one, so it is set exactly once per table.
  if (tb->title2 != nullptr) {
    Dynamic(tb, "Title2", tb->title2);
    DynamicInt(tb, "FirstSpace", 0);
  } else {
    DynamicInt(tb, "FirstSpace", 1);
  }
  // kSuffixDefault asks for the report's default suffix and kSuffixNone sends nothing. Any other
  // value, for example 2, sets a suffix of its own with that mode.
  if (suffixMode == kSuffixDefault) {
    Call(tb->table, host::kRvxSetAttributes, {RvxAttr::Int(host::kRvxAttrSuffixDefault, 1)});
  } else if (suffixMode != kSuffixNone) {
    Call(tb->table, host::kRvxSetAttributes,
         {RvxAttr::Int(host::kRvxAttrSuffixSet, 1),
          RvxAttr::Int(host::kRvxAttrSuffixMode, suffixMode)});
  }
}

void zrsktblAddScalarInt(TableBuilder* tb, const char* name, int value) {
  if (tb == nullptr) return;
  DynamicInt(tb, name, value);
}

// This routine has no null check, so tb must be non-null and already hold a table.
void zrsktblAddDynamicSkey(TableBuilder* tb, const char* name, ReportText* textObj) {
  Dynamic(tb, name, textObj);
}

void zrsktblSetContentsLabel(TableBuilder* tb, ReportText* labelObj) {
  if (tb == nullptr) return;
  Call(tb->table, host::kRvxSetAttributes, {RvxAttr::Text(host::kRvxAttrContentsLabel, labelObj)});
}

void zrsktblAddColumnD(TableBuilder* tb, double* buffer, int labelMsg, const char* name) {
  if (tb == nullptr) return;
  // A label is sent only for a positive message number; 0 or a negative number gives an unlabelled
  // column.
  AddColumnTexts(tb, host::kRvxColDouble, 0, buffer, labelMsg > 0 ? Msg(labelMsg) : nullptr,
                 Txt(name), nullptr);
}

void zrsktblAddColumnCount(TableBuilder* tb, double* buffer, int labelMsg, const char* name) {
  if (tb == nullptr) return;
  // The format is fixed to F with 0 decimals, so a stored 3000000000.0 prints as 3000000000
  // whatever the renderer.
  std::vector<RvxAttr> a = ColumnHead(host::kRvxColDouble, 0, buffer);
  if (labelMsg > 0) a.push_back(RvxAttr::Text(host::kRvxAttrLabel, Msg(labelMsg)));
  a.push_back(RvxAttr::Text(host::kRvxAttrFormat, Txt("F")));
  a.push_back(RvxAttr::Int(host::kRvxAttrFormatDecimals, 0));
  a.push_back(RvxAttr::Text(host::kRvxAttrName, Txt(name)));
  Call(tb->table, host::kRvxAddColumn, a);
}

void zrsktblAddColumnDG(TableBuilder* tb, double* buffer, const char* labelText, int labelLen,
                        const char* name, const char* groupName) {
  // Without labelText no column is added at all. The SG form, by contrast, adds an unlabelled
  // column in that case.
  if (tb == nullptr || labelText == nullptr) return;
  AddColumnTexts(tb, host::kRvxColDouble, 0, buffer, host::rvxtxt(labelText, labelLen), Txt(name),
                 groupName != nullptr ? Txt(groupName) : nullptr);
}

void zrsktblAddColumnDGK(TableBuilder* tb, double* buffer, ReportText* labelObj,
                         ReportText* nameObj, ReportText* groupObj) {
  // A null label object skips the column entirely, while a null group object just omits the group.
  if (tb == nullptr || labelObj == nullptr) return;
  AddColumnTexts(tb, host::kRvxColDouble, 0, buffer, labelObj, nameObj, groupObj);
}

void zrsktblAddColumnS(TableBuilder* tb, int width, char* buffer, int labelMsg, const char* name,
                       const char* labelText) {
  if (tb == nullptr) return;
  // A positive message number wins over labelText; with neither, the column has no label.
  ReportText* label = labelMsg > 0 ? Msg(labelMsg)
                      : labelText != nullptr ? Txt(labelText)
                                             : nullptr;
  AddColumnTexts(tb, host::kRvxColCharacter, width, buffer, label, Txt(name), nullptr);
}

void zrsktblAddColumnSG(TableBuilder* tb, int width, char* buffer, const char* labelText,
                        int labelLen, const char* name, const char* groupName) {
  if (tb == nullptr) return;
  AddColumnTexts(tb, host::kRvxColCharacter, width, buffer,
                 labelText != nullptr ? host::rvxtxt(labelText, labelLen) : nullptr, Txt(name),
                 groupName != nullptr ? Txt(groupName) : nullptr);
}

void zrsktblAddColumnSGK(TableBuilder* tb, int width, char* buffer, ReportText* labelObj,
                         ReportText* nameObj, ReportText* groupObj) {
  if (tb == nullptr) return;
  AddColumnTexts(tb, host::kRvxColCharacter, width, buffer, labelObj, nameObj, groupObj);
}

void zrsktblAddColumnI(TableBuilder* tb, std::int32_t* buffer, int labelMsg, const char* name,
                       int width) {
  if (tb == nullptr) return;
  // The head gets width 0, so the width argument serves only as the format width. It defaults to 4
  // when zero or negative and is paired with format BEST.
  std::vector<RvxAttr> a = ColumnHead(host::kRvxColInteger, 0, buffer);
  if (labelMsg > 0) a.push_back(RvxAttr::Text(host::kRvxAttrLabel, Msg(labelMsg)));
  a.push_back(RvxAttr::Int(host::kRvxAttrFormatWidth, width <= 0 ? 4 : width));
  a.push_back(RvxAttr::Text(host::kRvxAttrFormat, Txt("BEST")));
  a.push_back(RvxAttr::Text(host::kRvxAttrName, Txt(name)));
  Call(tb->table, host::kRvxAddColumn, a);
}

void zrsktblAddColumnIG(TableBuilder* tb, std::int32_t* buffer, const char* labelText,
                        int labelLenOrMsg, const char* name, const char* groupName) {
  if (tb == nullptr) return;
  // labelLenOrMsg is a byte count when labelText is given and otherwise the number of the message
  // whose short text becomes the label.
  ReportText* label = labelText != nullptr ? host::rvxtxt(labelText, labelLenOrMsg)
                                           : host::rvxmsgs(kTableMessageCatalog, labelLenOrMsg);
  AddColumnTexts(tb, host::kRvxColInteger, 0, buffer, label, Txt(name),
                 groupName != nullptr ? Txt(groupName) : nullptr);
}

void zrsktblAddColumnF(TableBuilder* tb, std::int32_t type, int width, void* buffer,
                       ReportText* labelObj, const char* name, const char* format) {
  if (tb == nullptr) return;
  std::vector<RvxAttr> a = ColumnHead(type, width, buffer);
  if (labelObj != nullptr) a.push_back(RvxAttr::Text(host::kRvxAttrLabel, labelObj));
  // An empty format string is treated like null, so the renderers' default for the type applies.
  if (format != nullptr && format[0] != '\0') a.push_back(RvxAttr::Text(host::kRvxAttrFormat, Txt(format)));
  a.push_back(RvxAttr::Text(host::kRvxAttrName, Txt(name)));
  Call(tb->table, host::kRvxAddColumn, a);
}

void zrsktblInit(TableBuilder* tb) {
  if (tb == nullptr) return;
  Call(tb->table, host::kRvxInitTable, {});
}

void zrsktblOut(TableBuilder* tb, const char* pathText, ReportText* pathObj) {
  if (tb == nullptr) return;
  Route(tb, pathText, pathObj, false, 0);
}

void zrsktblOutG(TableBuilder* tb, const char* pathText, ReportText* pathObj, std::int16_t flag) {
  if (tb == nullptr) return;
  Route(tb, pathText, pathObj, true, flag);
}

void zrsktblPut(TableBuilder* tb) {
  if (tb == nullptr) return;
  // The row is emitted from the values currently in the buffers bound when the columns were added,
  // so callers fill those buffers before each call.
  Call(tb->table, host::kRvxPutRow, {});
}

void zrsktblAddNote(TableBuilder* tb, ReportText* text) {
  if (tb == nullptr || text == nullptr) return;
  // The first note goes into note and later ones fill moreNotes in order. With three slots, the
  // fifth note is refused.
  if (tb->note == nullptr) {
    tb->note = text;
    return;
  }
  // kMore is taken from the array declaration, so it is 3 here and follows any change to
  // moreNotes.
  constexpr auto kMore = static_cast<std::int32_t>(sizeof tb->moreNotes / sizeof tb->moreNotes[0]);
  // A negative count is rejected too. If zrvxexit returns because the status was recoverable, this
  // note is dropped.
  if (tb->moreNoteCount < 0 || tb->moreNoteCount >= kMore) {
    zrvxexit(host::kRvxBadArgument);
    return;
  }
  tb->moreNotes[tb->moreNoteCount++] = text;
}

void zrsktblClose(TableBuilder* tb) {
  if (tb == nullptr) return;
  // The table is ended before any note object is created from the texts queued earlier.
  Call(tb->table, host::kRvxEndTable, {});
  // One note object per pending note, handed over in order with the output.
  std::vector<host::ReportObject*> notes;
  const auto makeNote = [&](ReportText* text) {
    host::ReportObject* noteObj = nullptr;
    Call(tb->report, host::kRvxCreate,
         {RvxAttr::Chars(host::kRvxAttrTemplate, "template"),
          RvxAttr::Chars(host::kRvxAttrKind, "title"),
          RvxAttr::Slot(host::kRvxAttrNewObject, &noteObj),
          RvxAttr::Int(host::kRvxAttrCreateFlag, -1), RvxAttr::Int(host::kRvxAttrNoteIndent, 0),
          RvxAttr::Text(host::kRvxAttrNoteText, text),
          RvxAttr::Int(host::kRvxAttrNoteStyle, 99, host::kRvxInt)});
    // Only notes whose create call filled the slot are passed on; a recoverable failure leaves
    // noteObj null and skips that note.
    if (noteObj != nullptr) notes.push_back(noteObj);
  };
  if (tb->note != nullptr) makeNote(tb->note);
  // moreNotes are read only while note is set, which holds for any queue built by zrsktblAddNote,
  // since it fills note first.
  for (std::int32_t k = 0; tb->note != nullptr && k < tb->moreNoteCount; ++k) makeNote(tb->moreNotes[k]);
  // The queue is cleared here, so the next table starts without notes even if the close below
  // fails recoverably.
  tb->note = nullptr;
  tb->moreNoteCount = 0;
  // The close names the output handle stored by routing, followed by one note attribute per
  // created note, in queue order.
  std::vector<RvxAttr> close{RvxAttr::Object(host::kRvxAttrHandle, tb->output)};
  for (host::ReportObject* n : notes) close.push_back(RvxAttr::Object(host::kRvxAttrNote, n));
  Call(tb->report, host::kRvxCloseOutput, close);
  // Each note object is released after the close has used it. Both handles are then cleared, so
  // later calls on this builder no longer reach the closed table or output.
  for (host::ReportObject* n : notes) host::rvxrelease(n);
  tb->output = nullptr;
  tb->table = nullptr;
}

}  // namespace kav
