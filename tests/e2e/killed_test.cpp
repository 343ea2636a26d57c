// A run killed (SIGKILL) while it writes its results, in a directory that
// holds the complete results of an earlier run of another trait: whatever
// the point, every result file left is whole and all of them belong to one
// run, and a rerun gives the results of an undisturbed run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

namespace fs = std::filesystem;
using tvn::test::RunDir;
using tvn::test::other_trait;
using tvn::test::RunResult;
using tvn::test::undated;

// The result files of the analysis (those an estimating run replaces).
const char* const result_files[] = {"SumEstimates.out", "FixSolutions.out", "RnSoln_animal.dat", "Residuals.dat",
                                    "BestPoint",        "AvInfoParms",      "AvInfoCovs",        "SumModel.out",
                                    "ShortModel.dat",   "SumPedigree.out",  "ReducedPedFile.dat", "ListofCovs"};

std::map<std::string, std::string> results_in(const fs::path& dir) {
  std::map<std::string, std::string> r;
  for (const char* f : result_files)
    if (fs::exists(dir / f)) r[f] = undated(dir / f);
  return r;
}

// The environment of the preloaded library for the runs of one scope.
struct Preload {
  Preload(const std::string& var, const std::string& value) : var_(var) {
    setenv("LD_PRELOAD", TVN_KILLSHIM, 1);
    setenv(var_.c_str(), value.c_str(), 1);
  }
  ~Preload() {
    unsetenv("LD_PRELOAD");
    unsetenv(var_.c_str());
  }
  std::string var_;
};

