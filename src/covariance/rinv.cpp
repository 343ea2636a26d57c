// Residual covariance matrices: R, the permanent-environment matrix within
// the residual, and the inverse record covariance matrix of every trait
// combination; in random regression the residual matrices of the steps.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/combinations.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/fixparameters.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "covariance/covinv.h"
#include "covariance/outsize.h"
#include "covariance/param.h"

namespace tvn {

// Builds the covariance matrix among the records of a subject from the residual and
// permanent-environment matrices, and inverts it for each stored trait combination. rinverse_with
// sizes the shared arrays and then picks a path by analysis type: rinv_muv for one R matrix,
// rinv_ranreg for one R per residual step. Both paths get their matrices from the two callbacks,
// covs reading the parameter vector and tores turning its result into R. Results are left in the
// residualvars_t argument, and the current step is passed through the global estimates.mestep, so
// calls share state. A failure comes back through ifail, with the results only partly updated.
void get_sigres(residualvars_t& rv, int32_t nn, int32_t ntr, int32_t ld, const int32_t* nrec,
                const double* se, const double* sr, double* v) {
  const auto S = [ld](const double* m, int32_t i, int32_t j) {
    return m[(i - 1) + static_cast<size_t>(j - 1) * ld];
  };
  // trait and position within the trait of each record, in record order
  std::vector<int32_t> tr, ps;
  for (int32_t t = 1; t <= ntr; ++t)
    for (int32_t i = 1; i <= nrec[t - 1]; ++i) {
      tr.push_back(t);
      ps.push_back(i);
    }
  // Elements beyond the records counted in nrec are not written, so the caller clears v first when
  // nn may be larger.
  const int32_t nr = std::min<int32_t>(nn, static_cast<int32_t>(tr.size()));
  const std::string& lay = rv.repeat_resids;
  for (int32_t a = 1; a <= nr; ++a) {
    const int32_t t = tr[a - 1];
    // A record's own variance is the sum of both parts, while two records of the same trait share
    // just the permanent part sr.
    v[ihmii(a, nn) - 1] = S(se, t, t) + S(sr, t, t);
    for (int32_t b = a + 1; b <= nr; ++b) {
      const int32_t u = tr[b - 1];
      double& e = v[ihmssf(a, b, nn) - 1];
      if (u == t) {
        e = S(sr, t, t);
      } else if (lay == "XXXXXXX") {
        e = S(se, t, u);
      } else if (lay == "INDESCR") {
        e = S(se, t, u) + S(sr, t, u);
      } else if (lay == "ALIGNED") {
        // Position decides here. With two records of each of two traits, se(1,2) = 2 and sr(1,2) =
        // 1, records 1 and 3 are both first of their trait and get 3, while records 1 and 4 get 1.
        e = ps[a - 1] == ps[b - 1] ? S(se, t, u) + S(sr, t, u) : S(sr, t, u);
      } else if (lay == "TSELECT") {
        // Like "ALIGNED", but records are paired by their iitime value, looked up by record number
        // within the subject, instead of by position.
        e = rv.iitime(a) == rv.iitime(b) ? S(se, t, u) + S(sr, t, u) : S(sr, t, u);
      } else {
        e = 0.0;  // "ZEROALL": records of different traits do not covary
      }
    }
  }
  if (ntr == 1) {
    bool diag = true;
    // The test is written as not equal to zero so that a NaN also counts as off-diagonal. A single
    // record has no pairs and therefore counts as diagonal.
    for (int32_t a = 1; a <= nn && diag; ++a)
      for (int32_t b = a + 1; b <= nn; ++b)
        if (!(v[ihmssf(a, b, nn) - 1] == 0.0)) {
          diag = false;
          break;
        }
    rv.zigdiag = diag;
  } else {
    rv.zigdiag = false;
  }
}

// Works on the global residualvars, whose layout is read and whose zigdiag is overwritten.
void get_sigres(int32_t nn, int32_t ntr, int32_t ld, const int32_t* nrec, const double* se,
                const double* sr, double* v) {
  get_sigres(residualvars, nn, ntr, ld, nrec, se, sr, v);
}

namespace rinverse_detail {

namespace {

// Storage shared by rinverse and its internal steps for one call.
struct host_t {
  explicit host_t(residualvars_t& r) : rv(r) {}
  residualvars_t& rv;
  double* x = nullptr;
  int32_t lder = 0;
  int32_t n = 0;
  // P is the work matrix each call of covs fills; qmat keeps the residual's factor after P has
  // been reused.
  std::vector<double> qmat, P;
  // The callbacks are borrowed from the caller of rinverse_with and must outlive the call.
  const covsource_t* covs = nullptr;
  const resvarsource_t* tores = nullptr;
};

// Grows varvecres to at least need elements and never shrinks it. Old values go back to the front,
// so positions already handed out keep their content.
void ensure_varvecres(residualvars_t& rv, int32_t need) {
  auto& v = rv.varvecres;
  if (!v.allocated() || v.size() < need) {
    std::vector<double> keep(v.data(), v.data() + (v.allocated() ? v.size() : 0));
    v.alloc(std::max(need, 1));
    std::copy(keep.begin(), keep.end(), v.data());
  }
}

// Permanent-environment matrix of order m from P as parvec2covs returned it.
// The effect's own form decides whether P is the matrix or its factor.
std::vector<double> peq_matrix(const std::vector<double>& P, int32_t n, int32_t k) {
  std::vector<double> S(static_cast<size_t>(n) * n, 0.0);
  if (estimates.para_form(k) == "Original") return P;
  // Forms P P'. A factor with rows (2, 0) and (1, 3) gives the matrix with rows (4, 2) and (2,
  // 10).
  for (int32_t j = 0; j < n; ++j)
    for (int32_t i = 0; i < n; ++i) {
      double s = 0;
      for (int32_t l = 0; l < n; ++l) s += P[i + l * n] * P[j + l * n];
      S[i + j * n] = s;
    }
  return S;
}

// Reports the failing combination h by its record count per trait. The matrix printed is what the
// failed inversion left in work, not the covariance matrix that went in.
void rank_failure(int32_t h, int32_t nn, int32_t rank, bool indefinite, const double* work) {
  const int32_t nq = numbers.nq;
  auto& nqc = combinations.nqcombi;
  errl(1, indefinite ? "***** ERROR : Residual covariance matrix not positive definite"
                     : "***** ERROR : Residual covariance matrix not of full rank");
  errl(2, "      Dimension   =" + fmt_i(nn, 4) + " Rank        =" + fmt_i(rank, 4));
  std::string s = "      Combination   =";
  for (int32_t t = 1; t <= std::min(nq, 30); ++t) s += fmt_i(nqc(t, h), 3);
  int32_t last = 2;
  errl(++last, s);
  if (nq > 30) {
    // The 21 blanks match the width of the heading, so the counts of traits 31 and up line up
    // under the first 30.
    s = std::string(21, ' ');
    for (int32_t t = 31; t <= nq; ++t) s += fmt_i(nqc(t, h), 3);
    errl(++last, s);
  }
  if (options.repeatedtrue) {
    errl(++last, "--> this occurs mostly for analyses with repeated records");
    errl(++last, "    modelling residual covariances incorrectly           ");
    errl(++last, "    If so, please look at the SPECIAL options for RPTCOV ");
  }
  write_errlines(1, last, false);
  for (int32_t i = 1; i <= nn; ++i) {
    std::string line = ff(i);
    for (int32_t j = 1; j <= i; ++j) line += ff_item(work[ihmssf(j, i, nn) - 1]);
    screen() << line << '\n';
  }
}

void rinv_muv(host_t& H, bool& ifail) {
  auto& rv = H.rv;
  const int32_t n = H.n;
  const int32_t nq = numbers.nq;
  const int32_t mobx = numbers.mobx;
  const int32_t ncombi = combinations.ncombi;
  covsize::ensure(rv.eei, "alloc eei", Bounds{1, mobx}, Bounds{1, mobx}, Bounds{1, ncombi});
  covsize::ensure(rv.detres, "alloc detres", Bounds{1, ncombi});
  covsize::ensure(rv.zzdiag, "alloc zzdiag", Bounds{1, ncombi});
  // R is fixed at the identity: its inverse is itself and its log determinant 0, so the parameter
  // vector is not read at all.
  if (fixparameters.fixedrand.allocated() && fixparameters.fixedrand(0) && model.identity(0)) {
    rv.detres.fill(0.0);
    rv.eei.fill(0.0);
    for (int32_t h = 1; h <= ncombi; ++h)
      for (int32_t i = 1; i <= mobx; ++i) rv.eei(i, i, h) = 1.0;
    if (rv.varvecres.allocated()) rv.varvecres.fill(1.0);
    rv.sige_identity = true;
    return;
  }
  const double tol = numbers.zero * 0.01;
  estimates.mestep = 1;
  // Counts the parameters ahead of the block to read. The residual's come first, hence 0; the
  // permanent-environment block below starts after nrparm1.
  int32_t ipos = 0;
  std::fill(H.P.begin(), H.P.end(), 0.0);
  (*H.covs)(H.x, 0, ipos, n, H.P.data(), ifail);
  if (ifail) return;
  // The factor is saved here because P is refilled for the permanent environment. In the
  // "Original" form there is no factor and qmat keeps its zeros.
  if (estimates.para_form(0) != "Original") H.qmat = H.P;
  std::copy(H.P.begin(), H.P.end(), rv.sige.data());
  (*H.tores)(n, rv.sige.data());

  const bool diag0 = model.diagonal(0);
  const int32_t kpe = rv.peq_model ? rv.krndpeq : 0;
  const int32_t mpe = kpe > 0 ? model.kkfit(kpe) : 0;
  // Room for the residual elements followed by the permanent-environment ones, which start at
  // nrparm1 + 1. With n = 2, nrparm1 = 3 and mpe = 2 that is 3 + 3 = 6 elements.
  ensure_varvecres(rv, std::max(estimates.nrparm1, n * (n + 1) / 2) + mpe * (mpe + 1) / 2);
  int32_t pos = 0;
  // Stored row by row from the diagonal. For n = 3 the order is (1,1), (1,2), (1,3), (2,2), (2,3),
  // (3,3), or just the three variances when R is diagonal.
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= (diag0 ? i : n); ++j) rv.varvecres(++pos) = rv.sige(i, j);

