// The graph service as the procedure sees it: a graph is rendered from a template, a graph
// name, a description, a label and a list of dynamic variables, with the most recently routed
// table of the step (normally a table routed as graph data) as its data.
#pragma once

#include <cstdint>
#include <string_view>

namespace kav::host {

// A dynamic variable of a graph: a name and a text, a double or an integer value.
struct GraphVar {
  enum Kind : std::uint8_t { Text, Double, Integer } kind = Text;
  std::string_view name;
  std::string_view text;
  double d = 0;
  std::int64_t i = 0;

  static GraphVar Str(std::string_view n, std::string_view v) {
    GraphVar g;
    g.name = n;
    g.text = v;
    return g;
  }
  static GraphVar Num(std::string_view n, double v) {
    GraphVar g;
    g.kind = Double;
    g.name = n;
    g.d = v;
    return g;
  }
  static GraphVar Int(std::string_view n, std::int64_t v) {
    GraphVar g;
    g.kind = Integer;
    g.name = n;
    g.i = v;
    return g;
  }
};

struct GraphOps {
  // Opens a group of graphs (a heading in the report); closeGroup ends it.
  int (*openGroup)(std::string_view name, std::string_view description);
  int (*closeGroup)();
  // Renders one graph. templatePath ends with the template name ("...Graphics.AUCPlot",
  // "Graphics.ROCPlot", "Graphics.ROCPanel", "Graphics.ROCPanel2"). Returns 0, or non-zero when
  // the template is unknown or the data table lacks a column the variables name (the service
  // logs why).
  int (*render)(std::string_view templatePath, std::string_view graphName,
                std::string_view description, std::string_view label, const GraphVar* vars,
                int nvars);
};

}  // namespace kav::host
