// Module entry, operation slots, the parameter-object protocol and the step's end.
#include <cstring>

#include "frame/module.h"
#include "frame/seams.h"
#include "data/analysis_data.h"
#include "roc/auc.h"
#include "roc/roc_methods.h"
#include "store/store_api.h"

namespace kav {

host::ControlBlock* v_global_gcb_anchor = nullptr;
void* v_global_pidb_anchor = nullptr;
const void* Exported_HXHandle = nullptr;

namespace {

const char kBanner[] = "kav survival discrimination module";

// Builds the image-information block once, at static initialisation. Because vi{} zero-fills it,
// the 22-byte key, the 9-byte release text and the 3-byte level are copied without terminators yet
// still end up NUL-padded in their 24-, 48- and 8-byte fields.
ImageInfo MakeImageInfo() {
  ImageInfo vi{};
  std::memcpy(vi.key, "KAV_Image_Information=", 22);
  vi.tag = 0xB0BDEBEDu;
  vi.count = 8;
  std::memcpy(vi.release, "kav 0.1.0", 9);
  vi.entryList = mcn_pcns;
  vi.banner = kBanner;
  std::memcpy(vi.level, "001", 3);
  return vi;
}

// mcn_main returns the address of this block, so the host may keep that pointer for the life of
// the process.
ImageInfo vi_mcn = MakeImageInfo();

// Any nonzero status from the host's pool creation becomes a null return, so callers only need to
// test the pointer.
host::Pool* CreatePool() {
  host::Pool* pool = nullptr;
  if (host::Ops().poolCreate(&pool, 1024, host::kPoolCreate) != 0) return nullptr;
  return pool;
}

// Rounds up to whole kilobytes: 0 gives 0, 1 and 1024 give 1, and 1025 gives 2.
std::int64_t CeilKb(std::int64_t bytes) { return (bytes + 1023) / 1024; }

// Returns a reference so callers can both read the object and install a new one. Any kind other
// than kParmCovariance selects the estimates slot. ctx->components must already exist; kavrskbr
// allocates it.
ParmObject*& ObjectSlot(ProcContext* ctx, int kind) {
  return kind == kParmCovariance ? ctx->components->covObject : ctx->components->estObject;
}

// Slots hold one untyped pointer type. AsAny erases a function's signature on the way in and Slot
// restores it on the way out, so each Call* wrapper must name exactly the signature its slot was
// filled with in kavrskbr.
template <typename F>
AnyOp AsAny(F f) {
  return reinterpret_cast<AnyOp>(f);
}
template <typename F>
F Slot(ProcContext* ctx, OpSlot s) {
  return reinterpret_cast<F>(ctx->ops->slot[s]);
}

}  // namespace

const EntryDescriptor pcn_KAVRSKBR = {0,    0xFFFF, 0xFFFFFFFFu, 1024, 1024, "kavrskbr",
                                      kavrskbr, 1, 9683, 574733636, 15};
const EntryDescriptor* const mcn_pcns[2] = {&pcn_KAVRSKBR, nullptr};

void himodcn() {}

// Stores both anchors, then installs the host operations table so host::Ops works in every later
// call. With a null control block the table is not installed and Exported_HXHandle keeps its
// earlier value.
const ImageInfo* mcn_main(host::ControlBlock* gcbAnchor, void* pidbAnchor) {
  v_global_gcb_anchor = gcbAnchor;
  v_global_pidb_anchor = pidbAnchor;
  himodcn();
  if (gcbAnchor != nullptr) {
    host::Install(gcbAnchor->ops);
    Exported_HXHandle = gcbAnchor->hxHandle;
  }
  return &vi_mcn;
}

void* PoolGet(host::Pool* pool, std::size_t bytes, std::uint32_t attributes) {
  return host::Ops().poolAlloc(pool, bytes, attributes);
}

// Records the used bytes and the limit in kilobytes both in the context and in the logged message,
// then leaves through host::xexit. Being noreturn, it lets callers use a pointer straight after a
// null check that ends here.
void OutOfMemory(ProcContext* ctx) {
  const std::int64_t total = host::Ops().poolTotalBytes();
  const std::int64_t figure = host::Ops().memoryLimit();
  ctx->memUsedKb = CeilKb(total);
  ctx->memCapKb = CeilKb(figure);
  host::xpmlog(host::kProcCatalog, host::kOutOfMemoryFigures, static_cast<long long>(CeilKb(figure)),
               static_cast<long long>(CeilKb(total)));
  host::xexit(1016);
}

// Pools come first; objectPool is only made when permPool exists, and failure of either returns
// kStatusStop. Then the operations vector, components and report context are allocated from
// permPool, each only when the context lacks it. PoolGet zero-fills by default, so new
// ModelComponents start with null object slots. The method label is allocated only when some ROC
// output is requested.
int kavrskbr(ProcContext* ctx) {
  ctx->permPool = CreatePool();
  ctx->objectPool = ctx->permPool != nullptr ? CreatePool() : nullptr;
  if (ctx->permPool == nullptr || ctx->objectPool == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return kStatusStop;
  }
  if (ctx->ops == nullptr) {
    ctx->ops = static_cast<OperationsVector*>(PoolGet(ctx->permPool, sizeof(OperationsVector)));
    if (ctx->ops == nullptr) OutOfMemory(ctx);
  }
  if (ctx->components == nullptr) {
    ctx->components =
        static_cast<ModelComponents*>(PoolGet(ctx->permPool, sizeof(ModelComponents)));
    if (ctx->components == nullptr) OutOfMemory(ctx);
  }
  if (ctx->reportCtx == nullptr) {
    ctx->reportCtx = static_cast<ReportContext*>(PoolGet(ctx->permPool, sizeof(ReportContext)));
    if (ctx->reportCtx == nullptr) OutOfMemory(ctx);
  }
  const RocInfo* ri = ctx->rocInfo;
  if (ri != nullptr && (ri->rocFlags != 0 || ri->aucTable != 0 || ri->aucDiffTable != 0 ||
                        ri->aucOut != nullptr || ri->curveOut != nullptr || ri->iaucTable != 0)) {
    auto* ml = static_cast<MethodLabel*>(PoolGet(ctx->permPool, sizeof(MethodLabel)));
    if (ml == nullptr) OutOfMemory(ctx);
    ctx->methodLabel = ml;
    // The method's name and label come from the method table.
    if (const RocMethod* m = FindRocMethod(ri->method)) {
      int len = host::xpmstr(ml->text, sizeof ml->text, host::kProcCatalog, m->label);
      // A negative length from the message lookup becomes 0 and anything above 255 becomes 255;
      // the terminating NUL is written at the clamped index.
      if (len < 0) len = 0;
      if (len > 255) len = 255;
      ml->text[len] = '\0';
      ml->textLen = len;
      ml->nameLen = static_cast<std::int32_t>(std::strlen(m->name));
      std::memcpy(ml->name, m->name, static_cast<std::size_t>(ml->nameLen) + 1);
    }
  }
  // Slots are filled in the order reset, reset-object-state, terminate, register, parm-block,
  // free-object, run, read-sources, read-ROC.
  AnyOp* s = ctx->ops->slot;
  s[kSlotReset] = AsAny(&rskReset);
  s[kSlotResetPsm] = AsAny(&rskResetPsm);
  s[kSlotTerminate] = AsAny(&rskTerminate);
  s[kSlotRegister] = AsAny(&zrskreg);
  s[kSlotParmBlock] = AsAny(&rskDoParmBlock);
  s[kSlotFreeObject] = AsAny(&rskFreeObject);
  s[kSlotRun] = AsAny(&zrskstm);
  s[kSlotReadSources] = AsAny(&zrskreadsources);
  s[kSlotReadRoc] = AsAny(&zrskreadroc);
  return 0;
}

// These wrappers are usable only between kavrskbr, which fills the slots, and rskTerminate, which
// nulls them all.
int CallTerminate(ProcContext* c) { return Slot<int (*)(ProcContext*)>(c, kSlotTerminate)(c); }
int CallParmBlock(ProcContext* c, ParmBlock* b) {
  return Slot<int (*)(ProcContext*, ParmBlock*)>(c, kSlotParmBlock)(c, b);
}
int CallReset(ProcContext* c) { return Slot<int (*)(ProcContext*)>(c, kSlotReset)(c); }
int CallReadSources(ProcContext* c, host::Statement* s) {
  return Slot<int (*)(ProcContext*, host::Statement*)>(c, kSlotReadSources)(c, s);
}
int CallReadRoc(ProcContext* c, LevModel* m) {
  return Slot<int (*)(ProcContext*, LevModel*)>(c, kSlotReadRoc)(c, m);
}
int CallRun(ProcContext* c, int keep) {
  return Slot<int (*)(ProcContext*, int)>(c, kSlotRun)(c, keep);
}
int CallResetPsm(ProcContext* c) { return Slot<int (*)(ProcContext*)>(c, kSlotResetPsm)(c); }

// --- Parameter objects -----------------------------------------------------------------------

void MakeYourOwn(ProcContext* ctx, ParmObject* object, const ParmBlock* block, int own,
                 int kind) {
  // When no object is given, one is allocated from objectPool and installed in the ModelComponents
  // slot for kind. An object passed in is used as it is and is not installed.
  if (object == nullptr) {
    object = static_cast<ParmObject*>(PoolGet(ctx->objectPool, sizeof(ParmObject)));
    if (object == nullptr) OutOfMemory(ctx);
    ObjectSlot(ctx, kind) = object;
  }
  // altData, counted by altCount, takes precedence over data and count.
  double* src = block->altData != nullptr ? block->altData : block->data;
  // With no source, only the count changes to 0; the data pointer and ownership flag keep their
  // earlier values.
  if (src == nullptr) {
    object->count = 0;
    return;
  }
  if (kind == kParmCovariance) object->word = 0;
  object->count = block->altData != nullptr ? block->altCount
                                            : static_cast<std::uint64_t>(block->count);
  // Owned data from an earlier fill is returned to objectPool before it is replaced, so refilling
  // an object does not accumulate buffers.
  if (object->data != nullptr && object->owned != 0) {
    host::Ops().poolFree(ctx->objectPool, object->data);
    object->data = nullptr;
  }
  // A copy is made only when ownership is not handed over and a copy is requested. It takes 8
  // bytes per value and is owned. Otherwise the caller's pointer is stored, and owned follows own:
  // with own = 1 the object later frees that buffer.
  if (own == 0 && block->copy != 0) {
    auto* copy = static_cast<double*>(
        PoolGet(ctx->objectPool, static_cast<std::size_t>(object->count) * 8, host::kAllocRaw));
    if (copy == nullptr) OutOfMemory(ctx);
    std::memcpy(copy, src, static_cast<std::size_t>(object->count) * 8);
    object->data = copy;
    object->owned = 1;
  } else {
    object->data = src;
    object->owned = static_cast<std::uint8_t>(own);
  }
}

namespace {
// The number of values of an object: the estimates, or the packed lower triangle of the
// covariance; 0 for any other kind.
std::int64_t ObjectCount(int kind, std::int64_t nParms) {
  // With 3 parameters the estimates hold 3 values and the covariance 3*4/2 = 6.
  if (kind == kParmEstimates) return nParms;
  if (kind == kParmCovariance) return nParms * (nParms + 1) / 2;
  return 0;
}
}  // namespace

// Always copies (copy = 1, own = 0), so the object never refers to the caller's array. A kind that
// is neither estimates nor covariance returns kStatusNoObject.
int CopyTheObject(ProcContext* ctx, int kind, const double* data, std::int64_t nParms,
                  ParmObject* object) {
  const std::int64_t count = ObjectCount(kind, nParms);
  if (count == 0) return kStatusNoObject;
  ParmBlock b{};
  b.kind = static_cast<std::uint32_t>(kind);
  b.count = count;
  b.elemSize = 8;
  b.copy = 1;
  b.data = const_cast<double*>(data);
  // The object is given explicitly, so MakeYourOwn never stores it in ModelComponents here.
  MakeYourOwn(ctx, object, &b, 0, kind);
  return 0;
}

// The count comes from the current model. kRegisterCopy copies the data, kRegisterHandOver
// transfers ownership of it, and any other mode stores a borrowed pointer.
int zrskreg(ProcContext* ctx, int kind, double* data, int mode) {
  const std::int64_t count = ObjectCount(kind, LevParmCount(ctx->curModel));
  if (count == 0) return kStatusNoObject;
  ParmBlock b{};
  b.kind = static_cast<std::uint32_t>(kind);
  b.count = count;
  b.elemSize = 8;
  b.copy = mode == kRegisterCopy ? 1 : 0;
  b.data = data;
  MakeYourOwn(ctx, ObjectSlot(ctx, kind), &b, mode == kRegisterHandOver ? 1 : 0, kind);
  return kStatusOk;
}

// If the block had no data before zrskisRead, the buffer was produced during the read and the
// object owns it. A buffer the caller supplied is borrowed unless copy is 1. The count is
// recomputed from the model, not taken from the block.
int rskDoParmBlock(ProcContext* ctx, ParmBlock* block) {
  if (block->type != kParmBlockObject) return kStatusWrongBlock;
  const bool wasNull = block->data == nullptr;
  if (int rc = zrskisRead(ctx, block); rc != 0) return rc;
  const int kind = static_cast<int>(block->kind);
  const std::int64_t count = ObjectCount(kind, LevParmCount(ctx->curModel));
  if (count == 0) return kStatusNoObject;
  ParmBlock b{};
  b.kind = block->kind;
  b.count = count;
  b.elemSize = 8;
  b.copy = block->copy == 1 ? 1 : 0;
  b.data = block->data;
  MakeYourOwn(ctx, ObjectSlot(ctx, kind), &b, wasNull ? 1 : 0, kind);
  return 0;
}

// Loads each kind at most once until it is freed: loadedFlags[1] marks the estimates and [0] the
// covariance. The load goes through the parm-block slot, starting from the remembered buffer. On
// success the object's data becomes the remembered buffer. Other kinds succeed without work.
int rskLoadObject(ProcContext* ctx, int kind) {
  AnalysisData* ad = ctx->analysisData;
  if (kind != kParmEstimates && kind != kParmCovariance) return kStatusOk;
  if (ad == nullptr || ad->loadedFlags == nullptr) return kStatusStop;
  std::int16_t& flag = kind == kParmEstimates ? ad->loadedFlags[1] : ad->loadedFlags[0];
  double*& remembered = kind == kParmEstimates ? ad->estData : ad->covData;
  if (flag != 0) return 0;
  if (ctx->curStore == nullptr) return kStatusStop;
  const std::int32_t p = LevParmCount(ctx->curModel);
  ParmBlock b{};
  b.type = kParmBlockObject;
  b.kind = static_cast<std::uint32_t>(kind);
  b.count = kind == kParmEstimates ? p : static_cast<std::int32_t>(p * (p + 1) / 2);
  b.data = remembered;
  if (CallParmBlock(ctx, &b) == 0) {
    flag = 1;
    ParmObject* o = ObjectSlot(ctx, kind);
    remembered = o != nullptr ? o->data : nullptr;
  }
  return flag != 0 ? kStatusOk : kStatusStop;
}

// Clears the record without freeing its data; rskFreeObject frees the data first.
void rskResetObject(ProcContext* ctx, int kind) {
  ParmObject* o = ObjectSlot(ctx, kind);
  if (o != nullptr) *o = ParmObject{};
}

// Frees only owned data, then clears the record. It also resets the analysis data's loaded flag
// and remembered pointer, so the next rskLoadObject reads the object again.
int rskFreeObject(ProcContext* ctx, int kind) {
  ParmObject* o = ObjectSlot(ctx, kind);
  if (o != nullptr && o->owned != 0 && o->data != nullptr) {
    host::Ops().poolFree(ctx->objectPool, o->data);
  }
  rskResetObject(ctx, kind);
  if (AnalysisData* ad = ctx->analysisData; ad != nullptr && ad->loadedFlags != nullptr) {
    if (kind == kParmEstimates) {
      ad->loadedFlags[1] = 0;
      ad->estData = nullptr;
    } else if (kind == kParmCovariance) {
      ad->loadedFlags[0] = 0;
      ad->covData = nullptr;
    }
  }
  return 0;
}

// --- Lifecycle -------------------------------------------------------------------------------

int rskReset(ProcContext* ctx) {
  ctx->byMismatch = 0;
  // With no current store there is nothing to advance, and the call succeeds.
  if (ctx->curStore == nullptr) return 0;
  return StoreAdvanceGroup(ctx);
}

// Once loadedFlags is null, rskLoadObject returns kStatusStop and rskFreeObject leaves the flags
// alone.
int zrskfrep(ProcContext* ctx) {
  AnalysisData* ad = ctx->analysisData;
  if (ad == nullptr) return 0;
  ReleaseAnalysisResults(ad);
  if (ad->resultsPool != nullptr) host::Ops().poolDelete(ad->resultsPool);
  ad->resultsPool = nullptr;
  ad->treeExt = nullptr;
  ad->loadedFlags = nullptr;
  ad->tableBuilder = nullptr;
  ClearAnalysisResults(ad);
  return 0;
}

// Replacing objectPool drops every object and owned buffer allocated there at once. The component
// slots are nulled because they pointed into the old pool. analysisData is only detached here, not
// freed; zrskfrep releases its results first.
int rskResetPsm(ProcContext* ctx) {
  if (ctx->analysisData != nullptr) zrskfrep(ctx);
  if (ctx->objectPool != nullptr) host::Ops().poolDelete(ctx->objectPool);
  ctx->objectPool = CreatePool();
  if (ctx->objectPool == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return kStatusNoMemory;
  }
  if (ctx->components != nullptr) {
    ctx->components->estObject = nullptr;
    ctx->components->covObject = nullptr;
  }
  ctx->analysisData = nullptr;
  return 0;
}

// Order of shutdown: slots are cleared, sources and the current store are closed, outputs are
// committed or discarded, results are freed, the pools are deleted and the threads destroyed.
int rskTerminate(ProcContext* ctx) {
  if (ctx->ops != nullptr) {
    for (AnyOp& s : ctx->ops->slot) s = nullptr;
  }
  for (SourceNode* n = ctx->sourceHead; n != nullptr; n = n->next) {
    if (n->store != nullptr) StoreCloseSource(ctx, n);
  }
  StoreCloseCurrent(ctx);
  // The step's output data sets become visible only when the step ended below error level;
  // otherwise they are discarded and any earlier data set of the same name stays as it was.
  RocOutputsClose(ctx, ctx->maxReturnCode < kReturnError);
  if (ctx->analysisData != nullptr) zrskfrep(ctx);
  const auto& ops = host::Ops();
  if (ctx->scorePool != nullptr) ops.poolDelete(ctx->scorePool);
  if (ctx->permPool != nullptr) ops.poolDelete(ctx->permPool);
  if (ctx->objectPool != nullptr) ops.poolDelete(ctx->objectPool);
  if (ctx->levThreads != nullptr) LevThreadsDestroy(ctx->levThreads);
  // Zeroing nulls ops, components, reportCtx and every pool pointer, so a later kavrskbr on this
  // context allocates them all anew.
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  return 0;
}

}  // namespace kav
