// The table of a procedure of our host, made through the one table API of the module: rows
// are collected as cells, then the table is declared, filled and closed through the table
// builder (tables/table_builder.h) over the report service, with its title, labels and notes
// from the message catalog.
#pragma once

#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "host/host.h"

namespace kav::procs {

using Cell = std::variant<double, std::string>;

// The text of a message of the procedure's catalog (1054) with its arguments substituted,
// e.g. CatalogText(fit_text::kLabelLowerCL, {95}) is "95% Lower Limit".
std::string CatalogText(int number, std::initializer_list<host::MsgArg> args = {});

// Columns are declared in display order, each with its label given as a catalog message
// (0: no label) or as a ready text (a label that is data, such as a parameter name, or a
// message with arguments), and a display format ("10.4", "PVALUE6.4", "BEST12."; empty: the
// renderers' default). A cell of the wrong kind, or a missing one, is a missing number or a
// blank text; integer columns hold counts, which a table never leaves missing (a missing or
// non-finite count shows as 0, one past 32 bits as the largest 32-bit count).
class ProcTable {
 public:
  ProcTable(std::string name, int titleMsg) : name_(std::move(name)), titleMsg_(titleMsg) {}
  ProcTable(std::string name, std::string title) : name_(std::move(name)), title_(std::move(title)) {}

  ProcTable& Text(std::string name, int labelMsg = 0) { return Add(Kind::Text, std::move(name), labelMsg, {}, {}); }
  ProcTable& Int(std::string name, int labelMsg = 0) { return Add(Kind::Int, std::move(name), labelMsg, {}, {}); }
  ProcTable& Num(std::string name, int labelMsg = 0, std::string format = {}) {
    return Add(Kind::Num, std::move(name), labelMsg, {}, std::move(format));
  }
  ProcTable& NumLabelled(std::string name, std::string label, std::string format = {}) {
    return Add(Kind::Num, std::move(name), 0, std::move(label), std::move(format));
  }
  void Row(std::vector<Cell> cells) { rows_.push_back(std::move(cells)); }
  void Note(std::string text) { notes_.push_back(std::move(text)); }
  // The table is the data of a graph rendered after it: kept for the graph, never listed.
  ProcTable& GraphData() {
    graphData_ = true;
    return *this;
  }

  // Routes the table to "part1.<name>" and writes it; nothing when `print` is false or no
  // report service runs. A method the report service refuses ends the step (zrvxexit).
  void Commit(const char* part1, bool print);

 private:
  enum class Kind { Text, Int, Num };
  struct Column {
    Kind kind;
    std::string name;
    int labelMsg;
    std::string label;
    std::string format;
  };
  ProcTable& Add(Kind kind, std::string name, int labelMsg, std::string label, std::string format) {
    columns_.push_back(Column{kind, std::move(name), labelMsg, std::move(label), std::move(format)});
    return *this;
  }

  std::string name_;
  int titleMsg_ = 0;
  std::string title_;
  std::vector<Column> columns_;
  std::vector<std::vector<Cell>> rows_;
  std::vector<std::string> notes_;
  bool graphData_ = false;
};

}  // namespace kav::procs
