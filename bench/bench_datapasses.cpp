// The data passes of an AI-REML iterate of a real analysis at 1, 2, 4 and 8
// threads, against a plain read of the recoded data files they read, in one
// run.
//
//   bench_datapasses DIR [-t most threads] [-r repeats]
//
// DIR holds a parameter file "tavrin.par" with its data and pedigree (e.g.
// bench/gen_setup.py DIR 1000000 800000 4711 400 two: two traits, one
// record each). The program runs tavrin there ("--threads<t>"); at the start
// of the second AI-REML iterate it times, at the point reached, each data
// pass as the iterate runs it: the assembly's (mmm_data_muv), those of the
// residual derivative matrices, the y'Py terms of the residual parameters
// and the AI working variables, by the pass timers of the run (the data
// pass alone, without the relationship part, the random-effect terms or
// the AI matrix from the working variables). The reference: one read of
// the recoded files' bytes ("recoded1.bin", "recoded3.bin") and one scan of
// their records by the record reader. Every thread count must give the same
// bytes of the equations, derivative matrices, y'Py terms and AI matrix.
// Times are wall-clock seconds, the best of the repeats (default 3).
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/driver.h"
#include "common/derivs.h"
#include "common/estimates.h"
#include "common/filenames.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/passtimes.h"
#include "common/recfile.h"
#include "common/runoptions.h"
#include "common/sparse.h"
#include "common/tiledsum.h"
#include "estimation/likefns.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "recode/recode.h"

using namespace tvn;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int repeats = 3, most = 8;
int32_t ai_calls = 0;
bool measured = false;

// One plain read of a file's bytes.
double plain_read(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<char> buf(size_t{1} << 22);
  const double t0 = now();
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  const double t = now() - t0;
  ::close(fd);
  return t;
}

// One scan of a file's records by the record reader.
double record_scan(const std::string& name) {
  const double t0 = now();
  RecReader r(name);
  int64_t n = 0;
  while (r.next()) n += static_cast<int64_t>(r.left());
  return now() - t0 + 0 * static_cast<double>(n);
}

uint64_t digest(const Vec<double>& a) {
  Digest64 d;
  if (a.allocated()) d.add(a.data(), static_cast<size_t>(a.size()) * sizeof(double));
  return d.value();
}

double pass_wall(pass_id id) { return pass_times()[static_cast<size_t>(id)].wall; }

struct result_t {
  double qhq = 1e300, resid = 1e300, ypy = 1e300, ai = 1e300;
  uint64_t bits = 0;
};

