// Utility files with a memory budget and an unlinked spill file.
#include "runtime/util_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/atomic_file.h"
#include "runtime/data_error.h"

namespace kav::runtime {

namespace {

// Process-wide default budget in bytes. It changes only through SetUtilFileDefaults, which falls
// back to kDefaultUtilBudget for a zero or negative value.
std::int64_t g_budget = kDefaultUtilBudget;
std::string g_directory;

// Upper bound on the write buffer a UtilFile sets up once it has spilled; the buffer is also
// limited by the budget.
constexpr std::int64_t kIoBuffer = 1 << 20;

}  // namespace

void SetUtilFileDefaults(std::int64_t budgetBytes, std::string tempDirectory) {
  g_budget = budgetBytes > 0 ? budgetBytes : kDefaultUtilBudget;
  g_directory = std::move(tempDirectory);
}

std::int64_t DefaultUtilBudget() { return g_budget; }

std::string DefaultUtilDirectory() {
  // An explicit directory from SetUtilFileDefaults wins, then a non-empty TMPDIR, then /tmp.
  if (!g_directory.empty()) return g_directory;
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

ScratchFile::ScratchFile(const std::string& directory) {
  std::string templ = directory + "/kav-util-XXXXXX";
  // mkstemp fills in the six X's with a unique suffix and opens the file. The name is unlinked at
  // once, so the file has no name and disappears when the descriptor closes.
  fd_ = ::mkstemp(templ.data());
  if (fd_ < 0) {
    throw DataError("Cannot create a utility file in '" + directory + "': " + std::strerror(errno) + ".");
  }
  ::unlink(templ.c_str());
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ScratchFile::WriteAt(std::int64_t offset, const void* data, std::int64_t bytes) {
  // WriteAllOrFault reports failure as an errno-style code, and any non-zero code becomes a
  // DataError.
  const int err = WriteAllOrFault(fd_, data, static_cast<std::size_t>(bytes), offset);
  if (err != 0) {
    throw DataError(std::string("Writing a utility file failed: ") + std::strerror(err) + ".");
  }
}

void ScratchFile::ReadAt(std::int64_t offset, void* data, std::int64_t bytes) const {
  char* p = static_cast<char*>(data);
  // pread may return fewer bytes than asked, so the loop advances and continues. EINTR retries the
  // read, and a zero return means the file ends before the requested range, which is an error.
  while (bytes > 0) {
    const ssize_t n = ::pread(fd_, p, static_cast<std::size_t>(bytes), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw DataError(std::string("Reading a utility file failed: ") +
                      (n < 0 ? std::strerror(errno) : "unexpected end of file") + ".");
    }
    p += n;
    offset += n;
    bytes -= n;
  }
}

UtilFile::UtilFile(std::int64_t recordBytes, std::int64_t budgetBytes, std::string directory)
    : rb_(recordBytes), budget_(std::max(budgetBytes, recordBytes)), dir_(std::move(directory)) {
  if (recordBytes <= 0) {
    throw DataError("A utility file needs a positive record length, not " + std::to_string(recordBytes) + ".");
  }
}

UtilFile::~UtilFile() { delete file_; }

void UtilFile::Spill() {
  // Copies every in-memory record to offset 0 of a new scratch file. Swapping with an empty vector
  // then frees the memory itself, which clear() would keep.
  file_ = new ScratchFile(dir_);
  file_->WriteAt(0, mem_.data(), static_cast<std::int64_t>(mem_.size()));
  onDisk_ = count_;
  std::vector<char>().swap(mem_);
  // Write buffer size: the largest whole number of records within min(1 MiB, budget), and never
  // less than one record. With rb_=100 and budget 250 it holds 200 bytes; with a 3,000,000-byte
  // record it holds exactly one record.
  const std::int64_t io = std::max(rb_, std::min(kIoBuffer, budget_) / rb_ * rb_);
  wbuf_.reserve(static_cast<std::size_t>(io));
}

void UtilFile::FlushWrites() {
  if (file_ == nullptr || wbuf_.empty()) return;
  // Buffered records are appended right after the last record on disk, so the file stays in write
  // order. Before a spill this does nothing.
  file_->WriteAt(onDisk_ * rb_, wbuf_.data(), static_cast<std::int64_t>(wbuf_.size()));
  onDisk_ += static_cast<std::int64_t>(wbuf_.size()) / rb_;
  wbuf_.clear();
}

// Records stay in memory until the budget is full. The first record that does not fit triggers one
// Spill, and every later record goes through wbuf_. With budget 1000 and rb_ 100, records 1 to 10
// stay in memory and the 11th spills. count_ includes records still waiting in the buffer.
void UtilFile::WriteRecords(const void* records, std::int64_t n) {
  const char* p = static_cast<const char*>(records);
  while (n > 0) {
    if (file_ == nullptr) {
      const std::int64_t room = (budget_ - static_cast<std::int64_t>(mem_.size())) / rb_;
      if (room <= 0) {
        Spill();
        continue;
      }
      const std::int64_t take = std::min(room, n);
      mem_.insert(mem_.end(), p, p + take * rb_);
      p += take * rb_;
      n -= take;
      count_ += take;
      continue;
    }
    const std::int64_t room =
        (static_cast<std::int64_t>(wbuf_.capacity()) - static_cast<std::int64_t>(wbuf_.size())) / rb_;
    // A full buffer is written out, and the loop tries again with an empty buffer.
    if (room <= 0) {
      FlushWrites();
      continue;
    }
    const std::int64_t take = std::min(room, n);
    wbuf_.insert(wbuf_.end(), p, p + take * rb_);
    p += take * rb_;
    n -= take;
    count_ += take;
  }
}

std::int64_t UtilFile::ReadRecords(void* out, std::int64_t max) {
  // Reads go forward from next_ and never past count_, so the result is 0 once every record has
  // been read.
  const std::int64_t n = std::min(max, count_ - next_);
  if (n <= 0) return 0;
  char* dst = static_cast<char*>(out);
  if (file_ == nullptr) {
    std::memcpy(dst, mem_.data() + next_ * rb_, static_cast<std::size_t>(n * rb_));
    next_ += n;
    return n;
  }
  // Pending writes are flushed first so that onDisk_ equals count_ and the read window can reach
  // the last record.
  FlushWrites();
  // The read window holds as many records as the write buffer's capacity.
  const std::int64_t io = std::max<std::int64_t>(1, static_cast<std::int64_t>(wbuf_.capacity()) / rb_);
  for (std::int64_t done = 0; done < n;) {
    // The window is reloaded only when next_ falls outside it. With io=4 and onDisk_=10, reading
    // from 8 loads records 8 and 9 only.
    if (next_ < rbufFirst_ || next_ >= rbufFirst_ + rbufCount_) {
      rbufFirst_ = next_;
      rbufCount_ = std::min(io, onDisk_ - next_);
      rbuf_.resize(static_cast<std::size_t>(rbufCount_ * rb_));
      file_->ReadAt(rbufFirst_ * rb_, rbuf_.data(), rbufCount_ * rb_);
    }
    const std::int64_t take = std::min(n - done, rbufFirst_ + rbufCount_ - next_);
    std::memcpy(dst + done * rb_, rbuf_.data() + (next_ - rbufFirst_) * rb_,
                static_cast<std::size_t>(take * rb_));
    done += take;
    next_ += take;
  }
  return n;
}

}  // namespace kav::runtime
