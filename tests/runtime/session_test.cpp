// A session out of memory: a step that runs out ends itself and the next step runs; out of
// memory outside the steps ends the run with its message and a failed status, never with an
// exception out of Run.
#include "runtime/session.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "runtime/data/data_services.h"
#include "runtime/data/util_file.h"

namespace kav::runtime {
namespace {

int Count(const Log& log, int catalog, int number) {
  int n = 0;
  for (const LogEntry& e : log.Entries()) n += e.catalog == catalog && e.number == number ? 1 : 0;
  return n;
}

class SessionMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    budget_ = DefaultUtilBudget();
    directory_ = DefaultUtilDirectory();
    memory_ = UtilMemoryLimit();
  }
  // The session set the process-wide data services and utility-file defaults to its own.
  void TearDown() override {
    SetDataServices(DataServices{});
    SetUtilFileDefaults(budget_, directory_);
    SetUtilMemoryLimit(memory_);
  }
  std::int64_t budget_ = 0, memory_ = 0;
  std::string directory_;
};

constexpr const char* kTwoSteps = "proc sort data=a; by x; run;\nproc sort data=b; by x; run;\n";

TEST_F(SessionMemory, AStepOutOfMemoryEndsOnlyItself) {
  Session session("");
  int runs = 0;
  session.RegisterProc("SORT", [&](Session&, const ProcStep&) -> int {
    if (++runs == 1) throw std::bad_alloc();
    return 0;
  });
  EXPECT_EQ(session.Run(kTwoSteps), kExitStepFailed);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Count(session.log(), 505, 72), 1);
  EXPECT_EQ(Count(session.log(), 2, 11), 1);  // the first step stopped
  EXPECT_EQ(Count(session.log(), 2, 10), 1);  // the second ended normally
}

TEST_F(SessionMemory, OutOfMemoryOutsideTheStepsEndsTheRun) {
  Session session("");
  int runs = 0;
  session.RegisterProc(
      "SORT",
      [&](Session&, const ProcStep&) {
        ++runs;
        return 0;
      },
      [](Session&, const ProcStep&) { throw std::bad_alloc(); });
  int status = -1;
  EXPECT_NO_THROW(status = session.Run(kTwoSteps));
  EXPECT_EQ(status, kExitStepFailed);
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(Count(session.log(), 2, 30), 1);
  for (const LogEntry& e : session.log().Entries()) {
    if (e.catalog == 2 && e.number == 30) {
      EXPECT_EQ(e.text, "Out of memory while running the script; the run stops here.");
    }
  }
}

}  // namespace
}  // namespace kav::runtime
