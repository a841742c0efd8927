// ProcTable: the collected rows of a procedure's table written through the table builder.
#include "procs/proc_table.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>

#include "host/messages.h"
#include "runtime/core/message_catalog.h"
#include "runtime/report/report_service.h"
#include "tables/table_builder.h"

namespace kav::procs {

// Formats catalog message `number` with the arguments viewed as a span over the initializer list's
// own storage. That storage lives only for this call, which is enough because the result comes
// back as a string.
std::string CatalogText(int number, std::initializer_list<host::MsgArg> args) {
  return runtime::FormatMessage(host::kProcCatalog, number, std::span<const host::MsgArg>(args.begin(), args.size()));
}

namespace {

// Passes the string's bytes and its explicit length, so no terminator is relied on.
host::ReportText* TextOf(const std::string& s) { return host::rvxtxt(s.data(), static_cast<int>(s.size())); }

}  // namespace

void ProcTable::Commit(const char* part1, bool print) {
  runtime::ReportService* svc = runtime::ReportService::Current();
  if (!print || svc == nullptr) return;
  TableBuilder tb{};
  tb.report = svc->Handle();
  // A catalog title is passed as its negated message number with no text, a ready title as text
  // with number 0; a positive `titleMsg_` wins over `title_`.
  if (titleMsg_ > 0) {
    zrsktblSetUpTable(&tb, nullptr, nullptr, -titleMsg_, name_.c_str(), 0);
  } else {
    zrsktblSetUpTable(&tb, TextOf(title_), nullptr, 0, name_.c_str(), 0);
  }
  // The builder reads a row from buffers bound to the columns: one number per numeric column,
  // and per text column a buffer as wide as its widest value (the service trims the blanks).
  const std::size_t ncol = columns_.size();
  // One slot per column in each buffer, so index k serves column k whatever its kind; only the
  // slot matching the column's kind is bound to the builder.
  std::vector<double> numbers(ncol, 0.0);
  std::vector<std::int32_t> ints(ncol, 0);
  // A deque keeps its elements in place on emplace_back, so the buffer addresses already bound to
  // earlier text columns stay valid as later ones are added.
  std::deque<std::string> texts;
  std::vector<std::string*> textOf(ncol, nullptr);
  for (std::size_t k = 0; k < ncol; ++k) {
    const Column& c = columns_[k];
    host::ReportText* label = c.labelMsg > 0 ? host::rvxmsg(host::kProcCatalog, c.labelMsg)
                              : !c.label.empty() ? TextOf(c.label)
                                                 : nullptr;
    const char* format = c.format.empty() ? nullptr : c.format.c_str();
    switch (c.kind) {
      case Kind::Num:
        zrsktblAddColumnF(&tb, host::kRvxColDouble, 0, &numbers[k], label, c.name.c_str(), format);
        break;
      case Kind::Int:
        zrsktblAddColumnF(&tb, host::kRvxColInteger, 0, &ints[k], label, c.name.c_str(), format);
        break;
      case Kind::Text: {
        // Width starts at 1 so a text column with no text values still gets a one-byte buffer;
        // values "ab" and "abcde" in a column give width 5.
        std::size_t width = 1;
        for (const auto& r : rows_) {
          if (k < r.size()) {
            if (const auto* s = std::get_if<std::string>(&r[k])) width = std::max(width, s->size());
          }
        }
        textOf[k] = &texts.emplace_back(width, ' ');
        zrsktblAddColumnF(&tb, host::kRvxColCharacter, static_cast<int>(width), textOf[k]->data(), label,
                          c.name.c_str(), format);
        break;
      }
    }
  }
  // Initialised only after every column is bound; rows are then put through the bound buffers.
  zrsktblInit(&tb);
  // Routes output to "part1.<name>"; the last argument is 1 only for a table marked with
  // GraphData.
  zrsktblOutG(&tb, (std::string(part1) + "." + name_).c_str(), nullptr, static_cast<std::int16_t>(graphData_ ? 1 : 0));
  for (const auto& r : rows_) {
    for (std::size_t k = 0; k < ncol; ++k) {
      const Cell* cell = k < r.size() ? &r[k] : nullptr;
      const double* x = cell != nullptr ? std::get_if<double>(cell) : nullptr;
      switch (columns_[k].kind) {
        // A missing cell, or text in a numeric column, becomes NaN, the missing number.
        case Kind::Num: numbers[k] = x != nullptr ? *x : std::nan(""); break;
        // Out-of-range counts are clamped, so 3e9 shows as 2147483647; NaN, infinities, text and
        // missing cells show as 0.
        case Kind::Int: ints[k] = x != nullptr && std::isfinite(*x) ? static_cast<std::int32_t>(std::clamp(*x, -2147483647.0, 2147483647.0)) : 0; break;
        case Kind::Text: {
          std::string& buf = *textOf[k];
          // Blanked before each row so a shorter value does not keep the tail of the previous one;
          // "abcde" followed by "ab" would otherwise show "abcde".
          std::fill(buf.begin(), buf.end(), ' ');
          if (const auto* s = cell != nullptr ? std::get_if<std::string>(cell) : nullptr) {
            // No terminator is written; the buffer was sized to the widest value of this column
            // over all rows, so the copy fits.
            std::memcpy(buf.data(), s->data(), s->size());
          }
          break;
        }
      }
    }
    // The builder reads the bound buffers at this call, so each row's values must all be in place
    // before it.
    zrsktblPut(&tb);
  }
  // Notes follow the last row and precede closing the table.
  for (const std::string& n : notes_) zrsktblAddNote(&tb, TextOf(n));
  zrsktblClose(&tb);
}

}  // namespace kav::procs
