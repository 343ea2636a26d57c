// The assembly of the iterative-solver equations into the linked-list store
// px_lnklst: the data part subject by subject, the covariable block, and the
// relationship part of every random effect. The structure pass and the
// values pass make the same position requests (same data, same tests), so
// every position the values pass asks for exists.
#include <algorithm>
#include <string>

#include "common/datavecs.h"
#include "common/fformat.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/randasfix.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/sparse.h"
#include "common/ssplines.h"
#include "common/units.h"
#include "mme/mme.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

int32_t new_number(int64_t e) {
  const auto& m = orders.ieqnew;
  return m.allocated() && e >= m.lbound() && e <= m.ubound() ? m(e) : 0;
}

std::string code3(int32_t k) {
  const std::string c = rtrim(model.kovrnd(k));
  return c.substr(0, std::min<size_t>(3, c.size()));
}

// The current subject's block into the store: right-hand side into
// sparse.xrhs (both passes), its elements with the covariable equations
// and among its own equations (each pair once, from the larger equation);
// s1, the single-step store: the pairs of one dense block into that block,
// and the elements of a group equation with the equations below the groups
// into Q91 (s5_q91_add); s5, the hybrid model: those of Q91 as well, and
// with mems.no_ghg22 no group equation of a genotyped animal's record.
void qhq2llmme(bool lcompr, bool loffd, const sparse_t& sp, px_lnklst_t& L, bool s1, bool s5 = false) {
  const auto& d = datavecs;
  const int32_t lim1 = numbers.lim1;
  const int32_t used = s5 && d.itty == 2 ? d.nr : d.nrgg;
  for (int32_t i = 1; i <= used; ++i) {
    const int32_t w = new_number(d.jvec(i));
    if (w < 1) continue;
    sparse.xrhs(w) += sp.qhq(0, i);
    const bool group_row = (s1 || s5) && s5_group_eq(w);
    if (!loffd) {
      if (!lcompr) continue;
      for (int32_t f = 1; f <= d.nrgg; ++f)
        if (new_number(d.jvec(f)) == w) L.zdia(w) += sp.qhq(lim1 + f, i);
      continue;
    }
    for (int32_t k = 1; k <= lim1; ++k) {
      const double v = sp.qhq(k, i);
      const int32_t c = v == 0.0 ? 0 : cov_eqnew(k);
      if (c < 1) continue;
      if (group_row && c < w) {
        s5_q91_add(c, w, lcompr, v);
        continue;
      }
      const int64_t p = lnk_place(w, c, lcompr, L);
      if (lcompr) L.zhz(p) += v;
    }
    for (int32_t f = 1; f <= used; ++f) {
      const int32_t g = new_number(d.jvec(f));
      const double v = sp.qhq(lim1 + f, i);
      if (group_row && g >= 1 && g < w && !s5_group_eq(g)) {
        s5_q91_add(g, w, lcompr, v);
      } else if (s1 && g >= 1 && g <= w && (g == w || v != 0.0)) {
        s1_add(w, g, lcompr, v, L);
      } else if (g == w) {
        if (lcompr) L.zdia(w) += v;
      } else if (g >= 1 && g < w && v != 0.0) {
        const int64_t p = lnk_place(w, g, lcompr, L);
        if (lcompr) L.zhz(p) += v;
      }
    }
  }
}

}  // namespace

void lnk_data_pass(bool rreg, bool lcompr, bool loffd, bool s1, bool s5) {
  int32_t s = 0;
  bool invalid = false;
  const auto& L = px_lnklst;
  subject_blocks(rreg, sparse, randomvars, residualvars, ddvecs, invalid, [&] {
    qhq2llmme(lcompr, loffd, sparse, px_lnklst, s1, s5);
    ++s;
    if (options.verbose && !rreg && s % 50000 == 0) {
      const std::string t = padto("subj" + fmt_i(s, 7), 25) + " nnz" + fmt_i(L.nrczhz, 10);
      tvntimes(2, 0, static_cast<int>(t.size()), t);
    }
    return true;
  });
  if (invalid) {
    errl(1, ff(s1 ? "\"S1STEP\": the residual covariance matrix of subject"
                  : "\"SOLVIT\": the residual covariance matrix of subject",
               s + 1,
               " is not positive definite at the starting values"));
    write_errlines(1, 1, true);
  }
  if (options.verbose && !rreg) screen() << ff(" end of data", L.nrczhz) << '\n';
}

