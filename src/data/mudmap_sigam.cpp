// Covariance matrices that join two random effects A+B (direct and maternal
// effects, say): the terms of A and B in each trait, the offset of B's block
// in the joint matrix and the checks of options and order. Also the
// recognition of a factor-analytic pair of matrices.
#include <algorithm>
#include <string>

#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/units.h"
#include "data/mudmap.h"
#include "parfile/parfile.h"

namespace tvn::m2m {

namespace {

// True when term r carries the name want; with random regression the name
// is the part before "(" and fit receives the term's number of coefficients.
bool carries(const std::string& r, const std::string& want, int32_t& fit) {
  if (!options.randreg) return rtrim(r) == want;
  if (term_name(pad20(r)) != want) return false;
  fit = rr_count(r);
  return true;
}

// Effect `part` of joint matrix `full` matched no term of the model.
[[noreturn]] void part_missing(const std::string& part, const std::string& full) {
  errl(2, ff("Mismatch in random effects name ? ", quoted(part)));
  errl(3, ff("No term of the model for this effect of covariance matrix ", quoted(full)));
  model_error(2);
}

}  // namespace

void random_sigam(int32_t k, int p) {
  if (options.pseudofix && !options.solvitonly) tvn_notyet();
  if (!model.kranno2.allocated()) stop_tag("all kranno2");
  model.ksigam(k) = true;
  const std::string full = pad20(model.krandom(k));
  const std::string a = rtrim(mid(full, 1, p - 1)), b = rtrim(mid(full, p + 1, 20));
  std::string opt_a = "XXX";
  int32_t fit_a = 0, fit_b = 0;

  for (int t = 1; t <= state.nqq; ++t)
    for (int j = 1; j <= numbers.nrand(t); ++j) {
      int32_t fit = 0;
      if (!carries(model.random(j, t), a, fit)) continue;
      if (options.randreg) {
        fit_a = fit;
        model.kzfit(j, t) = fit;
      }
      if (model.covrand(j, t) == "IDE") {
        errl(2, ff("invalid cov option ", full));
        model_error(1);
      }
      model.mark_sigam(j, t) = 1;
      model.add_sigam(j, t) = 0;
      model.kranno(k, t) = j;
      model.nranno(j, t) = k;
      model.kqrun(++model.nnq(k), k) = t;
      mudmap.miss_iq(j, t) = 0;
      model.kovrnd(k) = opt_a = model.covrand(j, t);
      if (mudmap.subject(t) == -1) mudmap.subject(t) = mudmap.rn_dcolno(j, t);
      if (options.randreg) {
        model.kkmeta(k) = model.irmeta(j, t);
        model.rrtype(k) = model.irtype(j, t);
        model.rrdegree(k) = model.spldegree(j, t);
        model.ksfit(k, t) = rr_count(model.random(j, t));
        const int32_t m = model.kkmeta(k);
        if (m >= 1) model.mrrfit(m) = std::max(model.mrrfit(m), model.ksfit(k, t));
      }
      break;
    }
  // a joint matrix without one of its effects would silently cover the other alone
  if (model.nnq(k) == 0) part_missing(a, full);
  fit_in_all_traits(k, options.randreg);

  for (int t = 1; t <= state.nqq; ++t)
    for (int j = 1; j <= numbers.nrand(t); ++j) {
      int32_t fit = 0;
      if (!carries(model.random(j, t), b, fit)) continue;
      if (options.randreg) {
        fit_b = fit;
        model.kzfit(j, t) = fit;
      }
      if (model.covrand(j, t) != opt_a) {
        screen() << ff("covariance option 1st RE: ", opt_a) << '\n'
                 << ff("covariance option 2nd RE: ", model.covrand(j, t)) << '\n';
        errl(2, ff("Invalid cov option 2 ", full));
        model_error(1);
      }
      if (model.kranno(k, t) == j) {
        errl(2, ff("Correlated REs same ? ", full));
        model_error(1);
      }
      model.mark_sigam(j, t) = 2;
      model.add_sigam(j, t) = options.randreg ? fit_a : model.nnq(k);
      model.kranno2(k, t) = j;
      model.nranno2(j, t) = k;
      ++model.nnq2(k);
      model.kqrun(model.nnq(k) + model.nnq2(k), k) = t;
      mudmap.miss_iq(j, t) = 0;
      break;
    }
  if (model.nnq2(k) == 0) part_missing(b, full);
  if (options.equal_model && model.nnq2(k) == 1)
    for (int t = 2; t <= state.nq; ++t) {
      ++model.nnq2(k);
      model.kqrun(model.nnq(k) + model.nnq2(k), k) = t;
    }

  const int32_t n1 = options.randreg ? fit_a : model.nnq(k);
  const int32_t n2 = options.randreg ? fit_b : model.nnq2(k);
  if (static_cast<int64_t>(n1) + n2 != model.kkfit(k)) {
    errl(1, ff("Sigam: Mismatch in order of fit ? ", n1, n2, model.kkfit(k), " ", full));
    write_errlines(1, 1, true);
    throw tavrin_exit{1};  // not reached
  }
  model.kovrnd(k) = opt_a;
  if (model.kkfit(k) > 2)
    screen() << ff("Option for covariances between random effects can be", " tricky!!!") << '\n';

  if (options.solvitonly) return;
  if (!options.socialint) {
    if (options.principal || options.randreg)
      screen() << ff("\"sigam\"", " with randreg or principal") << '\n';
    if (options.randreg && !options.principal) {
      if (state.nq > 1) tvn_notyet();
      tvn_caution();
    }
  }
  if (state.nq > 2) tvn_caution();
}

void check4fa_model() {
  for (int k = 2; k <= numbers.krand; ++k) {
    const std::string n1 = rtrim(mid(pad20(model.krandom(k - 1)), 2, 20));
    const std::string n2 = rtrim(mid(pad20(model.krandom(k)), 2, 20));
    if (n1 != n2 || model.kkfit(k) != model.kkfit(k - 1) || model.kovrnd(k) != model.kovrnd(k - 1) ||
        !model.diagonal(k))
      continue;
    options.fa_model = true;
    if (options.verbose)
      screen() << ff("Have identified FA model !") << '\n'
               << ff("  ... common factors:   ", pad20(model.krandom(k - 1)), model.krfit(k - 1)) << '\n'
               << ff("  ... specific factors: ", pad20(model.krandom(k)), model.krfit(k)) << '\n';
    return;
  }
}

}  // namespace tvn::m2m
