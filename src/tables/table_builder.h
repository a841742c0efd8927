// The table builder: a thin layer over the host report-object service that declares a report
// table (name, title, contents label, dynamic values), binds its columns to caller-owned
// buffers, routes it to an output path and emits one row per zrsktblPut from those buffers.
#pragma once

#include <cstdint>

#include "host/report.h"

namespace kav {

struct ProcContext;

// One per run (the AnalysisData's tableBuilder), allocated zero-filled from the results pool.
struct TableBuilder {
  host::ReportObject* report;   // the host report handle from the report context
  host::ReportObject* table;    // the table object of the current table
  host::ReportObject* output;   // the output handle returned when the table is routed
  std::int64_t groupValue;      // passed with the grouped routing (attribute 784)
  host::ReportText* pathPrefix; // "<first>.<second>"; callers append the table name
  host::ReportText* title2;     // optional second title
  host::ReportText* note;       // optional note printed after the table; consumed by close
  // Further notes, printed after `note` in the order zrsktblAddNote queued them; consumed by
  // close.
  host::ReportText* moreNotes[3];
  std::int32_t moreNoteCount;
  ProcContext* ctx;
};

// Catalog of the procedure's own messages (titles and column labels given by number).
inline constexpr int kTableMessageCatalog = host::kProcCatalog;

// Every routine but zrsktblAddDynamicSkey does nothing when tb is null. Text arguments are
// NUL-terminated; message numbers refer to catalog 1054. A failed method call goes to zrvxexit.

// Creates the table. The title is, in order of preference: titleObj; titleText (titleLen
// bytes); message -titleLen when titleLen <= 0 (then no "Title" dynamic); message titleLen.
// suffixMode of zrsktblSetUpTable: the report's default suffix, none, or (any other value) a
// suffix of its own.
inline constexpr int kSuffixDefault = -1;
inline constexpr int kSuffixNone = 0;
void zrsktblSetUpTable(TableBuilder* tb, host::ReportText* titleObj, const char* titleText,
                       int titleLen, const char* name, int suffixMode);
void zrsktblAddScalarInt(TableBuilder* tb, const char* name, int value);
void zrsktblAddDynamicSkey(TableBuilder* tb, const char* name, host::ReportText* textObj);
void zrsktblSetContentsLabel(TableBuilder* tb, host::ReportText* labelObj);

// Columns, in display order. D: double; S: character of `width` bytes; I: integer (int32_t).
// G forms take the label as text (labelLen bytes) and a header group; K forms take ready texts.
void zrsktblAddColumnD(TableBuilder* tb, double* buffer, int labelMsg, const char* name);
// A count held in a double (pair counts pass 2^31): shown as a whole number (format F with no
// decimals) in every renderer, whatever the values of the column are.
void zrsktblAddColumnCount(TableBuilder* tb, double* buffer, int labelMsg, const char* name);
void zrsktblAddColumnDG(TableBuilder* tb, double* buffer, const char* labelText, int labelLen,
                        const char* name, const char* groupName);
void zrsktblAddColumnDGK(TableBuilder* tb, double* buffer, host::ReportText* labelObj,
                         host::ReportText* nameObj, host::ReportText* groupObj);
void zrsktblAddColumnS(TableBuilder* tb, int width, char* buffer, int labelMsg, const char* name,
                       const char* labelText);
void zrsktblAddColumnSG(TableBuilder* tb, int width, char* buffer, const char* labelText,
                        int labelLen, const char* name, const char* groupName);
void zrsktblAddColumnSGK(TableBuilder* tb, int width, char* buffer, host::ReportText* labelObj,
                         host::ReportText* nameObj, host::ReportText* groupObj);
void zrsktblAddColumnI(TableBuilder* tb, std::int32_t* buffer, int labelMsg, const char* name,
                       int width);
// labelText with labelLenOrMsg bytes, or, when labelText is null, the short text of message
// labelLenOrMsg.
void zrsktblAddColumnIG(TableBuilder* tb, std::int32_t* buffer, const char* labelText,
                        int labelLenOrMsg, const char* name, const char* groupName);
// A column of any type (host::kRvxColDouble, kRvxColInteger, or kRvxColCharacter of `width`
// bytes) with a ready label (null: none) and a display format (null: the renderers' default
// for the type), e.g. zrsktblAddColumnF(tb, host::kRvxColDouble, 0, &chi, label, "ChiSq", "10.4").
void zrsktblAddColumnF(TableBuilder* tb, std::int32_t type, int width, void* buffer,
                       host::ReportText* labelObj, const char* name, const char* format);

void zrsktblInit(TableBuilder* tb);
// Routes the table to its output path: pathText, or pathObj when pathText is null.
void zrsktblOut(TableBuilder* tb, const char* pathText, host::ReportText* pathObj);
// As zrsktblOut, with the builder's groupValue and a flag (non-zero: graph data only).
void zrsktblOutG(TableBuilder* tb, const char* pathText, host::ReportText* pathObj,
                 std::int16_t flag);
void zrsktblPut(TableBuilder* tb);
// Queues a note printed after the table: into `note` when it is free, else after the notes
// already queued (four in all; one more is a failure of the table, as a failed method).
void zrsktblAddNote(TableBuilder* tb, host::ReportText* text);
// Ends the table and closes its output; the pending notes are routed with the output, in order.
void zrsktblClose(TableBuilder* tb);

// Failure exit of a report method: logs the status; a recoverable status returns, any other
// ends the step with code 120.
void zrvxexit(int status);

}  // namespace kav
