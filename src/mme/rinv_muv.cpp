// Inverse residual covariance matrix among the records of one subject of a
// multivariate analysis, and its derivatives: copied from the matrices of
// the subject's trait combination when they are stored, otherwise built
// from the residual matrices of the traits, inverted and differentiated for
// this subject alone.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "common/combinations.h"
#include "common/ddvecs.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/extlibs.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "covariance/covinv.h"
#include "covariance/param.h"
#include "mme/mme.h"
#include "mme/mme_internal.h"
#include "recode/recode.h"

namespace tvn {

namespace mme {

void ensure_scratch(ddvecs_t& dv) {
  const int64_t m = std::max(numbers.mobs, 1);
  const int64_t nq = std::max(numbers.nq, 1);
  if (dv.rdiag || dv.rblock) {
    // one value per record: no matrix among the records is formed
    if (dv.rhalf.allocated() && dv.rhalf.size() >= m && dv.nrec.allocated() && dv.nrec.extent(1) >= nq) return;
    alloc_or_stop("alloc rhalf", [&] {
      dv.rhalf.alloc(m);
      dv.nrec.alloc(nq);
    });
    return;
  }
  if (dv.ww1.allocated() && dv.ww1.extent(1) >= m && dv.nrec.extent(1) >= nq) return;
  // two squares and a triangle among the records of the largest subject
  const int64_t two = square_bytes(m, 2), half = m * (m + 1) / 2 * static_cast<int64_t>(sizeof(double));
  check_subject_matrices("Work matrices among the " + std::to_string(m) + " records of the largest subject",
                         two > INT64_MAX - half ? INT64_MAX : two + half);
  alloc_or_stop("alloc ww1", [&] {
    dv.ww1.alloc(m, m);
    dv.ww2.alloc(m, m);
    dv.rhalf.alloc(m * (m + 1) / 2);
    dv.nrec.alloc(nq);
  });
}

void fit_subject(ddvecs_t& dv, int32_t n, int32_t subject) {
  if (dv.zig.allocated() && dv.zig.extent(1) >= n && (!options.randreg || dv.rdrr.extent(1) >= n)) return;
  // the copies of the workers of a tiled pass hold every subject it takes
  if (&dv != &ddvecs) stop_tag("matrices among the records of a subject: a worker's too small");
  size_zig(n, subject);
}

}  // namespace mme

namespace {

// R of n records (half-stored in dv.rhalf) from the residual matrices of the
// traits; rv.zigdiag tells whether it is diagonal.
void subject_r(int32_t n, residualvars_t& rv, ddvecs_t& dv) {
  std::fill(dv.rhalf.data(), dv.rhalf.data() + static_cast<int64_t>(n) * (n + 1) / 2, 0.0);
  get_sigres(n, numbers.nq, model.kkfit(0), dv.nrec.data(), rv.sige.data(), rv.sigr.data(),
             dv.rhalf.data());
  // the builder reports on the analysis' record
  rv.zigdiag = residualvars.zigdiag;
}

// The rank message of a subject's R (screen only); the point is invalid.
void rank_lines(int32_t n, int32_t rank, bool timed, const double* a) {
  const std::string what = timed ? "covar." : "cov.";
  screen() << ff(rank < n ? "***** ERROR: Residual " + what + " matrix not of full rank"
                          : "***** ERROR: Residual " + what + " matrix not positive definite")
           << '\n'
           << ff("      Dimension   =", n) << '\n'
           << ff("      Rank        =", rank) << '\n';
  for (int32_t i = 1; i <= n; ++i) {
    std::string line = ff(i);
    for (int32_t j = 1; j <= i; ++j) line += ff_item(a[ihmssf(j, i, n) - 1]);
    screen() << line << '\n';
  }
  screen() << ff("      ... the residual covariances are not valid at this point") << '\n';
}

[[noreturn]] void half2full_limit(int32_t n) {
  errl(1, "Routine \"HALF2FULL\": dimension too large for integer*4 adressing");
  errl(2, ff("    n = ", n, " limit is", 65535));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// R^-1 of a subject of several traits whose R is diagonal, and for k >= 1
// its derivative, as the whole matrix inverted in the units of the traits'
// scales (scaled_djvxhf) and differentiated gives them: element by element
// the same arithmetic, the log determinant summed in the order of the
// pivots (the largest scaled variance first, records in order among equal
// ones), then the logarithms of the scales in record order.
void rinv_diagonal_traits(int32_t k, int32_t c, int32_t nobs, int32_t& status, residualvars_t& rv, ddvecs_t& dv) {
  const int32_t nq = numbers.nq;
  std::vector<int32_t> count(static_cast<size_t>(nq));
  std::vector<double> v(static_cast<size_t>(nq)), f(static_cast<size_t>(nq)), x(static_cast<size_t>(nq));
  const std::vector<double> scale = row_scales(0, nq);  // of each record of trait t
  int32_t n = 0;
  for (int32_t t = 1; t <= nq; ++t) {
    const size_t u = static_cast<size_t>(t - 1);
    count[u] = combinations.nqcombi(t, c);
    n += count[u];
    v[u] = rv.sige(t, t) + rv.sigr(t, t);
    f[u] = std::pow(scale[u] * scale[u], -0.5);
    x[u] = v[u] * f[u];
    if (count[u] > 0 && !(x[u] > numbers.zero * 0.01)) {
      screen() << ff("***** ERROR: Residual cov. matrix not positive definite") << '\n'
               << ff("      Dimension   =", nobs) << '\n'
               << ff("      Trait       =", t) << '\n'
               << ff("      Variance    =", v[u]) << '\n'
               << ff("      ... the residual covariances are not valid at this point") << '\n';
      status = 2;
      return;
    }
  }
  if (n != nobs) stop_tag("residual matrix: records of the combination");
  int32_t i = 0;
  for (int32_t t = 1; t <= nq; ++t) {
    const size_t u = static_cast<size_t>(t - 1);
    for (int32_t r = 1; r <= count[u]; ++r) dv.zdia(++i) = 1 / x[u] * f[u];
  }
  if (k == 0) {
    std::vector<int32_t> order(static_cast<size_t>(nq));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return x[a] > x[b]; });
    double logdet = 0, logscale = 0;
    for (const int32_t u : order)
      for (int32_t r = 1; r <= count[u]; ++r) logdet += std::log(x[u]);
    for (int32_t t = 1; t <= nq; ++t)
      for (int32_t r = 1; r <= count[t - 1]; ++r) logscale += std::log(scale[t - 1]);
    rv.detres(c) = logdet + logscale;
    return;
  }
  const auto set_flags = [&](bool on) {
    if (rv.llrd2.allocated()) rv.llrd2(k, c) = on;
    if (rv.llrdr.allocated()) rv.llrdr(c, k) = on;
  };
  bool any = false;
  for (int32_t t = 1; t <= nq; ++t) any = any || (count[t - 1] > 0 && rv.rd0(t, t, k) != 0.0);
  if (!any) {
    set_flags(false);
    status = -1;
    return;
  }
  double tr = 0;
  i = 0;
  for (int32_t t = 1; t <= nq; ++t) {
    const double d = rv.rd0(t, t, k);
    for (int32_t r = 1; r <= count[t - 1]; ++r) {
      ++i;
      dv.rddia(i) = dv.zdia(i) * d;
      dv.zdia(i) = -(dv.rddia(i) * dv.zdia(i));
      tr += dv.rddia(i);
    }
  }
  if (rv.accum_trres1) rv.trres1(k, c) += tr;
  set_flags(true);
}

// R^-1 of a subject whose R is diagonal (dv.rdiag), held by its diagonal in
// dv.zdia, and for k >= 1 its derivative, with R^-1 dR/dtheta_k in dv.rddia:
// the same values as the full kernels give, one per record.
void rinv_diagonal(int32_t k, int32_t c, int32_t nobs, int32_t& status, residualvars_t& rv, ddvecs_t& dv) {
  rv.zigdiag = true;
  status = 0;
  if (nobs <= numbers.mobx) {
    // stored per combination (of several traits inverted whole, diagonal all the same)
    if (numbers.nq == 1 && rv.zzdiag.allocated() && !rv.zzdiag(c))
      stop_tag("residual matrix of a combination not diagonal");
    if (k >= 1 && !rv.llrdr(c, k)) {
      for (int32_t i = 1; i <= nobs; ++i) dv.zdia(i) = 0.0;
      status = -1;
      return;
    }
    for (int32_t i = 1; i <= nobs; ++i) dv.zdia(i) = k == 0 ? rv.eei(i, i, c) : rv.rdr(i, i, c, k);
    if (k >= 1 && rv.rd.allocated())
      for (int32_t i = 1; i <= nobs; ++i) dv.rddia(i) = rv.rd(i, i, k, c);
    return;
  }
  if (numbers.nq > 1) return rinv_diagonal_traits(k, c, nobs, status, rv, dv);
  // computed for this subject: one trait, R = (sige + sigr) I
  const double v = rv.sige(1, 1) + rv.sigr(1, 1);
  if (!(v > 0.0)) {
    screen() << ff("***** ERROR: Residual cov. matrix not positive definite") << '\n'
             << ff("      Dimension   =", nobs) << '\n'
             << ff("      Variance    =", v) << '\n'
             << ff("      ... the residual covariances are not valid at this point") << '\n';
    status = 2;
    return;
  }
  double logdet = 0;
  for (int32_t i = 1; i <= nobs; ++i) {
    dv.zdia(i) = 1.0 / v;
    logdet += std::log(v);
  }
  if (k == 0) {
    rv.detres(c) = logdet;
    return;
  }
  const double d = rv.rd0(1, 1, k);
  const auto set_flags = [&](bool on) {
    if (rv.llrd2.allocated()) rv.llrd2(k, c) = on;
    if (rv.llrdr.allocated()) rv.llrdr(c, k) = on;
  };
  if (d == 0.0) {
    set_flags(false);
    status = -1;
    return;
  }
  double tr = 0;
  for (int32_t i = 1; i <= nobs; ++i) {
    dv.rddia(i) = d * dv.zdia(i);
    dv.zdia(i) = -dv.zdia(i) * dv.rddia(i);
    tr += dv.rddia(i);
  }
  if (rv.accum_trres1) rv.trres1(k, options.carry_tvar ? 1 : c) += tr;
  set_flags(true);
}

// The records of each trait of combination c (sorted by trait): count(t)
// records after the first(t) of the traits before it.
struct trait_records_t {
  std::vector<int32_t> count, first;
  int32_t n = 0;     // records in all
  int32_t most = 0;  // records of the trait with the most: the number of blocks
};

trait_records_t trait_records(int32_t c) {
  const int32_t nq = numbers.nq;
  trait_records_t recs;
  recs.count.resize(static_cast<size_t>(nq));
  recs.first.resize(static_cast<size_t>(nq));
  for (int32_t t = 1; t <= nq; ++t) {
    const size_t u = static_cast<size_t>(t - 1);
    recs.first[u] = recs.n;
    recs.count[u] = combinations.nqcombi(t, c);
    recs.n += recs.count[u];
    recs.most = std::max(recs.most, recs.count[u]);
  }
  return recs;
}

// The blocks of a subject of nobs records whose traits hold recs: record p of
// each trait that has p records, for p = 1, 2, ...; the block of every
// record into dv.zlen and dv.zrow.
void block_members(const trait_records_t& recs, int32_t nobs, ddvecs_t& dv) {
  const int32_t nq = numbers.nq;
  const std::vector<int32_t>& count = recs.count;
  const std::vector<int32_t>& first = recs.first;
  if (recs.n != nobs) stop_tag("residual blocks: records of the combination");
  for (int32_t p = 1; p <= recs.most; ++p) {
    int32_t m = 0;
    for (int32_t t = 1; t <= nq; ++t)
      if (count[t - 1] >= p) ++m;
    for (int32_t t = 1; t <= nq; ++t) {
      if (count[t - 1] < p) continue;
      const int32_t i = first[t - 1] + p;
      dv.zlen(i) = m;
      int32_t s = 0;
      for (int32_t u = 1; u <= nq; ++u)
        if (count[u - 1] >= p) dv.zrow(++s, i) = first[u - 1] + p;
    }
  }
}

// R^-1 of a subject whose R is block diagonal (dv.rblock), held by its
// blocks, and for k >= 1 its derivative -R^-1 dR R^-1 with R^-1 dR/dtheta_k
// in dv.rdblk. Stored combinations give the elements of their matrices;
// otherwise each block is inverted in the units of the traits' scales and
// differentiated as a small subject is, once for every set of traits (the
// blocks of the same traits are the same), and log |R| is the sum of the
// blocks'.
void rinv_blocks(int32_t k, int32_t c, int32_t nobs, int32_t& status, residualvars_t& rv, ddvecs_t& dv) {
  rv.zigdiag = false;
  status = 0;
  const int32_t nq = numbers.nq;
  const trait_records_t recs = trait_records(c);
  block_members(recs, nobs, dv);
  const int32_t nblk = recs.most;
  const auto set_flags = [&](bool on) {
    if (rv.llrd2.allocated()) rv.llrd2(k, c) = on;
    if (rv.llrdr.allocated()) rv.llrdr(c, k) = on;
  };
  if (nobs <= numbers.mobx) {
    // stored per combination
    const bool none = k >= 1 && !rv.llrdr(c, k);
    for (int32_t i = 1; i <= nobs; ++i)
      for (int32_t s = 1; s <= dv.zlen(i); ++s) {
        const int32_t f = dv.zrow(s, i);
        dv.zblk(s, i) = none ? 0.0 : k == 0 ? rv.eei(f, i, c) : rv.rdr(f, i, c, k);
        if (k >= 1 && !none && rv.rd.allocated()) dv.rdblk(s, i) = rv.rd(f, i, k, c);
      }
    if (none) status = -1;
    return;
  }
  // whether R depends on parameter k among the traits of the subject
  const std::vector<int32_t>& count = recs.count;
  const std::vector<int32_t>& first = recs.first;
  // (without a dependence R^-1 is kept, as on the computed path of the whole matrix)
  bool deriv = false;
  for (int32_t t = 1; t <= nq && k >= 1 && !deriv; ++t)
    for (int32_t u = t; u <= nq && !deriv; ++u)
      deriv = count[t - 1] > 0 && count[u - 1] > 0 && rv.rd0(u, t, k) != 0.0;
  const size_t q2 = static_cast<size_t>(nq) * nq;
  std::vector<double> R(q2), Z(q2), D(q2), P(q2), W(q2), scale;
  std::vector<int32_t> traits, one(static_cast<size_t>(nq));
  const auto at = [nq](std::vector<double>& a, int32_t i, int32_t j) -> double& {
    return a[static_cast<size_t>(i - 1) + static_cast<size_t>(j - 1) * nq];
  };
  double logdet = 0, logdet_b = 0, tr = 0;
  int32_t m = 0;
  for (int32_t p = 1; p <= nblk; ++p) {
    int32_t mp = 0;
    for (int32_t t = 1; t <= nq; ++t) mp += (one[static_cast<size_t>(t - 1)] = count[t - 1] >= p ? 1 : 0);
    if (mp != m) {
      // a new set of traits (the sets shrink from block to block)
      m = mp;
      traits.clear();
      for (int32_t t = 1; t <= nq; ++t)
        if (one[t - 1]) traits.push_back(t);
      std::fill(R.begin(), R.begin() + static_cast<long>(m) * (m + 1) / 2, 0.0);
      get_sigres(rv, m, nq, model.kkfit(0), one.data(), rv.sige.data(), rv.sigr.data(), R.data());
      rv.zigdiag = false;
      int32_t rank = 0;
      scale = record_scales(one.data(), nq);
      const int32_t nneg = scaled_djvxhf(R.data(), logdet_b, numbers.zero * 0.01, rank, m, scale.data());
      if (rank < m || nneg != 0) {
        rank_lines(m, rank, false, R.data());
        status = 2;
        return;
      }
      for (int32_t a = 1; a <= m; ++a)
        for (int32_t b = a; b <= m; ++b) at(Z, a, b) = at(Z, b, a) = R[ihmssf(a, b, m) - 1];
      if (deriv) {
        // dR/dtheta_k of the block, R^-1 dR and -R^-1 dR R^-1, zero factors skipped
        for (int32_t a = 1; a <= m; ++a) {
          const int32_t t = traits[static_cast<size_t>(a - 1)];
          at(D, a, a) = rv.rd0(t, t, k);
          for (int32_t b = a + 1; b <= m; ++b) at(D, a, b) = at(D, b, a) = rv.rd0(traits[static_cast<size_t>(b - 1)], t, k);
        }
        for (int32_t j = 1; j <= m; ++j)
          for (int32_t i = 1; i <= m; ++i) at(P, i, j) = at(W, i, j) = 0.0;
        for (int32_t j = 1; j <= m; ++j)
          for (int32_t l = 1; l <= m; ++l) {
            const double b = at(D, l, j);
            if (b == 0.0) continue;
            for (int32_t i = 1; i <= m; ++i) at(P, i, j) += at(Z, i, l) * b;
          }
        for (int32_t j = 1; j <= m; ++j)
          for (int32_t l = 1; l <= m; ++l) {
            const double b = at(Z, l, j);
            if (b == 0.0) continue;
            for (int32_t i = 1; i <= m; ++i) at(W, i, j) -= at(P, i, l) * b;
          }
      }
    }
    logdet += logdet_b;
    for (int32_t a = 1; a <= m; ++a) {
      const int32_t i = first[traits[static_cast<size_t>(a - 1)] - 1] + p;
      for (int32_t s = 1; s <= m; ++s) {
        dv.zblk(s, i) = deriv ? at(W, s, a) : at(Z, s, a);
        if (deriv) dv.rdblk(s, i) = at(P, s, a);
      }
      if (deriv) tr += at(P, a, a);
    }
  }
  if (k == 0) {
    rv.detres(c) = logdet;
  } else if (!deriv) {
    set_flags(false);
    status = -1;
  } else {
    if (rv.accum_trres1) rv.trres1(k, c) += tr;
    set_flags(true);
  }
}

// zig = -A zig over the leading n x n block, with rdnow = zig * dR on entry
// in dv.rdnow; general (non-diagonal) R.
void products(int32_t n, ddvecs_t& dv) {
  const int ld = static_cast<int>(dv.zig.extent(1));
  const int lr = static_cast<int>(dv.rdnow.extent(1));
  const int lw = static_cast<int>(dv.ww1.extent(1));
  if (n > numbers.mobx) {
    // large subjects: level 3 BLAS, the upper triangle of zig read
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) dv.ww1(i, j) = dv.rdnow(i, j);
    const int nn = n;
    const double one = 1.0, zero = 0.0, mone = -1.0;
    dsymm_("L", "U", &nn, &nn, &one, dv.zig.data(), &ld, dv.ww1.data(), &lw, &zero, dv.rdnow.data(), &lr,
           1, 1);
    dsymm_("R", "U", &nn, &nn, &mone, dv.zig.data(), &ld, dv.rdnow.data(), &lr, &zero, dv.ww1.data(), &lw,
           1, 1);
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= n; ++i) dv.zig(i, j) = dv.ww1(i, j);
    return;
  }
  // small subjects: rdnow = zig dR, then zig = -(rdnow zig), zero factors skipped
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) dv.ww1(i, j) = 0.0;
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t l = 1; l <= n; ++l) {
      const double b = dv.rdnow(l, j);
      if (b == 0.0) continue;
      for (int32_t i = 1; i <= n; ++i) dv.ww1(i, j) += dv.zig(i, l) * b;
    }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) {
      dv.rdnow(i, j) = dv.ww1(i, j);
      dv.ww2(i, j) = 0.0;
    }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t l = 1; l <= n; ++l) {
      const double b = dv.zig(l, j);
      if (b == 0.0) continue;
      for (int32_t i = 1; i <= n; ++i) dv.ww2(i, j) -= dv.rdnow(i, l) * b;
    }
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = 1; i <= n; ++i) dv.zig(i, j) = dv.ww2(i, j);
}

}  // namespace

