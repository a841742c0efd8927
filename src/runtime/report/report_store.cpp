// The report store: finished tables and graphs in production order, and column formats.
#include "runtime/report/report_store.h"
#include "runtime/data/var_names.h"

#include <cctype>

namespace kav::runtime {

namespace {

// Reads a run of digit characters as a decimal number and clamps it at 1000000 so a long width or
// decimals field cannot overflow; callers pass only digits, e.g. "12" gives 12.
int ParseDigits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    if (v > 1000000) return 1000000;
  }
  return v;
}

}  // namespace

// Trims blanks and splits at the last dot: the digits after it are the decimals, the trailing
// digits before it the width, and the rest the upper-cased name. So "pvalue6.4" gives PVALUE, 6,
// 4; "8.2" gives an empty name, 8, 2; "BEST12." keeps decimals at -1.
ColumnFormat ParseColumnFormat(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  ColumnFormat f;
  std::string_view head = text;
  const std::size_t dot = text.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view dec = text.substr(dot + 1);
    bool digits = true;
    for (char c : dec) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    // If the text after the dot is not all digits, the whole trimmed text becomes the name as
    // written, with the default width and no decimals.
    if (!digits) return ColumnFormat{std::string(text), 0, -1};
    if (!dec.empty()) f.decimals = ParseDigits(dec);
    head = text.substr(0, dot);
  }
  std::size_t w = head.size();
  while (w > 0 && std::isdigit(static_cast<unsigned char>(head[w - 1]))) --w;
  if (w < head.size()) f.width = ParseDigits(head.substr(w));
  for (char c : head.substr(0, w)) {
    f.name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return f;
}

const DynamicValue* ReportTable::FindDynamic(std::string_view n) const {
  for (const DynamicValue& d : dynamics) {
    if (NamesEqual(d.name, n)) return &d;
  }
  return nullptr;
}

int ReportTable::FindColumn(std::string_view n) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (NamesEqual(columns[i].name, n)) return static_cast<int>(i);
  }
  return -1;
}

void ReportStore::AddTable(ReportTable t) {
  // The index is taken before the push, so it is the new entry's position in tables_.
  items_.push_back({Item::Table, tables_.size()});
  tables_.push_back(std::move(t));
}

void ReportStore::AddGraph(ReportGraph g) {
  items_.push_back({Item::Graph, graphs_.size()});
  graphs_.push_back(std::move(g));
}

void ReportStore::Clear() {
  tables_.clear();
  graphs_.clear();
  items_.clear();
}

}  // namespace kav::runtime