void measure(double* x, int32_t nparm) {
  likectx_t c = analysis_likectx();
  searchstate_t s = analysis_search();
  sparse_t& sp = c.sp;
  double m2 = 0, logl = 0;
  const std::vector<int> counts = [] {
    std::vector<int> v;
    for (int t = 1; t <= most; t *= 2) v.push_back(t);
    if (v.back() != most) v.push_back(most);
    return v;
  }();
  std::vector<result_t> res(counts.size());
  // the AI working variables first: they solve with the factor of this point
  loglike(x, nparm, m2, logl, 1);
  for (size_t k = 0; k < counts.size(); ++k) {
    apply_threads(counts[k]);
    for (int r = 0; r < repeats; ++r) {
      pass_times_reset();
      average_info(c, s);
      res[k].ai = std::min(res[k].ai, pass_wall(pass_id::ai_working));
    }
    Digest64 d;
    const uint64_t a = digest(c.dr.devl2);
    d.add(&a, sizeof a);
    res[k].bits = d.value();
  }
  // the passes into the storage (its factor no longer needed)
  if (!c.dr.devc.allocated() || c.dr.devc.size() < estimates.nparm) c.dr.devc.alloc(estimates.nparm);
  alloc_qhq(numbers.maxnrgg, sp);
  for (size_t k = 0; k < counts.size(); ++k) {
    apply_threads(counts[k]);
    Digest64 d;
    for (int r = 0; r < repeats; ++r) {
      double resid = 0;
      for (int32_t mode = 0; mode <= estimates.nrderivs; ++mode) {
        parallel_zero(sp.xspars.data(), sp.xspars.size());
        sp.dia.fill(0.0);
        sp.xrhs.fill(0.0);
        if (sp.xhx.allocated()) sp.xhx.fill(0.0);
        setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
        bool redo = false, invalid = false;
        const double t0 = now();
        mmm_data_muv(mode, redo, invalid, sp, c.gv, c.rv, c.dv);
        const double t = now() - t0;
        deall_recdata(52, 53);
        if (mode == 0) res[k].qhq = std::min(res[k].qhq, t);
        else resid += t;
        if (r == 0) {
          const uint64_t a = digest(sp.xspars), b = digest(sp.dia), e = digest(sp.xrhs);
          d.add(&a, sizeof a);
          d.add(&b, sizeof b);
          d.add(&e, sizeof e);
        }
      }
      res[k].resid = std::min(res[k].resid, resid);
      c.dr.devc.fill(0.0);
      setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
      pass_times_reset();
      der1_ypy(c);
      res[k].ypy = std::min(res[k].ypy, pass_wall(pass_id::data_ypy));
      deall_recdata(52, 53);
      if (r == 0) {
        const uint64_t a = digest(c.dr.devc);
        d.add(&a, sizeof a);
      }
    }
    const uint64_t b = d.value();
    Digest64 all;
    all.add(&res[k].bits, sizeof res[k].bits);
    all.add(&b, sizeof b);
    res[k].bits = all.value();
  }
  apply_threads(most);
  double tread = 1e300, tscan = 1e300;
  for (int r = 0; r < repeats; ++r) {
    tread = std::min(tread, plain_read(filenames.recdatfil1) + plain_read(filenames.recdatfil3));
    tscan = std::min(tscan, record_scan(filenames.recdatfil1) + record_scan(filenames.recdatfil3));
  }
  std::printf("\n%d subjects, %d residual derivative matrices; recoded files \"%s\", \"%s\"\n", numbers.nsubject,
              estimates.nrderivs, filenames.recdatfil1.c_str(), filenames.recdatfil3.c_str());
  std::printf("plain read of their bytes %.3f s, record scan %.3f s (the unit of the ratios)\n", tread, tscan);
  std::printf("\n%8s %22s %22s %22s %22s  %s\n", "threads", "assembly pass", "residual passes (all)",
              "y'Py pass", "AI working variables", "bits");
  const auto cell = [&](double t, double t1) {
    char b[64];
    std::snprintf(b, sizeof b, "%7.3f %6.2f %6.2f", t, t / tscan, t1 / t);
    return std::string(b);
  };
  for (size_t k = 0; k < counts.size(); ++k)
    std::printf("%8d %22s %22s %22s %22s  %s\n", counts[k], cell(res[k].qhq, res[0].qhq).c_str(),
                cell(res[k].resid, res[0].resid).c_str(), cell(res[k].ypy, res[0].ypy).c_str(),
                cell(res[k].ai, res[0].ai).c_str(), res[k].bits == res[0].bits ? "same" : "DIFFERENT");
  std::printf("(each cell: seconds, ratio to the record scan, speed-up over one thread)\n");
  bool same = true;
  for (const auto& r : res) same = same && r.bits == res[0].bits;
  std::printf("RATIO %d threads / 1 thread: assembly %.2f, residual passes %.2f, y'Py %.2f, AI working %.2f; "
              "bits %s\n",
              counts.back(), res.back().qhq / res[0].qhq, res.back().resid / res[0].resid,
              res.back().ypy / res[0].ypy, res.back().ai / res[0].ai, same ? "the same" : "DIFFER");
  measured = true;
}

void install_wrappers() {
  likefns.loglike = [](double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt) {
    if (iopt == 1 && ai_calls >= 1) {
      measure(x, nparm);
      throw tavrin_exit{0};
    }
    loglike(x, nparm, m2logl, logl, iopt);
  };
  likefns.average_info = [](int32_t& k) {
    ++ai_calls;
    average_info(k);
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: bench_datapasses DIR [-t most threads] [-r repeats]\n");
    return 2;
  }
  for (int k = 2; k < argc; ++k) {
    const std::string s = argv[k];
    if (s == "-t" && k + 1 < argc) most = std::max(1, std::atoi(argv[++k]));
    else if (s == "-r" && k + 1 < argc) repeats = std::max(1, std::atoi(argv[++k]));
  }
  if (chdir(argv[1]) != 0) {
    std::printf("cannot enter %s\n", argv[1]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  install_wrappers();
  std::vector<std::string> args = {"tavrin", "--threads" + std::to_string(most)};
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  const int status = tavrin_main(static_cast<int>(av.size()), av.data());
  if (!measured) {
    std::printf("the run ended (status %d) before a second AI-REML iterate began: nothing measured\n", status);
    return 1;
  }
  return 0;
}
