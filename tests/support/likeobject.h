// An evaluation object of the likelihood with records of its own: copies of
// the analysis' records as a test has set them up (the storage and pattern
// of the mixed model matrix, the covariance inverses, the per-subject work
// matrices, the counters and cache, the solutions, the derivatives, the best
// point and the penalty stacks), evaluated through its context and search
// state without touching the analysis' records. The relationship sources
// are the analysis' (read only).
#pragma once

#include "common/ddvecs.h"
#include "common/densemme.h"
#include "common/derivs.h"
#include "common/estimates.h"
#include "common/likelihoods.h"
#include "common/penalties.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/solutions.h"
#include "common/sparse.h"
#include "likelihood/likelihood.h"
#include "mme/mme.h"

namespace tvn::test {

struct likeobject {
  sparse_t sp = sparse;
  densemme_t dm = densemme;
  randomvars_t gv = randomvars;
  residualvars_t rv = residualvars;
  ddvecs_t dv = ddvecs;
  likelihoods_t lk = likelihoods;
  solutions_t sol = solutions;
  derivs_t dr = derivs;
  estimates_t est = estimates;
  penalties_t pen = penalties;
  penpac_t pac = penpac;

  likectx_t ctx() { return {sp, dm, gv, rv, dv, lk, sol, dr, analysis_relsources()}; }
  // no "BestPoint": that file follows the analysis' best point
  searchstate_t search() { return {lk, est, pen, pac, false}; }

  // -2 log L at x (iopt as loglike takes it).
  double m2logl(std::vector<double> x, int32_t iopt) {
    likectx_t c = ctx();
    searchstate_t s = search();
    double m2 = 0, l = 0;
    loglike(c, s, x.data(), static_cast<int32_t>(x.size()), m2, l, iopt);
    return m2;
  }
  // The AI matrix (dr.devl2), then the gradient (dr.devl1), at the point of
  // the last evaluation, in the order of an AI-REML iterate.
  void ai_and_gradient() {
    likectx_t c = ctx();
    const searchstate_t s = search();
    average_info(c, s);
    derivatives_mmm(c, s);
  }
};

}  // namespace tvn::test
