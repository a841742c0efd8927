// Concordance is not in this build yet: the request says so in the log and is skipped.
#include "concordance/concordance.h"

namespace kav {

int zrskcon(ProcContext*, AnalysisRequest*) {
  host::xpmlog(2, 26, "Concordance");
  return 0;
}

}  // namespace kav
