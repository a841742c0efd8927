// Time-dependent ROC/AUC is not in this build yet: the request says so in the log.
#include "roc/auc.h"

namespace kav {

int zrskauc(ProcContext*, AnalysisRequest*) {
  host::xpmlog(2, 26, "Time-dependent ROC and AUC analysis");
  return 0;
}

}  // namespace kav