  // decided afresh at every evaluation: R may pass through the identity
  bool ident = true;
  for (int32_t j = 1; j <= n && ident; ++j)
    for (int32_t i = j; i <= n; ++i)
      if (rv.sige(i, j) != (i == j ? 1.0 : 0.0)) {
        ident = false;
        break;
      }
  rv.sige_identity = ident;
  // Without a permanent-environment effect sigr stays 0, so get_sigres can add it unconditionally.
  rv.sigr.fill(0.0);

  if (rv.peq_model) {
    // The residual's factor stays in qmat: the derivative step reads it.
    std::fill(H.P.begin(), H.P.end(), 0.0);
    int32_t pp = estimates.nrparm1;
    (*H.covs)(H.x, kpe, pp, n, H.P.data(), ifail);
    if (ifail) return;
    std::vector<double> S = peq_matrix(H.P, n, kpe);
    const auto s = [&](int32_t i, int32_t j) -> double& { return S[(i - 1) + static_cast<size_t>(j - 1) * n]; };
    // No covariances among the rows of traits without repeated records: the
    // block is cleared on the effect's own rows, before they are placed on
    // trait positions, matching the parameters that have derivatives.
    const int32_t nrep = numbers.nq_repeats;
    // The variances of these rows go too. With nrep = 1 and mpe = 3, rows 2 and 3 lose their whole
    // 2 by 2 block, but keep their covariances with row 1.
    for (int32_t i = nrep + 1; i <= mpe; ++i)
      for (int32_t j = nrep + 1; j <= mpe; ++j) s(i, j) = 0.0;
    if (mpe != nq) {
      for (int32_t j = 1; j <= mpe; ++j)
        for (int32_t i = 1; i <= mpe; ++i) {
          // The effect covers a different number of rows than there are traits, so kqrun gives the
          // trait of each row. Rows without a trait are skipped, and traits without a row keep 0.
          const int32_t a = model.kqrun(i, kpe), b = model.kqrun(j, kpe);
          if (a >= 1 && b >= 1) rv.sigr(a, b) = s(i, j);
        }
    } else {
      for (int32_t j = 1; j <= nq; ++j)
        for (int32_t i = 1; i <= nq; ++i) rv.sigr(i, j) = s(i, j);
    }
    if (options.details)
      for (int32_t i = 1; i <= nq; ++i) {
        std::string line = ff("sigr", i);
        for (int32_t j = 1; j <= nq; ++j) line += ff_item(rv.sigr(i, j));
        screen() << line << '\n';
      }
    pos = estimates.nrparm1;
    // Stops at row nrep because the block below it was cleared. With nrep = 1 and mpe = 3, a full
    // matrix stores (1,1), (1,2) and (1,3).
    for (int32_t i = 1; i <= std::min(nrep, mpe); ++i)
      for (int32_t j = i; j <= (model.diagonal(kpe) ? i : mpe); ++j) rv.varvecres(++pos) = s(i, j);
  }
  // R and the permanent-environment matrix are ready at this point, but the inverses per
  // combination are not formed under this option.
  if (options.carry_tvar) return;

