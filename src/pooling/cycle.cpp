// One maximisation of the pooling likelihood: the degrees of freedom of the
// pseudo pedigree, then loops of scoring, Powell and simplex searches, each
// followed by the projection of the best point found so far, and the best
// point with its own log L in "PoolBestPoint" (written whole).
#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/penalties.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "covariance/param.h"
#include "pooling/pooling.h"

namespace tvn {

namespace {

// Counts whole rounds of searches, not evaluations. Reaching it is not an error: get_partests
// reports that the run has not converged and still writes the best point.
constexpr int32_t max_loops = 12;

// Every design name compared below has exactly seven characters, so text after the seventh in
// pseudoped does not affect the choice. A new design needs a name that is unique within seven
// characters.
std::string design() { return plpool.pseudoped.substr(0, 7); }
bool family_design(const std::string& d) {
  return d == "bondari" || d == "family7" || d == "famil11" || d == "famil17" || d == "userdef" || d == "nonenon";
}

[[noreturn]] void bad_design() {
  screen() << ff("pseudoped ", plpool.pseudoped) << '\n';
  stoptavrin();
}

// The progress line of one search.
void progress(int32_t loop, const char* search, double logl) {
  errorlines.errmsg = fformat("(1X, A, I6, 3X, A, 3X, A, F20.4)", {"Loop no.", loop, search, "log L =", logl});
  screen() << " " << rtrim(errorlines.errmsg) << '\n';
}

// parvec = parbest, at the length of parbest.
void best_to_current() {
  // The new allocation can move parvec, so a pointer taken from it earlier must not be used
  // afterwards. get_partests therefore asks for e.parvec.data() again at each search.
  auto& e = estimates;
  if (!e.parbest.allocated()) {
    e.parvec.clear();
    return;
  }
  if (e.parvec.size() != e.parbest.size()) e.parvec.alloc(e.parbest.size());
  std::copy(e.parbest.begin(), e.parbest.end(), e.parvec.begin());
}

// The projected point becomes the start of the next search. The log L in estimates.xbest is not
// recomputed here; get_partests does that once, after its last loop.
void project_best() {
  if (estimates.parbest.allocated()) constrain(estimates.parbest.data());
  best_to_current();
}

}  // namespace

void write_poolbest() {
  const auto& e = estimates;
  const int32_t m = numbers.mfit;
  // the matrices as the pooling likelihood forms them from its parameters:
  // the shared writer takes the parameters of the REML forms, raising
  // factor diagonals below numbers.psmall in the best point itself
  std::vector<double> x(e.parbest.begin(), e.parbest.end()), sig(static_cast<size_t>(m) * m), fac(sig.size());
  // Clears the elements that the loop below does not reach, such as those past the variances of a
  // diagonal matrix.
  model.cov.fill(0.0);
  // Position in the parameter vector, set once and handed on from matrix to matrix. The matrices
  // must therefore be formed in the order 0 to krand.
  int32_t pos = 0;
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    bool fail = false;
    part_parvec2covs(x.data(), k, pos, m, sig.data(), fac.data(), fail);
    const int32_t n = model.kkfit(k);
    const bool diag = model.diagonal.allocated() && model.diagonal(k);
    int32_t p = 0;
    // Packs the upper triangle by rows: for n = 3 the order is 11, 12, 13, 22, 23, 33, and for a
    // diagonal matrix 11, 22, 33. sig keeps leading dimension m even when n is smaller.
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= (diag ? i : n); ++j) model.cov(++p, k) = sig[(i - 1) + static_cast<size_t>(j - 1) * m];
  }
  mmequations.neqns = 0;
  std::ostringstream groups;
  write_bestgroups(groups);
  replace_text_file(rtrim(filenames.partbestfile), bestpoint_head() + groups.str());
}

// A parameter counts as estimated unless notfixed covers its number and holds false there. A
// missing or shorter notfixed thus fixes nothing beyond its bounds.
bool estimated_parameter(int32_t i) {
  const auto& e = estimates.notfixed;
  return !e.allocated() || i < e.lbound() || i > e.ubound() || bool(e(i));
}

