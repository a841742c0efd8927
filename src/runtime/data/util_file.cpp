// Utility files with a memory budget and an unlinked spill file.
#include "runtime/data/util_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/data/atomic_file.h"
#include "runtime/data/data_error.h"

namespace kav::runtime {

namespace {

// Process-wide settings, plus the bytes of in-memory chunks held by all UtilFiles together; that
// total is checked against g_memoryLimit before each new chunk is allocated.
std::int64_t g_budget = kDefaultUtilBudget;
std::string g_directory;
std::int64_t g_memoryLimit = kDefaultUtilMemory;
std::int64_t g_memoryInUse = 0;

// kIoBuffer (1 MiB) caps the write and read buffers once a file has spilled; kChunkBytes (4 MiB)
// caps each in-memory chunk.
constexpr std::int64_t kIoBuffer = 1 << 20;
constexpr std::int64_t kChunkBytes = 4 << 20;

}  // namespace

void SetUtilFileDefaults(std::int64_t budgetBytes, std::string tempDirectory) {
  // A non-positive budget restores the default rather than disabling memory use.
  g_budget = budgetBytes > 0 ? budgetBytes : kDefaultUtilBudget;
  g_directory = std::move(tempDirectory);
}

std::int64_t DefaultUtilBudget() { return g_budget; }

void SetUtilMemoryLimit(std::int64_t bytes) { g_memoryLimit = bytes > 0 ? bytes : kDefaultUtilMemory; }
std::int64_t UtilMemoryLimit() { return g_memoryLimit; }
std::int64_t UtilMemoryInUse() { return g_memoryInUse; }

std::string DefaultUtilDirectory() {
  // An explicitly set directory wins; otherwise a non-empty TMPDIR is used, otherwise /tmp.
  if (!g_directory.empty()) return g_directory;
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

ScratchFile::ScratchFile(const std::string& directory) {
  std::string templ = directory + "/kav-util-XXXXXX";
  // mkstemp fills the XXXXXX in templ in place. Unlinking right away leaves the file reachable
  // only through fd_, so it vanishes when the descriptor is closed, even after a crash.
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
  const int err = WriteAllOrFault(fd_, data, static_cast<std::size_t>(bytes), offset);
  if (err != 0) {
    throw DataError(std::string("Writing a utility file failed: ") + std::strerror(err) + ".");
  }
}

void ScratchFile::ReadAt(std::int64_t offset, void* data, std::int64_t bytes) const {
  char* p = static_cast<char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::pread(fd_, p, static_cast<std::size_t>(bytes), offset);
    // pread may return fewer bytes than asked, so the loop continues from where it stopped; an
    // interrupted call is retried, and a zero return means the file ended early.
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
  // Records per chunk: the smaller of 4 MiB and the budget, divided by the record length, and at
  // least 1. For example, with 100-byte records and a 1,000,000-byte budget, that is 10,000
  // records.
  chunkRecords_ = std::max<std::int64_t>(1, std::min(kChunkBytes, budget_) / rb_);
}

UtilFile::~UtilFile() {
  ReleaseChunks();
  delete file_;
}

void UtilFile::ReleaseChunks() {
  for (char* c : chunks_) delete[] c;
  chunks_.clear();
  // Gives this file's chunk bytes back to the session total, so other utility files can use them.
  g_memoryInUse -= memBytes_;
  memBytes_ = 0;
}

char* UtilFile::RecordInMemory(std::int64_t index) const {
  // For example, with 10,000 records per chunk, index 25,003 is record 5,003 of chunk 2.
  return chunks_[static_cast<std::size_t>(index / chunkRecords_)] + (index % chunkRecords_) * rb_;
}

void UtilFile::Spill() {
  // Copies every in-memory record to the scratch file one chunk at a time, then frees the chunks;
  // from then on new records go through wbuf_.
  file_ = new ScratchFile(dir_);
  for (std::int64_t done = 0; done < count_;) {
    const std::int64_t take = std::min(chunkRecords_, count_ - done);
    file_->WriteAt(done * rb_, RecordInMemory(done), take * rb_);
    done += take;
  }
  onDisk_ = count_;
  ReleaseChunks();
  // The write buffer holds whole records: at most 1 MiB or the budget, and at least one record.
  // For example, 100-byte records give 1,048,500 bytes.
  const std::int64_t io = std::max(rb_, std::min(kIoBuffer, budget_) / rb_ * rb_);
  wbuf_.reserve(static_cast<std::size_t>(io));
}

void UtilFile::FlushWrites() {
  if (file_ == nullptr || wbuf_.empty()) return;
  file_->WriteAt(onDisk_ * rb_, wbuf_.data(), static_cast<std::int64_t>(wbuf_.size()));
  // onDisk_ counts records already in the file, while count_ also counts those still in wbuf_.
  onDisk_ += static_cast<std::int64_t>(wbuf_.size()) / rb_;
  wbuf_.clear();
}

void UtilFile::WriteRecords(const void* records, std::int64_t n) {
  const char* p = static_cast<const char*>(records);
  while (n > 0) {
    if (file_ == nullptr) {
      // Free record slots left in the last chunk; zero before the first chunk is allocated.
      std::int64_t room = static_cast<std::int64_t>(chunks_.size()) * chunkRecords_ - count_;
      if (room <= 0) {
        // A new chunk, unless it would pass this file's budget or the session's limit.
        const std::int64_t bytes = chunkRecords_ * rb_;
        if (memBytes_ + bytes > budget_ || g_memoryInUse + bytes > g_memoryLimit) {
          // After spilling, continue retries the same records on the file path.
          Spill();
          continue;
        }
        chunks_.push_back(new char[static_cast<std::size_t>(bytes)]);
        memBytes_ += bytes;
        g_memoryInUse += bytes;
        room = chunkRecords_;
      }
      const std::int64_t take = std::min(room, n);
      std::memcpy(RecordInMemory(count_), p, static_cast<std::size_t>(take * rb_));
      p += take * rb_;
      n -= take;
      count_ += take;
      continue;
    }
    const std::int64_t room =
        (static_cast<std::int64_t>(wbuf_.capacity()) - static_cast<std::int64_t>(wbuf_.size())) / rb_;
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
  // Reads continue from next_, in write order, and return 0 once every record written so far has
  // been read.
  const std::int64_t n = std::min(max, count_ - next_);
  if (n <= 0) return 0;
  char* dst = static_cast<char*>(out);
  if (file_ == nullptr) {
    for (std::int64_t done = 0; done < n;) {
      // A copy never crosses a chunk boundary, because the next record may lie in a different
      // allocation.
      const std::int64_t take = std::min(n - done, chunkRecords_ - next_ % chunkRecords_);
      std::memcpy(dst + done * rb_, RecordInMemory(next_), static_cast<std::size_t>(take * rb_));
      done += take;
      next_ += take;
    }
    return n;
  }
  // Records still in the write buffer are flushed first, so onDisk_ equals count_ and every record
  // being read is in the file.
  FlushWrites();
  const std::int64_t io = std::max<std::int64_t>(1, static_cast<std::int64_t>(wbuf_.capacity()) / rb_);
  for (std::int64_t done = 0; done < n;) {
    // The read buffer is refilled only when next_ falls outside the window it holds, with up to
    // one write buffer's worth of records starting at next_.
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