  std::vector<int32_t> nrec(std::max(nq, 1));
  // combinations of at most mobx records are stored; larger ones are formed per subject
  std::vector<double> work(static_cast<size_t>(mobx) * (mobx + 1) / 2 + 1);
  for (int32_t h = 1; h <= ncombi; ++h) {
    int32_t nn = 0;
    for (int32_t t = 1; t <= nq; ++t) nn += (nrec[t - 1] = combinations.nqcombi(t, h));
    if (nn > mobx) continue;
    std::fill(work.begin(), work.end(), 0.0);
    get_sigres(rv, nn, nq, n, nrec.data(), rv.sige.data(), rv.sigr.data(), work.data());
    // Copied at once, since the next call of get_sigres overwrites zigdiag.
    rv.zzdiag(h) = rv.zigdiag;
    if (rv.zigdiag) {
      // Records that at least one combination was diagonal; it is not reset here.
      rv.zzzdiag = true;
      double det = 0;
      for (int32_t j = 1; j <= nn; ++j)
        for (int32_t i = 1; i <= nn; ++i) rv.eei(i, j, h) = 0.0;
      for (int32_t i = 1; i <= nn; ++i) {
        // Two records of one trait with variance 4 and no permanent part give 0.25 twice on the
        // diagonal and a log determinant of 2 log 4.
        const double d = work[ihmii(i, nn) - 1];
        rv.eei(i, i, h) = 1.0 / d;
        det += std::log(d);
      }
      rv.detres(h) = det;
    } else {
      double logdet = 0;
      int32_t rank = 0;
      const std::vector<double> scale = record_scales(nrec.data(), nq);
      // Inverts in units of the traits' scales, so tol does not depend on the units of recording.
      // Variances 4 and 10000 with covariance 100, scaled by those variances, become 1, 1 and 0.5.
      // The inverse and the log determinant come back in original units.
      const int32_t nneg = scaled_djvxhf(work.data(), logdet, tol, rank, nn, scale.data());
      // An indefinite matrix has no valid log determinant either.
      if (rank < nn || nneg != 0) {
        ifail = true;
        // Full rank at this point means that negative pivots were the reason, which selects the
        // "not positive definite" message.
        rank_failure(h, nn, rank, rank == nn, work.data());
        return;
      }
      // Clears the full mobx block, so rows beyond nn hold 0 for a smaller combination.
      for (int32_t j = 1; j <= mobx; ++j)
        for (int32_t i = 1; i <= mobx; ++i) rv.eei(i, j, h) = 0.0;
      for (int32_t i = 1; i <= nn; ++i)
        for (int32_t j = i; j <= nn; ++j) {
          const double v = work[ihmssf(i, j, nn) - 1];
          rv.eei(i, j, h) = v;
          rv.eei(j, i, h) = v;
        }
      rv.detres(h) = logdet;
    }
  }
}

void rinv_ranreg(host_t& H, bool& ifail) {
  auto& rv = H.rv;
  const int32_t n = H.n;
  const int32_t nq = numbers.nq;
  const int32_t steps = model.rr_resteps;
  const bool mecovs0 = combinations.rrmecovs0;
  // The derivative matrices below differentiate L L' and are therefore made just for the Cholesky
  // form, and when derivatives are asked for.
  const bool chol = H.lder > 0 && estimates.para_form(0) == "Cholesky";
  covsize::ensure(rv.eevec, "alloc eevec", Bounds{1, n * (n + 1) / 2}, Bounds{1, steps});
  if (chol)
    covsize::ensure(rv.qqemat, "alloc qqemat", Bounds{1, nq}, Bounds{1, nq}, Bounds{1, estimates.nrderivs},
                    Bounds{1, steps});
  const bool logd = estimates.logdiagonals.allocated() && estimates.logdiagonals(0);
  const int32_t kpe = rv.peq_model ? rv.krndpeq : 0;
  const int32_t mpe = kpe > 0 ? model.kkfit(kpe) : 0;
  ensure_varvecres(rv, std::max(estimates.nrparm1, steps * n * (n + 1) / 2) + mpe * (mpe + 1) / 2);
  // Both counters run on over the steps: each step's elements follow those of the step before.
  int32_t vpos = 0, ipos = 0;
  estimates.mestep = 1;
  std::vector<double> E(static_cast<size_t>(n) * n), F(static_cast<size_t>(n) * n);
  rv.sige_identity = true;  // every step's R the identity
  for (int32_t s = 1; s <= steps; ++s) {
    // Must be set before covs is called, which has no argument for the step.
    estimates.mestep = s;
    std::fill(H.P.begin(), H.P.end(), 0.0);
    (*H.covs)(H.x, 0, ipos, n, H.P.data(), ifail);
    if (ifail) return;
    std::copy(H.P.begin(), H.P.end(), rv.sige.data());
    (*H.tores)(n, rv.sige.data());
    int32_t epos = 0;
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) {
        const double v = rv.sige(i, j);
        rv.eevec(++epos, s) = v;
        if (v != (i == j ? 1.0 : 0.0)) rv.sige_identity = false;
        // eevec holds the full half matrix, but under mecovs0 a zero covariance takes no place in
        // varvecres. For n = 2 such a step uses 2 places there instead of 3.
        if (!(mecovs0 && i != j && v == 0.0)) rv.varvecres(++vpos) = v;
      }
    if (!chol) continue;
    H.qmat = H.P;
    const auto L = [&](int32_t i, int32_t j) { return H.qmat[(i - 1) + static_cast<size_t>(j - 1) * n]; };
    int32_t p = 0;
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t m = i; m <= (mecovs0 ? i : n); ++m) {
        // Column i of the factor is walked in pivot order; cholrow gives the matrix row that
        // belongs to position m.
        const int32_t k = cholrow(m, 0, s);
        ++p;
        std::fill(E.begin(), E.end(), 0.0);
        // E is the derivative of the factor, with a single nonzero element. For a diagonal
        // estimated as a logarithm the derivative of exp(x) is exp(x), the element itself.
        E[(k - 1) + static_cast<size_t>(i - 1) * n] = (m == i && logd) ? L(k, i) : 1.0;
        for (int32_t b = 1; b <= n; ++b)
          for (int32_t a = 1; a <= n; ++a) {
            double f = 0;
            for (int32_t c = 1; c <= n; ++c) f += E[(a - 1) + static_cast<size_t>(c - 1) * n] * L(b, c);
            F[(a - 1) + static_cast<size_t>(b - 1) * n] = f;
          }
        // F = E L', so F + F' is the derivative of L L'. For L with rows (2, 0) and (1, 3) and its
        // element (2,1), the result has rows (0, 2) and (2, 2).
        for (int32_t b = 1; b <= nq; ++b)
          for (int32_t a = 1; a <= nq; ++a)
            rv.qqemat(a, b, p, s) =
                F[(a - 1) + static_cast<size_t>(b - 1) * n] + F[(b - 1) + static_cast<size_t>(a - 1) * n];
      }
  }
  estimates.mestep = steps + 1;
  rv.sigr.fill(0.0);
  if (rv.peq_model) {
    std::fill(H.P.begin(), H.P.end(), 0.0);
    int32_t pp = estimates.nrparm1;
    (*H.covs)(H.x, kpe, pp, n, H.P.data(), ifail);
    if (ifail) return;
    const std::vector<double> S = peq_matrix(H.P, n, kpe);
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) rv.sigr(i, j) = S[(i - 1) + static_cast<size_t>(j - 1) * n];
    int32_t pos = estimates.nrparm1;
    // Placed after the residual parameters, as in rinv_muv, but here the whole upper triangle is
    // kept.
    for (int32_t i = 1; i <= mpe; ++i)
      for (int32_t j = i; j <= mpe; ++j) rv.varvecres(++pos) = rv.sigr(i, j);
  }
}

}  // namespace

