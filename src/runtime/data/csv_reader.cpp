// RFC 4180 reader over a memory-mapped file: a record scanner that returns field views (quoted
// fields with doubled quotes are unescaped into a per-record scratch buffer), and a column
// builder that infers types while it parses numbers with fast_float, keeping numbers in memory
// or streaming them into column files in WORK.
#include "runtime/data/csv_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <fast_float/fast_float.h>

#include "numeric/missing.h"
#include "runtime/data/column_file.h"
#include "runtime/data/data_error.h"
#include "runtime/data/util_file.h"

namespace kav::runtime {

namespace {

// Read-only mapping of a whole file; an empty file maps to an empty view. Mapped pages are
// filled in advance only when `populateBelow` exceeds the file's size (a file that is read
// into memory anyway); a larger one faults its pages in as the parse reaches them.
class MappedFile {
 public:
  MappedFile(const std::string& path, std::int64_t populateBelow) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Fail(path, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) Fail(path, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) Fail(path, "it is a directory");
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) return;
    const int populate = st.st_size < populateBelow ? MAP_POPULATE : 0;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | populate, fd_, 0);
    if (p == MAP_FAILED) Fail(path, std::strerror(errno));
    data_ = static_cast<const char*>(p);
    ::madvise(p, size_, MADV_SEQUENTIAL);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view View() const { return data_ ? std::string_view(data_, size_) : std::string_view(); }

 private:
  [[noreturn]] void Fail(const std::string& path, const char* why) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw DataError("Cannot read the file '" + path + "': " + why + ".");
  }
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct Field {
  const char* p;
  std::uint32_t n;
  std::int32_t scratch;  // offset into the scratch buffer, or -1 when p points into the file
};

// The fields of one record; keeps its storage from record to record.
class FieldList {
 public:
  void clear() { n_ = 0; }
  std::size_t size() const { return n_; }
  void push_back(const Field& f) {
    if (n_ == v_.size()) v_.resize(v_.size() * 2 + 16);
    v_[n_++] = f;
  }
  const Field& operator[](std::size_t i) const { return v_[i]; }

 private:
  std::vector<Field> v_;
  std::size_t n_ = 0;
};

