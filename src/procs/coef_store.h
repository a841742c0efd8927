// Model stores for models fitted elsewhere: a model given by its class variables, its main
// effects and the estimate and standard error of every parameter is levelized on its data set
// and written as a model store that ROC SOURCE= and RESTORE= read like a store of a fitting
// procedure. Used by the reference-store tool, the demo and the tests.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/session.h"

namespace kav::procs {

struct CoefficientModel {
  std::string data;                  // the fitting data set, e.g. "kavhelp.lung"
  std::string createdBy;             // "PROC HAZFIT" or "PROC AFTFIT"
  std::vector<std::string> classes;  // class variables: reference coding, reference = the last
                                     // level in bytewise order of the formatted values
  std::vector<std::string> effects;  // main effects in model order (continuous or class)
  bool intercept = false;            // AFT models have one
  std::vector<std::string> responses;  // time, censoring variable
  std::string byVar;                 // one model per BY group of this variable (optional)
  // Parameters by term, one map per BY group (one map without BY): "(Intercept)", "x" for a
  // continuous effect, "x_cL" for level L of class variable x. Points in names are read as
  // underscores ("ph.ecog_c0"). Value: (estimate, standard error). The stored covariance is
  // diagonal (the squared standard errors).
  std::vector<std::map<std::string, std::pair<double, double>>> terms;
  int distribution = 0;  // the stored model code: fit::kStoredCoxCode, or fit::StoredCode of the AFT distribution
  double scale = 1;
  int ties = 1;          // Cox: 1 Breslow, 2 Efron
};

// Writes the store `store` ("lib.name"). Returns false with *error naming what failed (a data
// set that cannot be read, a term that is not a parameter of the model, a parameter without
// term).
bool WriteCoefficientStore(runtime::Session& s, const CoefficientModel& m, const std::string& store,
                           std::string* error);

}  // namespace kav::procs
