// Working variables of random-regression models: the basis functions at the
// record's level of the control variable times the derivative matrix of the
// effect's covariance matrix applied to the effect values of the level.
#include <algorithm>
#include <vector>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/estimates.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/units.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/phimat.h"
#include "common/randomvars.h"
#include "common/socialeffects.h"
#include "common/solutions.h"
#include "common/weightedanal.h"
#include "common/zrematrx.h"
#include "likelihood/avinf.h"
#include "mme/mme.h"

namespace tvn::average_info_detail {

namespace {

[[noreturn]] void stop_text(const char* text) {
  stop_tag(text);
}

// bsub(h, p) += sum over c with flags(c) of phi(c) (T_p' v)(c + o), c over
// the rows i1..i2 of T_p (p = p0+1..p0+np); v has n elements. phi and flags
// are indexed by the row.
void add2b(avwork_t& w, int32_t r, int32_t h, int32_t p0, int32_t np, int32_t i1, int32_t i2, int32_t n,
           int32_t o, const std::vector<bool>& flags, const std::vector<double>& phi, const std::vector<double>& v) {
  const auto& rv = w.c.gv;
  const bool cc = options.canrreg && r == 2;
  const int32_t kk = model.kkfit(r);
  for (int32_t p = p0 + 1; p <= p0 + np; ++p) {
    double s = 0.0;
    for (int32_t c = i1; c <= i2; ++c) {
      if (!flags[c - 1]) continue;
      const int32_t m = c + o;
      if (m > kk) continue;
      double t = 0.0;
      for (int32_t j = 1; j <= n; ++j) {
        if (cc) {
          const double a = rv.tdcc(j, m, p);
          if (a != 0.0) t += a * v[j - 1];
        } else if (rv.lltd(j, m, p)) {
          t += rv.td(j, m, p) * v[j - 1];
        }
      }
      s += phi[c - 1] * t;
    }
    w.bsub(h, p) += s;
  }
}

}  // namespace

void b_matrix_rreg(avwork_t& w, int32_t r, int32_t kk, int32_t q, int32_t& p0) {
  const auto& d = datavecs;
  const auto& dv = w.c.dv;
  const auto& se = socialeffects;
  const int32_t np = estimates.nnparm(r);
  const bool design = options.weighted && rtrim_view(weightedanal.weigh_type) == "design";
  const int32_t set = model.kkmeta(r);
  const int32_t width = std::max(kk, 1);
  std::vector<double> phi(static_cast<size_t>(width)), v(static_cast<size_t>(width));
  std::vector<bool> flags(static_cast<size_t>(width));
  const auto solution_of = [&](int32_t e) { return e > 0 ? w.c.sol.solns(e) : 0.0; };
  const auto is_social = [&](int32_t l, int32_t t) {
    return se.social.allocated() && l <= se.social.ubound(1) && se.social(l, t);
  };
  for (int32_t h = 1; h <= d.nobs; ++h) {
    const int32_t t = numbers.nq > 1 ? d.ynq(h) : 1;
    const int32_t l = model.kranno(r, t);
    if (l == 0) continue;
    int32_t o = 0;
    for (int32_t u = 1; u < t; ++u) o += model.ksfit(r, u);
    const int32_t P = d.imeta(phimat.kkphi(1, set), h);
    const auto basis = [&](int32_t at, int32_t c) {
      phi[at - 1] = phimat.phi(P, c, set);
      flags[at - 1] = phimat.llphi(P, c, set);
      if (design) phi[at - 1] *= weightedanal.weight(h);
    };
    std::fill(flags.begin(), flags.end(), false);
    if (!model.ksigam(r)) {
      const int32_t nc = model.ksfit(r, t);
      for (int32_t c = 1; c <= nc; ++c) basis(c, c);
      if (options.superai) {
        for (int32_t m = 1; m <= kk; ++m) v[m - 1] = zrematrx.zre(d.iraand(l, h), m, r);
        add2b(w, r, h, p0, np, 1, nc, kk, o, flags, phi, v);
      } else if (options.principal) {
        stop_text("super ai=F, principal =T???");
      } else if (!is_social(l, t) && numbers.nq == 1) {
        for (int32_t j = 1; j <= nc; ++j) {
          const int32_t pos = d.ieqnr(dv.kkst(l, t) + j, design_record(h));
          v[j - 1] = pos > 0 ? solution_of(d.jvec(pos)) : 0.0;
        }
        add2b(w, r, h, p0, np, 1, nc, nc, o, flags, phi, v);
      } else if (!is_social(l, t)) {
        const int32_t e0 = mudmap.rn_start(r) + q * (d.iraand(l, h) - 1);
        for (int32_t j = 1; j <= kk; ++j) v[j - 1] = solution_of(orders.ieqnew(e0 + j));
        add2b(w, r, h, p0, np, 1, nc, kk, o, flags, phi, v);
      } else {
        if (numbers.nq > 1) stop_text("social multivar not done");
        const int32_t g = d.igroup(h), nm = se.nmates(g, t);
        // each mate's values enter the record diluted, as in its design row
        if (nm > 1) {
          const double f = dilution_factor(nm, t);
          for (int32_t c = 1; c <= nc; ++c) phi[c - 1] *= f;
        }
        for (int32_t k = 1; k <= nm - 1; ++k) {
          for (int32_t c = 1; c <= nc; ++c) {
            const int32_t pos = d.ieqnr(dv.kkst(l, t) + (k - 1) * nc + c, design_record(h));
            v[c - 1] = pos > 0 ? solution_of(d.jvec(pos)) : 0.0;
          }
          add2b(w, r, h, p0, np, 1, nc, nc, o, flags, phi, v);
        }
      }
    } else {
      const int32_t l2 = model.kranno2(r, t);
      const int32_t kz1 = model.kzfit(l, t), kz2 = l2 >= 1 ? model.kzfit(l2, t) : 0;
      if (design) {
        screen() << ff("weighted design, sigam not done") << '\n';
        tvn_notyet();
      }
      if (options.principal && !options.superai) stop_text("super ai=F, principal =T???");
      if (numbers.nq > 1 && !options.superai) stop_text("sigam not implemented for mrr");
      for (int32_t c = 1; c <= kz1; ++c) basis(c, c);
      for (int32_t c = 1; c <= kz2; ++c) basis(kz1 + c, c);
      // effect values of a level: all kk rows of the pair's matrix
      const auto level_values = [&](int32_t a) {
        if (options.superai) {
          for (int32_t m = 1; m <= kk; ++m) v[m - 1] = zrematrx.zre(a, m, r);
        } else {
          const int32_t e0 = mudmap.rn_start(r) + kk * (a - 1);
          for (int32_t j = 1; j <= kk; ++j) v[j - 1] = solution_of(orders.ieqnew(e0 + j));
        }
      };
      // the first effect at the record's own level, rows 1..kz1
      level_values(d.iraand(l, h));
      add2b(w, r, h, p0, np, 1, kz1, kk, 0, flags, phi, v);
      // the second effect, rows kz1+1..kk: at the level of each group mate
      // for a social effect, else at the record's level of that effect
      if (l2 >= 1) {
        if (is_social(l2, t)) {
          const int32_t g = d.igroup(h), own = d.iraand(l2, h);
          if (se.nmates(g, t) > 1) {
            const double f = dilution_factor(se.nmates(g, t), t);
            for (int32_t c = 1; c <= kz2; ++c) phi[kz1 + c - 1] *= f;
          }
          for (int32_t m = 1; m <= se.nmates(g, t); ++m) {
            const int32_t a = se.idmates(m, g, t);
            if (a == own) continue;
            level_values(a);
            add2b(w, r, h, p0, np, kz1 + 1, kk, kk, 0, flags, phi, v);
          }
        } else if (d.iraand(l2, h) >= 1) {  // a record without that level has no term
          level_values(d.iraand(l2, h));
          add2b(w, r, h, p0, np, kz1 + 1, kk, kk, 0, flags, phi, v);
        }
      }
    }
  }
  if (!options.canrreg) p0 += np;
}

}  // namespace tvn::average_info_detail
