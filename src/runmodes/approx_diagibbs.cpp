// Diagonal of the inverse of a sparse positive definite matrix A sampled by
// a Gibbs sampler from N(0, A^-1), one variable at a time from its full
// conditional: x(i) | rest ~ N(mu(i), 1/a(i,i)) with mu(i) = -(1/a(i,i))
// sum over k /= i of a(i,k) x(k). The estimate of (A^-1)(i,i) is
// 1/a(i,i) + the mean of mu(i)^2 over the samples kept.
#include <cmath>
#include <vector>

#include "common/iinversion.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/randoms.h"
#include "common/units.h"
#include "relinv/relinv.h"
#include "runmodes/inv_internal.h"
#include "runmodes/inverse_only.h"

namespace tvn {

using namespace inv;

namespace {

// The lower triangle by contiguous rows: row i in slots start[i-1] ..
// start[i]-1 (0-based), its diagonal last; columns from 1.
struct rows_t {
  int32_t n = 0;
  const int64_t* first = nullptr;  // ifirst(1..n+1)
  const int32_t* col = nullptr;
  const double* val = nullptr;
  const double* dinv = nullptr;  // 1/a(i,i), i = 1..n at [i]
  const double* sdev = nullptr;  // 1/sqrt(a(i,i))
  int64_t begin(int32_t i) const { return first[i - 1] - 1; }
  int64_t diag(int32_t i) const { return first[i] - 2; }
};

// One sweep over all variables of the state x (1..n), h the work vector of
// the contributions of the rows below; normal() the deviates. acc (when
// not null) receives mu(i)^2.
template <class Normal>
void sweep(const rows_t& a, std::vector<double>& x, std::vector<double>& h, Normal&& normal,
           double* acc) {
  const int32_t n = a.n;
  std::fill(h.begin(), h.end(), 0.0);
  for (int32_t i = 1; i <= n; ++i) {
    const double xi = x[i];
    for (int64_t p = a.begin(i), e = a.diag(i); p < e; ++p) h[a.col[p]] += a.val[p] * xi;
  }
  for (int32_t i = 1; i <= n; ++i) {
    double s = h[i];
    for (int64_t p = a.begin(i), e = a.diag(i); p < e; ++p) s += a.val[p] * x[a.col[p]];
    const double mu = -s * a.dinv[i];
    x[i] = mu + static_cast<double>(normal()) * a.sdev[i];
    if (acc) acc[i] += mu * mu;
  }
}

}  // namespace

void approx_diagibbs(linked_list_t& l, int32_t n, iinversion_t& inv, int32_t nchains,
                     Vec<double>& dia) {
  compress_lnklst(l, n);
  l.inext.clear();
  std::vector<double> dinv(static_cast<size_t>(n) + 1), sdev(static_cast<size_t>(n) + 1);
  alloc_or_stop("alloc dia", [&] { dia.alloc(n); });
  const double fudge = options.fudge_diags ? numbers.fudge_factor : 0.0;
  for (int32_t i = 1; i <= n; ++i) {
    const int64_t last = l.ifirst(i + 1) - 1;
    if (last < l.ifirst(i) || l.ivcol(last) != i) {
      errl(1, ff("approx diags of sparse inverse: no diagonal element in row", i));
      errl(2, ff("   ... every diagonal element must be given in the matrix file"));
      write_errlines(1, 2, true);
    }
    l.zhz(last) += fudge;
    const double d = l.zhz(last);
    if (d < numbers.zero) {
      screen() << ff("approx diags of sparse inverse: matrix diag is ", i, d) << '\n';
      stop_tag("approx diags of sparse inverse");
    }
    dia(i) = 1.0 / d;
    dinv[i] = 1.0 / d;
    sdev[i] = 1.0 / std::sqrt(d);
  }
  // rounds per chain; settings that keep no sample are refused
  const int32_t nch = std::max(1, nchains);
  const int32_t g = inv.inv_nburn >= 0 && inv.inv_ngibbs > inv.inv_nburn
                        ? (inv.inv_ngibbs - inv.inv_nburn) / nch + 1
                        : 0;
  if (inv.inv_nthin < 1 || g < 1 || inv.inv_nthin > g) {
    errl(1, ff("approx diags of sparse inverse: these settings keep no sample"));
    errl(2, ff("   rounds, burn-in, thinning      =", inv.inv_ngibbs, inv.inv_nburn, inv.inv_nthin));
    errl(3, ff("   chains (threads), rounds each  =", nch, g));
    errl(4, ff("   ... need rounds above the burn-in and a thinning rate of 1 up to the rounds"));
    errl(5, ff("       of one chain"));
    write_errlines(1, 5, true);
  }
  const rows_t a{n, l.ifirst.data(), l.ivcol.data(), l.zhz.data(), dinv.data(), sdev.data()};

  setup_randnos();
  std::vector<double> x(static_cast<size_t>(n) + 1, 0.0), h(static_cast<size_t>(n) + 1);
  for (int32_t w = 1; w <= inv.inv_nburn; ++w) {
    sweep(a, x, h, [] { return snorm(); }, nullptr);
    if (w % 10000 == 0) screen() << ff("burn-in - at ", w) << '\n';
  }
  // the chains continue from the burned-in state, each with a stream of
  // its own taken from the run's generator
  const int32_t seed1 = ignlgi();
  const int32_t seed2 = seed2_from_draw(ignlgi());
  std::vector<std::vector<double>> acc(static_cast<size_t>(nch));
  std::vector<int64_t> kept(static_cast<size_t>(nch), 0);
  alloc_or_stop("alloc gibbs", [&] {
    for (auto& v : acc) v.assign(static_cast<size_t>(n) + 1, 0.0);
  });
#pragma omp parallel for schedule(static) num_threads(nch)
  for (int32_t c = 0; c < nch; ++c) {
    RanStream stream(seed1, seed2, c);
    std::vector<double> xc(x), hc(static_cast<size_t>(n) + 1);
    double* ac = acc[static_cast<size_t>(c)].data();
    for (int32_t r = 1; r <= g; ++r) {
      const bool sampled = r % inv.inv_nthin == 0;
      if (sampled) ++kept[static_cast<size_t>(c)];
      sweep(a, xc, hc, [&stream] { return stream.snorm(); }, sampled ? ac : nullptr);
    }
  }
  // the chains' sums in their order
  int64_t total = 0;
  for (int64_t k : kept) total += k;
  for (int32_t i = 1; i <= n; ++i) {
    double s = 0;
    for (const auto& v : acc) s += v[static_cast<size_t>(i)];
    dia(i) += s / static_cast<double>(total);
    if (!std::isfinite(dia(i))) {
      errl(1, ff("approx diags of sparse inverse: estimate for row", i, " is not finite"));
      errl(2, ff("   ... the sampler diverged: is the matrix positive definite?"));
      write_errlines(1, 2, true);
    }
    if (options.details) screen() << ff("approx_diagibbs", i, dia(i)) << '\n';
  }
  inv.neffs = total;
}

}  // namespace tvn