class Scanner {
 public:
  Scanner(std::string_view text, const std::string& file, char sep)
      : p_(text.data()), end_(text.data() + text.size()), file_(file), sep_(sep) {
    special_[static_cast<unsigned char>(sep)] = true;
    special_[static_cast<unsigned char>('\n')] = true;
    special_[static_cast<unsigned char>('\r')] = true;
    if (text.size() >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
  }

  // Reads the next record into `fields`; false at the end of the text. `skipEmpty` skips
  // empty lines. recordLine() is the line the record starts on.
  bool Next(FieldList& fields, bool skipEmpty) {
    fields.clear();
    scratch_.clear();
    if (skipEmpty) {
      while (p_ < end_ && (*p_ == '\n' || *p_ == '\r')) {
        if (*p_ == '\n') ++line_;
        ++p_;
      }
    }
    if (p_ >= end_) return false;
    recordLine_ = line_;
    for (;;) {
      if (p_ < end_ && *p_ == '"') {
        QuotedField(fields);
      } else {
        const char* s = p_;
        while (p_ < end_ && !special_[static_cast<unsigned char>(*p_)]) ++p_;
        fields.push_back(Field{s, static_cast<std::uint32_t>(p_ - s), -1});
      }
      if (p_ >= end_) return true;
      const char c = *p_++;
      if (c == sep_) continue;
      if (c == '\r' && p_ < end_ && *p_ == '\n') ++p_;
      ++line_;
      return true;
    }
  }

  std::string_view View(const Field& f) const {
    return f.scratch < 0 ? std::string_view(f.p, f.n)
                         : std::string_view(scratch_.data() + f.scratch, f.n);
  }
  std::int64_t recordLine() const { return recordLine_; }
  // Position to restart a scan from (the start of the data rows).
  const char* Position() const { return p_; }
  std::int64_t Line() const { return line_; }
  void Reset(const char* pos, std::int64_t line) {
    p_ = pos;
    line_ = line;
  }

 private:
  void QuotedField(FieldList& fields) {
    const std::int64_t openLine = line_;
    ++p_;  // opening quote
    const char* s = p_;
    bool escaped = false;
    std::size_t scratchStart = scratch_.size();
    for (;;) {
      const void* q = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
      if (q == nullptr) {
        throw DataError("File '" + file_ + "', line " + std::to_string(openLine) +
                        ": a quoted field is never closed (the quote opens on line " +
                        std::to_string(openLine) + ").");
      }
      const char* qc = static_cast<const char*>(q);
      for (const char* c = p_; c < qc; ++c) line_ += (*c == '\n');
      if (qc + 1 < end_ && qc[1] == '"') {
        if (!escaped) {
          escaped = true;
          scratchStart = scratch_.size();
          scratch_.append(s, static_cast<std::size_t>(qc - s) + 1);
        } else {
          scratch_.append(p_, static_cast<std::size_t>(qc - p_) + 1);
        }
        p_ = qc + 2;
        continue;
      }
      if (escaped) {
        scratch_.append(p_, static_cast<std::size_t>(qc - p_));
        fields.push_back(Field{nullptr, static_cast<std::uint32_t>(scratch_.size() - scratchStart),
                               static_cast<std::int32_t>(scratchStart)});
      } else {
        fields.push_back(Field{s, static_cast<std::uint32_t>(qc - s), -1});
      }
      p_ = qc + 1;
      break;
    }
    // Blanks may follow the closing quote; anything else is malformed.
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
    if (p_ < end_ && *p_ != sep_ && *p_ != '\n' && *p_ != '\r') {
      throw DataError("File '" + file_ + "', line " + std::to_string(line_) +
                      ": unexpected character '" + std::string(1, *p_) +
                      "' after a closing quote (a quote inside a quoted field is written \"\").");
    }
  }

  const char* p_;
  const char* end_;
  const std::string& file_;
  char sep_;
  bool special_[256] = {};  // separator, CR, LF: where an unquoted field ends
  std::int64_t line_ = 1;
  std::int64_t recordLine_ = 1;
  std::string scratch_;
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view CharValue(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s == ".") return {};
  return s;
}

// A field as echoed in a message: blanks trimmed, at most 40 bytes, no UTF-8 sequence split.
std::string Excerpt(std::string_view field) {
  field = TrimBlanks(field);
  if (field.size() <= 40) return std::string(field);
  std::size_t n = 40;
  while (n > 0 && (static_cast<unsigned char>(field[n]) & 0xC0) == 0x80) --n;
  return std::string(field.substr(0, n)) + "...";
}

struct ColumnBuilder {
  bool numeric = true;
  std::unique_ptr<NumColumnWriter> file;  // the numbers go here instead of `num` when set
  std::int64_t flipRow = -1;  // first row held as text when the column turned character
  std::int64_t flipLine = 0;  // its line in the file, and its text (cut)
  std::string flipText;
  std::int64_t hugeLine = 0;  // first line with a number beyond the range of a double
  std::string hugeText;
  NumColumnData num;
  TextColumn tail;            // texts of rows flipRow.. (or 0.. when never numeric)
};

}  // namespace

bool ParseCsvNumber(std::string_view field, double& value) {
  field = TrimBlanks(field);
  if (field.empty() || field == ".") {
    value = MissingValue();
    return true;
  }
  const char* b = field.data();
  const char* e = b + field.size();
  if (*b == '+') ++b;
  if (b == e) return false;
  const char* d = (*b == '-') ? b + 1 : b;
  if (d == e || !((*d >= '0' && *d <= '9') || *d == '.')) return false;
  if (b != field.data() && *b == '-') return false;  // "+-1"
  auto r = fast_float::from_chars(b, e, value);
  return r.ec == std::errc() && r.ptr == e;
}

