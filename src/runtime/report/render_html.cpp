// The HTML renderer. A graph is a ReportGraph whose SVG markup is inserted as it is, in a
// <figure> between the tables it was produced among; everything else is escaped text.
#include "runtime/report/render_html.h"

namespace kav::runtime {

namespace {

// The page's inline CSS, so the file needs no external stylesheet. The class names here (titles,
// byline, table-title, num/txt, log-error, toc-log and the rest) are the ones the functions below
// emit, so renaming one side means renaming the other.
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
header.report-header { border-bottom: 2px solid #1f5fa8; margin-bottom: 1.5em; }
header.report-header h1 { font-size: 1.4em; margin: 0 0 0.4em; }
header.report-header dl { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em;
                          margin: 0 0 0.8em; font-size: 0.95em; }
header.report-header dt { font-weight: 600; }
header.report-header dd { margin: 0; }
nav.toc { background: #f5f7fa; border: 1px solid #d8dde5; padding: 0.6em 1.2em; margin-bottom: 1.5em; }
.toc-title { font-weight: 700; margin: 0.2em 0; }
nav.toc ol { margin: 0.2em 0; }
.toc-log { color: #a35c00; font-size: 0.9em; }
h2.step-title { font-size: 1.15em; border-bottom: 1px solid #c8c8c8; margin-top: 2em; }
.log { margin: 0.6em 0 1em; font-family: ui-monospace, Menlo, Consolas, monospace; font-size: 0.88em; }
.log p { margin: 0.15em 0; white-space: pre-wrap; }
.log-error { color: #a40000; background: #fdecec; padding: 0.2em 0.5em; }
.log-warning { color: #7a4a00; background: #fff5e0; padding: 0.2em 0.5em; }
.log-note { color: #444; }
)";

// The title block last written in the current step section. PageHead compares against it so that
// consecutive items do not repeat the same TITLE and BY lines. `by` is the BY group index, or 0
// when the item has none; `started` stays false until the first item of a section.
struct Page {
  bool started = false;
  int step = 0;
  int by = -1;
  std::vector<std::string> titles;
};

// Writes the TITLE lines and the BY line only when step, titles or BY index differ from the
// previous item's, then records the new block. Example: three tables of one step with equal titles
// and BY index 2 print the titles once, above the first table.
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

void RenderTable(const ReportTable& t, const std::string& id, const RenderOptions& opts,
                 std::string& out) {
  // The id comes from the ids map in RenderHtml, so the contents links land here. Name and path
  // are kept as data attributes.
  out += "<section class=\"table\" id=\"" + id + "\" data-name=\"" +
         HtmlEscape(t.name) + "\" data-path=\"" + HtmlEscape(t.path) + "\">\n";
  if (!t.title.empty()) out += "<p class=\"table-title\">" + HtmlEscape(t.title) + "</p>\n";
  if (!t.title2.empty()) out += "<p class=\"table-title2\">" + HtmlEscape(t.title2) + "</p>\n";

  // Hidden columns are left out of both header and body. `visible` maps HTML column position i to
  // the table's column index.
  std::vector<std::size_t> visible;
  for (std::size_t k = 0; k < t.columns.size(); ++k) {
    if (!t.columns[k].Hidden()) visible.push_back(k);
  }
  std::vector<std::vector<std::string>> cells;
  // Each visible column is formatted once for all its rows; cells[i][r] below is the text of row r
  // in visible column i.
  for (std::size_t k : visible) cells.push_back(FormatColumn(t, k, opts));

  out += "<table>\n";
  if (!t.contentsLabel.empty()) {
    out += "<caption hidden>" + HtmlEscape(t.contentsLabel) + "</caption>\n";
  }
  out += "<thead>\n";
  bool groups = false;
  for (std::size_t k : visible) groups = groups || !t.columns[k].group.empty();
  // A group header row is written only when some visible column has a group. Each run of adjacent
  // columns sharing a group name becomes one cell spanning them. Example: groups "", "Estimate",
  // "Estimate", "" give colspans 1, 2, 1, with the outer cells empty.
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
    // Character columns are left-aligned (txt) and every other type right-aligned (num). The
    // tooltip carries the column name, while the visible text is its header.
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

// Used for the step section id, its contents link and, with "-log" appended, its message block, so
// these anchors always match.
std::string StepId(int step) { return step == 0 ? "messages" : "step" + std::to_string(step); }

std::string StepHeading(int step, const std::string& name) {
  if (step == 0) return "Messages outside the steps";
  return "Step " + std::to_string(step) + (name.empty() ? "" : ": " + name);
}

// Counts messages whose severity compares at or above `level`; passing Warning counts warnings and
// errors together.
std::size_t CountAtLeast(const std::vector<const LogEntry*>& messages, Severity level) {
  std::size_t n = 0;
  for (const LogEntry* e : messages) n += e->severity >= level ? 1 : 0;
  return n;
}

// The contents line of a table or graph: its title, else its label, else its name; with its
// BY line.
std::string ItemLabel(const ReportStore& store, const ReportStore::Item& item) {
  std::string label;
  const std::optional<ByGroup>* by;
  if (item.kind == ReportStore::Item::Table) {
    const ReportTable& t = store.Tables()[item.index];
    label = !t.title.empty() ? t.title : !t.contentsLabel.empty() ? t.contentsLabel : t.name;
    by = &t.by;
  } else {
    const ReportGraph& g = store.Graphs()[item.index];
    label = "Graph: " + (g.title.empty() ? g.name : g.title);
    by = &g.by;
  }
  // The BY line, when the item has one, is appended in parentheses after the label.
  if (*by && !(*by)->line.empty()) label += " (" + (*by)->line + ")";
  return label;
}

// The header: the script, the data sets read, when, and by what.
void RenderHeader(const HtmlRunInfo& run, std::string& out) {
  // Without a script name the heading falls back to a generic title, and the Script row below is
  // omitted.
  out += "<header class=\"report-header\">\n<h1>" +
         HtmlEscape(run.script.empty() ? "kav report" : "Report of " + run.script) +
         "</h1>\n<dl>\n";
  const auto row = [&](const char* term, const std::string& value) {
    out += std::string("<dt>") + term + "</dt><dd>" + HtmlEscape(value) + "</dd>\n";
  };
  if (!run.script.empty()) row("Script", run.script);
  std::string data;
  // Data set names are joined with ", " in the order they were read; an empty list shows "none".
  for (const std::string& d : run.dataSets) data += (data.empty() ? "" : ", ") + d;
  row("Data sets read", data.empty() ? "none" : data);
  if (!run.created.empty()) row("Run on", run.created);
  if (!run.producer.empty()) row("Produced by", run.producer);
  out += "</dl>\n</header>\n";
}

// A step's messages where its tables are: errors and warnings shown, notes folded away.
void RenderMessages(int step, const std::vector<const LogEntry*>& messages, std::string& out) {
  if (messages.empty()) return;
  // Every message below Warning is counted as a note for the folded block.
  const std::size_t notes = messages.size() - CountAtLeast(messages, Severity::Warning);
  out += "<div class=\"log\" id=\"" + StepId(step) + "-log\">\n";
  for (const LogEntry* e : messages) {
    // Errors and warnings come first, in log order, outside the <details>. Any non-note that is
    // not an Error gets the warning style.
    if (e->severity == Severity::Note) continue;
    out += std::string("<p class=\"log-") + (e->severity == Severity::Error ? "error" : "warning") +
           "\">" + HtmlEscape(FormatLogLine(*e)) + "</p>\n";
  }
  if (notes > 0) {
    out += "<details><summary>" + std::to_string(notes) + (notes == 1 ? " note" : " notes") +
           "</summary>\n";
    for (const LogEntry* e : messages) {
      if (e->severity == Severity::Note) {
        out += "<p class=\"log-note\">" + HtmlEscape(FormatLogLine(*e)) + "</p>\n";
      }
    }
    out += "</details>\n";
  }
  out += "</div>\n";
}

}  // namespace

// Repairs UTF-8 first, then escapes byte by byte. Multi-byte sequences pass through unchanged
// because all their bytes are at or above 0x80. Both quote kinds are escaped, so the result also
// serves in attribute values.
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

// Groups the items by step, numbers them, writes the optional header and contents, then one
// section per step. The pointers kept in StepPart and in ids point into `store` and `*run`, which
// must outlive the call.
std::string RenderHtml(const ReportStore& store, const RenderOptions& opts,
                       std::string_view pageTitle, const HtmlRunInfo* run) {
  // The steps in order, each with its printed items and its messages; messages outside any
  // step (step 0: global statements, the script's syntax) come first.
  struct StepPart {
    std::vector<const ReportStore::Item*> items;
    std::vector<const LogEntry*> messages;
    std::string name;
  };
  // std::map keeps steps in ascending number, so step 0 (messages outside any step) comes first.
  // Within a step, items keep their store order.
  std::map<int, StepPart> steps;
  for (const ReportStore::Item& item : store.Items()) {
    int step = 0;
    std::string proc;
    if (item.kind == ReportStore::Item::Table) {
      const ReportTable& t = store.Tables()[item.index];
      // Tables rejected by ShowTable (graph data without showGraphData) are neither numbered nor
      // listed; graphs are always kept.
      if (!ShowTable(t, opts)) continue;
      step = t.step;
      proc = t.procedure;
    } else {
      step = store.Graphs()[item.index].step;
      proc = store.Graphs()[item.index].procedure;
    }
    StepPart& part = steps[step];
    part.items.push_back(&item);
    // A step is named after its first procedure ("PROC " + procedure) until run->stepNames
    // overrides it below.
    if (part.name.empty() && !proc.empty()) part.name = "PROC " + proc;
  }
  if (run != nullptr) {
    // The log is added before the step names are applied, so a step that only wrote messages still
    // gets a section and can be renamed.
    for (const LogEntry& e : run->log) steps[e.step].messages.push_back(&e);
    for (const auto& [step, name] : run->stepNames) {
      if (auto it = steps.find(step); it != steps.end()) it->second.name = name;
    }
  }

  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>" + HtmlEscape(pageTitle) + "</title>\n<style>" + std::string(kStyle) +
         "</style>\n</head>\n<body>\n";
  if (run != nullptr) RenderHeader(*run, out);

  // Identifiers of the items, in order, shared by the contents and the sections.
  std::map<const ReportStore::Item*, std::string> ids;
  // Tables and graphs are numbered separately, in step order rather than store order: table,
  // graph, table gives table1, graph1, table2.
  std::size_t tables = 0, graphs = 0;
  for (const auto& [step, part] : steps) {
    for (const ReportStore::Item* item : part.items) {
      ids[item] = item->kind == ReportStore::Item::Table ? "table" + std::to_string(++tables)
                                                          : "graph" + std::to_string(++graphs);
    }
  }
  // Step 0 does not count toward kTocSteps. Example: steps 0, 1 and 2 give stepCount 2 > 1, so
  // contents are written; a single step with 7 items also gets them, since 7 > kTocItems.
  const int stepCount = static_cast<int>(steps.size()) - (steps.count(0) != 0 ? 1 : 0);
  if (stepCount > kTocSteps || tables + graphs > kTocItems) {
    out += "<nav class=\"toc\" id=\"contents\">\n<p class=\"toc-title\">Contents</p>\n<ol>\n";
    for (const auto& [step, part] : steps) {
      const std::size_t warnings = CountAtLeast(part.messages, Severity::Warning);
      out += "<li><a href=\"#" + StepId(step) + "\">" + HtmlEscape(StepHeading(step, part.name)) +
             "</a>";
      // The link targets the "-log" block that RenderMessages writes for a step with messages;
      // warnings > 0 means that block exists.
      if (warnings > 0) {
        out += " <a class=\"toc-log\" href=\"#" + StepId(step) + "-log\">" +
               std::to_string(warnings) + (warnings == 1 ? " message" : " messages") +
               " to read</a>";
      }
      if (!part.items.empty()) {
        out += "\n<ol>\n";
        for (const ReportStore::Item* item : part.items) {
          out += "<li><a href=\"#" + ids[item] + "\">" +
                 HtmlEscape(ItemLabel(store, *item)) + "</a></li>\n";
        }
        out += "</ol>\n";
      }
      out += "</li>\n";
    }
    out += "</ol>\n</nav>\n";
  }

  for (const auto& [step, part] : steps) {
    out += "<section class=\"step\" id=\"" + StepId(step) + "\">\n";
    out += "<h2 class=\"step-title\">" + HtmlEscape(StepHeading(step, part.name)) + "</h2>\n";
    RenderMessages(step, part.messages, out);
    // A fresh Page per section, so each step repeats its TITLE and BY lines at its top even when
    // the previous step had the same ones.
    Page page;
    for (const ReportStore::Item* item : part.items) {
      if (item->kind == ReportStore::Item::Table) {
        const ReportTable& t = store.Tables()[item->index];
        PageHead(page, t.step, t.titles, t.by, out);
        RenderTable(t, ids[item], opts, out);
      } else {
        const ReportGraph& g = store.Graphs()[item->index];
        PageHead(page, g.step, g.titles, g.by, out);
        // The SVG markup is inserted without escaping; only the name, path and caption are
        // escaped.
        out += "<figure class=\"graph\" id=\"" + ids[item] + "\" data-name=\"" +
               HtmlEscape(g.name) + "\" data-path=\"" + HtmlEscape(g.path) + "\">\n" + g.svg +
               "\n";
        if (!g.title.empty()) out += "<figcaption>" + HtmlEscape(g.title) + "</figcaption>\n";
        out += "</figure>\n";
      }
    }
    out += "</section>\n";
  }
  // Depends only on the numbered items, so a report with log messages but no table or graph still
  // ends with this line.
  if (tables + graphs == 0) out += "<p>No output.</p>\n";
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace kav::runtime