void rinverse_with(residualvars_t& rv, double* x, int32_t nparm, int32_t lder, bool& ifail,
                   const covsource_t& covs, const resvarsource_t& tores) {
  (void)nparm;
  ifail = false;
  host_t H(rv);
  H.x = x;
  H.lder = lder;
  H.n = model.kkfit(0);
  H.covs = &covs;
  H.tores = &tores;
  const int32_t n = H.n;
  // of order n exactly: the combinations read them with leading dimension n
  if (!rv.sige.allocated() || rv.sige.extent(1) != n || rv.sige.extent(2) != n)
    alloc_or_stop("alloc sige", [&] { rv.sige.alloc(n, n); });
  if (!rv.sigr.allocated() || rv.sigr.extent(1) != n || rv.sigr.extent(2) != n)
    alloc_or_stop("alloc sigr", [&] { rv.sigr.alloc(n, n); });
  // Starting from zero matters for qmat, which rinv_muv leaves alone in the "Original" form.
  alloc_or_stop("alloc qmat", [&] {
    H.qmat.assign(static_cast<size_t>(n) * n, 0.0);
    H.P.assign(static_cast<size_t>(n) * n, 0.0);
  });
  switch (model.anal_type) {
    case 1:
    case 2:
      rinv_muv(H, ifail);
      // Follows rinv_muv because it takes the factor that routine left in qmat.
      if (lder > 0) rdr_matrices(rv, n, H.qmat.data(), x, ifail);
      break;
    case 3:
    case 4:
      rinv_ranreg(H, ifail);
      break;
    default:
      stop_tag("rinverse");
  }
}

}  // namespace rinverse_detail

}  // namespace tvn
