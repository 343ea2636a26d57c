/*
 * Packs the likelihood, its gradient and the average-information matrix into a set of three
 * callables, and runs them through wrappers that stop the run when one is empty. likefns_of also
 * records the context and search state the callables work on, so a search finds its iterate
 * records through the same set. The forms without a set go to the global likefns, read at call
 * time.
 */
#include "estimation/likefns.h"

#include <string>

#include "common/derivs.h"
#include "common/estimates.h"
#include "common/freefmt.h"
#include "common/messages.h"

namespace tvn {

likefns_t likefns;

namespace {

[[noreturn]] void unbound(const char* name) {
  errl(1, ff("Internal error: no routine bound for the likelihood step \"", name, "\""));
  errl(2, ff(" ... the maximiser cannot go on"));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace

likefns_t likefns_of(likectx_t c, searchstate_t s) {
  likefns_t lf;
  // Each callable holds its own copy of c and s, and mutable hands those copies to the routines as
  // non-const objects.
  lf.loglike = [c, s](double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt) mutable {
    loglike(c, s, x, nparm, m2logl, logl, iopt);
  };
  lf.derivatives = [c, s]() mutable { derivatives_mmm(c, s); };
  lf.average_info = [c, s](int32_t&) mutable { average_info(c, s); };
  lf.ctx = std::make_shared<const likectx_t>(c);
  lf.search = std::make_shared<const searchstate_t>(s);
  return lf;
}

likectx_t context_of(const likefns_t& lf) { return lf.ctx ? *lf.ctx : analysis_likectx(); }

searchstate_t search_of(const likefns_t& lf) { return lf.search ? *lf.search : analysis_search(); }

// Context and search state are tested separately; a set made of plain functions has neither and
// falls back to the analysis' global records.
estimates_t& estimates_of(const likefns_t& lf) { return lf.search ? lf.search->est : estimates; }

derivs_t& derivs_of(const likefns_t& lf) { return lf.ctx ? lf.ctx->dr : derivs; }

void call_loglike(const likefns_t& lf, double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt) {
  if (!lf.loglike) unbound("loglike");
  lf.loglike(x, nparm, m2logl, logl, iopt);
}

void call_derivatives(const likefns_t& lf) {
  if (!lf.derivatives) unbound("derivatives_mmm");
  lf.derivatives();
}

void call_average_info(const likefns_t& lf, int32_t& ignored) {
  if (!lf.average_info) unbound("average_info");
  lf.average_info(ignored);
}

void call_loglike(double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt) {
  call_loglike(likefns, x, nparm, m2logl, logl, iopt);
}

void call_derivatives() { call_derivatives(likefns); }

void call_average_info(int32_t& ignored) { call_average_info(likefns, ignored); }

}  // namespace tvn