namespace {

// S = Sigma_k^-1 of effect k and its flags M.
void working_pair(int32_t k, Mat<double>& S, Mat<logical>& M) {
  const int32_t q = numbers.mfit;
  for (int32_t t = 1; t <= q; ++t)
    for (int32_t u = 1; u <= q; ++u) {
      S(u, t) = randomvars.sigs(u, t, k);
      M(u, t) = S(u, t) != 0.0;  // a NaN counts as non-zero
    }
}

// A sink for the elements of one relationship inverse that counts them and
// shows the progress every 100000 records.
template <class F>
struct counted {
  F add;
  int64_t count = 0;
  void operator()(int32_t l1, int32_t l2, double v) {
    add(l1, l2, v);
    if (++count % 100000 == 0)
      screen() << ff("NRM", count, nnrminverse.nnrm, px_lnklst.nrczhz, px_lnklst.jvcol.size()) << '\n';
  }
};
template <class F>
counted(F) -> counted<F>;

// The block a * S of levels l1, l2 of effect k into the store of the pass:
// the linked lists, or the single-step store (s1).
void add_block_to(bool s1, int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S,
                  const Mat<logical>& M, bool unit, bool lcompr, bool loffd) {
  if (s1) s1add_block(l1, l2, k, a, S, M, unit, lcompr);
  else lladd_block(l1, l2, k, a, S, M, unit, lcompr, loffd);
}

// The NRM inverse of effect k with the covariance matrix among genetic
// groups: a diagonal record with a negative value marks a group level,
// which takes the inverse group covariance matrix on its diagonal block.
void groups_path(int32_t k, const Mat<double>& S, const Mat<logical>& M, bool lcompr, bool loffd, bool s1) {
  if (geninverse.nrmcore.allocated() && geninverse.nrmcore(k)) {
    errl(1, ff("\"SOLVIT\": In-core storage for NRM not implemented"));
    write_errlines(1, 1, true);
  }
  if (options.details) screen() << ff("begin NRM", k, pedigreelist.iranno(k)) << '\n';
  const auto& r = randasfix;
  counted sink{[&](int32_t l1, int32_t l2, double v) {
    if (l1 == l2 && v < 0) add_block_to(s1, l1, l1, k, 1.0, r.siggg, r.llziggg, true, lcompr, loffd);
    else add_block_to(s1, l1, l2, k, v, S, M, false, lcompr, loffd);
  }};
  nrm44(k, analysis_relsources(), sink);
  if (options.details) screen() << ff("end NRM", px_lnklst.nrczhz, px_lnklst.jvcol.size()) << '\n';
}

// The relationship part of random effect k outside the factor-analytic
// pairs, by its covariance structure, unless the run's own part takes it.
void effect_part(int32_t k, Mat<double>& S, Mat<logical>& M, bool lcompr, bool loffd, bool s1, lnk_effect_fn own) {
  working_pair(k, S, M);
  if (own && own(k, S, M, lcompr, loffd)) return;
  const std::string code = code3(k);
  const char* tag = s1 ? "S1STEP" : "SOLVIT";
  if (code == "IDE") {
    for (int32_t l = 1; l <= levels.rn_nlev(k); ++l) add_block_to(s1, l, l, k, 1.0, S, M, true, lcompr, loffd);
  } else if ((code == "NRM" || code == "SEX") && randasfix.ggmatrix && k == randasfix.ggrand) {
    groups_path(k, S, M, lcompr, loffd, s1);
  } else if (code == "NRM" || code == "SEX") {
    nrm44(k, M, S, lcompr, loffd, tag);
  } else if (code == "GIN") {
    gin45(k, M, S, lcompr, loffd, tag);
  } else if (model.semiprnd.allocated() && k <= model.semiprnd.ubound() && model.semiprnd(k)) {
    const int32_t p = model.semipno(k);
    semip_elements(k, randomvars.detl(k), [&](int32_t l1, int32_t l2, double v) {
      lladd_block_cov(l1, l2, p, v, S, M, lcompr, loffd);
    });
  } else if (code != "PEQ") {
    // "PEQ" effects are modelled within the residual: no equations
    screen() << ff("MMMPEDS: invalid cov structure option ", padto(code, 3), k) << '\n';
    stoptavrin();
  }
  if (options.verbose) screen() << ff("Peds", k, px_lnklst.nrczhz, px_lnklst.jvcol.size()) << '\n';
}

}  // namespace

