// Covariances and correlations of a random regression between every pair of
// levels of the control variable for every pair of traits: the residual,
// each random effect and the phenotype, the sum of them all.
#include <cmath>
#include <string>
#include <vector>

#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/units.h"
#include "output/rrvar.h"

namespace tvn {

// A k of 0 takes the residual, a positive k that random effect, and a negative k the phenotype,
// which is not computed here but read from phen. Each call for a matrix adds its table to phen, so
// the call with a negative k has to come after those for the matrices. Nothing is written when
// there are no levels.
void rrqq(int32_t k, const Array<double, 3>& sig, rrqq_sum& phen) {
  const int32_t nq = numbers.nq;
  const bool pheno = k < 0;
  const int32_t c = pheno ? 1 : rr_control(k);
  const int32_t n = pheno ? (levels.mm_nlev.allocated() ? levels.mm_nlev(1) : 0) : rr_nlev(k);
  if (n < 1) return;
  const size_t nn = static_cast<size_t>(n);
  std::vector<double> qq;
  alloc_or_stop(pheno ? "var qq" : "vvar qq", [&] { qq.assign(nn * nn * nq * nq, 0.0); });
  auto Q = [&](int32_t l1, int32_t l2, int32_t i, int32_t j) -> double& {
    // Level l1 runs fastest, then l2, i and j: with n = 3 and nq = 2, Q(2, 3, 1, 2) is element
    // ((1*2 + 0)*3 + 2)*3 + 1 = 25 of 36.
    return qq[(((static_cast<size_t>(j) - 1) * nq + (i - 1)) * nn + (l2 - 1)) * nn + (l1 - 1)];
  };
  if (pheno) {
    if (phen.n == n) qq = phen.qq;
  } else if (k == 0) {
    for (int32_t l = 1; l <= n; ++l)
      for (int32_t i = 1; i <= nq; ++i)
        for (int32_t j = 1; j <= nq; ++j) Q(l, l, i, j) = rr_rescov(i, j, l);
  } else {
    // Only pairs with i <= j are filled, as only these are written. Between two traits, l1 with l2
    // is not the same as l2 with l1, so all n*n pairs are worked out; within a trait the table is
    // symmetric and one half is mirrored.
    for (int32_t i = 1; i <= nq; ++i)
      for (int32_t j = i; j <= nq; ++j)
        for (int32_t l1 = 1; l1 <= n; ++l1)
          for (int32_t l2 = i == j ? l1 : 1; l2 <= n; ++l2) {
            Q(l1, l2, i, j) = rr_covfun(sig, k, i, j, l1, l2);
            if (i == j) Q(l2, l1, i, j) = Q(l1, l2, i, j);
          }
  }

  const std::string name = pheno ? padto("phenotypic", 20) : k == 0 ? padto("residual", 20) : padto(model.krandom(k), 20);
  auto code = [&](int32_t l) {
    const auto& m = levels.mm_codes;
    return m.allocated() && l <= m.ubound(1) && c >= 1 && c <= m.ubound(2) ? m(l, c) : 0;
  };
  const FFormat line("(a20,3i6,2i12,g16.8,f9.4)");
  std::ostream& out = unit(rrall_unit);
  int32_t m = 0;
  for (int32_t i = 1; i <= nq; ++i)
    for (int32_t j = i; j <= nq; ++j) {
      ++m;
      for (int32_t l1 = 1; l1 <= n; ++l1)
        for (int32_t l2 = k == 0 ? l1 : 1; l2 <= (k == 0 ? l1 : n); ++l2) {
          const double v = Q(l1, l2, i, j);
          const double r = v / std::sqrt(Q(l1, l1, i, i) * Q(l2, l2, j, j));
          out << line.line({name, i, j, m, code(l1), code(l2), v, r}) << '\n';
        }
    }
  // the matrices' covariances add up to the phenotypic ones
  if (!pheno && numbers.mmeta == 1) {
    if (phen.qq.empty()) {
      phen.n = n;
      alloc_or_stop("var qq", [&] { phen.qq.assign(qq.size(), 0.0); });
    }
    // Adding element by element needs tables of the same layout, hence the same number of levels.
    if (phen.n == n)
      for (size_t x = 0; x < qq.size(); ++x) phen.qq[x] += qq[x];
  }
}

}  // namespace tvn
