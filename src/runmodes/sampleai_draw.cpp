// The samplers of the sampling run: the pivoted factor of the sampling
// covariance matrix, draws on the covariance scale (with eigenvalue
// truncation) and on the parameter scale (turned back into covariance
// matrices, invalid draws drawn again).
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/combinations.h"
#include "common/eigen.h"
#include "common/eigendec.h"
#include "common/estimates.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/randoms.h"
#include "common/ssimulation.h"
#include "common/units.h"
#include "covariance/param.h"
#include "runmodes/sampleai.h"

namespace tvn::sample_aimatrix_detail {

namespace {

// Progress of the draws.
void progress(int32_t ndraws) {
  // The callers increment ndraws before the call, so it starts at 1 and a line appears at 25000,
  // 50000 and so on; on the parameter scale rejected draws are counted as well.
  if (ndraws % 25000 == 0) screen() << ff("at sample", ndraws) << '\n';
}

// x = estim + qq z for fresh standard normal deviates z.
void draw(const Vec<double>& estim, const Mat<double>& qq, std::vector<double>& z, Vec<double>& x) {
  // The order is taken from the length of z, so estim, qq and x must have been allocated to that
  // same order.
  const int32_t n = static_cast<int32_t>(z.size());
  for (int32_t i = 0; i < n; ++i) z[static_cast<size_t>(i)] = static_cast<double>(snorm());
  for (int32_t i = 1; i <= n; ++i) {
    double s = estim(i);
    // The sum runs over the whole row because qq is stored in the original numbering and need not
    // be lower triangular there. With qq rows (2, 0) and (1, 1) and z = (1, -1), the deviations
    // from estim are 2 and 0. The zero column of a dependent element adds nothing.
    for (int32_t j = 1; j <= n; ++j) s += qq(i, j) * z[static_cast<size_t>(j - 1)];
    x(i) = s;
  }
}

// Adds x to the sums and its products (packed by rows) to the cross-products.
void accumulate(const double* x, int32_t n, Vec<double>& sum, Vec<double>& cross) {
  // p walks the upper triangle by rows, for n = 3 the pairs 11, 12, 13, 22, 23, 33 as positions 1
  // to 6. moments() finds the same elements through ihmssf, so the two orders must agree.
  int64_t p = 0;
  for (int32_t i = 0; i < n; ++i) {
    sum(i + 1) += x[i];
    for (int32_t j = i; j < n; ++j) cross(++p) += x[i] * x[j];
  }
}

}  // namespace

void SampleRun::get_qqlow(int32_t n) {
  std::vector<int32_t> lparm;
  alloc_or_stop("alloc lparm", [&] { lparm.resize(static_cast<size_t>(n) + 1); });
  // The matrix is never rearranged: lparm(k) names the element eliminated at step k, and pivoting
  // only swaps entries of this list.
  for (int32_t k = 1; k <= n; ++k) lparm[static_cast<size_t>(k)] = k;
  // Elements are asked for with their indices in either order once pivots are swapped, so this
  // relies on ihmssf giving one position for (i, j) and (j, i).
  auto A = [&](int32_t i, int32_t j) -> double& { return aihalf[static_cast<size_t>(ihmssf(i, j, n) - 1)]; };
  auto L = [&](int32_t k) { return lparm[static_cast<size_t>(k)]; };
  // Each remaining diagonal relative to the element's own variance (the
  // part of it not explained by the elements before): the pivot order and
  // the test for a dependent element do not depend on the units of the
  // elements, so that draws transform with them.
  std::vector<double> own(static_cast<size_t>(n) + 1);
  // The original variances are copied before the elimination starts to reduce the diagonals of
  // aihalf; taken later they would no longer be the reference for the pivot test.
  for (int32_t k = 1; k <= n; ++k) own[static_cast<size_t>(k)] = A(k, k);
  const auto relative = [&](int32_t s) {
    const double v = own[static_cast<size_t>(L(s))];
    // At step 1 the ratio is exactly 1 for every positive diagonal, so the first such element
    // leads. Later, an element with 0.5 left of a variance of 1 (ratio 0.5) goes before one with
    // 10 left of 100 (ratio 0.1).
    return v > 0 ? A(L(s), L(s)) / v : 0.0;
  };
  nvalid = 0;
  for (int32_t k = 1; k <= n; ++k) {
    // the largest; of those equal to rounding the first
    int32_t h = k;
    double best = relative(k);
    for (int32_t s = k + 1; s <= n; ++s)
      if (relative(s) > best + 1e-12 * std::fabs(best)) {
        best = relative(s);
        h = s;
      }
    if (h != k) std::swap(lparm[static_cast<size_t>(k)], lparm[static_cast<size_t>(h)]);
    const int32_t m = L(k);
    const double d = A(m, m);
    if (options.verbose) screen() << ff("pivot", k, m, d) << '\n';
    // Written as a negated comparison so that a ratio that is not a number is also treated as
    // dependent. The column is zeroed and no update follows: the element gets no deviate of its
    // own and varies only through the pivots before it.
    if (!(best > 1e-8)) {
      A(m, m) = 0;
      for (int32_t i = k + 1; i <= n; ++i) A(m, L(i)) = 0;
      continue;
    }
    ++nvalid;
    const double s = std::sqrt(d);
    A(m, m) = s;
    // Row m is scaled one element at a time, and l stops at i, so both factors of the product are
    // already divided by s when they are used. For the matrix 4, 2, 2 (packed) the first step
    // gives s = 2, off-diagonal 1 and remaining diagonal 2 - 1 = 1.
    for (int32_t i = k + 1; i <= n; ++i) {
      A(m, L(i)) *= 1 / s;
      for (int32_t l = k + 1; l <= i; ++l) A(L(i), L(l)) -= A(m, L(i)) * A(m, L(l));
    }
  }
  qq.fill(0.0);
  // The factor goes back under the original element numbers, rows and columns alike, so draw()
  // needs no knowledge of the pivot order. Positions later in the pivot order than their row stay
  // zero.
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t h = 1; h <= i; ++h) qq(L(i), L(h)) = A(L(i), L(h));
  if (nvalid < n) screen() << ff("no. of valid pivots =", nvalid, "<", n) << '\n';
}

