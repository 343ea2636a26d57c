// The command line: the parameter file it names, taken whole (any length,
// any path, blanks and non-ASCII letters), the thread count (a count below
// one refused, one above the processors cut, the count used printed), and
// the listing runs, which write nothing into the directory.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

using namespace tvn::test;
namespace fs = std::filesystem;

// Each name reads the file it names and gives the results of the short
// name; the name as the old fixed field cut it (the first 30 characters)
// lies beside it with a file that is no parameter file, and is not read.
TEST(CommandLine, ParameterFileNameIsTakenWhole) {
  std::unique_ptr<RunDir> base_dir;
  const RunResult base = run_fixture(base_dir, "dyestuff2", {"tavrin.par"});
  ASSERT_EQ(base.status, 0) << base.out;
  const std::string best = without_stamp(base.file("BestPoint"));
  const std::string sum = base.file("SumEstimates.out");
  ASSERT_FALSE(best.empty());

  struct Case {
    const char* name;
    std::string file;  // where the parameter file is put, relative to the run's directory
    bool absolute;     // named by its absolute path
  } cases[] = {
      {"relative", "tavrin.par", false},
      {"absolute", "tavrin.par", true},
      {"in a directory with blanks and non-ASCII letters", "Modèle für Öl/zweite Datei ä.par", false},
      {"31 characters", "abcdefghijklmnopqrstuvwxyz0.par", false},
      {"200 characters", std::string(196, 'p') + ".par", false},
      {"long absolute", "a directory named at some length/" + std::string(120, 'q') + ".par", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d(TVN_FIXTURES, "dyestuff2");
    const fs::path target = d.path() / fs::u8path(c.file);
    fs::create_directories(target.parent_path());
    if (c.file != "tavrin.par") fs::rename(d.path() / "tavrin.par", target);
    const std::string arg = c.absolute ? target.string() : c.file;
    // the cut name: another file that would give another result (a stop)
    const std::string cut = arg.substr(0, 30);
    if (arg.size() > 30 && cut.back() != '/') {
      fs::create_directories((d.path() / cut).parent_path());
      d.write(cut, "not a parameter file\n");
      d.write(cut + ".par", "not a parameter file\n");
    }
    const RunResult r = d.run(TAVRIN_EXE, {arg});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("tried to open"), std::string::npos) << r.out;
    EXPECT_EQ(without_stamp(r.file("BestPoint")), best);
    // the summary names the file the run read
    EXPECT_NE(r.file("SumEstimates.out").find(":   \"" + arg + "\""), std::string::npos)
        << r.file("SumEstimates.out");
  }
  EXPECT_NE(sum.find(":   \"tavrin.par\""), std::string::npos) << sum;
}

int processors() {
  cpu_set_t s;
  CPU_ZERO(&s);
  return sched_getaffinity(0, sizeof s, &s) == 0 ? CPU_COUNT(&s) : 1;
}

// A count below one is an input mistake: the run stops naming the option.
// A count above the processors is cut to them, and the line of the count
// says so; the count printed is the count set.
TEST(CommandLine, ThreadCountPrintedIsTheCountUsed) {
  const int cpus = processors();
  struct Case {
    const char* option;
    int status;
    std::vector<std::string> shown;
  } cases[] = {
      {"--threads0", 1,
       {" Run option \"--threads0\" (command line): 0 is no number of threads; give at least 1\n",
        " ... as in --threads4, or leave the option out for the automatic count\n"}},
      {"--threads-3", 1, {" Run option \"--threads-3\" (command line): -3 is no number of threads; give at least 1\n"}},
      {"--threads1000", 0,
       {"   Max. no. of threads requested        1000\n",
        " Maximum no. of threads to be used set to" + std::string(12 - std::to_string(cpus).size(), ' ') +
            std::to_string(cpus) + "\n",
        "   ... of        1000 requested: the run may use at most" +
            std::string(12 - std::to_string(cpus).size(), ' ') + std::to_string(cpus) +
            " threads (its processors, OMP_NUM_THREADS)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    RunDir d;
    d.write("m.dat", "1 1 4\n2 1 2\n2 2 3\n");
    const RunResult r = d.run(TAVRIN_EXE, {c.option, "--invert", "m.dat"});
    EXPECT_EQ(r.status, c.status) << r.out;
    expect_in_order(r.out, c.shown);
    if (c.status == 1) {
      EXPECT_EQ(r.out.find("threads to be used set to"), std::string::npos) << r.out;
      EXPECT_FALSE(r.has("m.dat.inv"));
    } else {
      EXPECT_TRUE(r.has("m.dat.inv"));
    }
    EXPECT_FALSE(r.has("TAVRIN.lock"));
  }
}

// A listing run leaves an empty directory empty: no log, no "Iterates", no lock.
TEST(CommandLine, ListingRunsWriteNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--limit"}, {"--threads2", "--help"}, {"--limit", "tavrin.par"}}) {
    SCOPED_TRACE(args.front() + " " + args.back());
    RunDir d;
    const RunResult r = d.run(TAVRIN_EXE, args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(r.out.empty());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d.path())) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

}  // namespace
