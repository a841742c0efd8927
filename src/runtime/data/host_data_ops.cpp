// Host operations over the data layer. Each entry checks its arguments and turns errors into
// statuses (never exceptions across the table): 0 success, non-zero failure.
#include "runtime/data/host_data_ops.h"

#include <algorithm>
#include <cstring>

#include "numeric/missing.h"
#include "runtime/data/external_sort.h"
#include "runtime/data/output_dataset.h"
#include "runtime/data/util_file.h"

namespace kav::host {
// A utility file as the procedure holds it.
struct UtilFile {
  // Owns the runtime file, so UtilClose deleting this wrapper also destroys the file.
  std::unique_ptr<runtime::UtilFile> file;
};
}  // namespace kav::host

namespace kav::runtime {

namespace {

// Formats used by FormatNumberOp and FormatTextOp; replaced as a whole by SetDataServices.
DataServices g_services;

// Variable numbers are 1-based, from 1 to VarCount inclusive.
bool ValidVar(const host::DataSet* ds, int varNumber) {
  return ds != nullptr && ds->view != nullptr && varNumber >= 1 && varNumber <= ds->view->VarCount();
}

// Before the first NextObs the row is first - 1, and after the group runs out it is end, so both
// states read as "not on a row".
bool OnRow(const host::DataSet* ds) { return ds->row >= ds->first && ds->row < ds->end; }

int CopyOut(const std::string& s, char* buf, int size) {
  // Copies up to `size` bytes and adds a terminator only if room is left: "12345" into size 3
  // gives "123" unterminated and returns 3; into size 8 it is terminated at 5. A negative size
  // copies nothing and returns 0.
  const int n = std::min(static_cast<int>(s.size()), std::max(size, 0));
  if (n > 0) std::memcpy(buf, s.data(), static_cast<std::size_t>(n));
  if (n < size) buf[n] = '\0';
  return n;
}

int VarCount(host::DataSet* ds) { return ds && ds->view ? ds->view->VarCount() : 0; }

int VarInfo(host::DataSet* ds, int varNumber, host::VarDesc* out) {
  if (!ValidVar(ds, varNumber) || out == nullptr) return 1;
  // The view's variables are 0-based, hence varNumber - 1.
  const Variable& v = ds->view->Var(varNumber - 1);
  *out = host::VarDesc{};
  // The name, format and label fields point into the view's Variable strings and are not
  // terminated; the *Len fields give their lengths.
  out->name = v.name.data();
  out->nameLen = static_cast<std::int16_t>(v.name.size());
  out->type = static_cast<std::int16_t>(v.type);
  out->length = v.length;
  out->number = varNumber;
  if (!v.format.empty()) {
    out->hasFormat = 1;
    out->fmtWidth = static_cast<std::int16_t>(v.format.width);
    out->fmtDecimals = static_cast<std::int16_t>(v.format.decimals);
    out->format = v.format.name.data();
    out->formatLen = static_cast<std::int16_t>(v.format.name.size());
  }
  if (!v.label.empty()) {
    out->label = v.label.data();
    // Capped at 32767 so the length fits the 16-bit field.
    out->labelLen = static_cast<std::int16_t>(std::min<std::size_t>(v.label.size(), 32767));
  }
  return 0;
}

int VarFind(host::DataSet* ds, const char* name, int len, int* varNumber) {
  if (ds == nullptr || ds->view == nullptr || name == nullptr || varNumber == nullptr || len < 0) return 1;
  const int i = ds->view->Find(std::string_view(name, static_cast<std::size_t>(len)));
  // Find gives a 0-based index, negative when absent; it is returned 1-based.
  if (i < 0) return 1;
  *varNumber = i + 1;
  return 0;
}

int RewindGroup(host::DataSet* ds) {
  if (ds == nullptr) return 1;
  // The next NextObs lands on the group's first row again.
  ds->row = ds->first - 1;
  return 0;
}

// Rows read in order between two hand-backs of the pages of file-backed columns behind the
// current row (a power of two).
constexpr std::int64_t kReleaseRows = std::int64_t{1} << 20;

int NextObs(host::DataSet* ds) {
  // Returns 1 when a row became current and 0 at the end, pinning row to end so that OnRow fails
  // and every later call also returns 0.
  if (ds == nullptr || ds->row + 1 >= ds->end) {
    if (ds != nullptr) ds->row = ds->end;
    return 0;
  }
  ++ds->row;
  // A pass over a large data set holds no more of its column files than it is reading.
  if ((ds->row & (kReleaseRows - 1)) == 0 && ds->row > 0 && ds->view != nullptr) {
    // Runs when the new row is a nonzero multiple of kReleaseRows (1048576, 2097152, ...); the
    // mask test works only because that value is a power of two.
    ds->view->Table().ReleaseRowsBefore(ds->row);
  }
  return 1;
}

double NumValue(host::DataSet* ds, int varNumber) {
  // Invalid variables, positions off a row and character variables all read as missing rather than
  // failing.
  if (!ValidVar(ds, varNumber) || !OnRow(ds)) return MissingValue();
  if (ds->view->Var(varNumber - 1).type != kNumeric) return MissingValue();
  return ds->view->Table().Num(varNumber - 1, ds->row);
}

int TextValue(host::DataSet* ds, int varNumber, const char** text, int* len) {
  if (!ValidVar(ds, varNumber) || !OnRow(ds) || text == nullptr || len == nullptr) return 1;
  if (ds->view->Var(varNumber - 1).type != kCharacter) return 1;
  const std::string_view t = ds->view->Table().Text(varNumber - 1, ds->row);
  *text = t.data();
  *len = static_cast<int>(t.size());
  return 0;
}

int FormattedValue(host::DataSet* ds, int varNumber, char* buf, int size) {
  // Returns the number of bytes copied, or -1 when the arguments are bad or formatting throws.
  if (!ValidVar(ds, varNumber) || !OnRow(ds) || buf == nullptr) return -1;
  try {
    return CopyOut(ds->view->Formatted(varNumber - 1, ds->row, ds->formats), buf, size);
  } catch (const std::exception&) {
    return -1;
  }
}

std::string DataSetName(host::DataSet* ds) {
  return ds && ds->view ? ds->view->Table().Name() : std::string();
}

// Counts rows of the whole table, not of the group: with group rows [10, 20) and row 10 current,
// the result is 11.
std::int64_t ObsNumber(host::DataSet* ds) { return ds && OnRow(ds) ? ds->row + 1 : 0; }

int FormatNumberOp(const char* fmt, int fmtLen, int width, int decimals, double v, char* buf, int size) {
  if (buf == nullptr) return -1;
  try {
    FormatSpec spec;
    spec.name = std::string(fmt ? fmt : "", fmt ? static_cast<std::size_t>(std::max(fmtLen, 0)) : 0);
    spec.width = width;
    spec.decimals = decimals;
    // A call with no format, width or decimals formats with BEST.
    if (spec.name.empty() && width == 0 && decimals == 0) spec.name = "BEST";
    return CopyOut(FormatNumber(spec, v, g_services.formats), buf, size);
  } catch (const std::exception&) {
    return -1;
  }
}

int FormatTextOp(const char* fmt, int fmtLen, int width, const char* text, int textLen, char* buf, int size) {
  // A null text is accepted only with textLen <= 0 and is then formatted as empty.
  if (buf == nullptr || (text == nullptr && textLen > 0)) return -1;
  try {
    FormatSpec spec;
    spec.name = std::string(fmt ? fmt : "", fmt ? static_cast<std::size_t>(std::max(fmtLen, 0)) : 0);
    spec.width = width;
    const std::string_view t(text ? text : "", static_cast<std::size_t>(std::max(textLen, 0)));
    return CopyOut(FormatText(spec, t, g_services.formats), buf, size);
  } catch (const std::exception&) {
    return -1;
  }
}

int UtilOpen(host::UtilFile** f, std::int64_t recordBytes) {
  if (f == nullptr) return 1;
  *f = nullptr;
  try {
    auto u = std::make_unique<host::UtilFile>();
    u->file = std::make_unique<UtilFile>(recordBytes);
    *f = u.release();
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

int UtilRewind(host::UtilFile* f) {
  if (f == nullptr) return 1;
  f->file->Rewind();
  return 0;
}

// `bytes` may be one record, a shorter record (zero-padded), or a whole number of records.
int UtilWrite(host::UtilFile* f, const void* rec, std::int64_t bytes) {
  if (f == nullptr || rec == nullptr || bytes <= 0) return 1;
  const std::int64_t rb = f->file->RecordBytes();
  try {
    // With 16-byte records, 32 bytes write two records, 10 bytes write one record padded with
    // zeros, and 20 bytes are rejected.
    if (bytes % rb == 0) {
      f->file->WriteRecords(rec, bytes / rb);
    } else if (bytes < rb) {
      std::vector<char> padded(static_cast<std::size_t>(rb), 0);
      std::memcpy(padded.data(), rec, static_cast<std::size_t>(bytes));
      f->file->Write(padded.data());
    } else {
      return 1;
    }
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

// `bytes` may be one record, its first bytes, or a whole number of records (all must be there).
int UtilRead(host::UtilFile* f, void* rec, std::int64_t bytes) {
  if (f == nullptr || rec == nullptr || bytes <= 0) return 1;
  const std::int64_t rb = f->file->RecordBytes();
  try {
    // Returns 1 unless every requested record was read.
    if (bytes % rb == 0) {
      const std::int64_t want = bytes / rb;
      return f->file->ReadRecords(rec, want) == want ? 0 : 1;
    }
    // Reads one full record and hands back only its first `bytes` bytes.
    if (bytes < rb) {
      std::vector<char> full(static_cast<std::size_t>(rb));
      if (!f->file->Read(full.data())) return 1;
      std::memcpy(rec, full.data(), static_cast<std::size_t>(bytes));
      return 0;
    }
    return 1;
  } catch (const std::exception&) {
    return 1;
  }
}

// A null file counts as zero records.
std::int64_t UtilCount(host::UtilFile* f) { return f ? f->file->Count() : 0; }

int UtilClose(host::UtilFile* f) {
  // Deleting the wrapper also destroys the runtime file it owns; a null handle does nothing.
  delete f;
  return 0;
}

// Returns a new utility file in *out, owned by the caller and freed with UtilClose; *out is null
// on failure.
int UtilSort(host::UtilFile* in, host::UtilFile** out, const host::SortKey* keys, int nkeys) {
  if (in == nullptr || out == nullptr || (keys == nullptr && nkeys > 0) || nkeys < 0) return 1;
  *out = nullptr;
  try {
    std::vector<host::SortKey> k(keys, keys + nkeys);
    auto sorted = SortUtilFile(*in->file, k);
    auto u = std::make_unique<host::UtilFile>();
    u->file = std::move(sorted);
    *out = u.release();
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace

// The services are copied and apply to every later formatting call.
void SetDataServices(const DataServices& services) { g_services = services; }
const DataServices& ActiveDataServices() { return g_services; }

void FillDataOps(host::HostOps& ops) {
  ops.varCount = VarCount;
  ops.varInfo = VarInfo;
  ops.varFind = VarFind;
  ops.rewindGroup = RewindGroup;
  ops.nextObs = NextObs;
  ops.numValue = NumValue;
  ops.textValue = TextValue;
  ops.formattedValue = FormattedValue;
  ops.dataSetName = DataSetName;
  ops.obsNumber = ObsNumber;
  ops.formatNumber = FormatNumberOp;
  ops.formatText = FormatTextOp;
  ops.utilOpen = UtilOpen;
  ops.utilRewind = UtilRewind;
  ops.utilWrite = UtilWrite;
  ops.utilRead = UtilRead;
  ops.utilCount = UtilCount;
  ops.utilClose = UtilClose;
  ops.utilSort = UtilSort;
  // Output entries come from DataOutputOps, not from this file.
  ops.output = DataOutputOps();
}

std::unique_ptr<host::DataSet> MakeHostDataSet(const DataView& view, const FormatCatalog* formats) {
  // Starts on all of the view's rows, before row 0.
  auto ds = std::make_unique<host::DataSet>();
  ds->view = &view;
  ds->formats = formats;
  PositionOnRows(*ds, 0, view.Table().Rows());
  return ds;
}

void PositionOnGroup(host::DataSet& ds, const ByGroups& groups) {
  // Keeps a pointer to `groups`, which the BY entries read until the data set is positioned again.
  ds.groups = &groups;
  PositionOnRows(ds, groups.FirstRow(), groups.EndRow());
}

void PositionOnRows(host::DataSet& ds, std::int64_t first, std::int64_t end) {
  ds.first = first;
  ds.end = end;
  // Set one before the group so that the first NextObs makes `first` current.
  ds.row = first - 1;
}

std::string HostByLine(const host::DataSet* ds) {
  return ds && ds->groups ? ds->groups->ByLine() : std::string();
}

std::vector<int> HostByVars(const host::DataSet* ds) {
  std::vector<int> out;
  if (ds == nullptr || ds->groups == nullptr) return out;
  const auto& idx = ds->groups->VarIndices();
  for (std::size_t k = 0; k < idx.size(); ++k) {
    // VarIndices are 0-based; the result is 1-based and negated for DESCENDING, so index 2
    // descending gives -3.
    const int number = idx[k] + 1;
    out.push_back(ds->groups->Spec().vars[k].descending ? -number : number);
  }
  return out;
}

}  // namespace kav::runtime