// The residual comes first, then the random effects in the order of their slots, without repeats.
// Slot 0 is passed over and entries below 1 are unused slots: ires = 0 with slots 1 to 3 holding
// 1, 3, 1 gives {0, 1, 3}.
std::vector<int32_t> pool_members(const plpool_t& pl) {
  std::vector<int32_t> m{pl.ires};
  const auto& q = pl.kqvec;
  if (q.allocated())
    for (int64_t s = std::max<int64_t>(q.lbound(), 1); s <= q.ubound(); ++s)
      if (q(s) >= 1 && std::find(m.begin(), m.end(), q(s)) == m.end()) m.push_back(q(s));
  return m;
}

void pool_dfs() {
  auto& p = plpool;
  const std::string d = design();
  std::vector<double> df;
  if (d == "pathalf") {
    // Products are formed in 64 bits so that large designs do not overflow. With lpro = 5 and
    // lsire = 10, dfw = 4 * 10 = 40 and dfb = 9.
    p.dfw = static_cast<double>((static_cast<int64_t>(p.lpro) - 1) * p.lsire);
    p.dfb = p.lsire - 1.0;
    df = {p.dfw, p.dfb};
  } else if (d == "fullsib") {
    // With lpro = 5, ldam = 2 and lsire = 10: dfw = 4 * 2 * 10 = 80, dfc = 1 * 10 = 10 and dfb =
    // 9. The order within, dam, sire is the order of dfvec.
    p.dfw = static_cast<double>((static_cast<int64_t>(p.lpro) - 1) * p.ldam * p.lsire);
    p.dfc = static_cast<double>((static_cast<int64_t>(p.ldam) - 1) * p.lsire);
    p.dfb = p.lsire - 1.0;
    df = {p.dfw, p.dfc, p.dfb};
  } else if (family_design(d)) {
    // one family still gives one degree of freedom
    p.dfw = -1.0;
    p.dfb = p.lsire < 2 ? 1.0 : p.lsire - 1.0;
    df = {p.dfb};
  } else {
    bad_design();
  }
  const int32_t n = static_cast<int32_t>(df.size());
  // An array that already starts at 1 and is long enough is kept, so repeated calls for one design
  // do not allocate again.
  if (!p.dfvec.allocated() || p.dfvec.lbound() != 1 || p.dfvec.ubound() < n)
    alloc_or_stop("alloc  sigall", [&] { p.dfvec.alloc(std::max(n, p.ll)); });
  for (int32_t l = 1; l <= n; ++l) p.dfvec(l) = df[static_cast<size_t>(l - 1)];
}

// Runs before any degrees of freedom or likelihood are computed. For the family designs kqvec and
// pseucov must be filled by then, since membership and coefficients are read from them.
void check_pool_setup() {
  const auto& p = plpool;
  const std::string d = design();
  if (d == "pathalf" || d == "fullsib") {
    if (p.igen < 0 || p.igen > numbers.krand) {
      errl(1, ff("POOL: pseudo pedigree \"", d, "\" needs a genetic covariance matrix"));
      errl(2, ff(" ... running no. for direct additive genetic =", p.igen));
      write_errlines(1, 2, true);
    }
  } else if (family_design(d)) {
    // a random effect outside V of the design could never be estimated
    const std::vector<int32_t> in = pool_members(p);
    for (int32_t k = 1; k <= numbers.krand; ++k) {
      if (std::find(in.begin(), in.end(), k) != in.end()) continue;
      const std::string name = model.krandom.allocated() ? rtrim(model.krandom(k)) : std::string();
      errl(1, ff("POOL: random effect ", k, "  \"", name, "\" has no coefficients in the pseudo family"));
      errl(2, ff(" ... structure \"", d, "\": its covariance matrix could not be estimated"));
      write_errlines(1, 2, true);
    }
    if (p.nfam < 1 || !p.pseucov.allocated()) {
      errl(1, ff("POOL: pseudo family structure \"", d, "\" has no coefficients"));
      write_errlines(1, 1, true);
    }
  } else {
    bad_design();
  }
  if (options.penalize || penalties.npenal >= 1) check_pool_penalty();
}

void get_partests(int32_t maxit) {
  PartLike ev(plpool, itsum, shared_poolout());
  get_partests(ev, maxit);
}

