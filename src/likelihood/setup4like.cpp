// Work storage of the likelihood: allocated once before the first
// evaluation, with the bookkeeping of the evaluations in its starting state.
#include <string>

#include "common/combinations.h"
#include "common/ddvecs.h"
#include "common/derivs.h"
#include "common/estimates.h"
#include "common/likelihoods.h"
#include "common/maximise.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/penalties.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "likelihood/allocs.h"
#include "likelihood/likelihood.h"
#include "recode/recode.h"

namespace tvn {

using likealloc::ext;
using likealloc::range;
using likealloc::reported;
using likealloc::tagged;

// Sizes the arrays that the likelihood evaluations work in from the counts of the model, and sets
// the counters and best-so-far values to their start. setup4like drives the work: residual arrays
// first, partly through alloc_resids, then those of the random effects, the derivatives and the
// penalties. The arrays live in shared global structures, so the counts, options and search type
// must be final before the call. alloc_resids can also be called again: existing arrays are kept,
// detres and zzdiag with their contents, while varvecres goes back to -1 each time.
void alloc_resids() {
  const int32_t X = numbers.mobx, NC = combinations.ncombi, P = estimates.nrparm;
  auto& rv = residualvars;
  if (!options.carry_tvar && !rv.eei.allocated()) reported(rv.eei, "EEI", true, ext(X), ext(X), ext(NC));
  if (!rv.detres.allocated()) {
    tagged(rv.detres, "detres", ext(NC));
    rv.detres.fill(0.0);
  }
  if (!rv.zzdiag.allocated()) {
    tagged(rv.zzdiag, "zzdia", ext(NC));
    rv.zzdiag.fill(false);
  }
  if (!rv.varvecres.allocated()) tagged(rv.varvecres, "varvecres", ext(P));
  rv.varvecres.fill(-1.0);
}

namespace {

// The penalty arrays of a penalised run.
void alloc_penalties(int32_t m, int32_t K, int32_t n, int64_t npp) {
  auto& pn = penalties;
  auto& pp = penpac;
  // With make_target the last subscript of the S arrays starts one lower: for K = 2 it runs from
  // -1 instead of 0.
  const int32_t L = pp.make_target ? -1 : 0;
  const Bounds M = ext(m), N = ext(n), NPP = ext(npp), S = range(L, K);
  if (!pn.caneig.allocated()) tagged(pn.caneig, "alloc caneig", M);
  for (auto* a : {&pn.pensig, &pn.pensiginv, &pn.pencorr, &pn.penprod})
    tagged(*a, "alloc pensiginv", M, M, S);
  for (auto* a : {&pn.td00, &pn.d1sinv, &pn.ddsig}) tagged(*a, "alloc pensiginv", M, M, N);
  pn.ddsig.fill(0.0);
  tagged(pn.penss, "alloc pensiginv", M, M, S);
  tagged(pp.d1pen, "alloc d1pen", N);
  tagged(pp.d2pen, "alloc d1pen", NPP);
  // These arrays are needed for two penalty choices only, and the tau pair only when make_target
  // holds as well; code that uses them must test the same conditions.
  if (pn.penchoice == "PACPAC" || pn.penchoice == "KORREL") {
    tagged(pp.d1corr, "alloc d1pen", M, M, N);
    tagged(pp.d2corr, "alloc d1pen", M, M, NPP);
    tagged(pp.d1ss, "alloc d1pen", M, M, N);
    tagged(pp.d2ss, "alloc d1pen", M, M, NPP);
    tagged(pp.d1pac, "alloc d1pen", M, M, N);
    tagged(pp.d2pac, "alloc d1pen", M, M, NPP);
    tagged(pp.ppac, "alloc d1pen", M, M, S);
    if (pp.make_target) {
      tagged(pp.d1tau, "alloc d1tau", M, M, N);
      tagged(pp.d2tau, "alloc d1tau", M, M, NPP);
    }
  }
}

}  // namespace

void setup4like() {
  const int32_t m = numbers.mfit, K = numbers.krand, S = numbers.mobs, X = numbers.mobx;
  const int32_t NC = combinations.ncombi, T = model.rr_resteps, nq = numbers.nq;
  const int32_t n = estimates.nparm, E = estimates.nrdend, D = estimates.nrderivs;
  // Subscripts keep the numbering of the whole model: ngdstrt = 3 and ngdend = 7 give bounds 4 and
  // 7, not 1 and 4.
  const Bounds G = range(estimates.ngdstrt + 1, estimates.ngdend);
  // Number of parameter pairs with order ignored, 10 for n = 4. The cast comes before the product,
  // which would overflow 32 bits from n = 46341.
  const int64_t npp = static_cast<int64_t>(n) * (n + 1) / 2;
  const Bounds M = ext(m);
  auto& rv = residualvars;
  reported(rv.rd0, "RD0", false, M, M, ext(E));
  if (!options.snipit) {
    if (!options.carry_tvar) {
      reported(rv.rd, "RD", true, ext(X), ext(X), ext(D), ext(NC));
      // The last two dimensions are swapped against rd: combination before derivative here,
      // derivative before combination there. The same holds for llrdr against llrd2.
      reported(rv.rdr, "RDR", false, ext(X), ext(X), ext(NC), ext(D));
      reported(rv.llrd, "LLRD", false, ext(X), ext(X), ext(D), ext(NC));
    }
    reported(rv.llrd2, "LLRD2", false, ext(D), ext(NC));
    rv.llrd2.fill(true);
    reported(rv.llrdr, "LLRDR", false, ext(NC), ext(D));
    rv.llrdr.fill(true);
    if (!rv.trres1.allocated()) tagged(rv.trres1, "trres", ext(D), ext(NC));
  }
  alloc_resids();
  // Without carry_tvar this matrix is added only when S exceeds X: S = 500 with X = 200 needs it,
  // S = X = 200 does not.
  if (!ddvecs.rdiag && !ddvecs.rblock && !ddvecs.rdnow.allocated() && (options.carry_tvar || S > X)) {
    check_subject_matrices("Derivative matrix among the " + std::to_string(S) + " records of the largest subject",
                           square_bytes(S, 1));
    reported(ddvecs.rdnow, "RDNOW", false, ext(S), ext(S));
  }
  if (options.randreg) {
    // One packed triangle per step, 6 elements for nq = 3, where qqemat stores the full square of
    // 9.
    if (!rv.eevec.allocated()) tagged(rv.eevec, "all eevec", ext(nq * (nq + 1) / 2), ext(T));
    if (!rv.qqemat.allocated()) tagged(rv.qqemat, "all qqemat", ext(nq), ext(nq), ext(D), ext(T));
  }
  auto& rn = randomvars;
  // One test covers both arrays, so code that allocates sigs earlier must allocate detran too.
  if (!rn.sigs.allocated()) {
    tagged(rn.sigs, "all sigs", M, M, ext(K));
    tagged(rn.detran, "all sigs", ext(K));
  }
  tagged(rn.td, "all td", M, M, G);
  tagged(rn.detl, "all td", ext(K));
  tagged(rn.trran1, "all td", G);
  tagged(rn.td0, "all td", M, M, G);
  tagged(rn.lltd, "all td", M, M, G);
  tagged(rn.tdcc, "all td", M, M, G);
  tagged(rn.trran1cc, "all td", G);
  tagged(rn.td0cc, "all td", M, M, G);
  rn.td0.fill(0.0);
  const int32_t st = maximise.search_type;
  // For other search types the arrays of derivs are left untouched here.
  if (st == 1 || st == 6 || st == 8) {
    auto& dv = derivs;
    const Bounds N = ext(n), NPP = ext(npp);
    tagged(dv.devc, "all devc", N);
    tagged(dv.devl1, "all devc", N);
    tagged(dv.dypy2, "all devc", NPP);
    tagged(dv.devl2, "all devc", NPP);
    tagged(dv.der2, "all devc", NPP);
    tagged(dv.der22, "all devc", NPP);
    tagged(dv.der1, "all devc", N);
    tagged(dv.hess, "all devc", NPP);
    tagged(dv.newtsteps, "all devc", N);
    tagged(dv.fixpar, "all devc", N);
    tagged(dv.fixpos, "all devc", N);
    tagged(dv.vixpos, "all devc", N);
    tagged(dv.grad, "all devc", N);
    tagged(dv.devcc, "all devc", N);
  }
  auto& lk = likelihoods;
  // The first subscript starts at 0, giving n + 1 places; the second ends at 200 whatever the
  // model.
  tagged(lk.likesav, "all likesav", range(0, n), range(1, 200));
  tagged(estimates.parnew, "all likesav", ext(n));
  tagged(lk.current, "all likesav", ext(n));
  if (!rv.varvecres.allocated()) tagged(rv.varvecres, "all varvecres", ext(estimates.nrparm));
  rv.varvecres.fill(-1.0);
  if (options.penalize) {
    if (options.principal) {
      screen() << "PC form with penalty\n";
      // daredevil lifts this stop for the PC form; the peq model below has no such override.
      if (!options.daredevil) tvn_notyet();
    }
    if (rv.peq_model) {
      screen() << "peq model with penalty\n";
      tvn_notyet();
    }
    alloc_penalties(m, K, n, npp);
  }
  lk.ncall = 0;
  lk.nreuse = 0;
  lk.nlogl = 0;
  lk.nfactor = 0;
  // 0 is a value a log likelihood can take, so the start is a hugely negative number instead.
  estimates.xbest = -5e35;
  estimates.bestgroups.clear();
  lk.current.fill(0.0);
  // parbest is not allocated here and may still be empty, unlike current.
  if (estimates.parbest.size() >= 1) estimates.parbest.fill(0.0);
  lk.xlast = -5e35;
}

}  // namespace tvn
