// The JSON document for programs: every table (graph data included) with its columns, rows
// keyed by column name (missing values as null), BY values and notes, then the log.
//   { "tables": [ {"name", "path", "title", "by": null | {var: value}, "columns":
//       [{"name", "label", "type"}], "rows": [{col: value}], "notes": [...]} ],
//     "graphs": [ {"name", "path", "title"} ]          (only when there are graphs)
//     "log": [ {"catalog", "number", "severity", "text", "step"} ] }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/report/report_store.h"

namespace kav::runtime {

std::string RenderJson(const ReportStore& store, const std::vector<LogEntry>& log);

// A JSON string literal (quotes included); invalid UTF-8 is repaired, control characters
// escaped.
std::string JsonString(std::string_view s);
// A JSON number with the shortest text that reads back as the same double; null for NaN and
// infinities.
std::string JsonNumber(double v);

}  // namespace kav::runtime
