// The module's face towards the host: the image-information block, the entry descriptor,
// the module entry, the operation slots, the request translation, the run driver and the
// source-statement reader.
#pragma once

#include <cstdint>

#include "records/proc_context.h"

namespace kav {

// Image-information block returned by mcn_main (a fixed 120-byte record laid out for the host).
struct ImageInfo {
  char key[24];           // "KAV_Image_Information=" NUL-padded
  std::uint32_t tag;      // 0xB0BDEBED
  std::uint32_t zero;
  std::uint64_t count;    // 8
  char release[48];       // host release and build texts
  const void* entryList;  // mcn_pcns
  const char* banner;
  char level[8];          // "001"
  char reserved[8];
};
static_assert(sizeof(ImageInfo) == 120);

// Entry descriptor of the module (80 bytes).
struct EntryDescriptor {
  std::uint16_t zero;
  std::uint16_t ffff;
  std::uint32_t ffffffff;
  std::uint64_t a;  // 1024
  std::uint64_t b;  // 1024
  char name[16];    // "kavrskbr"
  int (*entry)(ProcContext*);
  std::uint64_t v1, v2, v3, v4;  // 1, 9683, 574733636, 15
};
static_assert(sizeof(EntryDescriptor) == 80);

extern const EntryDescriptor pcn_KAVRSKBR;
extern const EntryDescriptor* const mcn_pcns[2];

// Process-wide anchors set by mcn_main.
extern host::ControlBlock* v_global_gcb_anchor;
extern void* v_global_pidb_anchor;
extern const void* Exported_HXHandle;

const ImageInfo* mcn_main(host::ControlBlock* gcbAnchor, void* pidbAnchor);
void himodcn();
int kavrskbr(ProcContext* ctx);

// Operation slots.
int rskTerminate(ProcContext* ctx);
[[nodiscard]] int rskDoParmBlock(ProcContext* ctx, ParmBlock* block);
[[nodiscard]] int zrskreg(ProcContext* ctx, int kind, double* data, int mode);
int rskFreeObject(ProcContext* ctx, int kind);
[[nodiscard]] int rskReset(ProcContext* ctx);
[[nodiscard]] int zrskreadsources(ProcContext* ctx, host::Statement* statements);
[[nodiscard]] int zrskreadroc(ProcContext* ctx, LevModel* modelDescription);
[[nodiscard]] int zrskstm(ProcContext* ctx, int keep);
[[nodiscard]] int rskResetPsm(ProcContext* ctx);

// Typed calls through the operations vector (the host drives the step with these).
int CallTerminate(ProcContext* ctx);
[[nodiscard]] int CallParmBlock(ProcContext* ctx, ParmBlock* block);
[[nodiscard]] int CallReset(ProcContext* ctx);
[[nodiscard]] int CallReadSources(ProcContext* ctx, host::Statement* statements);
[[nodiscard]] int CallReadRoc(ProcContext* ctx, LevModel* modelDescription);
[[nodiscard]] int CallRun(ProcContext* ctx, int keep);
[[nodiscard]] int CallResetPsm(ProcContext* ctx);

// Object protocol.
void MakeYourOwn(ProcContext* ctx, ParmObject* object, const ParmBlock* block, int own, int kind);
[[nodiscard]] int CopyTheObject(ProcContext* ctx, int kind, const double* data, std::int64_t nParms,
                                ParmObject* object);
[[nodiscard]] int rskLoadObject(ProcContext* ctx, int kind);
void rskResetObject(ProcContext* ctx, int kind);
int zrskfrep(ProcContext* ctx);

// Requests and run set-up.
AnalysisRequest* TranslateROCINFO(ProcContext* ctx);
[[nodiscard]] int zrsksetp(ProcContext* ctx);

// Allocation from a step pool; kAllocZeroed and kAllocZeroedRecord give zero-filled memory.
void* PoolGet(host::Pool* pool, std::size_t bytes, std::uint32_t attributes = host::kAllocZeroed);
// The out-of-memory path of set-up code: message 1054/390 with the memory figures, host exit 1016.
[[noreturn]] void OutOfMemory(ProcContext* ctx);

}  // namespace kav