// Draws are centred on the estimated matrix itself and none is rejected: a sample is at most
// altered by truncation, so ndraws and nsamp stay equal.
void SampleRun::sample_covs() {
  const int32_t n = ncomps;
  std::vector<double> zdev;
  alloc_or_stop("all qq", [&] {
    estim.alloc(n);
    qq.alloc(n, n);
    xsamp.alloc(n);
    zdev.resize(static_cast<size_t>(n));
  });
  // This needs one chosen matrix, ksingle at 0 or above; refuse_models() has already turned away
  // the covariance scale without one.
  for (int32_t i = 1; i <= n; ++i) estim(i) = model.cov(i, ksingle);
  aihalf.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) aihalf[static_cast<size_t>(ihmssf(i, j, n) - 1)] = vsamp(i, j);
  get_qqlow(n);
  // sample() sized the eigenvalue work space for order mfit; truncate_ss fills and reads it for a
  // matrix of order mxord.
  if (ssimulation.truncate) alloc_eig(mxord);
  zbar.fill(0.0);
  zcov.fill(0.0);
  ntrunc.fill(0);
  ndraws = nsamp = 0;
  // truncate_ss takes the fitted rank and the row scales from kcur, not from its argument m, so
  // kcur must be set before the first draw.
  kcur = ksingle;
  while (nsamp < ssimulation.nrepsim) {
    draw(estim, qq, zdev, xsamp);
    progress(++ndraws);
    // Truncation comes before the sums and the record, so the moments and the samples file
    // describe the same, possibly altered, values.
    if (ssimulation.truncate) truncate_ss(xsamp.data(), mxord, ksingle);
    ++nsamp;
    accumulate(xsamp.data(), n, zbar, zcov);
    write_record(xsamp.data(), n);
  }
}

