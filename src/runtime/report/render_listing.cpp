// The listing renderer. Column width = the widest value, and at least the longest word of the
// label (labels wrap onto several header lines, bottom-aligned). Numbers are right-aligned,
// texts left-aligned. A table wider than the line first narrows (and wraps) its character
// columns, then splits its columns into panels printed one after another, each panel after the
// first led by the row-label columns again.
#include "runtime/report/render_listing.h"

#include <algorithm>

namespace kav::runtime {

namespace {

constexpr int kGap = 3;  // blanks between columns

std::string Centered(const std::string& s, int lineSize) {
  const int pad = std::max(0, (lineSize - static_cast<int>(s.size())) / 2);
  return std::string(static_cast<std::size_t>(pad), ' ') + s;
}

void CenteredLines(const std::string& text, int lineSize, std::string& out) {
  for (const std::string& l : WrapText(text, lineSize)) out += Centered(l, lineSize) + "\n";
}

std::string Pad(const std::string& s, int width, bool right) {
  const int fill = std::max(0, width - static_cast<int>(s.size()));
  const std::string blanks(static_cast<std::size_t>(fill), ' ');
  return right ? blanks + s : s + blanks;
}

void RightTrimLine(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

int LongestWord(const std::string& s) {
  int best = 0, cur = 0;
  for (char c : s) {
    cur = c == ' ' ? 0 : cur + 1;
    best = std::max(best, cur);
  }
  return best;
}

struct Col {
  std::size_t index;
  bool right;
  int width;
  std::vector<std::string> cells;
};

void RenderPanel(const ReportTable& t, const std::vector<Col>& cols, int lineSize,
                 std::string& out) {
  int total = 0;
  for (const Col& c : cols) total += c.width;
  total += kGap * static_cast<int>(cols.size() - 1);
  const std::string indent(static_cast<std::size_t>(std::max(0, (lineSize - total) / 2)), ' ');

  // Header groups: a centered name over a run of columns that share it.
  bool groups = false;
  for (const Col& c : cols) groups = groups || !t.columns[c.index].group.empty();
  if (groups) {
    std::string line = indent;
    for (std::size_t i = 0; i < cols.size();) {
      const std::string& g = t.columns[cols[i].index].group;
      std::size_t j = i;
      int span = 0;
      while (j < cols.size() && t.columns[cols[j].index].group == g) {
        span += cols[j].width + (j > i ? kGap : 0);
        ++j;
      }
      if (i > 0) line += std::string(kGap, ' ');
      if (g.empty()) {
        line += std::string(static_cast<std::size_t>(span), ' ');
      } else {
        std::string label = " " + g + " ";
        if (static_cast<int>(label.size()) > span) label = g.substr(0, static_cast<std::size_t>(span));
        const int left = (span - static_cast<int>(label.size())) / 2;
        const int right = span - static_cast<int>(label.size()) - left;
        line += std::string(static_cast<std::size_t>(left), '-') + label +
                std::string(static_cast<std::size_t>(right), '-');
      }
      i = j;
    }
    RightTrimLine(line);
    out += line + "\n";
  }

  // Column headers, bottom-aligned.
  std::vector<std::vector<std::string>> heads;
  std::size_t depth = 0;
  for (const Col& c : cols) {
    heads.push_back(WrapText(t.columns[c.index].Header(), c.width));
    depth = std::max(depth, heads.back().size());
  }
  for (std::size_t l = 0; l < depth; ++l) {
    std::string line = indent;
    for (std::size_t k = 0; k < cols.size(); ++k) {
      if (k > 0) line += std::string(kGap, ' ');
      const std::size_t skip = depth - heads[k].size();
      line += Pad(l >= skip ? heads[k][l - skip] : "", cols[k].width, cols[k].right);
    }
    RightTrimLine(line);
    out += line + "\n";
  }

  // Rows; a character cell longer than its column wraps onto continuation lines.
  for (std::size_t r = 0; r < t.rowCount; ++r) {
    std::vector<std::vector<std::string>> parts;
    std::size_t lines = 1;
    for (const Col& c : cols) {
      const std::string& cell = c.cells[r];
      if (static_cast<int>(cell.size()) <= c.width) {
        parts.push_back({cell});
      } else {
        parts.push_back(WrapText(cell, c.width));
      }
      lines = std::max(lines, parts.back().size());
    }
    for (std::size_t l = 0; l < lines; ++l) {
      std::string line = indent;
      for (std::size_t k = 0; k < cols.size(); ++k) {
        if (k > 0) line += std::string(kGap, ' ');
        line += Pad(l < parts[k].size() ? parts[k][l] : "", cols[k].width, cols[k].right);
      }
      RightTrimLine(line);
      out += line + "\n";
    }
  }
}

}  // namespace

void ListingRenderer::Render(const ReportTable& t, std::string& out) {
  const int lineSize = std::clamp(opts_.lineSize, 40, 1000);

  const bool newPage = !started_ || t.step != lastStep_ || t.titles != lastTitles_ ||
                       (t.by ? t.by->index : 0) != lastBy_;
  if (newPage) {
    if (started_) out += "\n";
    for (const std::string& title : t.titles) {
      if (title.empty()) out += "\n";
      else CenteredLines(ValidUtf8(title), lineSize, out);
    }
    if (!t.titles.empty()) out += "\n";
    if (t.by && !t.by->line.empty()) {
      const std::string label = " " + t.by->line + " ";
      const int dashes = std::max(2, lineSize - static_cast<int>(label.size()));
      out += std::string(static_cast<std::size_t>(dashes / 2), '-') + label +
             std::string(static_cast<std::size_t>(dashes - dashes / 2), '-') + "\n\n";
    }
    started_ = true;
    lastStep_ = t.step;
    lastTitles_ = t.titles;
    lastBy_ = t.by ? t.by->index : 0;
  }

  if (!t.title.empty()) CenteredLines(t.title, lineSize, out);
  if (!t.title2.empty()) CenteredLines(t.title2, lineSize, out);
  if (!t.title.empty() || !t.title2.empty()) out += "\n";

  std::vector<Col> cols;
  for (std::size_t k = 0; k < t.columns.size(); ++k) {
    const ReportColumn& c = t.columns[k];
    if (c.Hidden()) continue;
    Col col{k, c.type != ColumnType::Character, 0, FormatColumn(t, k, opts_)};
    int data = 0;
    for (const std::string& s : col.cells) data = std::max(data, static_cast<int>(s.size()));
    const int label = static_cast<int>(c.Header().size());
    col.width = std::max({data, LongestWord(c.Header()), (label + 2) / 3, 1});
    col.width = std::min(col.width, lineSize);
    cols.push_back(std::move(col));
  }

  // Narrow the widest character column while the table is wider than the line; keep at least
  // 12 characters (and the longest word of the label).
  auto totalWidth = [&](std::size_t from, std::size_t to) {
    int w = 0;
    for (std::size_t i = from; i < to; ++i) w += cols[i].width + (i > from ? kGap : 0);
    return w;
  };
  while (!cols.empty() && totalWidth(0, cols.size()) > lineSize) {
    Col* widest = nullptr;
    for (Col& c : cols) {
      const int floor = std::max(12, LongestWord(t.columns[c.index].Header()));
      if (!c.right && c.width > floor && (widest == nullptr || c.width > widest->width)) widest = &c;
    }
    if (widest == nullptr) break;
    --widest->width;
  }

  // Panels of columns that fit the line. The leading character columns name the rows
  // (parameter, level, source); every later panel repeats them, so a value is never printed
  // apart from its row's name. They are repeated only while they leave at least half the line
  // to the other columns.
  std::size_t labels = 0;
  while (labels < cols.size() && !cols[labels].right) ++labels;
  if (labels == cols.size() || totalWidth(0, labels) + kGap > lineSize / 2) labels = 0;
  const int labelWidth = labels > 0 ? totalWidth(0, labels) + kGap : 0;
  std::size_t first = 0;
  bool firstPanel = true;
  while (first < cols.size()) {
    const int room = firstPanel ? lineSize : lineSize - labelWidth;
    std::size_t last = first + 1;
    while (last < cols.size() && totalWidth(first, last + 1) <= room) ++last;
    if (!firstPanel) out += "\n";
    std::vector<Col> panel;
    if (!firstPanel) panel.assign(cols.begin(), cols.begin() + static_cast<std::ptrdiff_t>(labels));
    panel.insert(panel.end(), cols.begin() + static_cast<std::ptrdiff_t>(first),
                 cols.begin() + static_cast<std::ptrdiff_t>(last));
    RenderPanel(t, panel, lineSize, out);
    firstPanel = false;
    first = last;
  }

  if (!t.notes.empty()) {
    out += "\n";
    for (const std::string& note : t.notes) {
      for (const std::string& l : WrapText(note, lineSize)) out += l + "\n";
    }
  }
  out += "\n";
}

std::string RenderListing(const ReportStore& store, const RenderOptions& opts) {
  ListingRenderer r(opts);
  std::string out;
  for (const ReportStore::Item& item : store.Items()) {
    if (item.kind != ReportStore::Item::Table) continue;
    const ReportTable& t = store.Tables()[item.index];
    if (ShowTable(t, opts)) r.Render(t, out);
  }
  return out;
}

}  // namespace kav::runtime