void llmmm_data_muv(bool lcompr, bool loffd) {
  lldvec_combs_muv(options.principal);
  lnk_data_pass(false, lcompr, loffd, false, false);
}

void llmmm_data_rreg(bool lcompr, bool loffd) {
  if (residualvars.detres.allocated()) residualvars.detres.fill(0.0);
  numbers.ndimrow = static_cast<int32_t>(sparse.row.ubound());
  lnk_data_pass(true, lcompr, loffd, false, false);
}

void lladd_block_fa(int32_t i, int32_t j, int32_t k, double a, bool lcompr, bool loffd) {
  const int32_t d = model.krfit(k), e = model.krfit(k + 1), m = d + e;
  const int64_t base = mudmap.rn_start(k);
  const auto eq = [&](int32_t l, int32_t t) { return new_number(base + static_cast<int64_t>(m) * (l - 1) + t); };
  auto& L = px_lnklst;
  for (int32_t t = 1; t <= m; ++t) {
    const int32_t r = eq(i, t);
    if (r < 1) continue;
    if (i == j) {
      if (lcompr) L.zdia(r) += a;
      continue;
    }
    const int32_t c = eq(j, t);
    if (!loffd || c < 1) continue;
    const int64_t p = lnk_place(c, r, lcompr, L);
    if (lcompr) L.zhz(p) += a;
  }
}

void lladd_block_cov(int32_t i, int32_t j, int32_t p, double a, const Mat<double>& S, const Mat<logical>& M,
                     bool lcompr, bool loffd) {
  const auto& sp = ssplines;
  const int32_t nb = sp.bsplnn(p);
  if (nb < 1) return;
  const auto eq = [&](int32_t l, int32_t q) {
    return new_number(static_cast<int64_t>(mudmap.cv_start(sp.bsplmap(1, q, p), sp.bsplmap(2, q, p))) + l);
  };
  auto& L = px_lnklst;
  const auto pair = [&](int32_t r, int32_t c, double v) {
    if (r < 1 || c < 1) return;
    const int64_t pos = lnk_place(r, c, lcompr, L);
    if (lcompr) L.zhz(pos) += v;
  };
  for (int32_t q = 1; q <= nb; ++q) {
    const int32_t r = eq(i, q);
    if (r < 1) continue;
    if (i == j) {
      if (loffd)
        for (int32_t s = 1; s < q; ++s)
          if (M(s, q)) pair(r, eq(j, s), a * S(s, q));
      if (lcompr && M(q, q)) L.zdia(r) += a * S(q, q);
    } else if (loffd) {
      for (int32_t s = 1; s <= nb; ++s)
        if (M(s, q)) pair(r, eq(j, s), a * S(s, q));
    }
  }
}

