// Output data sets written as CSV, atomically (an AtomicFile): rows stream into a temporary
// file in the target directory, commit renames it over the data set, abort removes it. A failed step therefore
// never leaves a half-written file and never loses the previous data set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/output.h"
#include "runtime/data/atomic_file.h"
#include "runtime/data/dataset.h"
#include "runtime/data/library.h"

namespace kav::runtime {

class OutputDataset {
 public:
  // Opens the temporary file. Throws DataError for a read-only library, no variables,
  // invalid (under `names`) or duplicate variable names, a bad type, or a file that cannot be
  // created.
  OutputDataset(const MemberRef& target, std::vector<Variable> vars,
                ValidVarName names = ValidVarName::Any);
  ~OutputDataset();  // aborts when neither committed nor aborted
  OutputDataset(const OutputDataset&) = delete;
  OutputDataset& operator=(const OutputDataset&) = delete;

  const MemberRef& Target() const { return target_; }
  const std::vector<Variable>& Vars() const { return vars_; }
  std::int64_t Rows() const { return rows_; }

  // One value per variable: numbers are written with the shortest text that reads back to the
  // same double (missing: an empty field), texts quoted when they need it and cut to the
  // variable's length. Throws DataError for a wrong value count or a write failure.
  void AddRow(const host::OutValue* values, int count);
  // Flushes, syncs and renames the temporary file to the data set's file.
  void Commit();
  // Removes the temporary file. Safe to call more than once.
  void Abort();

 private:
  void WriteField(std::string_view text);
  void Check();

  MemberRef target_;
  std::vector<Variable> vars_;
  std::unique_ptr<AtomicFile> file_;
  std::int64_t rows_ = 0;
  std::string line_;
  bool done_ = false;
};

// The OutputOps table of the host (see host/output.h), writing into the libraries of the
// active data services.
const host::OutputOps* DataOutputOps();

// Aborts every output data set created through DataOutputOps that is still open; the step
// driver calls it when a step ends (a step that ends normally has committed its outputs).
// Returns how many were aborted.
int AbortOpenOutputs();

// How many calls of the OutputOps table failed since the last call, with the last reason in
// *lastError. The procedure may treat a failed output as a warning; the step driver makes it
// fail the step, since a result that was asked for is missing.
int TakeOutputFailures(std::string* lastError);

}  // namespace kav::runtime
