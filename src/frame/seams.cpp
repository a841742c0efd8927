// The frame's calls into the levelization library and the AFT distributions, and statement
// matching.
#include "frame/seams.h"
#include "lev/lev.h"
#include "numeric/distributions.h"

#include <string>

namespace kav {

std::int32_t LevParmCount(const LevContext* model) {
  return model != nullptr && model->model != nullptr ? model->model->nParm : 0;
}
void LevThreadsDestroy(void*) {}

}  // namespace kav

namespace kav {

int BuildSubModelSource(ProcContext*, RocStatement* statement, SourceNode*) {
  host::xpmlog(2, 1,
               "The sub-model of the ROC statement " +
                   std::string(statement->label, static_cast<std::size_t>(statement->labelLen)) +
                   " cannot be built: sub-models are not available in this build.");
  return 9;
}

void SelectAftRoutines(std::int32_t distribution, SourceNode* node) {
  switch (distribution) {
    case 1:
      node->nllFn = zprblgm;
      node->derivFn = zprbwgm;
      break;
    case 2:
      node->nllFn = zprblnmLog;
      node->derivFn = zprbwnmLog;
      break;
    case 3:
      node->nllFn = zprbllg;
      node->derivFn = zprbwlg;
      break;
    default:
      node->nllFn = zprblwb;
      node->derivFn = zprbwwb;
      break;
  }
}


}  // namespace kav

namespace kav {

bool StatementIs(const host::Statement* s, const char* upperPrefix) {
  std::int32_t i = 0;
  for (; upperPrefix[i] != '\0'; ++i) {
    if (i >= s->nameLen) return false;
    const char c = s->name[i];
    const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (u != upperPrefix[i]) return false;
  }
  return true;
}

}  // namespace kav