namespace {

// The write buffers of all column files together, and the least one column gets.
constexpr std::size_t kColumnBufferBytes = std::size_t{8} << 20;
constexpr std::size_t kMinColumnBufferValues = 512;

bool NumericColumnsInFiles(std::size_t bytes, const CsvOptions& options) {
  return options.numericFilesAbove >= 0 && bytes > static_cast<std::size_t>(options.numericFilesAbove);
}

// Hands back the whole pages of the mapped text in [from, to) (MADV_DONTNEED); `base`, the
// start of the mapping, is page-aligned. Returns the new start of what is still held.
const char* ReleaseText(const char* base, const char* from, const char* to) {
  const auto page = static_cast<std::size_t>(PageBytes());
  const std::size_t end = static_cast<std::size_t>(to - base) / page * page;
  const std::size_t begin = static_cast<std::size_t>(from - base) / page * page;
  if (end <= begin) return from;
  ::madvise(const_cast<char*>(base + begin), end - begin, MADV_DONTNEED);
  return base + end;
}

// What a file that is not text is, from its first bytes (its signature), or "" for a file that
// may be text. A workbook or an archive read as CSV would otherwise fail on its first row with
// a field count that says nothing of the cause. Only the first 64 KiB are looked at (the file
// names of a ZIP archive's first entries tell a workbook from another archive), so the check
// costs nothing on a large CSV file.
std::string NonTextKind(std::string_view text) {
  const std::string_view head = text.substr(0, 64 * 1024);
  const auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  using namespace std::string_view_literals;
  if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv)) {
    if (head.find("xl/"sv) != std::string_view::npos) return "an Excel workbook (.xlsx)";
    if (head.find("opendocument.spreadsheet"sv) != std::string_view::npos) {
      return "an OpenDocument spreadsheet (.ods)";
    }
    if (head.find("word/"sv) != std::string_view::npos) return "a Word document (.docx)";
    return "a ZIP archive";
  }
  if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) {
    return "an Excel 97-2003 workbook (.xls) or another Office document";
  }
  if (starts("\x1F\x8B"sv)) return "a gzip-compressed file";
  if (starts("BZh"sv) && head.size() >= 10 && head.substr(4, 6) == "1AY&SY"sv) return "a bzip2-compressed file";
  if (starts("\xFD" "7zXZ\x00"sv)) return "an xz-compressed file";
  if (starts("\x28\xB5\x2F\xFD"sv)) return "a zstd-compressed file";
  if (starts("7z\xBC\xAF\x27\x1C"sv)) return "a 7-Zip archive";
  if (starts("%PDF-"sv)) return "a PDF document";
  if (starts("SQLite format 3\x00"sv)) return "an SQLite database (a kav model store is one; it is named by SOURCE= or RESTORE=)";
  if (starts("PAR1"sv) && text.size() >= 8 && text.substr(text.size() - 4) == "PAR1"sv) return "a Parquet file";
  if (starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv)) return "UTF-16 text (save it as UTF-8)";
  if (head.find('\0') != std::string_view::npos) return "a binary file (it holds NUL bytes)";
  return "";
}

// A number beyond the range of a double in a numeric column is an error: the first in the file.
void RefuseHugeNumbers(const std::vector<ColumnBuilder>& cols, const std::vector<std::string>& names,
                       const std::string& fileName) {
  const std::size_t ncol = cols.size();
  std::size_t bad = ncol;
  for (std::size_t c = 0; c < ncol; ++c) {
    if (cols[c].numeric && cols[c].hugeLine > 0 &&
        (bad == ncol || cols[c].hugeLine < cols[bad].hugeLine)) {
      bad = c;
    }
  }
  if (bad < ncol) {
    throw DataError("File '" + fileName + "', line " + std::to_string(cols[bad].hugeLine) +
                    ", column " + std::to_string(bad + 1) + " (" + names[bad] + "): the number " +
                    cols[bad].hugeText + " lies outside the range of numbers (about " +
                    "-1.8e308 to 1.8e308).");
  }
}

