// End-to-end runs of the tavrin executable in a fresh directory: the
// information listings and a run whose options come from all three sources.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct run_result {
  int status = -1;
  std::string out, err, log;
};

class TavrinRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvne2e.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Copies a fixture directory into the run directory.
  void use_fixture(const std::string& name) {
    fs::copy(fs::path(TVN_FIXTURES) / name, dir_, fs::copy_options::recursive);
  }

  // Runs tavrin in the run directory with the given arguments, no standard
  // input, and standard output and error captured in files.
  run_result run(const std::vector<std::string>& args) {
    const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    std::vector<std::string> argv_s = {TAVRIN_EXE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    run_result r;
    const int rc = posix_spawn(&pid, TAVRIN_EXE, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    r.log = read_file(dir_ / "TAVRIN.log");
    return r;
  }

  static bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }

  // The lines of the normal end in the log.
  static void expect_normal_end(const run_result& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.log, " Date ")) << r.log;
    EXPECT_TRUE(has(r.log, "\"TAVRIN\" started ")) << r.log;
    EXPECT_TRUE(has(r.log, " Total time used (secs): CPU =")) << r.log;
    EXPECT_TRUE(has(r.log, "  System =")) << r.log;
    EXPECT_TRUE(has(r.log, " Machine used = ")) << r.log;
    EXPECT_TRUE(has(r.log, " \"TAVRIN\" has finished !")) << r.log;
    EXPECT_TRUE(has(r.out, " \"TAVRIN\" has finished !")) << r.out;
    EXPECT_EQ(r.err, "");
  }

  fs::path dir_;
};

TEST_F(TavrinRun, HelpListsTheRunOptionsAndEndsNormally) {
  const run_result r = run({"--help"});
  expect_normal_end(r);
  EXPECT_TRUE(has(r.out, "*******************  Run time options recognised by TAVRIN  *******************\n"));
  EXPECT_TRUE(has(r.out, " --aireml          Use AI-REML algorithm\n"));
  EXPECT_TRUE(has(r.out, " --zero            Choose operational zero\n"));
  EXPECT_TRUE(has(r.out, "\n" + std::string(72, '*') + "\n"));
  EXPECT_FALSE(has(r.log, "Use AI-REML algorithm"));  // the listing goes to the screen only
}

TEST_F(TavrinRun, LimitListsTheCompiledLimitsAndEndsNormally) {
  const run_result r = run({"--limit"});
  expect_normal_end(r);
  EXPECT_TRUE(has(r.out, " *********  Hard-coded program limits for \"TAVRIN\"     ***********\n"));
  EXPECT_TRUE(has(r.out,
                  " Maximum number of equations in MMM                  =             8999999    MAXEQNS\n"));
  EXPECT_TRUE(has(r.out, " *********************** TAVRIN version 03-11-2023 ****************\n"));
  EXPECT_FALSE(has(r.log, "Hard-coded"));
}

// Options from "RunOptions", the RUNOP line and the command line; the run
// reads the parameter file and stops at the first stage not built yet.
TEST_F(TavrinRun, OptionsFromAllSourcesThenStopAtTheFirstStageNotBuilt) {
  use_fixture("runopts");
  const run_result r = run({"--threads2", "--Blup", "job"});
  EXPECT_EQ(r.status, 1) << r.out;

  // the log: start line, echo, unknown options, thread count
  EXPECT_EQ(r.log.rfind(" Date ", 0), 0u) << r.log;
  EXPECT_TRUE(has(r.log, "\"TAVRIN\" started "));
  EXPECT_TRUE(has(r.log, " **************** Run options specified ***************************"));
  EXPECT_TRUE(has(r.log, " Read from \"RunOptions\" :              -v"));
  EXPECT_TRUE(has(r.log, " Read from \"RunOptions\" :              --nonsense"));
  EXPECT_TRUE(has(r.log, " Read from parameter file : --batch"));
  EXPECT_TRUE(has(r.log, " Read from parameter file : --bogus"));
  EXPECT_TRUE(has(r.log, " Read from command line   : --threads2"));
  EXPECT_TRUE(has(r.log, " Read from command line   : job"));
  for (const char* w : {"--nonsense", "--bogus", "--Blup"}) {
    EXPECT_TRUE(has(r.log, std::string(" --> option not recognised: ") + w + "\n")) << w;
    EXPECT_TRUE(has(r.out, std::string(" option not recognised ") + w + "\n")) << w;
  }
  EXPECT_TRUE(has(r.log, "Max. no. of threads to be used set to           2"));
  const std::string tline = " TAVRIN 03-11-2023 Maximum no. of threads to be used set to           2";
  EXPECT_TRUE(has(r.out, tline + "\n")) << r.out;
  EXPECT_TRUE(has(r.log, tline));
  // verbose (from "RunOptions"): the supernodal notice
  EXPECT_TRUE(has(r.out, " TAVRIN now uses \"supernodal\" sparse matrix calculations\n"));

  // the stop
  EXPECT_TRUE(has(r.out, " *** TAVRIN is work in progress !\n"));
  EXPECT_TRUE(has(r.out, " Programmed (error) stop for \"TAVRIN\" encountered\n"));
  EXPECT_TRUE(has(r.log, "Programmed (error) stop for \"TAVRIN\" encountered"));
  EXPECT_EQ(r.err, " Exit TAVRIN\n");
  EXPECT_FALSE(has(r.log, "has finished"));
}

TEST_F(TavrinRun, RefusedOptionStopsWithStatusOne) {
  const run_result r = run({"--invrev", "matrix.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "Option \"REV\" no longer available - superceeded!"));
  EXPECT_TRUE(has(r.log, "Option \"REV\" no longer available - superceeded!"));
  EXPECT_EQ(r.err, " Exit TAVRIN\n");
}

}  // namespace
