// What every module-driving step shares: the input data set with the step's FORMAT and LABEL
// attributes, the MODEL/ROC/BY/FREQ statements resolved against it, the statement records the
// procedure reads, and the drive of the procedure through its operations vector, BY group by
// BY group.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "records/proc_context.h"
#include "procs/roc_options.h"
#include "runtime/data/by_groups.h"
#include "runtime/data/dataset.h"
#include "runtime/data/host_data_ops.h"
#include "runtime/session.h"

namespace kav::procs {

// The input of a step: DATA= read once, viewed with the step's attributes, split by BY.
struct StepInput {
  std::shared_ptr<runtime::DataTable> table;
  std::unique_ptr<runtime::DataView> view;
  runtime::BySpec by;
  std::unique_ptr<runtime::ByGroups> groups;
  std::unique_ptr<host::DataSet> hostData;
  int freqVar = 0;  // 1-based, 0 = none
  // What the graphs call the time axis and the predictors: the labels (LABEL statement, else
  // the data set's) of the MODEL statement's time variable and of each ROC PRED= variable
  // without a label of its own, by the name its source then has ("ROC2", "-ph_karno").
  std::string timeLabel;
  std::map<std::string, std::string> sourceLabels;
};

// The statement records handed to the procedure, with the storage they point into.
struct StatementRecords {
  std::deque<host::Statement> records;  // records[0] is the anchor
  std::deque<std::string> texts;
  std::deque<std::vector<double>> numbers;
  std::deque<std::vector<host::EffectName>> effects;
  std::deque<std::vector<std::int32_t>> varLists;  // STRATA variable numbers
  host::Statement* Anchor() { return &records.front(); }
  host::Statement* First() { return records.size() > 1 ? &records[1] : nullptr; }
};

// Reads DATA= (required), applies FORMAT and LABEL statements, resolves BY and FREQ.
StepInput OpenInput(runtime::Session& s, const runtime::ProcStep& step,
                    const std::string& dataName, runtime::SourcePos dataPos);

// The 1-based number of a numeric variable of the input; StepError naming the statement when
// it does not exist or is character (unless `anyType`).
int RequireVariable(const StepInput& in, const runtime::NameRef& name, const char* statement,
                    bool anyType = false);

// Builds the records of the MODEL and ROC statements, in statement order, names as written.
// `session`, when given, gets a note on where a character ROC PRED= variable stops being numeric.
StatementRecords BuildStatementRecords(const StepInput& in, const runtime::ProcStep& step,
                                       runtime::Session* session = nullptr);

// The event codes of the MODEL statement option EVENTCODE=v or EVENTCODE=(v1 v2 ...): the
// status values of the event of interest (every other non-censoring value is a competing
// event); empty without the option. Throws StepError for a value that is not a number, for the
// option without a status variable, and for a code that is also a censoring value.
std::vector<double> ReadEventCodes(const runtime::ModelStatement& m);

// The evaluation of (start, stop] rows or strata (`what` names them, `pos` where they are
// written): Harrell's concordance compares the rows within their risk sets, while Uno's
// concordance and every time-dependent ROC/AUC estimator assume one risk set of rows at risk
// from time zero, so those are refused by name (StepError) before any data is read.
void CheckRiskSetEvaluation(const EvalOptions& options, const std::string& procName, const std::string& what,
                            runtime::SourcePos pos);

// Runs the procedure for the step: entry, statements, every BY group, terminate. Returns the
// step's highest return code.
// OUTPUT OUT=ds XBETA=name: the data set of each observation's linear predictor. Both options
// are required (PROC HAZFIT: XBETA= or a residual); XBETA= names a new variable, so not _OBS_
// (the observation number beside it).
struct OutputRequest {
  std::string outName;  // "" when the step has no OUTPUT statement
  runtime::SourcePos outPos;
  std::string xbetaName;
  runtime::SourcePos xbetaPos;
  // A Cox fit's residuals ("" when not asked): RESMART= and RESDEV= name a variable, RESSCH=,
  // RESSCO= and WTRESSCH= (scaled Schoenfeld) a prefix of one variable per parameter.
  std::string resMart, resDev, resSch, resSco, wtResSch;
  runtime::SourcePos resPos;  // the first of them
  [[nodiscard]] bool AnyResidual() const {
    return !resMart.empty() || !resDev.empty() || !resSch.empty() || !resSco.empty() || !wtResSch.empty();
  }
};

// Reads the OUTPUT statement `st` (whose keyword is at `head`) of PROC `procName`; throws
// StepError naming the option that is wrong or missing. `residuals`: the procedure takes the
// residual options (then XBETA= or one of them is required).
OutputRequest ReadOutputStatement(const runtime::OutputStatement& st, runtime::SourcePos head,
                                  const std::string& procName, bool residuals = false);

struct DriveRequest {
  EvalOptions* options = nullptr;
  const char* reportPart1 = "";  // report path prefix "part1.part2"
  const char* reportPart2 = "";  // also names the procedure that fitted the current model
  bool noCurrentModel = true;
  // RESTORE=: the store whose model becomes the current model ("lib.name"); empty for none.
  std::string restore;
  // Called for every BY group after the input is positioned on it and before the procedure
  // resets for it (a fitting step fits the group's model here and makes it the current
  // model). Returns kGroupRun, kGroupSkip (the group is not evaluated) or kGroupStop (no
  // further group is processed).
  std::function<int(ProcContext*)> beforeGroup;
  // Called for every BY group the procedure ran, after its run (the stores' models of the
  // group are still loaded); null for none.
  std::function<void(ProcContext*)> afterGroup;
  // Takes the scored linear predictors of the model sources (an OUTPUT statement); null for none.
  ScoreSink* scoreSink = nullptr;
};
inline constexpr int kGroupRun = 0;
inline constexpr int kGroupSkip = 1;
inline constexpr int kGroupStop = 2;
int DriveProcedure(runtime::Session& s, StepInput& in, StatementRecords& records,
                   const DriveRequest& request);

// Writes `rows` (the BY values, then one cell per variable of `vars`) as the data set `name`,
// the BY variables of `in` first without their formats and labels, and notes its size. A
// failure to write is logged as "<who>: <what><name>: <reason>" and raises *rc to the error
// level; nothing is left of a data set that was not written whole.
using OutCell = std::variant<double, std::string>;
void WriteOutputRows(runtime::Session& s, const StepInput& in, const std::string& who, const std::string& what,
                     const std::string& name, const std::vector<runtime::Variable>& vars,
                     const std::vector<std::vector<OutCell>>& rows, int* rc);

}  // namespace kav::procs
