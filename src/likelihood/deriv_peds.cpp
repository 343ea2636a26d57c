// Derivative of the relationship part of the mixed model matrix with
// respect to one covariance parameter of a random effect: D (x) K^-1 with
// D = dSigma^-1/dtheta = -Sigma^-1 (dSigma/dtheta) Sigma^-1, added through
// the adders that built the part, to exactly the elements the build filled.
#include <cstdint>
#include <string>

#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "likelihood/deriv.h"
#include "likelihood/likelihood.h"

namespace tvn {

namespace deriv {

std::string structure_code(int32_t k) {
  std::string c = model.kovrnd(k);
  const auto b = c.find_first_not_of(' ');
  c = b == std::string::npos ? std::string() : c.substr(b);
  return c.substr(0, 3);
}

void sigma_derivative(const randomvars_t& gv, int32_t k, int32_t p, Mat<double>& D, Mat<logical>& L) {
  const int32_t m = numbers.mfit;
  const bool second = options.canrreg && k == 2;
  Mat<double> W(m, m);
  // W = S Sigma^-1, D = -Sigma^-1 W
  for (int32_t j = 1; j <= m; ++j)
    for (int32_t i = 1; i <= m; ++i) {
      double s = 0;
      for (int32_t l = 1; l <= m; ++l) s += (second ? gv.td0cc(i, l, p) : gv.td0(i, l, p)) * gv.sigs(l, j, k);
      W(i, j) = s;
    }
  for (int32_t j = 1; j <= m; ++j)
    for (int32_t i = 1; i <= m; ++i) {
      double s = 0;
      for (int32_t l = 1; l <= m; ++l) s += gv.sigs(i, l, k) * W(l, j);
      D(i, j) = -s;
      L(i, j) = D(i, j) != 0.0;
    }
}

}  // namespace deriv

void mmm_peds_der1(int32_t k, int32_t p, blockstore_t& st, randomvars_t& gv, const relsources_t& src) {
  const int32_t m = numbers.mfit;
  Mat<double> D(m, m);
  Mat<logical> L(m, m);
  deriv::sigma_derivative(gv, k, p, D, L);
  const auto& gg = geneticgroups;
  const bool dense = st.dense != nullptr;
  auto add = [&](int32_t l1, int32_t l2, double v) { add_block(l1, l2, k, v, D, L, false, st); };
  const std::string code = deriv::structure_code(k);
  if (gg.ggphantoms && k == gg.krndggrp) {
    // the group matrix sits on the diagonal blocks of the animal effect's
    // last levels, one per phantom group, as the build puts it there
    const int32_t n = levels.rn_nlev(gg.gkrand), g = src.ss.nan_type(9);
    for (int32_t l = n - g + 1; l <= n; ++l) add_block(l, l, gg.gkrand, 1.0, D, L, true, st);
    return;
  }
  if (code == "IDE") {
    for (int32_t l = 1; l <= levels.rn_nlev(k); ++l) add_block(l, l, k, 1.0, D, L, true, st);
  } else if (code == "NRM" || code == "SEX") {
    add_nrm_blocks(k, src, D, L, st);
  } else if (code == "HIN") {
    nrm44(k, src, add);
    hinv47(k, src, add);
  } else if (code == "GIN") {
    gin45(k, src, add);
  } else if (model.semiprnd.allocated() && model.semiprnd(k)) {
    if (dense) {
      screen() << "dense add block cov" << '\n';
      tvn_notyet();
    }
    const int32_t isp = model.semipno(k);
    double det = 0;
    semip_elements(k, det, [&](int32_t l1, int32_t l2, double v) { add_block_cov(l1, l2, isp, v, D, L, st); });
    gv.detl(k) = det;
  }
}

void mmm_peds_der1(int32_t k, int32_t p) {
  blockstore_t st = analysis_store(!options.dense_mme);
  mmm_peds_der1(k, p, st, randomvars, analysis_relsources());
}

}  // namespace tvn