// The reader proper. `mapped` says `text` is a private read-only file mapping starting at a
// page boundary, whose pages may be handed back once parsed.
std::shared_ptr<DataTable> ParseCsv(std::string_view text, const std::string& fileName,
                                    const CsvOptions& options, bool mapped) {
  if (const std::string kind = NonTextKind(text); !kind.empty()) {
    throw DataError("File '" + fileName + "' is " + kind + ", not a CSV text file; it is not read.");
  }
  Scanner sc(text, fileName, options.separator);
  FieldList fields;
  if (!sc.Next(fields, true)) {
    throw DataError("File '" + fileName + "' is empty: a header row with the variable names is expected.");
  }
  const std::size_t ncol = fields.size();
  std::vector<std::string> names;
  for (std::size_t c = 0; c < ncol; ++c) {
    const auto raw = sc.View(fields[c]);
    const int col = static_cast<int>(c) + 1;
    names.push_back(options.names == ValidVarName::V7 ? MakeV7Name(raw, col) : MakeAnyName(raw, col));
  }
  MakeNamesUnique(names);

  const bool skipEmpty = ncol > 1;
  const char* dataStart = sc.Position();
  const std::int64_t dataLine = sc.Line();
  std::vector<ColumnBuilder> cols(ncol);
  std::int64_t rows = 0;
  const bool inFiles = NumericColumnsInFiles(text.size(), options);
  const bool release = inFiles && mapped;
  const char* held = text.data();  // start of the mapped text not handed back yet
  if (inFiles) {
    const std::string dir = options.workDirectory.empty() ? DefaultUtilDirectory() : options.workDirectory;
    // A column of the text holds at most one value per two bytes: a small file gets a small
    // buffer.
    const std::size_t values = std::min(
        std::max(kMinColumnBufferValues, kColumnBufferBytes / sizeof(double) / std::max<std::size_t>(ncol, 1)),
        text.size() / 2 + 1);
    for (auto& col : cols) col.file = std::make_unique<NumColumnWriter>(dir, "File '" + fileName + "'", values);
  } else {
    // Reserve for the row count the first rows suggest (bytes per row), with a margin, so
    // the columns grow without copying on typical files.
    const std::size_t sample = std::min<std::size_t>(static_cast<std::size_t>(text.data() + text.size() - dataStart), 1 << 16);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < sample; ++i) lines += dataStart[i] == '\n';
    if (lines > 0) {
      const double perRow = static_cast<double>(sample) / static_cast<double>(lines);
      const auto estimate = static_cast<std::size_t>(
          static_cast<double>(text.data() + text.size() - dataStart) / perRow * 1.1) + 16;
      for (auto& col : cols) col.num.reserve(estimate);
    }
  }
  auto checkWidth = [&](std::size_t n) {
    if (n != ncol) {
      throw DataError("File '" + fileName + "', line " + std::to_string(sc.recordLine()) + ": the row has " +
                      std::to_string(n) + (n == 1 ? " field" : " fields") + " where the header has " +
                      std::to_string(ncol) + ".");
    }
  };
  while (true) {
    // Between records no field points into the text before the scan position.
    if (release && static_cast<std::size_t>(sc.Position() - held) >= options.releaseTextEvery) {
      held = ReleaseText(text.data(), held, sc.Position());
    }
    if (!sc.Next(fields, skipEmpty)) break;
    checkWidth(fields.size());
    for (std::size_t c = 0; c < ncol; ++c) {
      ColumnBuilder& col = cols[c];
      const std::string_view v = sc.View(fields[c]);
      if (col.numeric) {
        double x;
        if (ParseCsvNumber(v, x)) {
          // Only digits reach here, so an infinity is a number beyond the double range.
          if (std::isinf(x) && col.hugeLine == 0) {
            col.hugeLine = sc.recordLine();
            col.hugeText = Excerpt(v);
          }
          if (col.file) {
            col.file->push_back(x);
          } else {
            col.num.push_back(x);
          }
          continue;
        }
        col.numeric = false;
        col.flipRow = rows;
        col.flipLine = sc.recordLine();
        col.flipText = Excerpt(v);
        col.num.clear();
        col.num.shrink_to_fit();
        col.file.reset();
      }
      col.tail.Append(CharValue(v));
    }
    ++rows;
  }

  RefuseHugeNumbers(cols, names, fileName);

  // Columns that turned character after numeric-looking rows: re-read those rows' texts.
  std::int64_t rescanRows = 0;
  for (const auto& col : cols) {
    if (!col.numeric) rescanRows = std::max(rescanRows, col.flipRow);
  }
  std::vector<TextColumn> heads(ncol);
  if (rescanRows > 0) {
    sc.Reset(dataStart, dataLine);
    for (std::int64_t r = 0; r < rescanRows && sc.Next(fields, skipEmpty); ++r) {
      for (std::size_t c = 0; c < ncol; ++c) {
        if (!cols[c].numeric && r < cols[c].flipRow) heads[c].Append(CharValue(sc.View(fields[c])));
      }
    }
  }

  auto table = std::make_shared<DataTable>(options.displayName.empty() ? fileName : options.displayName,
                                           fileName);
  for (std::size_t c = 0; c < ncol; ++c) {
    Variable v;
    v.name = names[c];
    if (cols[c].numeric) {
      if (cols[c].file) {
        table->AddNumeric(v, cols[c].file->Finish());
        cols[c].file.reset();
      } else {
        table->AddNumeric(v, std::move(cols[c].num));
      }
      continue;
    }
    TextColumn merged;
    if (heads[c].Size() == 0) {
      merged = std::move(cols[c].tail);
    } else {
      merged = std::move(heads[c]);
      const TextColumn& t = cols[c].tail;
      merged.text.reserve(merged.text.size() + t.text.size());
      for (std::int64_t r = 0; r < t.Size(); ++r) merged.Append(t.At(r));
    }
    v.length = 0;
    v.firstTextLine = cols[c].flipLine;
    v.firstText = std::move(cols[c].flipText);
    table->AddText(v, std::move(merged));
  }
  return table;
}

}  // namespace

std::shared_ptr<DataTable> ReadCsvText(std::string_view text, const std::string& fileName,
                                       const CsvOptions& options) {
  return ParseCsv(text, fileName, options, false);
}

std::shared_ptr<DataTable> ReadCsv(const std::string& path, const CsvOptions& options) {
  const std::int64_t populateBelow = options.numericFilesAbove < 0
                                         ? std::numeric_limits<std::int64_t>::max()
                                         : options.numericFilesAbove + 1;
  MappedFile file(path, populateBelow);
  return ParseCsv(file.View(), path, options, true);
}

}  // namespace kav::runtime