void get_rdr1(int32_t nobs, int32_t k, int32_t c, int32_t order, const int32_t* counts, int32_t& status,
              residualvars_t& rv, ddvecs_t& dv) {
  const int32_t nq = numbers.nq;
  if (order != nq) stop_tag("get_wwrdr");
  mme::ensure_scratch(dv);
  if (!dv.rdnow.allocated()) {
    const int64_t m = std::max(numbers.mobs, 1);
    check_subject_matrices("Derivative matrix among the " + std::to_string(m) + " records of the largest subject",
                           square_bytes(m, 1));
    alloc_or_stop("alloc rdnow", [&] { dv.rdnow.alloc(m, m); });
  }
  mme::clear_lead(dv.rdnow, dv.nrd, nobs, 0.0);

  // dR/dtheta_k in the leading block, records sorted by trait
  const bool rep = estimates.iparnos(1, k) > 0;  // a parameter of repeated records
  // the layout and the record times as the record builder reads them
  const std::string& lay = residualvars.repeat_resids;
  const auto& times = residualvars.iitime;
  const auto D0 = [&](int32_t a, int32_t b) { return rv.rd0(a, b, k); };
  bool any = false;
  int32_t p0 = 0;
  for (int32_t t = 1; t <= nq; ++t) {
    for (int32_t i = 1; i <= counts[t - 1]; ++i) {
      const int32_t p = p0 + i;
      dv.rdnow(p, p) = D0(t, t);
      for (int32_t j = i + 1; j <= counts[t - 1]; ++j) dv.rdnow(p, p0 + j) = dv.rdnow(p0 + j, p) = rep ? D0(t, t) : 0.0;
      int32_t q0 = p0 + counts[t - 1];
      for (int32_t u = t + 1; u <= nq; ++u) {
        for (int32_t j = 1; j <= counts[u - 1]; ++j) {
          const int32_t q = q0 + j;
          bool on = false;
          if (lay == "INDESCR") on = true;
          // records of different traits covary by R alone in this layout
          else if (lay == "XXXXXXX") on = !rep;
          else if (lay == "ALIGNED") on = i == j || rep;
          else if (lay == "TSELECT") on = rep || times(p) == times(q);
          const double v = on ? D0(u, t) : 0.0;
          dv.rdnow(p, q) = dv.rdnow(q, p) = v;
        }
        q0 += counts[u - 1];
      }
    }
    p0 += counts[t - 1];
  }
  for (int32_t j = 1; j <= nobs && !any; ++j)
    for (int32_t i = 1; i <= nobs; ++i)
      if (dv.rdnow(i, j) != 0.0) {
        any = true;
        break;
      }
  const int32_t cc = options.carry_tvar ? 1 : c;
  const auto set_flags = [&](bool v) {
    if (rv.llrd2.allocated()) rv.llrd2(k, c) = v;
    if (rv.llrdr.allocated()) rv.llrdr(c, k) = v;
  };
  if (!any) {
    set_flags(false);
    status = -1;
    return;
  }
  if (rv.zigdiag) {
    for (int32_t i = 1; i <= nobs; ++i) {
      dv.rdnow(i, i) *= dv.zig(i, i);
      dv.zig(i, i) = -dv.zig(i, i) * dv.rdnow(i, i);
    }
  } else {
    products(nobs, dv);
  }
  if (rv.accum_trres1) {
    double tr = 0;
    for (int32_t i = 1; i <= nobs; ++i) tr += dv.rdnow(i, i);
    rv.trres1(k, cc) += tr;
  }
  set_flags(true);
}

