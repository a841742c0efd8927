// The per-source store reader: the open store, its BY description and BY-group index, the
// stored variables, and the model loaded for the current group. Every read goes through
// RecordReader, which checks each length, count and index against what the record holds and
// names the store and member path in its error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fit/baseline_hazard.h"
#include "records/proc_context.h"
#include "host/store.h"
#include "lev/lev.h"

namespace kav::store {

// Bytes of a StoredVarInfo record.
inline constexpr int kVarInfoBytes = 112;
// Counts beyond this are not believed (a store never holds more levels, effects or variables).
inline constexpr std::int32_t kMaxCount = 1 << 24;
// Bytes of an object beyond this are refused (0.98 x 2^53).
inline constexpr std::uint64_t kMaxObjectBytes = 8827055269646172ull;

// The type of a variable, in the host's variable description (host::VarDesc::type) and in the
// stored description alike.
inline constexpr std::int16_t kVarNumeric = 1;
inline constexpr std::int16_t kVarCharacter = 2;

// The description of one variable as the fitting procedure stored it.
struct StoredVarInfo {
  std::int16_t fmtDecimals = 0;
  std::int16_t fmtWidth = 0;
  std::int16_t displayWidth = 0;
  std::int32_t fmtNameLenDesc = 0;
  std::uint8_t type = 1;  // kVarNumeric, kVarCharacter
  std::int32_t varNumber = 0;
  std::int32_t length = 8;
  std::int32_t rawDisplayLen = 0;
  std::int32_t fmtNameLen = 0;
  char fmtName[32] = {};
  std::int32_t nLevels = 0;
  std::int32_t fmtLen = 0;
  std::int32_t order = 0;
  std::int32_t param = 0;
  std::int32_t descending = 0;
  std::int32_t refLevel = 0;
  std::int32_t labelWidth = 0;
  std::int32_t position = 0;
  double centre = 0;
  double scale = 0;

  std::string FormatName() const { return std::string(fmtName, static_cast<std::size_t>(fmtNameLen)); }
  void Pack(char out[kVarInfoBytes]) const;
  void Unpack(const char in[kVarInfoBytes]);
};

// A failure reading the store: what is wrong and where (the member path).
struct StoreError {
  int status = 0;
  std::string where;
  std::string what;
};

// Reads one open record; every read is checked against the bytes left.
class RecordReader {
 public:
  RecordReader(host::StoreHandle* h, std::string where) : h_(h), where_(std::move(where)) {}
  [[nodiscard]] bool Int(std::int32_t* v, StoreError* e);
  [[nodiscard]] bool Long(std::int64_t* v, StoreError* e);
  [[nodiscard]] bool Double(double* v, StoreError* e);
  [[nodiscard]] bool Byte(char* v, StoreError* e);
  [[nodiscard]] bool Bytes(std::int64_t n, void* dst, StoreError* e);
  // A count checked to lie in [lo, hi].
  [[nodiscard]] bool Count(std::int32_t* v, std::int32_t lo, std::int32_t hi, const char* what, StoreError* e);
  [[nodiscard]] bool Ints(std::int32_t n, std::vector<std::int32_t>* out, StoreError* e);
  [[nodiscard]] bool Doubles(std::int64_t n, std::vector<double>* out, StoreError* e);
  // "i" n then n bytes; n = -1 gives an empty text.
  [[nodiscard]] bool CountedText(std::string* out, std::int32_t maxLen, StoreError* e);
  const std::string& where() const { return where_; }

