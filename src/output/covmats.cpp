// Full covariance matrices from the model's components, the phenotypic
// covariance matrix, and the component vector at the best point.
#include <algorithm>

#include "common/estimates.h"
#include "common/freefmt.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "output/estsum.h"

namespace tvn {

namespace {

bool is_peq(int32_t k) { return residualvars.peq_model && k == residualvars.krndpeq; }

// the packed element (i, j) of residual step t
double& eev(int32_t i, int32_t j, int32_t t) {
  return residualvars.eevec(ihmssf(i, j, comp_order(0)), t);
}

}  // namespace

void covvec2sig(Array<double, 3>& sig) {
  sig.fill(0.0);
  // residual: one running position over all steps
  {
    const int32_t n = comp_order(0);
    const bool diag = comp_diagonal(0);
    const int32_t steps = options.randreg ? std::max(1, model.rr_resteps) : 1;
    const auto& fr = residualvars.fixres;
    int64_t pos = 0;
    if (!(options.randreg && rtrim(model.rr_resvar) == "FUN"))
      for (int32_t s = 1; s <= steps; ++s)
        for (int32_t i = 1; i <= n; ++i)
          for (int32_t j = i; j <= (diag ? i : n); ++j) {
            double c = model.cov(++pos, 0);
            if (options.randreg) {
              if (residualvars.eevec.allocated()) eev(i, j, s) = c;
              continue;
            }
            if (fr.allocated() && pos <= fr.size() && fr(pos) && c != 0.0) {
              screen() << ff(static_cast<int32_t>(pos), i, j, c) << '\n';
              model.cov(pos, 0) = 0.0;
              c = 0.0;
            }
            sig(i, j, 0) = sig(j, i, 0) = c;
          }
  }
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    const int32_t n = comp_order(k);
    const bool diag = comp_diagonal(k);
    int64_t pos = 0;
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= (diag ? i : n); ++j) {
        const double c = model.cov(++pos, k);
        // rows of traits without repeated records have no components
        if (is_peq(k) && i > numbers.nq_repeats) continue;
        sig(i, j, k) = sig(j, i, k) = c;
      }
  }
}

void sig2covvec(const Array<double, 3>& sig) {
  const auto list = covariance_components();
  for (size_t d = 0; d < list.size(); ++d) {
    const component_t& c = list[d];
    double v = 0;
    if (c.k == 0 && options.randreg) {
      if (residualvars.eevec.allocated()) v = eev(c.i, c.j, c.t);
    } else {
      v = sig(c.i, c.j, c.k);
    }
    estimates.covvec(static_cast<int64_t>(d) + 1) = v;
  }
}

void calc_phenvars(const Array<double, 3>& sig, bool& ok, Mat<double>& phen) {
  ok = false;
  phen.fill(0.0);
  if (model.anal_type > 2) return;
  for (const phen_term_t& t : phenotypic_terms()) {
    const double v = t.w * sig(t.u, t.v, t.k);
    phen(t.p, t.q) += v;
    if (t.p != t.q) phen(t.q, t.p) = phen(t.p, t.q);
  }
  // at the positions of the phenotypic covariances in the component vector
  for (int32_t i = 1; i <= numbers.nq; ++i)
    for (int32_t j = i; j <= numbers.nq; ++j) {
      const int32_t p = phen_position(i, j);
      if (p >= 1 && p <= estimates.nsigz) estimates.covvec(p) = phen(i, j);
    }
  ok = true;
}

}  // namespace tvn
