// The HTML report: one self-contained page (inline CSS, no external resources) with every
// printed table, its TITLE lines, BY line, title and notes, and the graphs (inline SVG) in the
// order they were produced.
#pragma once

#include <string>
#include <string_view>

#include "runtime/report/render_format.h"
#include "runtime/report/report_store.h"

namespace kav::runtime {

std::string RenderHtml(const ReportStore& store, const RenderOptions& opts = {},
                       std::string_view pageTitle = "kav report");

// Text escaped for HTML (and XML) element content and attribute values: invalid UTF-8
// repaired, control characters other than tab and newline dropped.
std::string HtmlEscape(std::string_view s);

}  // namespace kav::runtime
