#include "estimation/likefns.h"

#include <string>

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

void call_loglike(double* x, int32_t nparm, double& m2logl, double& logl, int32_t iopt) {
  if (!likefns.loglike) unbound("loglike");
  likefns.loglike(x, nparm, m2logl, logl, iopt);
}

void call_derivatives() {
  if (!likefns.derivatives) unbound("derivatives_mmm");
  likefns.derivatives();
}

void call_average_info(int32_t& ignored) {
  if (!likefns.average_info) unbound("average_info");
  likefns.average_info(ignored);
}

}  // namespace tvn
