// The data pass is not in this build yet. It reads nothing; the requests that would use its
// results each report in the log that their analysis is not available in this build.
#include "data/data_pass.h"

namespace kav {

int zrskdta(ProcContext*, host::Statement*) { return 0; }

}  // namespace kav
