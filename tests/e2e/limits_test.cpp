// Runs that meet a limit of the system or a signal, in a directory that
// holds the results of an earlier run of other data: a file-size limit, a
// limit on processes that keeps threads from starting, an address space
// just above what the start needs and one reached mid-run, and SIGTERM or SIGINT at the set-up, at an iterate
// and while each result is written under its ".part" name (the estimating
// run's and the H-inverse run's). Each ends with its exit status and
// message, no lock, no ".part" and no result of the earlier run beside this
// run's; a rerun then gives the results of a clean run.
//
// The signal reaches the run at a chosen write: the preloaded library stops
// the process (SIGSTOP) before that write, the test sends the signal and
// lets the process go on (SIGCONT), so the signal comes from outside at that
// very point, whatever the load of the machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tvn::test::file_text;
using tvn::test::RunDir;
using tvn::test::RunResult;
using tvn::test::undated;

// How a run is started: limits set in the child, a preloaded stop at a write
// and the signal sent there.
struct Launch {
  std::vector<std::string> args;
  rlim_t fsize = RLIM_INFINITY, as = RLIM_INFINITY, nproc = RLIM_INFINITY;
  bool as_nobody = false;  // root: run as user 65534, for whom the process limit holds
  std::string stop_at;     // TVN_STOP_AT of the preloaded library
  int sig = 0;             // sent when the run stops there
  std::string threads_ok;  // TVN_THREADS_OK of the preloaded library
};

struct Outcome {
  int status = -1;       // exit status; -1 ended by a signal
  bool stopped = false;  // the run reached the chosen write
  std::string out;
};

Outcome launch(const fs::path& dir, const Launch& l) {
  const fs::path out = dir.string() + ".out";
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "TVN_", 4) != 0) env_s.push_back(*e);
  if (!l.stop_at.empty() || !l.threads_ok.empty()) env_s.push_back(std::string("LD_PRELOAD=") + TVN_KILLSHIM);
  if (!l.stop_at.empty()) env_s.push_back("TVN_STOP_AT=" + l.stop_at);
  if (!l.threads_ok.empty()) env_s.push_back("TVN_THREADS_OK=" + l.threads_ok);
  std::vector<char*> envp, argv;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {TAVRIN_EXE};
  args.insert(args.end(), l.args.begin(), l.args.end());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int nul = ::open("/dev/null", O_RDWR);
    if (fd < 0 || nul < 0 || ::chdir(dir.c_str()) != 0) _exit(126);
    ::dup2(nul, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const auto set = [](int r, rlim_t v) {
      if (v == RLIM_INFINITY) return true;
      const rlimit lim{v, v};
      return ::setrlimit(r, &lim) == 0;
    };
    if (!set(RLIMIT_FSIZE, l.fsize) || !set(RLIMIT_AS, l.as) || !set(RLIMIT_NPROC, l.nproc)) _exit(126);
    if (l.as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Outcome r;
  int ws = 0;
  while (::waitpid(pid, &ws, WUNTRACED) == pid && WIFSTOPPED(ws)) {
    r.stopped = true;
    ::kill(pid, l.sig);
    ::kill(pid, SIGCONT);
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = file_text(out);
  fs::remove(out);
  return r;
}

struct Analysis {
  const char* fixture;
  std::vector<std::string> args;
  std::vector<std::string> results;  // the files this run replaces
  // turns the fixture into the data of the earlier run
  void (*other)(const RunDir&);
};

std::map<std::string, std::string> results_in(const fs::path& dir, const Analysis& a) {
  std::map<std::string, std::string> r;
  for (const std::string& f : a.results)
    if (fs::exists(dir / f)) r[f] = undated(dir / f);
  return r;
}

// The same records with another trait: y -> 2y + 3.
void with_other_trait(const RunDir& d) {
  d.write("data.dat", tvn::test::other_trait(file_text(d.path() / "data.dat")));
}

// Other animals: every identity + 100, and other genotypes (the first ten
// counts c -> (c + 1) mod 3).
void other_ids(const RunDir& d) {
  for (const char* name : {"ped.dat", "MarkerCounts.dat"}) {
    std::istringstream in(file_text(d.path() / name));
    std::ostringstream out;
    std::string line;
    const int ids = std::string(name) == "ped.dat" ? 3 : 1;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') {
        out << line << '\n';
        continue;
      }
      std::istringstream f(line);
      for (int k = 0; k < ids; ++k) {
        long id = 0;
        f >> id;
        out << (id == 0 ? 0 : id + 100) << ' ';
      }
      std::string rest;
      if (ids == 1) {
        for (int k = 0, c = 0; f >> c; ++k) out << (k < 10 ? (c + 1) % 3 : c) << ' ';
      } else {
        std::getline(f, rest);
      }
      out << rest << '\n';
    }
    d.write(name, out.str());
  }
}

