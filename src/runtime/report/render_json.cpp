// The JSON renderer: one object per table on a few lines, one row per line, so that documents
// diff well in script tests.
#include "runtime/report/render_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "runtime/report/render_format.h"

namespace kav::runtime {

std::string JsonString(std::string_view s) {
  const std::string valid = ValidUtf8(s);
  std::string out = "\"";
  for (char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// std::to_chars without a format gives the shortest text that reads back as the same double, e.g.
// 0.1 as "0.1" but 1000000 as "1e+06". The 64-byte buffer exceeds the longest such text.
std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {

// A double column with a format of no decimals (F, w.0) holds counts: written as integers, with
// no exponent, like the listing shows them.
bool WholeNumberFormat(const ColumnFormat& f) {
  return f.decimals == 0 && (f.name.empty() || f.name == "F");
}

// Whole values below 2^53 in magnitude print with %.0f, so 1000000 gives "1000000" instead of
// JsonNumber's "1e+06". Fractions, non-finite values and larger magnitudes, where doubles no
// longer hold every integer, fall back to JsonNumber.
std::string JsonCount(double v) {
  if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) >= 9007199254740992.0) {
    return JsonNumber(v);
  }
  char buf[32];
  // Mapping v == 0 to 0.0 turns -0.0 into 0, so a negative zero prints "0" rather than "-0".
  std::snprintf(buf, sizeof buf, "%.0f", v == 0 ? 0.0 : v);
  return buf;
}

const char* TypeName(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "integer";
    case ColumnType::Double: return "double";
    case ColumnType::Character: return "character";
  }
  // Reached only for a value outside the enumerators, since the switch covers each named one.
  return "double";
}

const char* SeverityName(Severity s) {
  switch (s) {
    case Severity::Note: return "note";
    case Severity::Warning: return "warning";
    case Severity::Error: return "error";
  }
  return "note";
}

// Keys are the BY variables in their order. A value is a JSON number when it holds a double,
// otherwise a string.
std::string ByObject(const std::optional<ByGroup>& by) {
  if (!by) return "null";
  std::string out = "{";
  for (std::size_t i = 0; i < by->values.size(); ++i) {
    const ByValue& v = by->values[i];
    if (i > 0) out += ", ";
    out += JsonString(v.name) + ": ";
    if (const double* d = std::get_if<double>(&v.value)) out += JsonNumber(*d);
    else out += JsonString(std::get<std::string>(v.value));
  }
  return out + "}";
}

// Writes every column, hidden ones included, and each row as an object keyed by column name in
// column order.
void Table(const ReportTable& t, std::string& out) {
  out += "    {\"name\": " + JsonString(t.name) + ", \"path\": " + JsonString(t.path) +
         ", \"title\": " + JsonString(t.title) + ",\n     \"by\": " + ByObject(t.by) +
         ",\n     \"columns\": [";
  for (std::size_t k = 0; k < t.columns.size(); ++k) {
    const ReportColumn& c = t.columns[k];
    out += k > 0 ? ",\n       " : "\n       ";
    out += "{\"name\": " + JsonString(c.name) + ", \"label\": " + JsonString(c.label) +
           ", \"type\": \"" + TypeName(c.type) + "\"}";
  }
  out += "],\n     \"rows\": [";
  for (std::size_t r = 0; r < t.rowCount; ++r) {
    out += r > 0 ? ",\n       {" : "\n       {";
    for (std::size_t k = 0; k < t.columns.size(); ++k) {
      const ReportColumn& c = t.columns[k];
      if (k > 0) out += ", ";
      out += JsonString(c.name) + ": ";
      switch (c.type) {
        case ColumnType::Character: out += JsonString(t.Text(r, k)); break;
        case ColumnType::Integer: {
          char buf[32];
          // Integer cells are cast to long long and printed without decimals or exponent.
          std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t.Number(r, k)));
          out += buf;
          break;
        }
        // Double columns whose format is unnamed or F with no decimals are written as counts; all
        // others use the shortest round-trip text.
        case ColumnType::Double: out += WholeNumberFormat(c.format) ? JsonCount(t.Number(r, k))
                                                                    : JsonNumber(t.Number(r, k));
          break;
      }
    }
    out += "}";
  }
  out += "],\n     \"notes\": [";
  for (std::size_t i = 0; i < t.notes.size(); ++i) {
    if (i > 0) out += ", ";
    out += JsonString(t.notes[i]);
  }
  out += "]}";
}

}  // namespace

// Writes every table in store order without consulting ShowTable, so graph data is included. The
// "graphs" member appears only when there are graphs, and the log follows with each entry's step.
// Empty arrays close as "[]" on one line.
std::string RenderJson(const ReportStore& store, const std::vector<LogEntry>& log) {
  std::string out = "{\n  \"tables\": [";
  const auto& tables = store.Tables();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    out += i > 0 ? ",\n" : "\n";
    Table(tables[i], out);
  }
  out += tables.empty() ? "],\n" : "\n  ],\n";
  if (!store.Graphs().empty()) {
    out += "  \"graphs\": [";
    for (std::size_t i = 0; i < store.Graphs().size(); ++i) {
      const ReportGraph& g = store.Graphs()[i];
      out += i > 0 ? ",\n    " : "\n    ";
      out += "{\"name\": " + JsonString(g.name) + ", \"path\": " + JsonString(g.path) +
             ", \"title\": " + JsonString(g.title) + ", \"by\": " + ByObject(g.by) + "}";
    }
    out += "\n  ],\n";
  }
  out += "  \"log\": [";
  for (std::size_t i = 0; i < log.size(); ++i) {
    const LogEntry& e = log[i];
    out += i > 0 ? ",\n    " : "\n    ";
    out += "{\"catalog\": " + std::to_string(e.catalog) + ", \"number\": " +
           std::to_string(e.number) + ", \"severity\": \"" + SeverityName(e.severity) +
           "\", \"text\": " + JsonString(e.text) + ", \"step\": " + std::to_string(e.step) + "}";
  }
  out += log.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

}  // namespace kav::runtime
