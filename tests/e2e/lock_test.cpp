// The lock of the working directory: a run stops at once where another
// run holds the lock, takes over the lock of a process that has ended, and
// removes its own at the end.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/run_tavrin.h"

namespace {

namespace fs = std::filesystem;
using tvn::test::RunDir;
using tvn::test::RunResult;

// The number of a process that has ended.
pid_t ended_process() {
  const pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int st = 0;
  ::waitpid(p, &st, 0);
  return p;
}

TEST(WorkLock, ActiveRunStopsTheSecondStaleLockIsTakenOver) {
  const std::string mine = std::to_string(::getpid());
  const std::string gone = std::to_string(ended_process());
  const struct {
    const char* what;
    std::string lock;  // contents of the lock file before the run; "" none
    int status;
    std::string shown;
  } cases[] = {
      {"a live process holds the lock", mine + "\n", 1,
       " The working directory is in use by another run of TAVRIN\n"
       "    ... lock file \"TAVRIN.lock\" is held by process" +
           std::string(21 - mine.size(), ' ') + mine + "\n"},
      {"the lock of an ended process", gone + "\n", 1,
       " Lock file \"TAVRIN.lock\" of process" + std::string(21 - gone.size(), ' ') + gone +
           ", which no longer runs, taken over\n"},
      {"no lock", "", 1, " *** TAVRIN is work in progress !\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir d(TVN_FIXTURES, "setup_standard");
    if (!c.lock.empty()) d.write("TAVRIN.lock", c.lock);
    const RunResult r = d.run(TAVRIN_EXE, {});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    if (c.lock == mine + "\n") {
      // nothing of the run's own: the other run's lock and files stay
      EXPECT_EQ(r.file("TAVRIN.lock"), c.lock);
      EXPECT_FALSE(r.has("SumPedigree.out"));
      EXPECT_EQ(r.out.find("Parameter file"), std::string::npos);
    } else {
      // the run went through its set-up and removed its lock at the stop
      EXPECT_FALSE(r.has("TAVRIN.lock"));
      EXPECT_TRUE(r.has("SumModel.out"));
    }
  }
}

}  // namespace