// Expects the starting parameters in estimates.parvec and leaves the best point in both parbest
// and parvec, its log L in xbest and its matrices in model.cov.
void get_partests(PartLike& ev, int32_t maxit) {
  auto& e = estimates;
  auto& p = plpool;
  if (options.details) screen() << ff("Start \"PART_ESTS\"", maxit, p.pseudoped) << '\n';
  check_pool_setup();
  pool_dfs();
  if (options.verbose) screen() << ff("pseudoped, df-B/W ", p.pseudoped, p.dfb, p.dfw) << '\n';

  // std::ref makes Powell and simplex call ev itself rather than a copy, so they work with the
  // same evaluator as the scoring steps and the final evaluation.
  const poolfn_t fn = std::ref(ev);
  const int32_t nparm = e.nparm;
  e.xbest = -1.0e36;
  // f is on the scale of -2 log L, hence the factor -0.5 in the progress lines: f = 2468.2 is log
  // L = -1234.1. The start of 1e36 stands for no valid point yet.
  double f = 1.0e36, prev = -1.0e36, change = 0.0;
  if (e.parvec.allocated()) {
    e.parbest = e.parvec;
  } else {
    e.parbest.clear();
  }
  bool converged = false;
  for (int32_t loop = 1;; ++loop) {
    int32_t limit = 3;
    // Scoring is used without a penalty only, and in the first three loops only. Powell gets a
    // limit of 5 after scoring and of 3 otherwise.
    if (!options.penalize && loop <= 3) {
      double logl = 0.0;
      part_mscore(ev, loop, maxit, nparm, e.parvec.data(), f, logl);
      progress(loop, "MSCORE", logl);
      project_best();
      limit = 5;
    }
    part_powell(fn, loop, f, e.parvec.data(), nparm, limit);
    progress(loop, "POWELL", -0.5 * f);
    project_best();
    part_simplex(fn, f, e.parvec.data(), nparm);
    progress(loop, "SIMPLX", -0.5 * f);
    project_best();

    if (e.xbest <= -1.0e36) {
      // no search evaluated a valid point: there is no best point to write
      errl(1, ff("POOL: no valid point found in the first loop of the maximisation"));
      errl(2, ff(" ... the starting matrices and every point searched have an eigenvalue below", p.part_small,
                 " on the scale of their variances"));
      write_errlines(1, 2, true);
    }
    change = e.xbest - prev;
    // In the first loop prev is still -1e36, so the difference is huge and a second loop normally
    // follows. With part_deltal = 0.001, bests of -1234.5678 and then -1234.5674 differ by 0.0004
    // and end the search.
    if (std::abs(prev - e.xbest) < p.part_deltal) {
      converged = true;
      break;
    }
    errl(1, ff(" POOL: end of loop", loop, " best", e.xbest, change));
    write_errlines(-1, 1, false);
    // Leaves after loop 12 with change still holding the last gain, which the message below
    // reports.
    if (loop + 1 > max_loops) break;
    prev = e.xbest;
  }

  if (converged)
    errl(1, fformat("(A, F20.3, A, F10.3)", {" POOL converged: log like", e.xbest, " penalty ", penalties.ptune}));
  else
    errl(1, fformat("(A, I3, A, F20.3, A, G12.4, A, F10.3)", {" POOL not converged after", max_loops,
                                                             " loops: log like", e.xbest, " last change",
                                                             change, " penalty ", penalties.ptune}));
  write_errlines(1, 1, false);

  // the best point projected, written with the log L of the projected point
  std::vector<double> best(e.parbest.begin(), e.parbest.end());
  // Works on a copy, so that a projected point that turns out invalid (m2 of 1e36 or more) leaves
  // parbest and xbest as they were. Only the log L is needed, so derivatives are switched off for
  // this one evaluation and then put back as they were.
  if (constrain(best.data())) {
    double m2 = 0.0, logl = 0.0;
    const bool derivs = p.part_derivs;
    p.part_derivs = false;
    ev(nparm, best.data(), m2, logl);
    p.part_derivs = derivs;
    if (m2 < 1.0e36) {
      e.xbest = logl;
      std::copy(best.begin(), best.end(), e.parbest.begin());
    }
  }
  best_to_current();
  write_poolbest();
  if (options.details) screen() << ff("End \"PART_ESTS\"") << '\n';
}

}  // namespace tvn