const Analysis reml = {"reml_uni",
                       {"--threads4"},
                       {"SumEstimates.out", "FixSolutions.out", "RnSoln_animal.dat", "Residuals.dat", "BestPoint",
                        "AvInfoParms", "AvInfoCovs", "SumModel.out", "ShortModel.dat", "SumPedigree.out",
                        "ReducedPedFile.dat", "ListofCovs"},
                       with_other_trait};
const Analysis hinv = {"hinv_small",
                       {"--hinv", "--threads4"},
                       {"animal.gin", "animal.codes", "HinvMeta", "SumPedigree.out"},
                       other_ids};

// The results of the earlier run, the clean run's, and the ".part" files
// the clean run writes, in the order it writes them.
struct Reference {
  std::unique_ptr<RunDir> earlier;
  std::map<std::string, std::string> before, clean;
  // a clean run without the earlier run's caches and log
  std::map<std::string, std::string> clean_fresh;
  std::vector<std::string> parts;
};

// The earlier run's caches and log removed.
void make_fresh(const RunDir& d) {
  for (const char* f : {"TAVRIN.log", "nrminvers1.bin", "inbreed.bin"}) fs::remove(d.path() / f);
}

std::unique_ptr<RunDir> over_earlier(const Analysis& a, const Reference& ref) {
  auto d = std::make_unique<RunDir>(TVN_FIXTURES, a.fixture);
  for (const auto& e : fs::directory_iterator(ref.earlier->path()))
    if (!fs::exists(d->path() / e.path().filename())) fs::copy(e.path(), d->path() / e.path().filename());
  return d;
}

Reference reference(const Analysis& a) {
  Reference ref;
  ref.earlier = std::make_unique<RunDir>(TVN_FIXTURES, a.fixture);
  a.other(*ref.earlier);
  EXPECT_EQ(ref.earlier->run(TAVRIN_EXE, a.args).status, 0);
  ref.before = results_in(ref.earlier->path(), a);
  EXPECT_EQ(ref.before.size(), a.results.size());
  auto d = over_earlier(a, ref);
  const fs::path list = d->path().string() + ".events";
  setenv("LD_PRELOAD", TVN_KILLSHIM, 1);
  setenv("TVN_EVENTS", list.c_str(), 1);
  const RunResult r = d->run(TAVRIN_EXE, a.args);
  unsetenv("LD_PRELOAD");
  unsetenv("TVN_EVENTS");
  EXPECT_EQ(r.status, 0) << r.out;
  ref.clean = results_in(d->path(), a);
  EXPECT_EQ(ref.clean.size(), a.results.size());
  EXPECT_NE(ref.before, ref.clean) << "the earlier run cannot be told from this one";
  std::ifstream in(list);
  long n = 0;
  char kind = 0;
  std::string file;
  std::set<std::string> seen;
  while (in >> n >> kind >> file) {
    const std::string base = fs::path(file).filename().string();
    if (kind == 'W' && base.ends_with(".part") && seen.insert(base).second) ref.parts.push_back(base);
  }
  fs::remove(list);
  auto f = over_earlier(a, ref);
  make_fresh(*f);
  EXPECT_EQ(f->run(TAVRIN_EXE, a.args).status, 0);
  ref.clean_fresh = results_in(f->path(), a);
  return ref;
}

