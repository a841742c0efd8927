// Model stores are not in this build yet. Naming one is an error that says so; nothing is
// ever opened, so the per-store operations are never reached with a store.
#include "store/store_api.h"

namespace kav {

namespace {
int Unavailable(std::string_view what) {
  host::xpmlog(2, 1, std::string(what) + " is not available in this build: model item stores "
                                         "(SOURCE=, RESTORE=) cannot be read yet.");
  return 9;
}
}  // namespace

int zrskisRead(ProcContext*, ParmBlock*) { return Unavailable("Reading a model store"); }
int zrskmod(ProcContext*, host::Statement*) { return Unavailable("A ROC SOURCE= store"); }
int StoreAdvanceGroup(ProcContext*) { return 0; }
int LoadComponents(ProcContext*) { return Unavailable("Loading a stored model"); }
int LoadComponentsBY(ProcContext*) { return Unavailable("Loading a stored model"); }
bool StoreFailed(const void*) { return true; }
bool StoreHasByVars(const void*) { return false; }
bool StoreWantsInfo(const void*) { return false; }
const char* StoreName(const void*, int* len) {
  *len = 0;
  return "";
}
void PrintStoreInfo(ProcContext*) {}
void StoreCloseSource(ProcContext*, SourceNode*) {}

}  // namespace kav

namespace kav {
const char* StoreCreatedBy(const void*, int* len) {
  *len = 0;
  return "";
}
}  // namespace kav
