// Test set-up of the iterative BLUP run: the files of a model written into
// the test's directory, the run options given as on the command line, the
// set-up of a whole run up to the parameter vector, then the pieces of the
// run called by the tests. Known answers come from CHOLMOD's direct solve
// of the assembled equations and from the dense build.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/mmequations.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/px_lnklst.h"
#include "common/runoptions.h"
#include "common/solutions.h"
#include "common/solveits.h"
#include "common/singlestep.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"
#include "solvit/solvit.h"
#include "support/cholmod_direct.h"
#include "support/dense.h"
#include "covariance/covariance.h"
#include "recode/recode.h"
#include "support/frontend.h"
#include "support/solvit_models.h"
#include "support/tvn_test.h"

namespace tvn::test {

// The dense matrix of the stored equations (both triangles).
inline Dense dense_of(const px_lnklst_t& A, int32_t n) {
  Dense m(n);
  for (int32_t i = 1; i <= n; ++i) {
    m(i, i) = A.zdia(i);
    for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p) m(i, A.jvcol(p)) = m(A.jvcol(p), i) = A.zhz(p);
  }
  return m;
}

// The compressed store of A (lower triangle by rows) and b.
inline px_lnklst_t store_of(const Dense& A, const std::vector<double>& b) {
  const int32_t n = A.rows();
  px_lnklst_t L;
  L.jfirst.alloc(n + 1);
  L.zdia.alloc(n);
  L.zrhs.alloc(n);
  std::vector<int32_t> cols;
  std::vector<double> vals;
  for (int32_t i = 1; i <= n; ++i) {
    L.jfirst(i) = static_cast<int64_t>(cols.size()) + 1;
    for (int32_t j = 1; j < i; ++j)
      if (A(i, j) != 0.0) {
        cols.push_back(j);
        vals.push_back(A(i, j));
      }
    L.zdia(i) = A(i, i);
    L.zrhs(i) = b[static_cast<size_t>(i - 1)];
  }
  L.jfirst(n + 1) = static_cast<int64_t>(cols.size()) + 1;
  L.nrczhz = static_cast<int64_t>(cols.size());
  L.jvcol.alloc(std::max<int64_t>(L.nrczhz, 1));
  L.zhz.alloc(std::max<int64_t>(L.nrczhz, 1));
  for (size_t k = 0; k < cols.size(); ++k) {
    L.jvcol(static_cast<int64_t>(k + 1)) = cols[k];
    L.zhz(static_cast<int64_t>(k + 1)) = vals[k];
  }
  return L;
}

// CHOLMOD's solution of the stored equations; equations with a zero
// diagonal (emptied by a constraint) are left out with solution 0.
inline std::vector<double> cholmod_solution(const px_lnklst_t& A, int32_t n) {
  cholmod_times c = cholmod_direct(A, n);
  EXPECT_TRUE(c.ok) << "the equations are not positive definite";
  return std::move(c.x);
}

// max |x - want| / max |want| over equations 1..n.
inline double relative_error(const std::vector<double>& x, const std::vector<double>& want) {
  double d = 0, s = 0;
  for (size_t i = 1; i < want.size(); ++i) {
    d = std::max(d, std::fabs(x[i] - want[i]));
    s = std::max(s, std::fabs(want[i]));
  }
  return d / s;
}

class SolvitTest : public TvnTest {
 protected:
  // The set-up of a run with these files and run options, up to the
  // parameter vector.
  void prepare(const model_files& files, std::vector<std::string> args) {
    start_run(files, std::move(args));
    equation_nos();
    data_recode();
    write_modelsum();
    covs2parvec(true);
    n_ = mmequations.neqns;
  }
  // The files written, the run options read, the set-up up to the
  // relationship inverses.
  void start_run(const model_files& files, std::vector<std::string> args) {
    for (const auto& [name, text] : files) write_file(dir() / name, text);
    command_args = std::move(args);
    start_clocks();
    runoptions();
    command_args.clear();
    options.batchrun = true;
    set_up_to_inverses();
  }
  // The assembled store.
  void assemble() {
    solvit_refusals();
    solvit_assemble();
    store_ = px_lnklst;
    controls_ = solveits;
  }
  // The solutions (1..n) of one solver on a fresh copy of the store:
  // "imprssor " (SSOR), "diagonals", "x" (block PCG) or Gauss-Seidel, whose
  // tests take one criterion of its own (1e-20: the squared relative
  // residual, as "--solvitgs20").
  std::vector<double> solve(const std::string& scheme, bool gauss = false) {
    px_lnklst = store_;
    solveits = controls_;
    solveits.gauss = gauss;
    if (gauss) solveits.c_conver = 1e-20;
    singlestep.how_precond = scheme;
    solvit_solve();
    std::vector<double> x(static_cast<size_t>(n_) + 1, 0.0);
    for (int32_t i = 1; i <= n_; ++i) x[static_cast<size_t>(i)] = solutions.solns(i);
    return x;
  }
  // The run ends through its normal end.
  template <class F>
  void expect_normal_end(F&& f) {
    try {
      f();
      ADD_FAILURE() << "the run did not end";
    } catch (const tavrin_exit& e) {
      EXPECT_EQ(e.status, 0) << screen_text();
    }
  }

  int32_t n_ = 0;
  px_lnklst_t store_;
  solveits_t controls_;
};

}  // namespace tvn::test
