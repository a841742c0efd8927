// Numeric column files: buffered sequential writes through the runtime's one write path, then
// a read-only shared mapping.
#include "runtime/data/column_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/data/atomic_file.h"
#include "runtime/data/data_error.h"

namespace kav::runtime {

// Holds numeric columns in files that have no name. NumColumnWriter creates a file with mkstemp
// and unlinks the name at once. It then writes values through a fixed buffer with pwrite, at the
// offset set by the count of values already written. Finish flushes the buffer, frees it and maps
// the file read-only into a MappedColumn, which owns that mapping and unmaps it when destroyed.
std::int64_t PageBytes() {
  static const std::int64_t page = [] {
    const long p = ::sysconf(_SC_PAGE_SIZE);
    return p > 0 ? static_cast<std::int64_t>(p) : std::int64_t{4096};
  }();
  return page;
}

MappedColumn::~MappedColumn() {
  if (data_ != nullptr) {
    ::munmap(const_cast<double*>(data_), static_cast<std::size_t>(size_) * sizeof(double));
  }
}

MappedColumn::MappedColumn(MappedColumn&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedColumn& MappedColumn::operator=(MappedColumn&& other) noexcept {
  if (this != &other) {
    // The current mapping moves into a local first, so it is unmapped when that local dies.
    MappedColumn old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedColumn::ReleaseBefore(std::int64_t index) const {
  if (data_ == nullptr || index <= 0) return;
  // The index is clamped to size_. With 4096-byte pages, index 1000 covers 8000 bytes, but only
  // the first 4096 are released, because the page holding value 512 onward is still partly in use.
  const std::int64_t bytes = std::min(index, size_) * static_cast<std::int64_t>(sizeof(double));
  const std::int64_t whole = bytes / PageBytes() * PageBytes();  // the mapping starts on a page
  if (whole > 0) ::madvise(const_cast<double*>(data_), static_cast<std::size_t>(whole), MADV_DONTNEED);
}

NumColumnWriter::NumColumnWriter(const std::string& directory, std::string context,
                                 std::size_t bufferValues)
    : directory_(directory), context_(std::move(context)), buffer_(std::max<std::size_t>(bufferValues, 1)) {
  std::string templ = directory + "/kav-col-XXXXXX";
  fd_ = ::mkstemp(templ.data());
  if (fd_ < 0) Fail("cannot create a column file", errno);
  ::unlink(templ.c_str());
}

NumColumnWriter::~NumColumnWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void NumColumnWriter::Fail(const std::string& what, int err) const {
  throw DataError(context_ + ": its numeric columns are held in files in WORK ('" + directory_ +
                  "'), and " + what + ": " + std::strerror(err) + ".");
}

void NumColumnWriter::Flush() {
  if (pending_ == 0) return;
  const std::size_t bytes = pending_ * sizeof(double);
  const int err = WriteAllOrFault(fd_, buffer_.data(), bytes,
                                  static_cast<long long>(written_) * static_cast<long long>(sizeof(double)));
  // Fail throws, so on failure written_ and pending_ keep their old values.
  if (err != 0) Fail("writing one failed", err);
  written_ += static_cast<std::int64_t>(pending_);
  pending_ = 0;
}

MappedColumn NumColumnWriter::Finish() {
  Flush();
  // Swapping with an empty vector frees the buffer's memory, not just its contents.
  std::vector<double>().swap(buffer_);
  MappedColumn column;
  // An empty column maps nothing and stays the default, with null data and size 0.
  if (written_ > 0) {
    const auto bytes = static_cast<std::size_t>(written_) * sizeof(double);
    void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) Fail("mapping one failed", errno);
    column = MappedColumn(static_cast<const double*>(p), written_);
  }
  ::close(fd_);
  fd_ = -1;
  return column;
}

}  // namespace kav::runtime
