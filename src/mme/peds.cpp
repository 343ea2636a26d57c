// The relationship part of the mixed model matrix: for every random effect
// the inverse of its covariance matrix times the inverse of its covariance
// structure between levels, by covariance option, and the inverse
// covariance matrix of phantom genetic groups on the groups' diagonal blocks.
#include <algorithm>
#include <string>

#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/recfile.h"
#include "common/ssplines.h"
#include "mme/mme.h"
#include "mme/mme_internal.h"
#include "recode/recode.h"

namespace tvn {

namespace {

// The coefficients of a penalised-spline effect k: log determinant of their
// covariance structure into gv.detl(k), each element's block added.
void bspline_part(int32_t k, const Mat<double>& S, const Mat<logical>& L, randomvars_t& gv,
                  blockstore_t& st) {
  // The blocks are placed under the spline number isp, not under k, while S and L still hold the
  // covariance inverse of effect k that pair_of loaded.
  const int32_t isp = model.semipno(k);
  semip_elements(k, gv.detl(k), [&](int32_t l1, int32_t l2, double v) { add_block_cov(l1, l2, isp, v, S, L, st); });
}

void relationship_part(blockstore_t& st, randomvars_t& gv, const relsources_t& src) {
  const bool dense = st.dense != nullptr;
  const int32_t krand = numbers.krand, q = numbers.mfit;
  if (!gv.detl.allocated() || gv.detl.ubound() < krand) gv.detl.alloc(std::max(krand, 1));
  // Cleared on each call, so that an effect which writes no log determinant counts 0 here and not
  // the value left by an earlier parameter point.
  gv.detl.fill(0.0);
  Mat<double> S(q, q);
  Mat<logical> L(q, q);
  // Loads the covariance inverse of effect k into S and L. The add calls read both by reference,
  // so it has to run before the first block of an effect is added.
  const auto pair_of = [&](int32_t k) {
    for (int32_t t = 1; t <= q; ++t)
      for (int32_t s = 1; s <= q; ++s) {
        S(s, t) = gv.sigs(s, t, k);
        L(s, t) = S(s, t) != 0.0;  // a NaN counts as non-zero
      }
  };
  const auto& gg = geneticgroups;
  for (int32_t k = 1; k <= krand; ++k) {
    // The phantom group effect has no blocks of its own. Its covariance inverse goes on the group
    // levels of effect gkrand after the loop.
    if (k == gg.krndggrp && gg.ggphantoms) continue;
    pair_of(k);
    const std::string code(rtrim_view(model.kovrnd(k)).substr(0, 3));
    auto add = [&](int32_t l1, int32_t l2, double v) { add_block(l1, l2, k, v, S, L, false, st); };
    if (code == "IDE") {
      // The inverse of an identity is an identity: each level gets the covariance inverse once, on
      // its own diagonal block, and no two levels are linked.
      for (int32_t l = 1; l <= levels.rn_nlev(k); ++l) add_block(l, l, k, 1.0, S, L, true, st);
    } else if (code == "NRM" || code == "SEX") {
      // The test sits inside the branch on purpose: with dense storage and the mendel option
      // nothing is added, and the effect still does not fall through to the error below.
      if (!(dense && options.mendel)) add_nrm_blocks(k, src, S, L, st);
    } else if (code == "HIN" && !dense) {
      nrm44(k, src, add);
      hinv47(k, src, add);
    } else if (code == "GIN") {
      gin45(k, src, add);
    } else if (!dense && model.semiprnd.allocated() && model.semiprnd(k)) {
      // Reached after the named codes, so a spline effect is taken here by its flag whatever its
      // code says. In dense storage neither this branch nor HIN applies, and such an effect ends
      // in the error message.
      bspline_part(k, S, L, gv, st);
    } else if (code != "PEQ") {
      // PEQ is the one remaining code accepted without adding anything.
      errl(1, ff(dense ? "DensePEDS: invalid covariance structure option "
                       : "MMMPEDS: invalid covariance structure option ",
                 padto(code, 3), k));
      write_errlines(1, 1, true);
    }
  }
  if (gg.ggphantoms && gg.gkrand > 0 && gg.krndggrp > 0) {
    // S and L hold the last effect of the loop at this point, so the group effect's pair must be
    // loaded again.
    pair_of(gg.krndggrp);
    const int32_t n = levels.rn_nlev(gg.gkrand), g = src.ss.nan_type(9);
    // The groups are the last g levels of the effect: with n = 100 and g = 3 the levels 98, 99 and
    // 100. With g = 0 the loop is empty.
    for (int32_t l = n - g + 1; l <= n; ++l) add_block(l, l, gg.gkrand, 1.0, S, L, true, st);
  }
}

}  // namespace

int32_t semip_coefficients(int32_t k) {
  const int32_t isp = model.semipno(k);
  const auto& sp = ssplines;
  if (isp < 1 || !sp.bsplreg.allocated() || isp > sp.bsplreg.ubound()) return 0;
  // as the covariance file: the basis functions less the order 0 where the
  // first occurrence's regression starts at 1
  const int32_t c = sp.bsplmap(1, 1, isp), t = sp.bsplmap(2, 1, isp);
  // A basis of 8 functions with nreg0 = 1 leaves 7 coefficients. Without the nreg0 table, or
  // without a first occurrence, all 8 count.
  return sp.bsplreg(isp) - (model.nreg0.allocated() && c >= 1 && t >= 1 ? model.nreg0(c, t) : 0);
}

// k must be a spline effect: its spline number indexes bsplcov here without the range check that
// semip_coefficients makes.
int32_t semip_rank(int32_t k) {
  return spline_penalty_rank(padto(ssplines.bsplcov(model.semipno(k)), 3), semip_coefficients(k));
}

// An ordinary effect counts its levels. A spline effect counts the rank of its penalty for each
// level, so 2 levels with a penalty of rank 6 give 12.
int32_t sigma_levels(int32_t k) {
  const int32_t n = levels.rn_nlev(k);
  if (!(model.semiprnd.allocated() && k <= model.semiprnd.ubound() && model.semiprnd(k))) return n;
  return n * semip_rank(k);
}

// Streams the elements to put in file order, one per record, without storing them. det is handed
// to the opening call, before the first element is read.
void semip_elements(int32_t k, double& det, element_sink put) {
  const int32_t isp = model.semipno(k);
  RecReader r;
  open_semip88(r, isp, det);
  const int32_t n = semip_coefficients(k);
  while (r.next()) {
    const auto at = r.record_number();
    // Two 4-byte integers and one 8-byte real make the 16 bytes. The check comes before the reads,
    // so a short record is reported with its number.
    if (r.left() < 16) {
      errl(1, ff("***** ERROR : Reading file \"", r.name(), "\""));
      errl(2, ff("      record", at, " holds", static_cast<int64_t>(r.left()),
                 " bytes - an element takes 16 (coefficient, coefficient, value)"));
      write_errlines(1, 2, true);
    }
    const int32_t l1 = r.get<int32_t>(), l2 = r.get<int32_t>();
    const double v = r.get<double>();
    // Both coefficients index blocks of the store, so they are checked before put sees them. Their
    // order within the pair is not restricted.
    if (l1 < 1 || l2 < 1 || l1 > n || l2 > n) {
      errl(1, ff("***** ERROR : Reading file \"", r.name(), "\""));
      errl(2, ff("      record", at, ": coefficients", l1, l2, " outside 1 ..", n));
      write_errlines(1, 2, true);
    }
    put(l1, l2, v);
  }
  r.close();
}

void mmm_peds_muv(factor_t& f, randomvars_t& gv, const relsources_t& src) {
  blockstore_t st = compressed_store(f, true);
  relationship_part(st, gv, src);
}

void mmm_dense_peds(densemme_t& dm, int32_t nsrow, randomvars_t& gv, const relsources_t& src) {
  blockstore_t st = dense_store(dm, nsrow);
  relationship_part(st, gv, src);
}

void mmm_peds_muv() { mmm_peds_muv(sparse, randomvars, analysis_relsources()); }
void mmm_dense_peds() { mmm_dense_peds(densemme, numbers.nsrow, randomvars, analysis_relsources()); }

}  // namespace tvn
