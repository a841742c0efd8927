// The HTML report: one self-contained page (inline CSS, no external resources) with a header
// (script, data sets, date, version), a table of contents for a long report, and per step its
// messages and every printed table, its TITLE lines, BY line, title and notes, and the graphs
// (inline SVG) in the order they were produced.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/log.h"

#include "runtime/report/render_format.h"
#include "runtime/report/report_store.h"

namespace kav::runtime {

// What the report says of its run: the header a colleague who receives the file needs (what
// produced it, from which script and data, when) and the log, whose messages are shown in the
// section of the step that wrote them.
struct HtmlRunInfo {
  std::string script;                    // the script's file name; empty: not shown
  std::vector<std::string> dataSets;     // the data sets the run read, in order
  std::string created;                   // date and time of the run
  std::string producer;                  // the program and its version, "kav 0.1.0"
  std::vector<LogEntry> log;             // every message, with the step that wrote it
  std::map<int, std::string> stepNames;  // step number -> "PROC SURVROC"
};

// A report with more steps than this, or more tables and graphs than kTocItems, opens with a
// table of contents.
constexpr int kTocSteps = 1;
constexpr std::size_t kTocItems = 6;

std::string RenderHtml(const ReportStore& store, const RenderOptions& opts = {},
                       std::string_view pageTitle = "kav report", const HtmlRunInfo* run = nullptr);

// Text escaped for HTML (and XML) element content and attribute values: invalid UTF-8
// repaired, control characters other than tab and newline dropped.
std::string HtmlEscape(std::string_view s);

}  // namespace kav::runtime
