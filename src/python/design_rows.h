// Design rows of a fitting model for a host program (kav.dask): the model of CLASS and MODEL
// statements is levelized on one data set exactly as PROC HAZFIT levelizes its input, and the
// design rows of the rows of another data set are read with that levelization. The distributed
// Cox fit levelizes on the distinct CLASS values of the whole data (gathered in one pass, in
// order of first appearance) and reads each partition's design rows here, so that its columns
// are those of the single-machine fit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "procs/fit_step.h"
#include "python/script_run.h"
#include "runtime/data/memory_dataset.h"

namespace kav::python {

struct DesignRequest {
  // The CLASS and MODEL statements (and FORMAT, LABEL) of the model, as a HAZFIT step has them.
  std::string statements;
  std::shared_ptr<const runtime::MemoryDataSet> levels;  // the data the levels come from
  std::shared_ptr<const runtime::MemoryDataSet> rows;    // the rows to read; same columns
};

struct DesignResult {
  bool ok = false;
  std::string error;                       // why not, with the run's error messages
  std::vector<std::string> names, labels;  // the parameters, as ParameterEstimates names them
  std::vector<double> x;                   // rows x parameters, row-major; NaN rows: not usable
  std::size_t rows = 0;
};

// Runs under the script runs' lock (the host's state is per process).
DesignResult DesignRows(const DesignRequest& request);

// PROC HAZFIT's tables of fits made elsewhere: `request.script` is a HAZFIT step over the
// levelizing sample, run with the given fit of each BY group (procs::RunHazfitGiven).
ScriptResult GivenFitTables(ScriptRequest request, std::vector<procs::GivenCoxFit> fits);

}  // namespace kav::python
