// The finished output of a script run: every report table (columns, rows, notes, dynamic
// values, titles and BY group) and every graph, in the order they were produced. The report
// service fills it; the listing, HTML and JSON renderers read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kav::runtime {

enum class ColumnType { Integer, Double, Character };

// A column's display format: a name ("BEST", "PVALUE", "" for w.d, a user format), width and
// decimals (0 width = the format's default; decimals < 0 = not given).
struct ColumnFormat {
  std::string name;
  int width = 0;
  int decimals = -1;
  bool empty() const { return name.empty() && width == 0 && decimals < 0; }
};

// Parses "BEST", "BEST12.", "8.2", "PVALUE6.4", "DATE9." (upper-cases the name).
ColumnFormat ParseColumnFormat(std::string_view text);

struct ReportColumn {
  std::string name;
  std::string label;   // empty when none was given
  std::string group;   // header group, empty when none
  ColumnType type = ColumnType::Double;
  ColumnFormat format;
  int width = 0;       // character columns: the buffer width in bytes

  // The text shown as the column header: the label, or the name without one.
  const std::string& Header() const { return label.empty() ? name : label; }
  // Columns whose name starts with '_' are keys for programs: kept in the JSON, not printed.
  bool Hidden() const { return !name.empty() && name[0] == '_'; }
};

// A dynamic value of a table (title parts, graph settings, scalars).
struct DynamicValue {
  std::string name;
  std::variant<std::int64_t, double, std::string> value;
};

// One BY variable of a group: its raw value (number, NaN = missing, or text) and its
// formatted value.
struct ByValue {
  std::string name;
  std::variant<double, std::string> value;
  std::string formatted;
};

struct ByGroup {
  int index = 0;                 // 1-based number of the group in its step
  std::vector<ByValue> values;
  std::string line;              // the BY line as printed, e.g. "sex=1 ph_ecog=0"
};

// A finished table. Values are stored by column: integers and doubles in `numbers` (NaN =
// missing), character values (trailing blanks removed) in `texts`.
struct ReportTable {
  std::string name;              // "Concordance"
  std::string path;              // "Survroc.Concordance"
  std::string title;             // the table's own title
  std::string title2;            // the "Title2" dynamic value, when given
  std::string contentsLabel;
  std::vector<std::string> titles;  // TITLE lines of the step (empty lines dropped at the end)
  std::optional<ByGroup> by;
  int step = 0;
  std::string procedure;
  bool graphData = false;        // routed as data of a graph only (not printed)
  std::int64_t groupValue = 0;

  std::vector<ReportColumn> columns;
  struct ColumnData {
    std::vector<double> numbers;
    std::vector<std::string> texts;
  };
  std::vector<ColumnData> data;  // parallel to columns
  std::size_t rowCount = 0;
  std::vector<std::string> notes;
  std::vector<DynamicValue> dynamics;

  double Number(std::size_t row, std::size_t col) const { return data[col].numbers[row]; }
  const std::string& Text(std::size_t row, std::size_t col) const {
    return data[col].texts[row];
  }
  const DynamicValue* FindDynamic(std::string_view n) const;
  // The index of a column by name (case-insensitive), or -1.
  int FindColumn(std::string_view n) const;
};

// A graph: SVG markup placed in order with the tables (HTML report, .svg files).
struct ReportGraph {
  std::string name;              // "AUCPlot"
  std::string path;              // "Survroc.Graphics.AUCPlot"
  std::string title;
  std::string svg;               // a complete <svg> element
  std::vector<std::string> titles;
  std::optional<ByGroup> by;
  int step = 0;
  std::string procedure;
};

class ReportStore {
 public:
  struct Item {
    enum Kind { Table, Graph } kind;
    std::size_t index;  // into Tables() or Graphs()
  };

  void AddTable(ReportTable t);
  void AddGraph(ReportGraph g);
  const std::vector<ReportTable>& Tables() const { return tables_; }
  const std::vector<ReportGraph>& Graphs() const { return graphs_; }
  // Tables and graphs in the order they were produced.
  const std::vector<Item>& Items() const { return items_; }
  void Clear();

 private:
  std::vector<ReportTable> tables_;
  std::vector<ReportGraph> graphs_;
  std::vector<Item> items_;
};

}  // namespace kav::runtime
