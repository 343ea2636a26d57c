// The key of the factor held (likelihoods.current): the residual components
// of the point, then its parameters beyond them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/estimates.h"
#include "common/maximise.h"
#include "likelihood/likelihood.h"

namespace tvn::evalkey {

// The search types that move one parameter at a time, and penalised AI-REML:
// every point they evaluate gets a new factor.
inline bool never_reuse() {
  const int32_t st = maximise.search_type;
  return st == 2 || st == 3 || st == 8 || st == 9 || st == 10;
}

// The key of x, zeroed for the searches that never reuse a factor.
inline void set_current(likectx_t& c, const double* x, int32_t nparm) {
  const int32_t nr = estimates.nrparm;
  for (int32_t i = 1; i <= nr; ++i) c.lk.current(i) = c.rv.varvecres(i);
  for (int32_t i = nr + 1; i <= nparm; ++i) c.lk.current(i) = x[i - 1];
  if (never_reuse()) c.lk.current.fill(0.0);
}

// The inputs of the build that come from the random-effect parameters: their
// inverses and log determinants, in one vector.
inline void covariance_inputs(const randomvars_t& gv, std::vector<double>& v) {
  v.clear();
  if (gv.sigs.allocated()) v.insert(v.end(), gv.sigs.data(), gv.sigs.data() + gv.sigs.size());
  if (gv.detran.allocated()) v.insert(v.end(), gv.detran.data(), gv.detran.data() + gv.detran.size());
}

// The factor just made is remembered with the inputs it was built from.
inline void remember_factor(likectx_t& c) {
  std::vector<double> v;
  covariance_inputs(c.gv, v);
  c.lk.factor_covs.alloc(static_cast<int64_t>(v.size()));
  std::copy(v.begin(), v.end(), c.lk.factor_covs.data());
  c.lk.factor_key = c.lk.current;
}

// The factor held was built from exactly the matrices of the point whose
// inverses gv now holds, and nothing has invalidated it since: equal bit for
// bit, so the factor a new build would give is the one held.
inline bool same_matrices(const likectx_t& c) {
  const auto& key = c.lk.factor_key;
  const auto& cur = c.lk.current;
  if (never_reuse() || !key.allocated() || !cur.allocated() || key.size() != cur.size()) return false;
  if (!std::equal(cur.data(), cur.data() + cur.size(), key.data())) return false;
  // the residual part of the key holds the residual components themselves
  for (int32_t i = 1; i <= estimates.nrparm; ++i)
    if (c.rv.varvecres(i) != cur(i)) return false;
  std::vector<double> v;
  covariance_inputs(c.gv, v);
  const auto& held = c.lk.factor_covs;
  return held.allocated() && static_cast<int64_t>(v.size()) == held.size() &&
         std::equal(v.begin(), v.end(), held.data());
}

}  // namespace tvn::evalkey
