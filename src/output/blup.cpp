// BLUP-only runs: the mixed model equations at the covariances of the
// parameter vector built once, solved directly from the sparse or the dense
// equations, the diagonal of the inverse of the coefficient matrix taken for
// the standard errors, every solution file written and the run ended.
#include "output/blup.h"

#include "common/densemme.h"
#include "common/estimates.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/likelihoods.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "common/units.h"
#include "covariance/covinv.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"
#include "ordering/ordering.h"
#include "output/mmeeq.h"
#include "output/output.h"
#include "snp/snp.h"

namespace tvn {

namespace {

constexpr int coeff_unit = 11;

// A timing line to the screen and the log file.
void timing_line(std::string_view text) {
  open_tvnlog(log_unit);
  tvntimes(2, log_unit, static_cast<int>(text.size()), text);
  if (unit_isopen(log_unit)) unit_close(log_unit);
}

// Phantom genetic groups, which enter as fixed levels, in a model with a
// fixed effect: the equations of the groups and of that effect are then
// dependent.
bool phantoms_beside_fixed_effects() {
  if (!geneticgroups.gengroups || !geneticgroups.ggphantoms || !numbers.nfix.allocated()) return false;
  for (int32_t i = numbers.nfix.lbound(); i <= numbers.nfix.ubound(); ++i)
    if (numbers.nfix(i) > 0) return true;
  return false;
}

}  // namespace

void blup_inverses(bool dense) {
  bool fail = false;
  rinverse(estimates.parvec.data(), estimates.nparm, 0, fail);
  if (fail) {
    errl(1, ff(dense ? "Invalid residual covariance matrix for BLUP" : "BLUP: Invalid residual covariance matrix"));
    write_errlines(1, 1, true);
  }
  int32_t k = 0;
  g_inverse(estimates.parvec.data(), estimates.nparm, 0, k, fail);
  if (fail) {
    errl(1, ff(dense ? "Invalid random covariance matrix for BLUP" : "BLUP: Invalid random covariance matrix"));
    errl(2, ff("... check VCV matrix for RE no.", k));
    write_errlines(1, 2, true);
  }
}

void blup_sparse_solve() {
  const int32_t n = numbers.nsrow;
  if (!solutions.solns.allocated() || solutions.solns.ubound() < n - 1) stop_tag("sparse BLUP storage");
  for (;;) {
    bool redo = false, invalid = false;
    build_mmm(redo, invalid);
    if (redo) {
      // a BLUP run does not re-order: the stored ordering belongs to another model
      errl(1, ff("BLUP: discrepancy with (old) adjacency structure"));
      errl(2, ff(" ... delete files \"", rtrim(filenames.symfacfile), "\", \"", rtrim(filenames.ordersfile),
                 "\" and \"", rtrim(filenames.adjacfile), "\" from previous run & try again"));
      write_errlines(1, 2, true);
    }
    if (invalid) {
      errl(1, ff("BLUP: Invalid residual covariance matrix"));
      write_errlines(1, 1, true);
    }
    if (use_supernodes(sparse)) {
      if (jvgsfct_right_nodes(n) == 0) break;
      // the matrix is left partly factorised: build it again and factorise
      // it by columns, the scheme the report of the failure switches to
      sparse.nodes_failed = true;
      continue;
    }
    int32_t iflag = 0;
    ggsfct(sparse.mmdense, n, iflag, numbers.zero, options.verbose);
    if (iflag != 0) {
      if (options.mmmposdef) {
        errl(1, ff("***** ERROR in sparse matrix factorisation "));
        errl(2, ff("      mixed model matrix is not positive definite!!!"));
        if (likelihoods.firstlogl) write_warnfix(iflag);
        write_errlines(1, 2, true);
      }
      screen() << ff("Factorisation of MMM returned invalid flag") << '\n';
      errl(1, ff("BLUP: Error in factorisation of MMM "));
      int last = 1;
      if (phantoms_beside_fixed_effects()) {
        errl(++last, " ... phantom genetic groups are fixed levels: beside a fixed effect they depend on it (the groups");
        errl(++last, "     of an animal add up to one, as the levels of a fixed effect of a record do)");
        errl(++last, " ... give a level of a fixed effect in ZEROUT: the groups then take its mean");
      }
      write_errlines(1, last, true);
    }
    break;
  }
  if (options.details) {
    int64_t nz = 0;
    for (double v : sparse.xspars) nz += v != 0.0;
    for (double v : sparse.dia) nz += v != 0.0;
    errl(1, fformat("(2a,2i16)", {"\"XSPARS\": ", "after fact", nz}));
    write_errlines(1, 1, false);
  }

  // solutions, then the inverse within the pattern of the factor (which
  // marks the storage as holding it); the factor kept for back-solving
  keep_backsolve_factor(sparse, n - 1);
  if (use_supernodes(sparse)) takainv_nodes(sparse, n, 1, &solutions.solns);
  else takaha_inverse(sparse, n, 1, &solutions.solns);
  solutions.solns(0) = 0.0;
  solutions.solsave = solutions.solns;
  if (solutions.solserrors) solutions.solerrs = sparse.dia;
}

int64_t write_coeffmat(const std::string& file, const densemme_t& dm, int32_t n) {
  const std::string name = rtrim(file);
  unit_open(coeff_unit, name, false);
  if (options.verbose) screen() << ff("\"", name, "\" opened") << '\n';
  std::ostream& o = unit(coeff_unit);
  int64_t count = 0;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j; i <= n; ++i) {
      const double v = dm.zhzfull(i, j);
      if (v == 0.0) continue;
      o << ff(i, j, v) << '\n';
      ++count;
    }
  unit_close(coeff_unit);
  if (options.verbose) {
    screen() << ff("Non-zero elements of coeff. matrix written to file: ", "\"", name, "\"") << '\n';
    screen() << ff("No. of elements in coefficient matrix =", count) << '\n';
  }
  return count;
}

