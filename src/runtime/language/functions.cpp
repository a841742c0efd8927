// The table of DATA step functions.
#include "runtime/language/functions.h"

namespace kav::runtime {

namespace {

// Short aliases so that each row of the table below fits on one line.
constexpr ValueType N = ValueType::Numeric;
constexpr ValueType C = ValueType::Character;
constexpr ValueType A = ValueType::Any;

// Each row gives name, minArgs, maxArgs, first-argument type, type of the later arguments and
// result type. A maxArgs of -1 (MAX, MEAN, MIN, N, NMISS, SUM) sets no upper bound. SUBSTR takes a
// Character string, then one or two Numeric positions. FunctionNames repeats these names by hand,
// so a new row also needs its name added there.
constexpr FunctionInfo kFunctions[] = {
    {"ABS", 1, 1, N, N, N},     {"CEIL", 1, 1, N, N, N},      {"EXP", 1, 1, N, N, N},
    {"FLOOR", 1, 1, N, N, N},   {"INT", 1, 1, N, N, N},       {"LENGTH", 1, 1, C, C, N},
    {"LOG", 1, 1, N, N, N},     {"LOG10", 1, 1, N, N, N},     {"LOWCASE", 1, 1, C, C, C},
    {"MAX", 1, -1, N, N, N},    {"MEAN", 1, -1, N, N, N},     {"MIN", 1, -1, N, N, N},
    {"MISSING", 1, 1, A, A, N}, {"N", 1, -1, N, N, N},        {"NMISS", 1, -1, N, N, N},
    {"ROUND", 1, 2, N, N, N},   {"SQRT", 1, 1, N, N, N},      {"STRIP", 1, 1, C, C, C},
    {"SUBSTR", 2, 3, C, N, C},  {"SUM", 1, -1, N, N, N},      {"TRIM", 1, 1, C, C, C},
    {"UPCASE", 1, 1, C, C, C},
};

}  // namespace

// Linear scan with an exact, case-sensitive comparison against the upper-case table names, so the
// caller must upper-case first (ParsePrimary passes the token's upper form). The pointer returned
// points into the static table and stays valid for the whole run.
const FunctionInfo* FindFunction(std::string_view upperName) {
  for (const FunctionInfo& f : kFunctions) {
    if (upperName == f.name) return &f;
  }
  return nullptr;
}

// A fixed string in table order, used in the unknown-function message.
const char* FunctionNames() {
  return "ABS, CEIL, EXP, FLOOR, INT, LENGTH, LOG, LOG10, LOWCASE, MAX, MEAN, MIN, MISSING, N, "
         "NMISS, ROUND, SQRT, STRIP, SUBSTR, SUM, TRIM, UPCASE";
}

}  // namespace kav::runtime