void lnk_peds_pass(bool lcompr, bool loffd, bool s1, lnk_effect_fn own) {
  const int32_t kr = numbers.krand, q = std::max(numbers.mfit, 1);
  auto& gv = randomvars;
  if (!gv.detl.allocated() || gv.detl.ubound() < kr) gv.detl.alloc(std::max(kr, 1));
  gv.detl.fill(0.0);
  Mat<double> S(q, q);
  Mat<logical> M(q, q);
  const auto& gg = geneticgroups;
  const int32_t npair = options.sweetfa ? numbers.isweet : 0;
  for (int32_t k = 1; k <= kr; ++k) {
    if (k <= 2 * npair) {
      if (k % 2 == 0) continue;
      // a factor-analytic pair shares the NRM inverse of its first effect
      if (code3(k) != "NRM") stop_tag("nrm fa");
      counted sink{[&](int32_t l1, int32_t l2, double v) { lladd_block_fa(l1, l2, k, v, lcompr, loffd); }};
      nrm44(k, analysis_relsources(), sink);
      continue;
    }
    if (k == gg.krndggrp && gg.ggphantoms) continue;
    effect_part(k, S, M, lcompr, loffd, s1, own);
  }
  if (gg.ggphantoms && gg.gkrand >= 1 && gg.krndggrp >= 1) {
    working_pair(gg.krndggrp, S, M);
    const int32_t n = levels.rn_nlev(gg.gkrand), g = singlestep.nan_type(9);
    for (int32_t l = n - g + 1; l <= n; ++l) add_block_to(s1, l, l, gg.gkrand, 1.0, S, M, true, lcompr, loffd);
  }
}

void llmmm_peds_muv(bool lcompr, bool loffd) { lnk_peds_pass(lcompr, loffd, false); }

void build_llmme(bool lcompr, bool loffd) {
  const int32_t type = model.anal_type;
  if (type == 1 || type == 2) llmmm_data_muv(lcompr, loffd);
  else if (type == 3 || type == 4) llmmm_data_rreg(lcompr, loffd);
  else stop_tag("error mmm_data");
  zrhs2spar(numbers.lim1, lcompr, loffd);
  llmmm_peds_muv(lcompr, loffd);
  if (options.verbose) screen() << ff(" end of peds", px_lnklst.nrczhz) << '\n';
}

void build_s1mme(bool lval) {
  const int32_t type = model.anal_type;
  auto& gg = geneticgroups;
  // the explicit groups keep their equations' places (the permutation
  // moves the animal effect alone): their block by the equations before
  // them is gathered densely and moved into the lists by add991
  const bool groups = s5_group_eq(gg.kghg1);
  if (groups) {
    gg.nghg1 = gg.kghg1;
    gg.nghg2 = gg.kghg2;
    for (int32_t e = gg.nghg1; e <= gg.nghg2; ++e)
      if (new_number(e) != e) stop_tag("s1step: group equations moved");
    q91_start(lval);
  }
  if (type == 1 || type == 2) {
    lldvec_combs_muv(options.principal);
    lnk_data_pass(false, lval, true, true, false);
  } else if (type == 3 || type == 4) {
    screen() << ff("RR for s1step not implemented") << '\n';
    tvn_notyet();
  } else {
    stop_tag("error mmm_data");
  }
  if (groups) add991(lval);
  if (!lval) {
    errl(1, fformat("(1x,a,t52,'=',(t53,5i13))", {"build MME - data part complete", px_lnklst.nrczhz}));
    write_errlines(1, 1, false);
  }
  zrhs2spar(numbers.lim1, lval, true);
  if (options.details) screen() << ff("start s1mmm_peds") << '\n';
  lnk_peds_pass(lval, true, true);
  if (!lval) {
    errl(1, fformat("(1x,a,t52,'=',(t53,5i13))", {"S1STEP: build MME - random effects part ", px_lnklst.nrczhz}));
    write_errlines(1, 1, false);
  }
  if (options.verbose) screen() << ff(" end of peds", px_lnklst.nrczhz) << '\n';
}

}  // namespace tvn