TEST(KilledRun, LeavesTheResultsOfOneRunAndARerunGivesTheCleanOnes) {
  // the earlier run of another trait
  RunDir earlier(TVN_FIXTURES, "reml_uni");
  const std::string data = RunResult{0, "", "", earlier.path()}.file("data.dat");
  earlier.write("data.dat", other_trait(data));
  ASSERT_EQ(earlier.run(TAVRIN_EXE, {}).status, 0);
  const auto before = results_in(earlier.path());
  ASSERT_EQ(before.size(), std::size(result_files));

  const auto over_earlier = [&] {
    auto d = std::make_unique<RunDir>();
    fs::copy(earlier.path(), d->path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    d->write("data.dat", data);
    return d;
  };

  // this run undisturbed, with the writes and renames it makes
  long first = 0, last = 0;
  std::map<std::string, std::string> clean;
  {
    auto d = over_earlier();
    const fs::path list = d->path().string() + ".events";
    {
      Preload p("TVN_EVENTS", list.string());
      ASSERT_EQ(d->run(TAVRIN_EXE, {}).status, 0);
    }
    clean = results_in(d->path());
    ASSERT_EQ(clean.size(), std::size(result_files));
    ASSERT_NE(before.at("SumEstimates.out"), clean.at("SumEstimates.out"));
    std::ifstream in(list);
    long n = 0;
    char kind = 0;
    std::string file;
    while (in >> n >> kind >> file) {
      if (first == 0 && fs::path(file).filename().string().starts_with("FixSolutions.out")) first = n;
      last = n;
    }
    fs::remove(list);
    ASSERT_GT(first, 0);
    ASSERT_GE(last - first, 9);
  }

  for (int k = 0; k < 10; ++k) {
    const long at = first + (last - first) * k / 9;
    SCOPED_TRACE("killed at event " + std::to_string(at) + " of " + std::to_string(first) + ".." +
                 std::to_string(last));
    auto d = over_earlier();
    {
      Preload p("TVN_KILL_AT", std::to_string(at));
      EXPECT_EQ(d->run(TAVRIN_EXE, {}).status, -1);  // ended by the signal
    }
    // every file left is whole, and all are of one run
    std::set<std::string> runs = {"earlier", "this"};
    for (const auto& [f, text] : results_in(d->path())) {
      std::set<std::string> of;
      if (text == before.at(f)) of.insert("earlier");
      if (text == clean.at(f)) of.insert("this");
      EXPECT_FALSE(of.empty()) << f << " is not whole";
      std::set<std::string> both;
      for (const auto& r : runs)
        if (of.count(r)) both.insert(r);
      runs = both;
    }
    EXPECT_FALSE(runs.empty()) << "results of two runs side by side";
    // a rerun where the killed one stopped
    if (k == 0 || k == 5 || k == 9) {
      ASSERT_EQ(d->run(TAVRIN_EXE, {}).status, 0);
      EXPECT_EQ(results_in(d->path()), clean);
    }
  }
}

// A run whose model renames or drops a random effect, over the results of
// an earlier run: the solutions of the earlier run's effect are gone from
// its start, whether it ends normally or is killed at its first write of
// the solutions, beside the new run's "BestPoint".
TEST(KilledRun, RemovesTheSolutionsOfEffectsItNoLongerHas) {
  // the model of reml_uni with herd random beside the animal effect
  const std::string with_herd =
      "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  herd 5\nEND\nMODEL\n  SUBJ animal\n"
      "  RAN herd IDE\n  RAN animal NRM\n  TR y\nEND\nVAR residual 1\n  3.0\nVAR herd 1\n  1.0\nVAR animal 1\n  2.0\n";
  const struct {
    const char* what;
    std::string earlier, later;  // the parameter files ("": the fixture's)
    const char *gone, *own;
  } cases[] = {
      {"an effect renamed", "", "calf", "RnSoln_animal.dat", "RnSoln_calf.dat"},
      {"an effect dropped", with_herd, "", "RnSoln_herd.dat", "RnSoln_animal.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // the fixture's run with the animal effect renamed when later is "calf"
    const auto prepare = [&](const RunDir& d) {
      std::string par = RunResult{0, "", "", d.path()}.file("tavrin.par");
      if (c.later == "calf")
        for (size_t at = par.find("animal"); at != std::string::npos; at = par.find("animal", at)) par.replace(at, 6, "calf");
      d.write("tavrin.par", par);
    };
    RunDir earlier(TVN_FIXTURES, "reml_uni");
    if (!c.earlier.empty()) earlier.write("tavrin.par", c.earlier);
    ASSERT_EQ(earlier.run(TAVRIN_EXE, {}).status, 0);
    ASSERT_TRUE(fs::exists(earlier.path() / c.gone));
    const std::string par = RunResult{0, "", "", fs::path(TVN_FIXTURES) / "reml_uni"}.file("tavrin.par");
    const auto over_earlier = [&] {
      auto d = std::make_unique<RunDir>();
      fs::copy(earlier.path(), d->path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      d->write("tavrin.par", par);
      prepare(*d);
      return d;
    };
    // ended normally, with the events of its writes
    long solutions = 0;
    {
      auto d = over_earlier();
      const fs::path list = d->path().string() + ".events";
      {
        Preload p("TVN_EVENTS", list.string());
        ASSERT_EQ(d->run(TAVRIN_EXE, {}).status, 0);
      }
      EXPECT_FALSE(fs::exists(d->path() / c.gone));
      EXPECT_TRUE(fs::exists(d->path() / c.own));
      std::ifstream in(list);
      long n = 0;
      char kind = 0;
      std::string file;
      while (solutions == 0 && in >> n >> kind >> file)
        if (fs::path(file).filename().string().starts_with("FixSolutions.out")) solutions = n;
      fs::remove(list);
      ASSERT_GT(solutions, 0);
    }
    // killed at its first write of the solutions
    auto d = over_earlier();
    {
      Preload p("TVN_KILL_AT", std::to_string(solutions));
      EXPECT_EQ(d->run(TAVRIN_EXE, {}).status, -1);
    }
    // the earlier "BestPoint" went at the start too: this one is the run's own
    EXPECT_TRUE(fs::exists(d->path() / "BestPoint"));
    EXPECT_FALSE(fs::exists(d->path() / c.gone));
  }
}

}  // namespace