void SampleRun::truncate_ss(double* x, int32_t k, int32_t m) {
  auto& ed = eigendec;
  // the eigenvalues relative to the scales of the matrix's rows, so that a
  // sample is changed whatever the units of its traits
  const std::vector<double> sc = row_scales(kcur, k);
  const auto unit = [&](int32_t i, int32_t j) {
    return std::sqrt(sc[static_cast<size_t>(i - 1)] * sc[static_cast<size_t>(j - 1)]);
  };
  // The scaling works on a copy, so a sample that passes the rank test below leaves x exactly as
  // drawn.
  std::vector<double> y(x, x + static_cast<size_t>(k) * (k + 1) / 2);
  for (int32_t i = 1; i <= k; ++i)
    for (int32_t j = i; j <= k; ++j) y[static_cast<size_t>(ihmssf(i, j, k) - 1)] /= unit(i, j);
  double es = 0;
  eigem(y.data(), ed.eig.data(), numbers.zero, numbers.eigzer, es, mxord, ed.vv.data(), k, ed.ineg);
  const int32_t r = model.krfit(kcur);
  // A matrix of order k and fitted rank r may have k - r eigenvalues counted as zero or negative.
  // With k = 3 and r = 2 one is accepted, and two lead to a rebuild.
  if (ed.ineg <= k - r) return;
  // The leading r eigenvalues are lifted to at least numbers.small and the rest dropped. For k = r
  // = 2 with unit scales, variances 1 and covariance 1.2 have eigenvalues 2.2 and -0.2; the second
  // is raised to numbers.small and the rebuilt elements are all close to 1.1.
  for (int32_t i = 1; i <= r; ++i) ed.eig(i) = std::max(ed.eig(i), numbers.small);
  for (int32_t i = 1; i <= k; ++i)
    for (int32_t j = i; j <= k; ++j) {
      double s = 0;
      for (int32_t l = 1; l <= r; ++l) s += ed.vv(i, l) * ed.vv(j, l) * ed.eig(l);
      // Multiplying by unit(i, j) undoes the scaling applied to y, returning the element to the
      // units of the draw.
      x[ihmssf(i, j, k) - 1] = s * unit(i, j);
    }
  ++ntrunc(m);
}

