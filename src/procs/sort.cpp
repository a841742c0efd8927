// PROC SORT DATA= OUT=; BY [DESCENDING] var ...; — a stable sort of the rows by the BY
// variables (missing values lowest, DESCENDING per variable), written atomically: a failed
// sort leaves the output as it was. O(n log n) comparisons on a row index.
#include "procs/sort.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "runtime/data/by_groups.h"
#include "runtime/data/data_error.h"
#include "runtime/data/output_dataset.h"

namespace kav::procs {

using runtime::OptionItem;
using runtime::OptionValue;
using runtime::StepError;

namespace {

// A data set name as written: a quoted value is a path for ResolveNameOrPath.
std::string NameOf(const OptionValue& v) {
  // A String value is put back in single quotes and any other kind passes through unchanged: a
  // String value with text data/a.csv gives 'data/a.csv', and the word WORK.A stays WORK.A.
  return v.kind == OptionValue::Kind::String ? "'" + v.text + "'" : v.text;
}

// Points into the ProcStep it was prepared from, so it is valid only while that step lives; a null
// out means the sorted rows go back to DATA=.
struct SortRequest {
  const OptionValue* data = nullptr;
  const OptionValue* out = nullptr;
  const runtime::ByStatement* by = nullptr;
};

// Shared by the check pass and the run, so both raise the same errors. A repeated DATA= or OUT=
// keeps the last one, and DATA or OUT written without a value falls to the unknown-option error.
SortRequest Prepare(const runtime::ProcStep& step) {
  const OptionValue* data = nullptr;
  const OptionValue* out = nullptr;
  for (const OptionItem& o : step.options) {
    if (o.Is("DATA") && o.value) {
      data = &*o.value;
    } else if (o.Is("OUT") && o.value) {
      out = &*o.value;
    } else {
      throw StepError(o.pos, "unknown option " + o.upper + " in PROC SORT; valid: DATA=, OUT=.");
    }
  }
  if (data == nullptr) throw StepError(step.proc.pos, "PROC SORT needs DATA=.");
  const runtime::ByStatement* by = nullptr;
  runtime::SourcePos byPos = step.proc.pos;
  // With several BY statements the last one is used, and its position is where a NOTSORTED error
  // points.
  for (const auto& st : step.statements) {
    if (const auto* b = std::get_if<runtime::ByStatement>(&st.body)) {
      by = b;
      byPos = st.head.pos;
    }
  }
  if (by == nullptr || by->vars.empty()) {
    throw StepError(step.proc.pos, "PROC SORT needs a BY statement naming the sort keys.");
  }
  if (by->notSorted) throw StepError(byPos, "NOTSORTED has no meaning in PROC SORT.");
  return SortRequest{data, out, by};
}

}  // namespace

void CheckSort(runtime::Session&, const runtime::ProcStep& step) { Prepare(step); }

int RunSort(runtime::Session& s, const runtime::ProcStep& step) {
  // Validated again here, so a run does not depend on the check pass having happened.
  const auto [data, out, by] = Prepare(step);

  runtime::Libraries& libs = s.libraries();
  const auto names = s.runtime().options().validVarName == 1 ? runtime::ValidVarName::Any
                                                             : runtime::ValidVarName::V7;
  std::shared_ptr<runtime::DataTable> table;
  runtime::MemberRef target;
  // Reading, resolving and the writability check all happen before any sorting. A failure in any
  // of them is reported at OUT= when it is given, else at DATA=.
  try {
    table = libs.Read(libs.ResolveNameOrPath(NameOf(*data)), names);
    target = libs.ResolveNameOrPath(NameOf(out != nullptr ? *out : *data));
    runtime::Libraries::RequireWritable(target);
  } catch (const runtime::DataError& e) {
    throw StepError(out != nullptr ? out->pos : data->pos, e.what());
  }

  struct Key {
    int index;
    bool numeric;
    bool descending;
  };
  std::vector<Key> keys;
  for (const auto& v : by->vars) {
    const int idx = table->Find(v.var.text);
    if (idx < 0) {
      throw StepError(v.var.pos, "the BY variable " + v.var.text + " is not in the data set " +
                                     table->Name() + ".");
    }
    keys.push_back({idx, table->Var(idx).type == runtime::kNumeric, v.descending});
  }
  // Only row numbers are sorted. stable_sort keeps rows with equal keys in their input order, so
  // ties are never reordered.
  std::vector<std::int64_t> order(static_cast<std::size_t>(table->Rows()));
  std::iota(order.begin(), order.end(), std::int64_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    for (const Key& k : keys) {
      const int c = k.numeric ? runtime::CompareNumbers(table->Num(k.index, a), table->Num(k.index, b))
                              : runtime::CompareTexts(table->Text(k.index, a), table->Text(k.index, b));
      // The first key that differs decides: ascending puts a first when c < 0, DESCENDING when c >
      // 0. Rows equal on every key return false, as a strict ordering needs.
      if (c != 0) return k.descending ? c > 0 : c < 0;
    }
    return false;
  });

  // The output has the input table's variables in its order, written with ValidVarName::Any
  // whatever setting the input was read with.
  runtime::OutputDataset output(target, table->Vars(), runtime::ValidVarName::Any);
  std::vector<host::OutValue> row(static_cast<std::size_t>(table->VarCount()));
  for (const std::int64_t r : order) {
    for (int j = 0; j < table->VarCount(); ++j) {
      row[static_cast<std::size_t>(j)] =
          table->Var(j).type == runtime::kNumeric ? host::OutValue(table->Num(j, r))
                                                  : host::OutValue(table->Text(j, r));
    }
    output.AddRow(row.data(), static_cast<int>(row.size()));
  }
  output.Commit();
  s.Note("The data set " + target.displayName + " has " + std::to_string(table->Rows()) +
         " observations and " + std::to_string(table->VarCount()) + " variables.");
  return 0;
}

}  // namespace kav::procs
