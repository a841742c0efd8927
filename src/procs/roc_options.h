// The evaluation options shared by PROC SURVROC, HAZFIT and AFTFIT, mapped onto the
// procedure's option block: CONCORDANCE=, ROCOPTIONS(...), PLOTS=, NOPRINT, NOTABLES.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "records/proc_context.h"
#include "runtime/graphs/graph_templates.h"
#include "runtime/language/script_ast.h"

namespace kav::procs {

// An output data set named by OUTAUC= or OUTROC=: the name as written and where.
struct OutputName {
  std::string name;
  runtime::SourcePos pos;
};

// The option block with the storage its pointers refer to.
struct EvalOptions {
  RocInfo info{};
  RocTimes times{};
  std::vector<double> timeValues;
  std::string timesLabel;
  std::unique_ptr<OutputName> outAuc;
  std::unique_ptr<OutputName> outRoc;
  bool noPrint = false;
  bool noTables = false;
  bool anyRocOption = false;
  // PLOTS=AUC(...), AUCDIFF(...), ROC(...): presentation options by graph name.
  std::map<std::string, runtime::PlotOptions> plotOptions;
};

// Maps the evaluation options among `options`; any other option is passed to `other`, which
// returns false for an option it does not know either (then a StepError names it and lists
// the valid ones). Throws runtime::StepError for a bad value.
using OtherOption = std::function<bool(const runtime::OptionItem&)>;
// `ownOptions` lists the options `other` takes besides DATA= (e.g. "RESTORE=, BRIER(...)"), for
// the list of valid options in that message.
std::unique_ptr<EvalOptions> MapEvalOptions(const std::vector<runtime::OptionItem>& options,
                                            const std::string& procName,
                                            const std::string& ownOptions,
                                            const OtherOption& other);

}  // namespace kav::procs
