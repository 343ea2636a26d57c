// Shared helpers of the files of single-step BLUP by iteration on data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "common/datavecs.h"
#include "common/freefmt.h"
#include "common/numbers.h"
#include "common/sparse.h"
#include "mme/mme.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/orders.h"

namespace tvn::s2 {

// The three-letter covariance structure code of random effect k.
inline std::string code3(int32_t k) {
  const std::string c = rtrim(model.kovrnd(k));
  return c.substr(0, std::min<size_t>(3, c.size()));
}

// The equation, in the solver's order, of level l and coefficient t of
// random effect k; 0 or less: none.
inline int32_t eq_of(int32_t k, int64_t l, int32_t t) {
  const int64_t e = mudmap.rn_start(k) + static_cast<int64_t>(model.krfit(k)) * (l - 1) + t;
  const auto& m = orders.ieqnew;
  return e >= m.lbound() && e <= m.ubound() ? m(e) : 0;
}

// The block of the current subject (datavecs, sp.qhq; equation numbers
// already in the solver's order) taken apart: rhs(w, r) for the
// right-hand side of equation w, diag(w, v) for its diagonal, and every
// coefficient between two distinct equations once, from the column of the
// larger one: group(f, w, v) between two genetic-group equations (drow 2),
// pair(e, w, v) otherwise (covariable equations included).
template <class Rhs, class Diag, class Group, class Pair>
void subject_scatter(const sparse_t& sp, const Vec<int32_t>& drow, Rhs&& rhs, Diag&& diag, Group&& group,
                     Pair&& pair) {
  const auto& d = datavecs;
  const int32_t lim1 = numbers.lim1;
  for (int32_t i = 1; i <= d.nrgg; ++i) {
    const int32_t w = d.jvec(i);
    if (w < 1) continue;
    rhs(w, sp.qhq(0, i));
    for (int32_t k = 1; k <= lim1; ++k) {
      const double v = sp.qhq(k, i);
      if (v == 0.0) continue;
      const int32_t c = cov_eqnew(k);
      if (c >= 1) pair(c, w, v);
    }
    const bool gw = drow(w) == 2;
    for (int32_t f = 1; f <= d.nrgg; ++f) {
      const int32_t g = d.jvec(f);
      const double v = sp.qhq(lim1 + f, i);
      if (g == w) diag(w, v);
      else if (g >= 1 && g < w && v != 0.0) {
        if (gw && drow(g) == 2) group(g, w, v);
        else pair(g, w, v);
      }
    }
  }
}

}  // namespace tvn::s2