void get_rinv_muv(int32_t k, int32_t c, int32_t nobs, int32_t& status, residualvars_t& rv, ddvecs_t& dv) {
  if (dv.rdiag) return rinv_diagonal(k, c, nobs, status, rv, dv);
  if (dv.rblock) return rinv_blocks(k, c, nobs, status, rv, dv);
  mme::fit_subject(dv, nobs, 0);
  mme::clear_zig(dv, nobs);
  const bool timed = options.carry_tvar;

  if (!timed && nobs <= numbers.mobx) {
    // stored per combination
    if (k >= 1 && !rv.llrdr(c, k)) {
      status = -1;
      return;
    }
    status = 0;
    for (int32_t j = 1; j <= nobs; ++j)
      for (int32_t i = 1; i <= nobs; ++i) dv.zig(i, j) = k == 0 ? rv.eei(i, j, c) : rv.rdr(i, j, c, k);
    rv.zigdiag = rv.zzdiag(c);
    mme::flag_zig(dv, nobs);
    return;
  }

  // computed for this subject
  status = 0;
  mme::ensure_scratch(dv);
  for (int32_t t = 1; t <= numbers.nq; ++t) dv.nrec(t) = combinations.nqcombi(t, c);
  subject_r(nobs, rv, dv);
  double* R = dv.rhalf.data();
  if (!rv.zigdiag || timed) {
    double logdet = 0;
    int32_t rank = 0;
    const std::vector<double> scale = record_scales(dv.nrec.data(), numbers.nq);
    const int32_t nneg = scaled_djvxhf(R, logdet, numbers.zero * 0.01, rank, nobs, scale.data());
    if (rank < nobs || nneg != 0) {
      rank_lines(nobs, rank, timed, R);
      status = 2;
      return;
    }
    if (nobs >= 65536) half2full_limit(nobs);
    for (int32_t i = 1; i <= nobs; ++i)
      for (int32_t j = i; j <= nobs; ++j) dv.zig(i, j) = dv.zig(j, i) = R[ihmssf(i, j, nobs) - 1];
    if (k == 0) {
      if (timed) rv.detres(1) += logdet;
      else rv.detres(c) = logdet;
    }
  } else {
    double logdet = 0;
    for (int32_t i = 1; i <= nobs; ++i) {
      const double v = R[ihmii(i, nobs) - 1];
      if (!(v > 0.0)) {
        rank_lines(nobs, i - 1, timed, R);
        status = 2;
        return;
      }
      dv.zig(i, i) = 1.0 / v;
      logdet += std::log(v);
    }
    if (k == 0) rv.detres(c) = logdet;
  }
  if (k >= 1) get_rdr1(nobs, k, c, model.kkfit(0), dv.nrec.data(), status, rv, dv);
  mme::flag_zig(dv, nobs);
}

void block_pattern(int32_t c, int32_t nobs, ddvecs_t& dv) {
  block_members(trait_records(c), nobs, dv);
  for (int32_t i = 1; i <= nobs; ++i)
    for (int32_t s = 1; s <= dv.zlen(i); ++s) dv.zblk(s, i) = 1.0;
}

void get_rinv_muv(int32_t k, int32_t c, int32_t nobs, int32_t& status) {
  get_rinv_muv(k, c, nobs, status, residualvars, ddvecs);
}

}  // namespace tvn