void blup_dense_solve() {
  const int32_t n = numbers.nsrow;
  densemme_t& dm = densemme;
  // full storage of the lower triangle; packed dense storage is never chosen
  if (dm.dense_pack) stop_tag("denseblup: packed storage");
  if (!dm.zhzfull.allocated() || dm.zhzfull.extent(1) < n || !solutions.solns.allocated() ||
      solutions.solns.ubound() < n || !sparse.xrhs.allocated() || sparse.xrhs.ubound() < n)
    stop_tag("dense BLUP storage");
  options.solvitonly = true;  // no y'R^-1y in the build; the writers see a solve-only run
  bool invalid = false;
  build_dense(invalid);
  if (invalid) {
    errl(1, ff("Invalid residual covariance matrix for BLUP"));
    write_errlines(1, 1, true);
  }
  timing_line("Start factorize");
  if (options.writemme) {
    write_coeffmat(filenames.coeffmatfile, dm, n);
    if (!dm.zhzdia.allocated() || dm.zhzdia.ubound() < n) alloc_or_stop("alloc zhzdia", [&] { dm.zhzdia.alloc(n); });
    for (int32_t i = 1; i <= n; ++i) dm.zhzdia(i) = dm.zhzfull(i, i);
  }
  int info = 0;
  const int nn = n, one = 1, ld = static_cast<int>(dm.zhzfull.extent(1));
  // the team factorisation in fixed tiles, the solve and inverse by BLAS in
  // one thread: the same solutions for any thread count
  if (n > 0) info = front::dense_cholesky(nn, dm.zhzfull.data(), ld);
  const blas_one_thread one_thread;
  if (info != 0) lapack_rank(info, 10, "Dense BLUP", 6, "DPOTRF", false);
  solutions.solns(0) = 0.0;
  for (int32_t i = 1; i <= n; ++i) solutions.solns(i) = sparse.xrhs(i);
  if (n > 0) dpotrs_("L", &nn, &one, dm.zhzfull.data(), &ld, &solutions.solns(1), &nn, &info, 1);
  if (info != 0) lapack_rank(info, 10, "Dense BLUP", 6, "DPOTRS", false);
  if (options.writemme) write_mme_eq(n, false);
  if (solutions.solserrors) {
    timing_line("Start invert");
    if (n > 0) dpotri_("L", &nn, dm.zhzfull.data(), &ld, &info, 1);
    if (info != 0) lapack_rank(info, 10, "Dense BLUP", 6, "DPOTRI", false);
    if (likelihoods.current.allocated()) likelihoods.current.fill(likelihoods_t::inverse_mark);
    if (options.writemme) {
      filenames.coeffmatfile = rtrim(filenames.coeffmatfile) + ".inv";
      write_coeffmat(filenames.coeffmatfile, dm, n);
    }
  }
  timing_line("End denseblup");
  solutions.solsave = solutions.solns;
  if (solutions.solserrors) {
    if (!solutions.solerrs.allocated() || solutions.solerrs.ubound() < n)
      alloc_or_stop("alloc solerrs", [&] { solutions.solerrs.alloc(n); });
    for (int32_t i = 1; i <= n; ++i) solutions.solerrs(i) = dm.zhzfull(i, i);
  }
}

void blup_outputs(bool adjusted) {
  write_fixsolns();
  write_randsolns();
  write_residuals(adjusted);
  // after the solutions are on file: a stop of the back-solving loses none
  if (options.s1step_gwas) s1sgwas();
  tavrindone();
}

void get_ebvs() {
  if (options.details) screen() << ff("START: get_ebvs") << '\n';
  blup_inverses(false);
  blup_sparse_solve();
  blup_outputs(true);
}

void denseblup() {
  if (options.verbose) {
    screen() << ff("*** START: denseblup    ") << '\n'
             << ff("No. of equations   = ", numbers.nsrow) << '\n'
             << ff("Get standard errors  ", solutions.solserrors) << '\n'
             << ff("Factorisation scheme ", densemme.how_factor) << '\n'
             << ff("Half-stored MME      ", densemme.dense_pack) << '\n';
  }
  blup_inverses(true);
  blup_dense_solve();
  blup_outputs(false);
}

}  // namespace tvn
