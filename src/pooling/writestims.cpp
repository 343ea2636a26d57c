// The estimates of one pooling run: its best point read back, its matrices
// kept positive definite and stored for the table of all runs, a copy of
// the best point per run, and its block of "PoolEstimates.out".
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/eigendec.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/plpool.h"
#include "common/tvnhead.h"
#include "common/units.h"
#include "common/wholefile.h"
#include "covariance/param.h"
#include "output/estsum.h"
#include "pooling/pooling.h"
#include "pooling/pooltext.h"

namespace tvn {

namespace {

// Handles one pooling run from its best-point file to its printed block. part_writestims has the
// file read into the covariance vector, expands that into plpool.sig, raises small eigenvalues
// there, and stores the result under the run's number in zig and eigall before printing. Matrices
// and norms are therefore taken after the raise, and the runs after run 0 are measured against
// what run 0 stored. A file that cannot be used ends the program through unreadable.
[[noreturn]] void unreadable(const std::string& name, const char* why) {
  errl(1, ff("Error reading the best point of the pooling run from file \"", name, "\""));
  errl(2, ff(" ... ", why));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// The best point of the run into model.cov and estimates.covvec; its log L.
double read_poolbest() {
  const std::string name = rtrim(filenames.partbestfile);
  std::ifstream in(name);
  if (!in) unreadable(name, "the file cannot be opened");
  std::string line;
  double xl = 0.0;
  // The first line is taken off the stream here, so that readbestpoint starts at what follows it.
  if (!read_text_line(in, line, name, 1)) unreadable(name, "the file is empty");
  FreeReader r(line);
  if (r.next(xl) != ReadStatus::ok) unreadable(name, "the first line does not begin with the log likelihood");
  // Cleared first, so that nothing of the previous run's point stays in an element that is not set
  // by the read.
  estimates.covvec.fill(0.0);
  // a file that does not fit is reported and leaves xlike as it was
  double got = 1.0;
  // got serves only as a flag: it goes in as 1.0 and is tested for change afterwards. The log
  // likelihood returned is xl, from the first line.
  readbestpoint(in, name, estimates.covvec.data(), got, false);
  if (got == 1.0) unreadable(name, "its matrices do not fit the model");
  return xl;
}

// Matrix m of sig with its eigenvalues on the scale of its own variances
// below plpool.part_small raised; its eigenvalues (decreasing, after the
// raise) into eig.
void keep_positive_definite(int32_t m, std::vector<double>& eig) {
  auto& s = plpool.sig;
  const int32_t n = model.kkfit(m);
  eig.assign(static_cast<size_t>(std::max(n, 0)), 0.0);
  if (n < 1) return;
  // Works in place on page m of sig: order n inside columns of length mfit. What follows, here and
  // in part_writestims, sees the raised matrix.
  raise_own_eigenvalues(&s(1, 1, m), n, numbers.mfit, n, plpool.part_small, plpool.part_small);
  std::vector<double> h(static_cast<size_t>(n) * (n + 1) / 2), v(static_cast<size_t>(n) * n);
  // Packed again after the raise, so that the eigenvalues belong to the matrix as stored. ihmssf
  // counts from 1, the vector from 0.
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) h[static_cast<size_t>(ihmssf(i, j, n) - 1)] = s(i, j, m);
  double es = 0.0;
  int32_t ineg = 0;
  eigem(h.data(), eig.data(), numbers.zero, numbers.eigzer, es, n, v.data(), n, ineg, true);
}

// The Frobenius norm of a - b over mfit x mfit (both symmetric).
double fnorm_diff(const double* a, const double* b) {
  const int32_t m = numbers.mfit;
  double d = 0.0;
  for (int32_t j = 1; j <= m; ++j)
    for (int32_t i = 1; i <= j; ++i) {
      // Offset in a matrix stored by columns, from 0: with m = 3, element (2,3) is at 1 + 2 * 3 =
      // 7.
      const size_t at = (i - 1) + static_cast<size_t>(j - 1) * m;
      const double x = a[at] - b[at];
      // Only the upper triangle is visited, so an off-diagonal element counts twice: differences
      // of 1 in all elements of a 2 x 2 matrix give 1 + 1 + 2 = 4, a norm of 2.
      d += (i == j ? 1.0 : 2.0) * x * x;
    }
  return std::sqrt(d);
}

void fnorm_line(double f) { unit(sum_unit) << fformat("(6x,a,g12.5)", {"F-norm diff(unpenal) =", f}) << '\n'; }

}  // namespace

// Run 0, without penalty, has to come first: for k > 0 the norms are differences from the matrices
// it left in zig.
void part_writestims(int32_t k) {
  using pool_text::rule_title;
  auto& p = plpool;
  const int32_t m = numbers.mfit, kr = numbers.krand, nq = numbers.nq;
  const double logl = read_poolbest();
  covvec2sig(p.sig);

  unit_open_whole(sum_unit, rtrim(filenames.partestfile), true);
  auto& o = unit(sum_unit);
  if (k == 0) {
    o << '\n' << fformat("(1x,a,t25,'=',i7)", {"No. of parameters", estimates.nparm}) << '\n';
  } else {
    o << '\n' << std::string(78, '=') << '\n'
      << padto("===== Tuning factor =" + fmt_f(penalties.ptvec(k), 12, 5), 42) << std::string(36, '=') << '\n';
  }
  // The copy per run is made only when there are penalised runs. It begins with the log
  // likelihood, the number of parameters and the tuning factor, 0 for run 0; the text is complete
  // in memory before the file is replaced.
  if (penalties.npenal > 0) {
    std::ostringstream groups;
    write_bestgroups(groups, true);
    replace_text_file(penpooling_detail::copy_name(k),
                      ff(logl, estimates.nparm, k == 0 ? 0.0 : penalties.ptvec(k)) + '\n' + groups.str());
  }

  std::vector<std::vector<double>> eigs(static_cast<size_t>(kr) + 1);
  for (int32_t j = 0; j <= kr; ++j) {
    // Raise before copying: zig feeds the side-by-side table and is the reference for later norms.
    keep_positive_definite(j, eigs[static_cast<size_t>(j)]);
    for (int32_t b = 1; b <= m; ++b)
      for (int32_t a = 1; a <= m; ++a) p.zig(a, b, j, k) = p.sig(a, b, j);
  }
  Mat<double> phen(m, m);
  phen.fill(0.0);
  bool havep = false;
  if (kr > 0) {
    // Computed once all matrices of sig have been raised, so that the phenotypic matrix agrees
    // with the components printed. havep decides whether it is stored and printed.
    calc_phenvars(p.sig, havep, phen);
    if (havep)
      for (int32_t b = 1; b <= m; ++b)
        for (int32_t a = 1; a <= m; ++a) p.zig(a, b, kr + 1, k) = phen(a, b);
  }

  Vec<std::string> labels(std::max(estimates.nsigz, 1));
  labels.fill(std::string(120, ' '));
  Mat<double> tex;
  tex.alloc_b(Bounds{1, 4}, Bounds{0, kr + 1});
  for (int32_t j = 0; j <= kr; ++j) {
    const std::string name = rtrim(model.krandom(j));
    o << '\n'
      << (j == 0 ? rule_title('*', " Estimates of residual covariances  ", 37)
                 : rule_title('*', pool_text::effect_title(" Estimates for RE", j, name), name.size() + 28))
      << '\n';
    if (j > 0) o << "      Covariance structure =    " << model.kovrnd(j).substr(0, 3) << '\n';
    if (k > 0) {
      const double f = fnorm_diff(&p.sig(1, 1, j), &p.zig(1, 1, j, 0));
      fnorm_line(f);
      // Adds up over the matrices 0 to krand, starting from the value on entry; the phenotypic
      // norm below is a single assignment.
      p.fnorm(k) += f;
    }
    write_covmat(j, model.kkfit(j), model.krfit(j), &p.sig(1, 1, j), phen.data(), havep, labels, tex);
    const auto& e = eigs[static_cast<size_t>(j)];
    for (size_t i = 0; i < e.size(); ++i) p.eigall(static_cast<int64_t>(i) + 1, j, k) = e[i];
  }
  if (havep) {
    o << '\n' << rule_title('*', " Estimates of phenotypic covariances  ", 38) << '\n';
    if (k > 0) {
      const double f = fnorm_diff(phen.data(), &p.zig(1, 1, kr + 1, 0));
      fnorm_line(f);
      p.fnormp(k) = f;
    }
    write_covmat(kr + 1, nq, nq, phen.data(), phen.data(), false, labels, tex);
  }
  // With penalties the unit is closed, as the next run opens it again; without them this is the
  // only block and the closing lines follow at once.
  if (penalties.npenal > 0) unit_close(sum_unit);
  else write_tvnbottom(sum_unit);
}

}  // namespace tvn
