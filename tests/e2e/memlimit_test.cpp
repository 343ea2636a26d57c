// Runs under a memory limit, as a batch system sets one (prlimit(1) in front
// of the executable). A limit below the address space the program needs to
// start stops it before it writes anything, with the message of an error
// stop; a limit above it gives the run's results, the thread count cut to
// what the limit leaves room for; an array beyond the limit stops the run
// with the limit named in place of the machine's memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

using namespace tvn::test;

const char* prlimit_exe() {
  for (const char* p : {"/usr/bin/prlimit", "/bin/prlimit"})
    if (std::filesystem::exists(p)) return p;
  return nullptr;
}

std::string mb(int64_t n) { return std::to_string(n << 20); }

TEST(MemoryLimit, RunStartsOrStopsWithAMessage) {
  const char* prlimit = prlimit_exe();
  if (!prlimit) GTEST_SKIP() << "prlimit(1) is not installed";
  std::unique_ptr<RunDir> free_dir;
  const RunResult free_run = run_fixture(free_dir, "dyestuff2", {"tavrin.par"});
  ASSERT_EQ(free_run.status, 0) << free_run.out;
  const std::string best = without_stamp(free_run.file("BestPoint"));
  ASSERT_FALSE(best.empty());

  struct Case {
    const char* name;
    std::string limit;                // prlimit's option
    std::vector<std::string> args;    // of tavrin
    int status;
    std::vector<std::string> shown;   // on the screen, in this order
    bool results;                     // the results of the run without limit
  } cases[] = {
      {"address space far below the start", "--as=" + mb(100), {"--limit"}, 1,
       {" Memory limit of the run (RLIMIT_AS): " + mb(100) + " bytes\n",
        " ... the program needs at least " + mb(512) + " bytes (512 MB) of address space to start",
        " Programmed (error) stop for \"TAVRIN\" encountered\n"},
       false},
      {"address space just below the start", "--as=" + mb(500), {"tavrin.par"}, 1,
       {" Memory limit of the run (RLIMIT_AS): " + mb(500) + " bytes\n",
        " Programmed (error) stop for \"TAVRIN\" encountered\n"},
       false},
      {"data limit below the start", "--data=" + mb(400), {"tavrin.par"}, 1,
       {" Memory limit of the run (RLIMIT_DATA): " + mb(400) + " bytes\n"}, false},
      {"address space just above the start", "--as=" + mb(560), {"tavrin.par"}, 0,
       {" Maximum no. of threads to be used set to           1\n", " \"TAVRIN\" has finished !"}, true},
      // the buffers of eight threads do not fit: one is taken, and the reason shown
      {"threads cut to the limit", "--as=" + mb(600), {"--threads8", "tavrin.par"}, 0,
       {"   Max. no. of threads requested           8\n",
        " Maximum no. of threads to be used set to           1\n",
        "   ... fewer than           8 within the address-space limit RLIMIT_AS of            " + mb(600) +
            " bytes\n"},
       true},
      {"a limit well above the start", "--as=" + mb(2000), {"tavrin.par"}, 0, {" \"TAVRIN\" has finished !"}, true},
      {"data limit above the start", "--data=" + mb(700), {"tavrin.par"}, 0, {" \"TAVRIN\" has finished !"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d(TVN_FIXTURES, "dyestuff2");
    std::vector<std::string> args = {c.limit, TAVRIN_EXE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = d.run(prlimit, args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    expect_in_order(r.out, c.shown);
    EXPECT_FALSE(r.has("TAVRIN.lock"));
    if (c.status == 1) {
      // stopped before anything was written: no log, no result
      EXPECT_NE(r.err.find(" Exit TAVRIN"), std::string::npos);
      EXPECT_FALSE(r.has("TAVRIN.log"));
      EXPECT_FALSE(r.has("Iterates"));
    }
    if (c.results) EXPECT_EQ(without_stamp(r.file("BestPoint")), best);
  }
}

// An array the limit has no room for: the stop names the limit that applies,
// not the memory of the machine, and leaves no lock.
TEST(MemoryLimit, AllocationFailureNamesTheLimit) {
  const char* prlimit = prlimit_exe();
  if (!prlimit) GTEST_SKIP() << "prlimit(1) is not installed";
  RunDir d(TVN_FIXTURES, "dyestuff2");
  std::string par = file_text(d.path() / "tavrin.par");
  const size_t at = par.find("batch 6");
  ASSERT_NE(at, std::string::npos);
  par.replace(at, 7, "batch 200000000");  // arrays by level of 800 MB
  d.write("tavrin.par", par);
  const RunResult r = d.run(prlimit, {"--as=" + mb(600), TAVRIN_EXE, "tavrin.par"});
  EXPECT_EQ(r.status, 1) << r.out;
  expect_in_order(r.out, {" Allocation failure: not enough memory for",
                          "   ... memory limit of this run (bytes)            =           " + mb(600) + "\n",
                          "   ... the limit that applies: the address-space limit RLIMIT_AS\n"});
  EXPECT_EQ(r.out.find("memory of this machine"), std::string::npos) << r.out;
  EXPECT_FALSE(r.has("TAVRIN.lock"));
}

}  // namespace