// Draws are made for the parameters and each is turned back into covariance matrices. The mean
// vector is first rebuilt from the estimates in the parameterisation of the AI matrix, since mean
// and sampling variances must refer to the same parameters in the same order.
void SampleRun::sample_chols() {
  auto& e = estimates;
  const int32_t np = e.nparm, n = npars, kr = numbers.krand;
  const int32_t mf = numbers.mfit;
  const bool single = ksingle >= 0;
  // Kept aside because ipos is reset below and becomes the running position; the saved value is
  // compared with the recomputed offset later.
  const int32_t before = ipos;  // parameters before the single matrix
  std::vector<double> zdev, work;
  alloc_or_stop("all qq", [&] {
    estim.alloc(n);
    aiinvp.alloc(n, n);
    qq.alloc(n, n);
    psums.alloc(n);
    psumsq.alloc(static_cast<int64_t>(n) * (n + 1) / 2);
    xsamp.alloc(n);
    sampnames.alloc(n);
    covsamp.alloc(ncomps);
    uplim.alloc(n);
    eiginv.alloc(n);
    zdev.resize(static_cast<size_t>(n));
    work.resize(static_cast<size_t>(mf) * (mf + 1) / 2);
  });

  // the block of the sampled parameters
  aihalf.assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) {
      // The block is cut from the matrix already inverted, so its variances allow for the
      // estimation of the parameters left out. With before = 3, element (1, 1) of the block is
      // element (4, 4) of the full matrix.
      const double v = aipars[static_cast<size_t>(ihmssf(before + i, before + j, np) - 1)];
      aiinvp(i, j) = aiinvp(j, i) = v;
      aihalf[static_cast<size_t>(ihmssf(i, j, n) - 1)] = v;
    }
  for (int32_t i = 1; i <= n; ++i) {
    diamin = std::min(diamin, aiinvp(i, i));
    diamax = std::max(diamax, aiinvp(i, i));
  }
  if (n < np) {
    std::vector<double> v(static_cast<size_t>(n) * n);
    double es = 0;
    int32_t ineg = 0;
    eigem(aihalf.data(), eiginv.data(), numbers.zero, numbers.eigzer, es, n, v.data(), n, ineg);
  } else {
    for (int32_t i = 1; i <= n; ++i) eiginv(i) = evals(i);
  }

  // the parameters of the estimates, in the parameterisation of "AvInfoParms":
  // the pivot order and log-scale diagonals of each factor as the file gives
  // them, not chosen again from the matrices of the best point
  const Vec<logical> logs_read = e.logdiagonals;
  e.iparnos.fill(-999);
  for (int32_t p = 1; p <= np; ++p) e.iparnos(1, p) = e.iparnos(4, p) = 1;
  e.jparnos.fill(-99);
  e.parlogs.fill(false);
  e.notfixed.fill(true);
  e.notsame.fill(true);
  e.parvec.fill(-999.0);
  ipos = 0;
  ipoff = -1;
  // Testing matrix 0 is enough: decompose_pars() refuses this form unless both matrices have it
  // and are sampled together.
  if (rtrim(e.para_form(0)) == "CanonDec") {
    covs2parvec_detail::covs2canon();
  } else {
    int32_t start = 0;
    const bool nologs = options.nologdiags;
    // Log diagonals are switched off while the matrices are transformed, so the parameters come
    // out on the plain scale; the logs are then taken below according to the flags read with the
    // AI matrix. The option is restored afterwards.
    options.nologdiags = true;
    if (options.randreg) {
      // In a random regression analysis the residual has one set of parameters per step, selected
      // through mestep, and all of them precede the other matrices.
      for (int32_t s = 1; s <= std::max(1, model.rr_resteps); ++s) {
        e.mestep = s;
        covs2parvec_detail::transform_covs(0, ipos, false, true);
      }
      start = 1;
    }
    e.mestep = 1;
    for (kcur = start; kcur <= kr; ++kcur) {
      if (single && kcur == ksingle) ipoff = ipos;
      covs2parvec_detail::transform_covs(kcur, ipos, false, true);
    }
    options.nologdiags = nologs;
    // The flags saved before the transformation are put back before they decide which diagonals go
    // to the log scale.
    e.logdiagonals = logs_read;
    for (int32_t p = 1; p <= ipos; ++p) {
      const int32_t k = e.iparnos(1, p);
      const std::string form = k >= 0 && k <= kr ? rtrim(e.para_form(k)) : std::string();
      // Only diagonal elements (equal row and column) of the forms "Variance" and "Cholesky" that
      // are flagged as logged are converted; the others keep the plain value.
      if (e.iparnos(2, p) != e.iparnos(3, p) || !e.logdiagonals(k) || (form != "Variance" && form != "Cholesky"))
        continue;
      e.parvec(p) = std::log(std::abs(e.parvec(p)));
      e.parlogs(p) = true;
    }
  }
  if (single) {
    // The offset counted in choose_set() must match the one found while laying out the parameters;
    // otherwise the estimates would be paired with the wrong rows of the AI block.
    if (ipoff != before) stop_tag("sample ipoff");
    ifirst = ipoff + 1;
    ilast = ipoff + n;
  } else {
    ifirst = 1;
    ilast = np;
  }
  for (int32_t i = 1; i <= n; ++i) {
    estim(i) = e.parvec(ifirst + i - 1);
    sampnames(i) = e.parnames(ifirst + i - 1);
    uplim(i) = estim(i) + 8 * std::sqrt(aiinvp(i, i));
  }
  // the sampling variances in the units of their parameters, free of the
  // units of the traits
  double relmin = 1e300, relmax = 0;
  for (int32_t i = 1; i <= n; ++i) {
    // param_scale takes a position in the full parameter vector, hence the shift by ifirst. A
    // variance of 4 for a parameter of scale 2 counts as 1.
    const double u = param_scale(ifirst + i - 1), v = aiinvp(i, i) / (u * u);
    relmin = std::min(relmin, v);
    relmax = std::max(relmax, v);
  }
  if (relmax > 1000 * relmin) {
    errl(1, ff("Diagonal elements of inverse of AI matrix, in the units of the parameters"));
    errl(2, ff("Smallest  =", relmin));
    errl(3, ff("Largest   =", relmax));
    errl(4, ff("Such discrepancy could be a sign of an overparameterised model"));
    write_errlines(1, 4, false);
  }
  nvalid = 0;
  // The limit is 0 when estimate and sampling variance are both 0, which is how a parameter fixed
  // at zero is recognised. This count serves the message only, as get_qqlow starts nvalid again.
  for (int32_t i = 1; i <= n; ++i)
    if (uplim(i) != 0) ++nvalid;
  if (nvalid < n) {
    errl(1, ff("No. of parameters fixed at zero   =", n - nvalid));
    write_errlines(1, 1, false);
  }
  get_qqlow(n);
  psums.fill(0.0);
  psumsq.fill(0.0);
  zbar.fill(0.0);
  zcov.fill(0.0);
  ndraws = nsamp = 0;

  // one matrix of the draw in parvec into covsamp
  auto convert = [&](int32_t k, int32_t& ncount) {
    sample2cov(k, ncount, e.parvec.data(), work.data());
    if (badsample) return false;
    const int32_t q = model.kkfit(k), h = q * (q + 1) / 2;
    // sample2cov reads icpos to find the limits of this matrix, so icpos moves on only after its
    // components are stored.
    for (int32_t p = 0; p < h; ++p) covsamp(icpos + p + 1) = work[static_cast<size_t>(p)];
    icpos += h;
    return true;
  };
  while (nsamp < ssimulation.nrepsim) {
    int32_t redraws = 0;
    badsample = false;
    do {
      if (badsample && ++redraws > 50) {
        errl(1, ff("> 50 attempt to generate a (single) valid sample"));
        errl(2, ff("... no. of samples drawn successfully so far ", nsamp));
        write_errlines(1, 2, true);
      }
      draw(estim, qq, zdev, xsamp);
      progress(++ndraws);
      int32_t ncount = 0;
      icpos = 0;
      if (single) {
        // Nothing in this function moves ipos from matrix to matrix, so it is set back to the
        // start of the sampled parameters for every draw.
        ipos = ipoff;
        for (int32_t i = 1; i <= n; ++i) e.parvec(ifirst + i - 1) = xsamp(i);
        convert(ksingle, ncount);
        // In a do loop this jumps to the test of badsample at the bottom, passing over the steps
        // for several matrices.
        continue;
      }
      ipos = 0;
      for (int32_t i = 1; i <= n; ++i) e.parvec(i) = xsamp(i);
      int32_t start = 0;
      if (options.randreg) {
        for (int32_t s = 1; s <= std::max(1, model.rr_resteps) && !badsample; ++s) {
          e.mestep = s;
          convert(0, ncount);
        }
        e.mestep = 1;
        start = 1;
      }
      for (kcur = start; kcur <= kr && !badsample; ++kcur) convert(kcur, ncount);
    } while (badsample);
    write_record(covsamp.data(), ncomps);
    ++nsamp;
    // Parameters are summed as drawn, logged diagonals on the log scale, while the components are
    // summed on the covariance scale; moments() later finishes both sets with the same divisor.
    accumulate(xsamp.data(), n, psums, psumsq);
    accumulate(covsamp.data(), ncomps, zbar, zcov);
  }
}

