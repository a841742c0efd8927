// The DATA step: reads one data set row by row, runs the step's statements on each row and
// writes the rows it keeps to one output data set; and the data set options of a procedure's
// input (DATA=name(WHERE=(...) KEEP= DROP= RENAME=(...))), which share its expressions.
#pragma once

#include <memory>

#include "runtime/data/dataset.h"
#include "runtime/language/script_ast.h"

namespace kav::runtime {

class Session;

// Runs a DATA step. Returns 0, or throws StepError (with the line and column of the fault) or
// DataError; the output data set is then not written and an earlier one stays as it was.
// Missing values: an arithmetic operation or function with a missing operand gives missing
// (a note counts the occurrences per place); division by zero, LOG of a number that is not
// positive, SQRT of a negative number and results too large for a double give missing with a
// note, never NaN or infinity in the data. Comparisons order missing below every number.
int RunDataStep(Session& s, const DataStep& step);

// The rows and columns of `table` that `options` keep, as a new table of the same name: KEEP=
// and DROP= first, then RENAME=, then WHERE= on the renamed columns. Throws StepError for a
// name that is not in the table or an expression that does not fit its columns.
std::shared_ptr<DataTable> ApplyDatasetOptions(Session& s, const DataTable& table,
                                               const DatasetOptions& options);

}  // namespace kav::runtime
