// What the assembly of an iterative BLUP run needs besides the data and the
// relationship inverses: the residual and random-effect covariance inverses
// at the starting values, the inverse covariance matrix among genetic
// groups, the design layout and the renumbering (the identity: the
// equations are solved in the order they were numbered).
#include <algorithm>
#include <string>
#include <vector>

#include "common/combinations.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/packed.h"
#include "common/randasfix.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "covariance/covinv.h"
#include "recode/recode.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

// Largest order whose half-stored length n(n+1)/2 still fits a signed 32-bit integer: 65535 gives
// 2147450880, below 2147483647, while 65536 would give 2147516416.
constexpr int32_t max_half = 65535;

void half_to_full_limit(int32_t n) {
  if (n <= max_half) return;
  errl(1, ff("Routine \"HALF2FULL\": dimension too large for integer*4 adressing"));
  errl(2, ff("    n = ", n, " limit is", max_half));
  write_errlines(1, 2, true);
}

// v(i, j), half-stored upper triangle by rows, of order n.
double half(const std::vector<double>& v, int32_t i, int32_t j, int32_t n) {
  // The position from ihmssf counts from 1, hence the -1. Callers here pass i > j as well as i <=
  // j, so both orders must lead to the same stored element.
  return v[static_cast<size_t>(ihmssf(i, j, n) - 1)];
}

void print_rows(const std::vector<double>& full, int32_t n) {
  for (int32_t i = 1; i <= n; ++i) {
    std::string line = ff(i);
    for (int32_t j = 1; j <= n; ++j) line += ff_item(full[static_cast<size_t>(i - 1) * n + (j - 1)]);
    screen() << line << '\n';
  }
}

}  // namespace

// Works on a copy, so randasfix.covgg keeps the covariances themselves. The inverse goes into
// siggg in full, both triangles; siggg and llziggg are not allocated here and must already hold n
// x n.
void ggenmatinv() {
  auto& r = randasfix;
  const int32_t n = r.ggfit;
  std::vector<double> W(r.covgg.begin(), r.covgg.end());
  if (options.principal) {
    half_to_full_limit(n);
    std::vector<double> V(static_cast<size_t>(n) * n), T(V.size(), 0.0), U(V.size(), 0.0);
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= n; ++j) V[static_cast<size_t>(i - 1) * n + (j - 1)] = half(W, i, j, n);
    // With options.principal the matrix inverted is S V S', S being the slice of randomvars.sigs
    // for effect ggrand, so sigs has to be set up before this call.
    const auto S = [&](int32_t i, int32_t j) { return randomvars.sigs(i, j, r.ggrand); };
    // T = S V, U = T S'
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= n; ++j) {
        double t = 0;
        for (int32_t m = 1; m <= n; ++m) t += S(i, m) * V[static_cast<size_t>(m - 1) * n + (j - 1)];
        T[static_cast<size_t>(i - 1) * n + (j - 1)] = t;
      }
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= n; ++j) {
        double u = 0;
        // S(j, m), not S(m, j), supplies the transpose in T S'.
        for (int32_t m = 1; m <= n; ++m) u += T[static_cast<size_t>(i - 1) * n + (m - 1)] * S(j, m);
        U[static_cast<size_t>(i - 1) * n + (j - 1)] = u;
      }
    print_rows(U, n);
    // W is refilled by rows of the upper triangle, the layout that block_inverse and half() read:
    // for n = 3 the order is 11, 12, 13, 22, 23, 33.
    W.clear();
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) W.push_back(U[static_cast<size_t>(i - 1) * n + (j - 1)]);
  }
  // The drop limit 0.0 keeps every element of the inverse, however small. A singular matrix still
  // yields a generalised inverse, so only the returned rank reveals it.
  const int32_t rank = block_inverse(W.data(), n, 0.0);
  if (rank < n) {
    errl(1, ff("Inverse cov matrix genetic groups not full rank"));
    write_errlines(1, 1, true);
  }
  // Needed again because the earlier check runs only with options.principal.
  half_to_full_limit(n);
  std::vector<double> full(static_cast<size_t>(n) * n);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= n; ++j) {
      const double v = half(W, i, j, n);
      r.siggg(i, j) = v;
      // The flag tests for exact zero; a tiny rounding remainder still counts as an element.
      r.llziggg(i, j) = v != 0.0;
      full[static_cast<size_t>(i - 1) * n + (j - 1)] = v;
    }
  print_rows(full, n);
}

void setup_solvit(std::string_view tag) {
  const std::string t = "\"" + std::string(tag) + "\"";
  if (options.details) screen() << ff("Start set-up SOLVIT") << '\n';
  auto& rv = residualvars;
  // At least 1, so that the arrays have an element even when a count is zero.
  const int32_t mobx = std::max(numbers.mobx, 1), nc = std::max(combinations.ncombi, 1);
  alloc_or_stop("eei", [&] {
    rv.eei.alloc(mobx, mobx, nc);
    rv.varvecres.alloc(std::max(estimates.nrparm, 1));
    rv.detres.alloc(nc);
  });
  if (options.randreg)
    alloc_or_stop("all eevec", [&] { rv.eevec.alloc(numbers.nq * (numbers.nq + 1) / 2, std::max(model.rr_resteps, 1)); });
  // Flags already allocated are kept as they stand; only a fresh array is cleared.
  if (!rv.zzdiag.allocated()) {
    alloc_or_stop("zzdia", [&] { rv.zzdiag.alloc(nc); });
    rv.zzdiag.fill(false);
  }
  bool fail = false;
  rinverse(estimates.parvec.data(), estimates.nparm, 0, fail);
  if (fail) {
    errl(1, ff(t + ": Invalid matrix of error covariances"));
    write_errlines(1, 1, true);
  }
  auto& gv = randomvars;
  const int32_t kr = std::max(numbers.krand, 1), q = std::max(numbers.mfit, 1);
  alloc_or_stop("all sigs", [&] {
    gv.detl.alloc(kr);
    gv.sigs.alloc(q, q, kr);
    gv.detran.alloc(kr);
  });
  int32_t k = 0;
  g_inverse(estimates.parvec.data(), estimates.nparm, 0, k, fail);
  if (fail) {
    errl(1, ff(t + ": Invalid matrix of random effects covariances"));
    write_errlines(1, 1, true);
  }
  // Comes after sigs is allocated and g_inverse has succeeded, since ggenmatinv may read sigs.
  if (randasfix.ggmatrix) ggenmatinv();
  dpositions();
  const int32_t n = mmequations.neqns;
  alloc_or_stop("all ieqnew", [&] { orders.ieqnew.alloc(std::max(n, 1)); });
  for (int32_t i = 1; i <= n; ++i) orders.ieqnew(i) = i;
}

}  // namespace tvn