void SampleRun::sample2cov(int32_t k, int32_t& ncount, double* x, double* out) {
  const int32_t m = numbers.mfit, q = model.kkfit(k);
  badsample = false;
  std::vector<double>& M = mwork;
  // The whole square is cleared because S sums over all mfit columns, also for a matrix of smaller
  // order, and would pick up remains of the previous one.
  M.assign(static_cast<size_t>(m) * m, 0.0);
  parvec2covs(x, k, ipos, m, M.data(), badsample);
  if (badsample) return;
  const std::string form = rtrim(estimates.para_form(k));
  // the covariance matrix itself, or a factor of it
  const bool itself = form == "Original" || form == "CanonDec";
  auto Mij = [&](int32_t i, int32_t j) { return M[static_cast<size_t>(j - 1) * m + (i - 1)]; };
  auto S = [&](int32_t i, int32_t j) {
    if (itself) return Mij(i, j);
    double s = 0;
    // For a factor the element is the product of two rows: rows (2, 0) and (1, 3) give 4, 2 and
    // 10.
    for (int32_t l = 1; l <= m; ++l) s += Mij(i, l) * Mij(j, l);
    return s;
  };
  const bool variances_only = k == 0 && combinations.rrmecovs0;
  for (int32_t i = 1; i <= model.krfit(k); ++i)
    for (int32_t j = i; j <= (variances_only ? i : q); ++j) {
      ++ncount;
      // The limit is one-sided, the estimate plus 8 sampling standard deviations: an estimate of
      // 10 with sampling variance 4 allows up to 26. Random regression analyses skip the test.
      if (!options.randreg && S(i, j) > covlim(icpos + ihmssf(i, j, q))) {
        badsample = true;
        return;
      }
    }
  // All elements of the upper triangle are written, including rows beyond the fitted rank that the
  // test above does not visit: with order 3 and rank 2, five are tested and six stored.
  for (int32_t i = 1; i <= q; ++i)
    for (int32_t j = i; j <= q; ++j) out[ihmssf(i, j, q) - 1] = S(i, j);
}

}  // namespace tvn::sample_aimatrix_detail
