// The HTML renderer. A graph is a ReportGraph whose SVG markup is inserted as it is, in a
// <figure> between the tables it was produced among; everything else is escaped text.
#include "runtime/report/render_html.h"

namespace kav::runtime {

namespace {

constexpr std::string_view kStyle = R"(
body { font-family: "Segoe UI", Helvetica, Arial, sans-serif; margin: 2em auto; max-width: 70em;
       color: #1a1a1a; background: #fff; padding: 0 1em; }
.titles { text-align: center; margin: 2em 0 0.5em; }
.titles p { margin: 0.15em 0; font-weight: 600; }
.byline { text-align: center; margin: 1.2em 0 0.6em; padding: 0.3em; border-top: 1px solid #888;
          border-bottom: 1px solid #888; font-weight: 600; }
section.table { margin: 1.2em 0 1.8em; }
.table-title { text-align: center; font-weight: 700; margin: 0.3em 0; }
.table-title2 { text-align: center; margin: 0.2em 0 0.6em; }
table { border-collapse: collapse; margin: 0 auto; font-size: 0.95em; }
th, td { padding: 0.25em 0.8em; border: 1px solid #c8c8c8; }
thead th { background: #eef1f5; vertical-align: bottom; }
th.group { text-align: center; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.txt, th.txt { text-align: left; }
tbody tr:nth-child(even) { background: #f8f9fb; }
.note { text-align: center; font-size: 0.9em; margin: 0.4em 0; }
figure.graph { text-align: center; margin: 1.5em 0; }
figure.graph svg { max-width: 100%; height: auto; }
figcaption { font-size: 0.9em; color: #444; }
)";

struct Page {
  bool started = false;
  int step = 0;
  int by = -1;
  std::vector<std::string> titles;
};

void PageHead(Page& page, int step, const std::vector<std::string>& titles,
              const std::optional<ByGroup>& by, std::string& out) {
  const int byIndex = by ? by->index : 0;
  if (page.started && page.step == step && page.titles == titles && page.by == byIndex) return;
  if (!titles.empty()) {
    out += "<div class=\"titles\">\n";
    for (const std::string& t : titles) out += "<p>" + HtmlEscape(t) + "</p>\n";
    out += "</div>\n";
  }
  if (by && !by->line.empty()) out += "<p class=\"byline\">" + HtmlEscape(by->line) + "</p>\n";
  page = Page{true, step, byIndex, titles};
}

void RenderTable(const ReportTable& t, std::size_t number, const RenderOptions& opts,
                 std::string& out) {
  out += "<section class=\"table\" id=\"table" + std::to_string(number) + "\" data-name=\"" +
         HtmlEscape(t.name) + "\" data-path=\"" + HtmlEscape(t.path) + "\">\n";
  if (!t.title.empty()) out += "<p class=\"table-title\">" + HtmlEscape(t.title) + "</p>\n";
  if (!t.title2.empty()) out += "<p class=\"table-title2\">" + HtmlEscape(t.title2) + "</p>\n";

  std::vector<std::size_t> visible;
  for (std::size_t k = 0; k < t.columns.size(); ++k) {
    if (!t.columns[k].Hidden()) visible.push_back(k);
  }
  std::vector<std::vector<std::string>> cells;
  for (std::size_t k : visible) cells.push_back(FormatColumn(t, k, opts));

  out += "<table>\n";
  if (!t.contentsLabel.empty()) {
    out += "<caption hidden>" + HtmlEscape(t.contentsLabel) + "</caption>\n";
  }
  out += "<thead>\n";
  bool groups = false;
  for (std::size_t k : visible) groups = groups || !t.columns[k].group.empty();
  if (groups) {
    out += "<tr>";
    for (std::size_t i = 0; i < visible.size();) {
      const std::string& g = t.columns[visible[i]].group;
      std::size_t j = i;
      while (j < visible.size() && t.columns[visible[j]].group == g) ++j;
      out += "<th class=\"group\" colspan=\"" + std::to_string(j - i) + "\">" + HtmlEscape(g) +
             "</th>";
      i = j;
    }
    out += "</tr>\n";
  }
  out += "<tr>";
  for (std::size_t k : visible) {
    const ReportColumn& c = t.columns[k];
    out += std::string("<th class=\"") + (c.type == ColumnType::Character ? "txt" : "num") +
           "\" title=\"" + HtmlEscape(c.name) + "\">" + HtmlEscape(c.Header()) + "</th>";
  }
  out += "</tr>\n</thead>\n<tbody>\n";
  for (std::size_t r = 0; r < t.rowCount; ++r) {
    out += "<tr>";
    for (std::size_t i = 0; i < visible.size(); ++i) {
      const bool text = t.columns[visible[i]].type == ColumnType::Character;
      out += std::string("<td class=\"") + (text ? "txt" : "num") + "\">" +
             HtmlEscape(cells[i][r]) + "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n";
  for (const std::string& n : t.notes) out += "<p class=\"note\">" + HtmlEscape(n) + "</p>\n";
  out += "</section>\n";
}

}  // namespace

std::string HtmlEscape(std::string_view s) {
  const std::string valid = ValidUtf8(s);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control characters other than tab and newline are not allowed in XML 1.0 (so not in
        // the SVG graphs) and are parse errors in HTML.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') break;
        out.push_back(c);
    }
  }
  return out;
}

std::string RenderHtml(const ReportStore& store, const RenderOptions& opts,
                       std::string_view pageTitle) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>" + HtmlEscape(pageTitle) + "</title>\n<style>" + std::string(kStyle) +
         "</style>\n</head>\n<body>\n";
  Page page;
  std::size_t number = 0;
  for (const ReportStore::Item& item : store.Items()) {
    if (item.kind == ReportStore::Item::Table) {
      const ReportTable& t = store.Tables()[item.index];
      if (!ShowTable(t, opts)) continue;
      PageHead(page, t.step, t.titles, t.by, out);
      RenderTable(t, ++number, opts, out);
    } else {
      const ReportGraph& g = store.Graphs()[item.index];
      PageHead(page, g.step, g.titles, g.by, out);
      out += "<figure class=\"graph\" data-name=\"" + HtmlEscape(g.name) + "\" data-path=\"" +
             HtmlEscape(g.path) + "\">\n" + g.svg + "\n";
      if (!g.title.empty()) out += "<figcaption>" + HtmlEscape(g.title) + "</figcaption>\n";
      out += "</figure>\n";
    }
  }
  if (store.Items().empty()) out += "<p>No output.</p>\n";
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace kav::runtime
