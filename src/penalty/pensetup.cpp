// Set-up of a penalised run: the state arrays of the penalties and the
// refusal of searches whose derivatives the penalty does not supply.
#include <string>

#include "common/estimates.h"
#include "common/maximise.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "penalty/penalty.h"
#include "penalty/penwork.h"

namespace tvn {

// Checks that a penalised run can go ahead and sizes the arrays its penalties share. penalty_setup
// tests the model first, then the kind of penalty, then its form and scale, so that an unusable
// setting stops the run before anything is allocated; the refusal by type of search comes last.
// Stacks over covariance matrices begin at the slot given by first_slot, stacks over parameters at
// 1.
void alloc_penalty_arrays(penalties_t& pn, penpac_t& pp) {
  const int32_t m = numbers.mfit, n = estimates.nparm;
  // Length of a half-stored symmetric matrix: 4 parameters need 4 * 5 / 2 = 10 elements. The cast
  // makes the product 64-bit.
  const int64_t npp = static_cast<int64_t>(n) * (n + 1) / 2;
  const int64_t lb = pen::first_slot(pp), kr = numbers.krand;
  if (!pn.caneig.allocated()) alloc_or_stop("alloc caneig", [&] { pn.caneig.alloc(m); });
  for (auto* a : {&pn.pensig, &pn.pensiginv, &pn.pencorr, &pn.penprod})
    pen::ensure_stack(*a, "alloc pensiginv", m, lb, kr);
  for (auto* a : {&pn.td00, &pn.d1sinv, &pn.ddsig}) pen::ensure_stack(*a, "alloc pensiginv", m, 1, n);
  // Needed on each call, since ensure_stack leaves a stack that already has the right bounds as it
  // is, old values included.
  pn.ddsig.fill(0.0);
  pen::ensure_stack(pn.penss, "alloc pensiginv", m, lb, kr);
  pen::ensure_vec(pp.d1pen, "alloc d1pen", n);
  pen::ensure_vec(pp.d2pen, "alloc d1pen", npp);
  const std::string k = pen::kind(pn);
  if (k == "PACPAC" || k == "KORREL") pen::ensure_chain(pn, pp);
}

void refuse_penalty_search(const penalties_t& pn, int32_t search_type) {
  const bool ai = search_type == 1 || search_type == 6 || search_type == 8 || search_type == 11 ||
                  pn.force_check;
  if (!ai) return;
  const std::string k = pen::kind(pn);
  if (k == "CANEIG") {
    // The allocation and bound tests must precede the read of element 1.
    const bool canon = estimates.para_form.allocated() && estimates.para_form.ubound() >= 1 &&
                       estimates.para_form(1) == "CanonDec";
    if (!canon || pen::can_scale(pn) == "NO-CANON") pen::no_canon_derivatives();
  }
}

void penalty_setup() {
  if (options.principal) {
    screen() << ff("PC form with penalty") << '\n';
    if (!options.daredevil) tvn_notyet();
  }
  if (residualvars.peq_model) {
    screen() << ff("peq model with penalty") << '\n';
    tvn_notyet();
  }
  const std::string k = pen::kind(penalties);
  if (!pen::weighted(k) && !pen::beta_type(k)) pen::unknown("kind of penalty", penalties.penchoice);
  // Called only for its stop on an unknown form; the text returned is dropped, as is that of
  // can_scale below.
  if (k == "CANEIG") pen::caneig_form(penalties);
  if (k == "CANEIG" || k == "KANEIG") pen::can_scale(penalties);
  alloc_penalty_arrays(penalties, penpac);
  refuse_penalty_search(penalties, maximise.search_type);
}

}  // namespace tvn
