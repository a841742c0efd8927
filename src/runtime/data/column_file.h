// Numeric columns held in files instead of anonymous memory: a writer that streams the values
// of one column through a small buffer into an unlinked file in WORK, and the read-only shared
// mapping of the finished file. The page cache holds the values; the process holds only the
// pages it touches, and can hand them back (ReleaseBefore) once it has read past them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kav::runtime {

// The size of a memory page (sysconf; 4096 when the system does not say), the unit in which
// mapped pages are handed back.
std::int64_t PageBytes();

// A read-only MAP_SHARED mapping of `size` doubles; unmapped when destroyed. The file behind it
// has no name, so its space goes with the mapping.
class MappedColumn {
 public:
  MappedColumn() = default;
  ~MappedColumn();
  MappedColumn(MappedColumn&& other) noexcept;
  MappedColumn& operator=(MappedColumn&& other) noexcept;
  MappedColumn(const MappedColumn&) = delete;
  MappedColumn& operator=(const MappedColumn&) = delete;

  const double* data() const { return data_; }
  std::int64_t size() const { return size_; }
  // Drops from this process the whole pages holding values [0, index) (madvise DONTNEED).
  // Reading them again faults them back in from the file, so this never changes a value.
  void ReleaseBefore(std::int64_t index) const;

 private:
  friend class NumColumnWriter;
  MappedColumn(const double* data, std::int64_t size) : data_(data), size_(size) {}
  const double* data_ = nullptr;
  std::int64_t size_ = 0;
};

// Writes one numeric column sequentially into a file created in `directory` and unlinked at
// once (nothing is left behind however the process ends). Failures (the directory not
// writable, a full disk, the mapping refused) throw DataError with `context` leading the
// message, e.g. "File 'big.csv'".
class NumColumnWriter {
 public:
  NumColumnWriter(const std::string& directory, std::string context, std::size_t bufferValues);
  ~NumColumnWriter();
  NumColumnWriter(const NumColumnWriter&) = delete;
  NumColumnWriter& operator=(const NumColumnWriter&) = delete;

  void push_back(double v) {
    if (pending_ == buffer_.size()) Flush();
    buffer_[pending_++] = v;
  }
  std::int64_t size() const { return written_ + static_cast<std::int64_t>(pending_); }
  // Writes what is pending and maps the file read-only; the writer is spent afterwards.
  MappedColumn Finish();

 private:
  void Flush();
  [[noreturn]] void Fail(const std::string& what, int err) const;

  std::string directory_;
  std::string context_;
  int fd_ = -1;
  std::vector<double> buffer_;
  std::size_t pending_ = 0;
  std::int64_t written_ = 0;  // values in the file
};

}  // namespace kav::runtime
