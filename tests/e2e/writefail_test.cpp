// Whole runs of a standard set-up whose files cannot be written: a full
// disk (the file a link to /dev/full), a read-only file and a read-only
// working directory. Each run stops with a message naming the file and the
// system's reason, exit status 1, and leaves no lock behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

namespace fs = std::filesystem;
using tvn::test::RunDir;
using tvn::test::RunResult;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Root ignores permission bits: its runs of the read-only cases drop the
// capabilities that let it; without setpriv those cases are skipped.
bool root() { return ::geteuid() == 0; }
bool have_setpriv() { return std::system("setpriv --help > /dev/null 2>&1") == 0; }

// Runs tavrin in d with the permission checks of an ordinary user; the
// screen goes to files outside d, which may not be writable.
RunResult run_checked(const RunDir& d, const std::vector<std::string>& args) {
  RunResult r;
  r.dir = d.path();
  const fs::path out = d.path().string() + ".out", err = d.path().string() + ".err";
  std::string cmd = "cd '" + d.path().string() + "' && ";
  if (root())
    cmd += "setpriv --inh-caps=-dac_override,-dac_read_search "
           "--bounding-set=-dac_override,-dac_read_search ";
  cmd += "'" + std::string(TAVRIN_EXE) + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " < /dev/null > '" + out.string() + "' 2> '" + err.string() + "'";
  const int w = std::system(cmd.c_str());
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

enum class Fault { full_disk, read_only_file, read_only_dir };

struct Case {
  Fault fault;
  const char* file;  // the file that cannot be written
  const char* msg;   // the first line of the message
};

// The runs of the standard set-up ("--tex"), or of fixture with args.
void check_cases(const std::vector<Case>& cases, const char* fixture = "setup_standard",
                 const std::vector<std::string>& args = {"--tex"}) {
  const std::string nospace = "   -> No space left on device\n";
  const std::string denied = "   -> Permission denied\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RunDir d(TVN_FIXTURES, fixture);
    const fs::path f = d.path() / c.file;
    RunResult r;
    const std::string name = c.file;
    const bool part = name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
    if (c.fault == Fault::full_disk && part) {
      // a ".part" is made afresh by the run: its writes fail through the preloaded shim
      setenv("LD_PRELOAD", TVN_KILLSHIM, 1);
      setenv("TVN_FULL", c.file, 1);
      r = d.run(TAVRIN_EXE, args);
      unsetenv("LD_PRELOAD");
      unsetenv("TVN_FULL");
    } else if (c.fault == Fault::full_disk) {
      fs::create_symlink("/dev/full", f);
      r = d.run(TAVRIN_EXE, args);
    } else if (c.fault == Fault::read_only_file) {
      d.write(c.file, "");
      fs::permissions(f, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      r = run_checked(d, args);
    } else {
      fs::permissions(d.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
      r = run_checked(d, args);
      fs::permissions(d.path(), fs::perms::owner_all);
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string reason = c.fault == Fault::full_disk ? nospace : denied;
    tvn::test::expect_in_order(r.out, {c.msg, reason, " Programmed (error) stop for \"TAVRIN\" encountered\n"});
    EXPECT_EQ(r.err, " Exit TAVRIN\n");
    EXPECT_FALSE(fs::exists(d.path() / "TAVRIN.lock"));
    // nothing half-written: a file replaced when whole is neither there nor left unfinished
    if (part) {
      EXPECT_FALSE(fs::exists(d.path() / name.substr(0, name.size() - 5)));
      EXPECT_FALSE(fs::exists(fs::symlink_status(f)));
    }
  }
}

TEST(WriteFailures, FullDiskUnderEveryFileOfTheSetUp) {
  check_cases({
      {Fault::full_disk, "TAVRIN.log", " Error writing file \"TAVRIN.log\"\n"},
      {Fault::full_disk, "SumPedigree.out", " Error writing file \"SumPedigree.out\"\n"},
      {Fault::full_disk, "PrunedPedFile1.dat", " Error writing file \"PrunedPedFile1.dat\"\n"},
      {Fault::full_disk, "nrminvers1.bin.part", " Error writing binary file \"nrminvers1.bin\"\n"},
      {Fault::full_disk, "inbreed.bin.part", " Error writing binary file \"inbreed.bin\"\n"},
      {Fault::full_disk, "recoded1.bin", " Error writing binary file \"recoded1.bin\"\n"},
  });
}

TEST(WriteFailures, FullDiskUnderTheSummaries) {
  check_cases({
      {Fault::full_disk, "recoded2.bin", " Error writing binary file \"recoded2.bin\"\n"},
      {Fault::full_disk, "SumModel.out", " Error writing file \"SumModel.out\"\n"},
      {Fault::full_disk, "ShortModel.dat", " Error writing file \"ShortModel.dat\"\n"},
      {Fault::full_disk, "model.tex", " Error writing file \"model.tex\"\n"},
      {Fault::full_disk, "ListofCovs", " Error writing file \"ListofCovs\"\n"},
  });
}

// The files of the maximisers and of the estimates summary: AI-REML and
// Powell's search on an animal model.
TEST(WriteFailures, FullDiskUnderTheFilesOfAnEstimatingRun) {
  check_cases(
      {
          {Fault::full_disk, "OperationCounts", " Error writing file \"OperationCounts\"\n"},
          {Fault::full_disk, "Iterates", " Error writing file \"Iterates\"\n"},
          {Fault::full_disk, "BestPoint.part", " Error writing file \"BestPoint\"\n"},
          {Fault::full_disk, "AvInfoParms.part", " Error writing file \"AvInfoParms\"\n"},
          {Fault::full_disk, "AvInfoCovs.part", " Error writing file \"AvInfoCovs\"\n"},
          {Fault::full_disk, "SumEstimates.out", " Error writing file \"SumEstimates.out\"\n"},
          {Fault::full_disk, "FixSolutions.out", " Error writing file \"FixSolutions.out\"\n"},
          {Fault::full_disk, "RnSoln_animal.dat", " Error writing file \"RnSoln_animal.dat\"\n"},
          {Fault::full_disk, "Residuals.dat", " Error writing file \"Residuals.dat\"\n"},
      },
      "reml_uni", {"tavrin.par"});
  check_cases({{Fault::full_disk, "directions", " Error writing file \"directions\"\n"}}, "reml_uni",
              {"--powell", "tavrin.par"});
}

TEST(WriteFailures, ReadOnlyFileOrDirectory) {
  if (root() && !have_setpriv()) GTEST_SKIP() << "root without setpriv: permission bits cannot be tested";
  check_cases({
      {Fault::read_only_file, "SumPedigree.out", " File \"SumPedigree.out\" cannot be opened for writing\n"},
      {Fault::read_only_file, "SumModel.out", " File \"SumModel.out\" cannot be opened for writing\n"},
      {Fault::read_only_file, "recoded1.bin", " Binary file \"recoded1.bin\" cannot be opened for writing\n"},
      {Fault::read_only_file, "TAVRIN.log", " File \"TAVRIN.log\" cannot be opened for writing\n"},
      {Fault::read_only_dir, "TAVRIN.lock",
       " Lock file \"TAVRIN.lock\" cannot be created in the working directory\n"},
  });
}

// Files of an estimating run in the way: each stop names the file and the
// system's reason (a special file given for a saved structure is not read as
// one, and is said to be no regular file).
TEST(WriteFailures, FilesOfTheEstimationNameTheirReason) {
  const struct {
    const char* file;
    bool dir;  // a directory of the name, else a link to /dev/full
    const char* msg;
    const char* reason;
  } cases[] = {
      {"Iterates", true, " File \"Iterates\" cannot be opened for writing\n", "   -> Is a directory\n"},
      {"Iterates", false, " Error writing file \"Iterates\"\n", "   -> No space left on device\n"},
      {"AvInfoParms", true, " File \"AvInfoParms\" cannot be opened for writing\n", "   -> Is a directory\n"},
      {"AvInfoCovs", true, " File \"AvInfoCovs\" cannot be opened for writing\n", "   -> Is a directory\n"},
      {"OperationCounts", false, " Error writing file \"OperationCounts\"\n", "   -> No space left on device\n"},
      {"eqnsorder.bin", false, " Binary file \"eqnsorder.bin\" cannot be opened for reading\n",
       "   -> not a regular file\n"},
      {"adjacency.bin", false, " Binary file \"adjacency.bin\" cannot be opened for reading\n",
       "   -> not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.dir ? " (directory)" : " (/dev/full)"));
    RunDir d(TVN_FIXTURES, "reml_uni");
    if (c.dir) fs::create_directory(d.path() / c.file);
    else fs::create_symlink("/dev/full", d.path() / c.file);
    const RunResult r = d.run(TAVRIN_EXE, {});
    EXPECT_EQ(r.status, 1) << r.out;
    tvn::test::expect_in_order(r.out, {c.msg, c.reason, " Programmed (error) stop for \"TAVRIN\" encountered\n"});
    EXPECT_FALSE(fs::exists(d.path() / "TAVRIN.lock"));
  }
}

// "BestPoint" is what a continuation run starts from: one this run cannot
// write (read-only, left by an analysis of another trait, or a directory)
// stops the run with the reason, before any result is written. Results at
// the stored best point ("--best") need a "BestPoint".
TEST(WriteFailures, BestPointThatCannotBeWrittenStops) {
  std::unique_ptr<RunDir> other;
  const RunResult first = tvn::test::run_fixture(other, "reml_two");
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string foreign = first.file("BestPoint");
  {
    RunDir d(TVN_FIXTURES, "reml_uni");
    fs::create_directory(d.path() / "BestPoint");
    const RunResult r = d.run(TAVRIN_EXE, {});
    EXPECT_EQ(r.status, 1);
    tvn::test::expect_in_order(r.out, {" File \"BestPoint\" cannot be opened for writing\n", "   -> Is a directory\n"});
    EXPECT_FALSE(fs::exists(d.path() / "SumEstimates.out"));
  }
  if (!root() || have_setpriv()) {
    RunDir d(TVN_FIXTURES, "reml_uni");
    d.write("BestPoint", foreign);
    fs::permissions(d.path() / "BestPoint", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const RunResult r = run_checked(d, {});
    EXPECT_EQ(r.status, 1);
    tvn::test::expect_in_order(r.out, {" File \"BestPoint\" cannot be opened for writing\n", "   -> Permission denied\n"});
    EXPECT_EQ(slurp(d.path() / "BestPoint"), foreign);
    EXPECT_FALSE(fs::exists(d.path() / "SumEstimates.out"));
  }
  {
    RunDir d(TVN_FIXTURES, "reml_uni");
    const RunResult r = d.run(TAVRIN_EXE, {"--best"});
    EXPECT_EQ(r.status, 1);
    tvn::test::expect_in_order(r.out, {" Run option \"--best\": no best point of an earlier run to give results for\n",
                                       " ... file \"BestPoint\" is missing or cannot be read\n"});
    EXPECT_FALSE(fs::exists(d.path() / "BestSoFar.out"));
  }
}

// Temporary names an earlier run left behind as links to other files: the
// run replaces its results whole all the same and leaves the targets as
// they were.
TEST(WriteFailures, LeftoverPartLinksAreNotWrittenThrough) {
  RunDir d(TVN_FIXTURES, "reml_uni");
  const std::vector<std::string> results = {"BestPoint", "SumEstimates.out", "RnSoln_animal.dat"};
  for (size_t k = 0; k < results.size(); ++k) {
    const std::string victim = "victim" + std::to_string(k) + ".txt";
    d.write(victim, "not a result of this run\n");
    fs::create_symlink(victim, d.path() / (results[k] + ".part"));
  }
  const RunResult r = d.run(TAVRIN_EXE, {});
  ASSERT_EQ(r.status, 0) << r.out;
  for (size_t k = 0; k < results.size(); ++k) {
    SCOPED_TRACE(results[k]);
    EXPECT_EQ(slurp(d.path() / ("victim" + std::to_string(k) + ".txt")), "not a result of this run\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d.path() / results[k])));
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.path() / (results[k] + ".part"))));
  }
  EXPECT_NE(slurp(d.path() / "SumEstimates.out").find(" end of file "), std::string::npos);
}

}  // namespace
