// Utility files: streams of fixed-length records that stay in memory up to a budget and spill
// to an unlinked temporary file beyond it, so 10^7 records and more need only the budget
// (plus a 1 MB I/O buffer). Records are read sequentially; rewind starts over; closing deletes.
// In memory the records live in chunks of about 4 MB that are never moved nor zero-filled; the
// session limit (OPTIONS MEMSIZE=) bounds the memory of all utility files together: a file whose
// next chunk would pass it spills, and so does one that passes its own budget.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kav::runtime {

inline constexpr std::int64_t kDefaultUtilBudget = 64LL << 20;
// Default of OPTIONS MEMSIZE=: the memory all utility files of the session may hold together.
// Small on purpose: a step's utility files are written once and read a few times in sequence,
// so past this they stream through WORK (the system's file cache) at little cost, and the
// step's memory stays with the data it analyses.
inline constexpr std::int64_t kDefaultUtilMemory = 32LL << 20;

// The session limit of utility-file memory (all files together), and the bytes they hold now.
void SetUtilMemoryLimit(std::int64_t bytes);
std::int64_t UtilMemoryLimit();
std::int64_t UtilMemoryInUse();

// Budget and temporary directory used by utility files created without explicit values
// (the host operations); the directory defaults to $TMPDIR, else /tmp.
void SetUtilFileDefaults(std::int64_t budgetBytes, std::string tempDirectory);
std::int64_t DefaultUtilBudget();
std::string DefaultUtilDirectory();

// A temporary file created in `directory` and unlinked at once, so nothing is left behind
// whatever way the process ends. Positioned I/O; failures throw DataError.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& directory);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  void WriteAt(std::int64_t offset, const void* data, std::int64_t bytes);
  void ReadAt(std::int64_t offset, void* data, std::int64_t bytes) const;

 private:
  int fd_ = -1;
};

class UtilFile {
 public:
  explicit UtilFile(std::int64_t recordBytes, std::int64_t budgetBytes = DefaultUtilBudget(),
                    std::string directory = DefaultUtilDirectory());
  ~UtilFile();
  UtilFile(const UtilFile&) = delete;
  UtilFile& operator=(const UtilFile&) = delete;

  std::int64_t RecordBytes() const { return rb_; }
  std::int64_t Budget() const { return budget_; }
  const std::string& Directory() const { return dir_; }
  std::int64_t Count() const { return count_; }
  bool Spilled() const { return file_ != nullptr; }

  // Appends records (at the end, whatever the read position). Throws DataError on I/O failure.
  void Write(const void* record) { WriteRecords(record, 1); }
  void WriteRecords(const void* records, std::int64_t n);
  // Reads the next record; false at the end.
  bool Read(void* record) { return ReadRecords(record, 1) == 1; }
  // Reads up to `max` records; returns how many.
  std::int64_t ReadRecords(void* out, std::int64_t max);
  void Rewind() { next_ = 0; }

 private:
  void Spill();
  void FlushWrites();
  char* RecordInMemory(std::int64_t index) const;
  void ReleaseChunks();

  std::int64_t rb_;
  std::int64_t budget_;
  std::string dir_;
  std::int64_t count_ = 0;
  std::int64_t next_ = 0;        // index of the next record to read
  std::int64_t chunkRecords_;    // records of one memory chunk
  std::vector<char*> chunks_;    // all records while not spilled (owned, new[])
  std::int64_t memBytes_ = 0;    // bytes of the chunks
  ScratchFile* file_ = nullptr;  // owned; non-null once spilled
  std::int64_t onDisk_ = 0;      // records written to the file
  std::vector<char> wbuf_;       // pending writes after spilling
  std::vector<char> rbuf_;       // read buffer after spilling
  std::int64_t rbufFirst_ = 0;   // record index of rbuf_[0]
  std::int64_t rbufCount_ = 0;
};

}  // namespace kav::runtime