// The files of two result sets that differ.
std::string differing(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string d;
  for (const auto& [f, t] : a)
    if (!b.count(f) || b.at(f) != t) d += " " + f;
  for (const auto& [f, t] : b)
    if (!a.count(f)) d += " " + f;
  return d;
}

// What every row asserts of the directory after the run, and of a rerun,
// which gives the results of clean.
void expect_one_run(const RunDir& d, const Analysis& a, const Reference& ref,
                    const std::map<std::string, std::string>& clean) {
  EXPECT_FALSE(fs::exists(d.path() / "TAVRIN.lock"));
  for (const auto& e : fs::directory_iterator(d.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
  // the earlier run's results (those that differ from this run's) are all
  // there, untouched (a stop before this run wrote any), or none is
  std::string earlier, other;
  for (const auto& [f, text] : results_in(d.path(), a)) {
    if (ref.before.at(f) == ref.clean.at(f)) continue;
    (text == ref.before.at(f) ? earlier : other) += " " + f;
  }
  EXPECT_TRUE(earlier.empty() || other.empty()) << "of the earlier run:" << earlier << "; of this run:" << other;
  const RunResult again = d.run(TAVRIN_EXE, a.args);
  EXPECT_EQ(again.status, 0) << again.out;
  const auto now = results_in(d.path(), a);
  EXPECT_TRUE(now == clean) << "not those of a clean run:" << differing(now, clean);
}

std::string signal_line(int sig) {
  return " TAVRIN stopped by signal " + std::to_string(sig) + (sig == SIGTERM ? " (SIGTERM)\n" : " (SIGINT)\n");
}

TEST(LimitsAndSignals, EachStopsCleanlyAndARerunGivesTheCleanResults) {
  for (const Analysis* a : {&reml, &hinv}) {
    SCOPED_TRACE(a->fixture);
    const Reference ref = reference(*a);
    ASSERT_FALSE(ref.parts.empty());

    struct Row {
      std::string what;
      Launch l;
      int status;
      std::vector<std::string> msg;  // on the screen, in this order
      bool in_log = false;           // the last line of msg also in the log
      bool fresh = false;            // without the earlier run's caches and log
      std::string log_pad = {};      // the log holds this much already
    };
    std::vector<Row> rows;
    const auto with = [&](Launch l) {
      l.args = a->args;
      return l;
    };
    // signals at the set-up, at an iterate, and in every ".part" the run writes
    if (a == &reml) {
      for (const auto& [at, sig] : std::vector<std::pair<std::string, int>>{
               {"recoded1.bin", SIGINT}, {"recoded2.bin", SIGTERM}, {"Iterates#2", SIGTERM}, {"Iterates#3", SIGINT}}) {
        Launch l = with({});
        l.stop_at = at;
        l.sig = sig;
        rows.push_back({"signal " + std::to_string(sig) + " at " + at, l, 128 + sig, {signal_line(sig)}, true});
      }
    }
    for (size_t k = 0; k < ref.parts.size(); ++k) {
      Launch l = with({});
      l.stop_at = ref.parts[k];
      l.sig = k % 2 == 0 ? SIGTERM : SIGINT;
      rows.push_back({"signal " + std::to_string(l.sig) + " in " + ref.parts[k], l, 128 + l.sig,
                      {signal_line(l.sig)}, true});
    }
    // an address space just above what the start needs: the run goes on with
    // the threads it has room for, its results those of a clean run
    {
      Launch m = with({});
      m.as = rlim_t{560} << 20;
      rows.push_back({"address space just above the start", m, 0,
                      {"   Max. no. of threads requested           4\n",
                       " Maximum no. of threads to be used set to           1\n",
                       "   ... fewer than           4 within the address-space limit RLIMIT_AS"}});
    }
    if (a == &reml) {
      // the file-size limit: the first file written beyond it stops the run
      const std::string big = "   -> File too large\n";
      const std::string stop = " Programmed (error) stop for \"TAVRIN\" encountered\n";
      Launch f = with({});
      f.fsize = 4096;
      rows.push_back({"file size: text file", f, 1, {" Error writing file \"ReducedPedFile.dat\"\n", big, stop}, false,
                      true});
      f.fsize = 8192;
      rows.push_back({"file size: record file", f, 1,
                      {" Error writing binary file \"nrminvers1.bin\"\n", big, stop}, false, true});
      f.fsize = 6000;
      rows.push_back({"file size: the log", f, 1, {" Error writing file \"TAVRIN.log\"\n", big, stop}, false, true,
                      std::string(5990, '#')});
      // a limit on processes: the threads that can be started, the results the same
      Launch t = with({});
      t.nproc = 2;
      t.as_nobody = ::geteuid() == 0;
      rows.push_back({"processes", t, 0,
                      {" of the 4 threads asked for can be started\n", "   -> Resource temporarily unavailable\n",
                       "   ... limit on the processes and threads of the user (\"ulimit -u\"):"}});
      // the runtime's threads fail after those tried at the start: it ends
      // the process by exit(), which leaves the directory as a stop does
      Launch g = with({});
      g.threads_ok = "3";
      rows.push_back({"thread runtime ends the run", g, 1,
                      {" TAVRIN ended by a library before its end (see the message above; e.g. the threads could not be "
                       "started)\n"},
                      true});
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      auto d = over_earlier(*a, ref);
      if (row.fresh) {
        make_fresh(*d);
        if (!row.log_pad.empty()) d->write("TAVRIN.log", row.log_pad);
      }
      if (row.l.as_nobody) {
        fs::permissions(d->path(), fs::perms::all);
        for (const auto& e : fs::directory_iterator(d->path()))
          fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
      }
      const Outcome r = launch(d->path(), row.l);
      if (r.status == 125) {
        std::cout << "[ SKIPPED  ] " << row.what << ": the run cannot take the user 65534, for whom the limit on "
                  << "processes holds (root is not held by it)\n";
        continue;
      }
      if (!row.l.stop_at.empty()) {
        EXPECT_TRUE(r.stopped) << "the run never wrote " << row.l.stop_at;
      }
      EXPECT_EQ(r.status, row.status) << r.out;
      tvn::test::expect_in_order(r.out, row.msg);
      if (row.in_log) tvn::test::expect_in_order(file_text(d->path() / "TAVRIN.log"), {row.msg.back()});
      const auto& clean = row.fresh ? ref.clean_fresh : ref.clean;
      if (row.status == 0) {
        const auto now = results_in(d->path(), *a);
        EXPECT_TRUE(now == clean) << "not those of a clean run:" << differing(now, clean);
      }
      expect_one_run(*d, *a, ref, clean);
    }
  }
}

// An address-space limit above what the start needs and below the genomic
// matrices of 12000 genotyped animals: the allocation that fails stops the
// run naming the array, with nothing left of the run's files.
TEST(LimitsAndSignals, AddressSpaceLimitReachedMidRun) {
  RunDir d(TVN_FIXTURES, "hinv_small");
  const int n = 12000;
  std::ostringstream ped, markers;
  std::mt19937 gen(7);
  for (int i = 1; i <= n; ++i) {
    ped << i << " 0 0 2\n";
    markers << i;
    for (int m = 0; m < 30; ++m) markers << ' ' << gen() % 3;
    markers << '\n';
  }
  d.write("ped.dat", ped.str());
  d.write("MarkerCounts.dat", markers.str());
  Launch l;
  l.args = {"--hinv", "--threads2"};
  l.as = rlim_t{3} << 30;
  const Outcome r = launch(d.path(), l);
  EXPECT_EQ(r.status, 1) << r.out;
  tvn::test::expect_in_order(r.out, {" Allocation failure: not enough memory for \"",
                                     " Programmed (error) stop for \"TAVRIN\" encountered\n"});
  EXPECT_FALSE(fs::exists(d.path() / "TAVRIN.lock"));
  for (const auto& e : fs::directory_iterator(d.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
  for (const char* f : {"animal.gin", "animal.codes", "HinvMeta"}) EXPECT_FALSE(fs::exists(d.path() / f)) << f;
}

}  // namespace
