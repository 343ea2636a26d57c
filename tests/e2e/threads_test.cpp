// The bundled example analysis (3300 animals, two traits, AI-REML to
// convergence) run with one and with four threads: every result file is the
// same byte for byte, whatever the thread count (but for the time of writing
// in the closing line). The four-thread run has the timing option, which
// splits the set-up by stage, the first evaluation and every iterate by pass,
// and what follows the last iterate.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/affinity.h"
#include "support/run_tavrin.h"
#include <gtest/gtest.h>

namespace tvn::test {
namespace {

// The example written once, then analysed in a fresh copy with the threads.
const RunDir& example() {
  static const auto d = [] {
    auto e = std::make_unique<RunDir>();
    const std::filesystem::path src = std::filesystem::path(TVN_SOURCE_DIR) / "examples" / "basic";
    std::filesystem::copy(src, e->path(), std::filesystem::copy_options::recursive |
                                              std::filesystem::copy_options::overwrite_existing);
    const RunResult made =
        e->run("/bin/bash", {std::string(TVN_SOURCE_DIR) + "/scripts/make_example.sh", "."});
    EXPECT_EQ(made.status, 0) << made.err;
    return e;
  }();
  return *d;
}

std::unique_ptr<RunDir> example_run(int threads, RunResult& r, bool times = false) {
  auto d = std::make_unique<RunDir>();
  std::filesystem::copy(example().path(), d->path(), std::filesystem::copy_options::recursive |
                                                         std::filesystem::copy_options::overwrite_existing);
  std::vector<std::string> args = {"--batch", "--threads" + std::to_string(threads), "tavrin.par"};
  if (times) args.insert(args.begin(), "--times");
  r = d->run(TAVRIN_EXE, args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return d;
}

TEST(ThreadCount, ExampleResultsDoNotDependOnIt) {
  RunResult one, four;
  const auto d1 = example_run(1, one);
  const auto d4 = example_run(4, four, true);
  ASSERT_TRUE(one.has("BestPoint"));
  for (const char* f : {"BestPoint", "AvInfoParms", "AvInfoCovs", "RnSoln_animal.dat", "FixSolutions.out",
                        "Residuals.dat"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(one.has(f));
    EXPECT_EQ(without_stamp(one.file(f)), without_stamp(four.file(f)));
  }
  // the tables in the order of the run
  size_t at = 0;
  for (const char* t : {" Time by stage of the set-up", " set-up: pedigree", " set-up: relationship inverses",
                        " set-up: adjacency of the equations", " set-up: ordering of the equations",
                        " set-up: symbolic factorisation", " set-up: likelihood storage",
                        " Time by pass of the first evaluation", " factorisation",
                        " Time by pass of AI-REML iterate 1", " Time by pass after the last iterate",
                        " solutions and result files"}) {
    SCOPED_TRACE(t);
    const size_t p = four.out.find(t, at);
    ASSERT_NE(p, std::string::npos) << four.out;
    at = p;
  }
  EXPECT_EQ(one.out.find("Time by stage"), std::string::npos);
}

// The thread count of a run from what the process is given: the runtime's
// maximum (OMP_NUM_THREADS) halved, rounded up, and "--threads" within the
// CPUs of the affinity mask, each said in the run's first line.
TEST(ThreadCount, FromOmpNumThreadsAndTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int ncpu = CPU_COUNT(&all);
  struct Case {
    const char* omp;  // OMP_NUM_THREADS ("" unset)
    int cpus;         // CPUs in the mask (0: all)
    const char* option;
    int expected;
  } cases[] = {{"3", 0, "", 2}, {"", 6, "--threads6", 6}, {"", 2, "--threads6", 2}, {"", 6, "", 3}};
  const char* before = std::getenv("OMP_NUM_THREADS");
  const std::string saved = before ? before : "";
  for (const Case& c : cases) {
    if (c.cpus > ncpu || ncpu < 3) continue;
    SCOPED_TRACE(std::string(c.omp) + " " + std::to_string(c.cpus) + " " + c.option);
    const cpu_set_t mask = first_cpus(all, c.cpus);
    ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
    if (*c.omp) setenv("OMP_NUM_THREADS", c.omp, 1);
    else unsetenv("OMP_NUM_THREADS");
    RunDir d;
    d.write("m.dat", "1 1 4\n2 1 2\n2 2 3\n");
    std::vector<std::string> args = {"--invert", "m.dat"};
    if (*c.option) args.insert(args.begin(), c.option);
    const RunResult r = d.run(TAVRIN_EXE, args);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(r.status, 0) << r.out;
    char line[80];
    std::snprintf(line, sizeof line, " Maximum no. of threads to be used set to%12d\n", c.expected);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.log().find(std::string(line).substr(1, std::string(line).size() - 2)), std::string::npos);
  }
  if (before) setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  else unsetenv("OMP_NUM_THREADS");
}

// Threads that wait for work sleep unless the user chose the runtime's wait
// policy or spin count: the runtime's own listing of its settings (the last
// one, of the process that runs) shows the spin count in force, and the run
// does its work with the arguments it was given.
TEST(ThreadCount, WaitingThreadsSleepUnlessTheUserChose) {
  struct Case {
    const char* policy;  // OMP_WAIT_POLICY ("" unset)
    const char* spins;   // GOMP_SPINCOUNT ("" unset)
    const char* shown;   // the spin count in force
  } cases[] = {{"", "", "'0'"}, {"active", "", "'30000000000'"}, {"", "5", "'5'"}, {"passive", "", "'0'"}};
  const auto set = [](const char* name, const char* value) {
    if (*value) setenv(name, value, 1);
    else unsetenv(name);
  };
  const char* names[] = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_DISPLAY_ENV"};
  std::string saved[3];
  bool had[3];
  for (int k = 0; k < 3; ++k) {
    const char* v = std::getenv(names[k]);
    had[k] = v != nullptr;
    saved[k] = v ? v : "";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + c.spins);
    set("OMP_WAIT_POLICY", c.policy);
    set("GOMP_SPINCOUNT", c.spins);
    setenv("OMP_DISPLAY_ENV", "verbose", 1);
    RunDir d;
    d.write("m.dat", "1 1 4\n2 1 2\n2 2 3\n");
    const RunResult r = d.run(TAVRIN_EXE, {"--threads2", "--invert", "m.dat"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("m.dat.inv")) << r.out;
    const size_t at = r.err.rfind("GOMP_SPINCOUNT = ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at + 17, std::strlen(c.shown)), c.shown) << r.err;
  }
  for (int k = 0; k < 3; ++k) set(names[k], had[k] ? saved[k].c_str() : "");
}

}  // namespace
}  // namespace tvn::test