 private:
  [[nodiscard]] bool Check(int rc, StoreError* e);
  host::StoreHandle* h_;
  std::string where_;
};

// An open member that closes itself.
struct Member {
  host::StoreHandle* h = nullptr;
  std::string where;
  ~Member() {
    if (h != nullptr) host::xysclos(h, host::kStoreKeep);
  }
  Member() = default;
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  Member(Member&& o) noexcept : h(o.h), where(std::move(o.where)) { o.h = nullptr; }
};

// Opens `name` of `kind` below `parent`. Returns 0, kStoreNotFound, or a failure in `e`.
[[nodiscard]] int OpenMember(host::StoreHandle* parent, const std::string& parentWhere, std::string_view name,
                             int kind, int instance, Member* out, StoreError* e);
// The entries of a directory in stored order.
[[nodiscard]] bool ListEntries(host::StoreHandle* dir, const std::string& where,
                               std::vector<host::StoreEntry>* out, StoreError* e);

// Lists the optional directory `name` below `parent` (no entries when it is absent).
[[nodiscard]] bool ListOptional(host::StoreHandle* parent, const std::string& where, std::string_view name, Member* dir,
                                std::vector<host::StoreEntry>* entries, StoreError* e);
// Opens a listed entry of `dir` as a directory; an entry that is not one is an error.
[[nodiscard]] bool OpenEntry(const Member& dir, const host::StoreEntry& entry, Member* out, StoreError* e);

// Reads entry/VarInfo ("i" 112, then the 112 bytes), checking its length, type and storage
// length.
[[nodiscard]] bool ReadVarInfo(host::StoreHandle* entry, const std::string& where, StoredVarInfo* info, StoreError* e);

// One BY variable of the store.
struct StoredBy {
  std::string name;
  std::int32_t position = 0;
  StoredVarInfo info;
  std::int32_t rawSize = 8;
  std::int32_t fmtSize = 12;
};

// A stored variable bound to the input data.
struct BoundVar {
  std::string name;
  StoredVarInfo info;
  host::VarDesc desc{};  // the input's description, with the stored format when it had none
  std::string descName, descFormat;
  bool bound = false;
};

// Everything loaded for one store group: the model records and the objects.
struct GroupModel {
  lev::LevModel* model = nullptr;
  std::vector<double> estimates;
  std::vector<double> covariance;  // packed lower triangle by rows
  std::vector<std::string> parmNames;
  std::vector<std::string> parmLabels;
  // The group's own AFT scale (and GAMMA shape) from its "AftScale" record; without one the
  // store's "Distribution" scale holds.
  bool hasScale = false;
  double scale = 1;
  bool hasShape = false;
  double shape = 0;
  // Cox: the fit's baseline cumulative hazard from the group's "BaseHazard" record; empty for a
  // store written before it was kept (such a model predicts no survival).
  fit::BaselineHazard baseline;
  // A stratified Cox model (StoreReader::strataVars not empty), from the group's "StrataHazard"
  // record instead: per stratum its key (its formatted values joined by '\x1f', as the fit
  // formed it) and its baseline hazard; strataIndex maps a key to its position.
  std::vector<std::string> strataKeys;
  std::vector<fit::BaselineHazard> strataBaseline;
  std::map<std::string, std::size_t> strataIndex;
};

struct StoreReader {
  StoreReader() = default;
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;
  ~StoreReader();  // closes the store and releases the group pool
  std::string name;      // "LIB.MEMBER" as used in messages
  std::string createdBy, createdDS, sourceLabel;
  double created = 0;
  host::StoreHandle* root = nullptr;
  bool isCurrentModel = false;
  StoreReader* currentModel = nullptr;  // the step's current model reader, if any
  bool wantsInfo = false;
  bool quiet = false;      // the current group cannot be used
  bool failed = false;     // the source is rejected
  bool unusableReported = false;  // the ERROR that fails the step was logged for this store
  bool unsealed = false;   // written before stores were sealed: read unverified, with a warning
  std::int32_t highestLevel = 0;
  // BY description.
  std::vector<StoredBy> byVars;  // in position order
  bool storeHasBy = false;       // the store has "ByVars" and the input BY variables match
  bool useFirstGroup = false;    // the input has no BY variables: the store's group 1 is used
  std::map<std::string, std::int32_t> byIndex;  // formatted BY key -> store group number
  std::vector<int> inputByVars;  // 1-based input variable numbers in store position order
  std::int32_t group = 0;        // loaded store group (0: the model under the root)
  // Model, response and continuous variables.
  std::vector<BoundVar> classVars, contVars, responses;
  std::int32_t distribution = 0;  // the stored model code (fit/aft_distribution.h): fit::kStoredCoxCode or an AFT row's
  double distScale = 1;   // the loaded group's scale
  double rootScale = 1;   // the store's "Distribution" scale
  double distShape = 0;   // the loaded group's GAMMA shape (0 without one)
  std::uint8_t logTime = 1;
  std::int32_t ties = 1;
  // The STRATA variables of a stratified Cox model (the root's "Strata" record); empty for an
  // unstratified model and for stores written before strata were kept.
  std::vector<std::string> strataVars;
  // The scoring context handed to the data pass; its model is swapped per group.
  lev::LevContext* lev = nullptr;
  host::Pool* pool = nullptr;       // step lifetime: the reader and the context
  host::Pool* groupPool = nullptr;  // the current group's model
  GroupModel current;
  bool loaded = false;
};

// Reads the root's "Distribution" record into r (distribution, rootScale/distScale, logTime,
// ties), after r->createdBy. Its model code is fit::kStoredCoxCode or the code of a row of the
// AFT distribution table. It is what says whether the model is a Cox or an AFT model; a
// code out of range, a scale that is not a positive number, an unknown log-time flag or ties
// code, and a "CreatedBy" naming the other kind of fitting procedure make the store damaged.
[[nodiscard]] bool ReadDistribution(StoreReader* r, StoreError* e);

// Reads the root's optional "Strata" record (the STRATA variables of a stratified Cox model)
// into r->strataVars, after ReadDistribution. Damage: no variable, an empty or repeated name,
// or strata in an AFT store.
[[nodiscard]] bool ReadStrataVars(StoreReader* r, StoreError* e);

// The formatted text of a BY value (leading and trailing blanks removed), as the writer stores
// it and as the input's BY values are matched against it: the variable's format, else BEST12.
// for numbers and the text itself for characters.
std::string FormatByValue(const host::VarDesc& v, double num, const char* text, int textLen);

// Reads the model of the directory `dir` (a "By.%d" or the root) into `out`; classification
// levels come from `dir`/Classvars, continuous variables from the root's "Contvars".
[[nodiscard]] bool LoadGroupModel(StoreReader* r, host::StoreHandle* dir, const std::string& where,
                                  GroupModel* out, StoreError* e);

// Logs a store failure (1054/302 with the store name and what is wrong) unless quiet.
void LogStoreError(StoreReader* r, const StoreError& e);

}  // namespace kav::store
