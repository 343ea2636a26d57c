// The rows of the SNP equations: the data pass with the current counts and
// the forward elimination against the base factor.
#include "snp/snprows.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/blasthreads.h"
#include "common/datavecs.h"
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/units.h"
#include "mme/mme.h"
#include "recode/recode.h"

namespace tvn {

namespace {

[[noreturn]] void layout_stop(const std::string& l1, const std::string& l2) {
  errl(1, l1);
  errl(2, l2);
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace

snp_layout_t snp_layout(const snp_analyses_t& s) {
  snp_layout_t lay;
  const int32_t nq = numbers.nq, nqtl = s.nqtl;
  lay.first.alloc(nq, std::max(nqtl, 1));
  lay.npow.alloc(nq, std::max(nqtl, 1));
  // the SNP equations as the ordering set them after the base equations:
  // covariable by covariable, trait by trait, power by power
  for (int32_t q = 1; q <= nqtl; ++q)
    for (int32_t t = 1; t <= nq; ++t) {
      const int32_t k = s.qtleff(t, q);
      if (k < 1) continue;
      if (mudmap.cv_nested.allocated() && mudmap.cv_nested(k, t))
        layout_stop(ff("SNP covariable \"", rtrim(model.covar(k, t)), "\" is nested within a fixed effect"),
                    ff(" ... a SNP covariable must be a plain polynomial regression"));
      int32_t e = mudmap.cv_start(k, t);
      for (int32_t c = model.nreg0(k, t); c <= model.nreg(k, t); ++c) {
        ++e;
        snp_equation_t eq;
        eq.q = q;
        eq.t = t;
        eq.c = c;
        eq.p = e - mmequations.cv_minus;
        eq.g = orders.ieqnew.allocated() && e <= orders.ieqnew.ubound() ? orders.ieqnew(e) : 0;
        lay.eqs.push_back(eq);
      }
    }
  const int32_t ns = s.nsrow2 - s.nsrow1;
  const bool counted = static_cast<int32_t>(lay.eqs.size()) == ns && ns >= 1;
  for (size_t i = 0; i < lay.eqs.size(); ++i) {
    const snp_equation_t& eq = lay.eqs[i];
    if (counted && eq.g == s.nsrow1 + 1 + static_cast<int32_t>(i) && eq.p >= 1 && eq.p <= numbers.lim1) continue;
    layout_stop(ff("SNP equation no.", static_cast<int32_t>(i + 1), " of covariable \"",
                   rtrim(model.covar(s.qtleff(eq.t, eq.q), eq.t)), "\" has no place after the others"),
                ff(" ... was it zeroed out as dependent on other effects? equation", eq.g, " base equations",
                   s.nsrow1, " all", s.nsrow2));
  }
  if (lay.eqs.empty())
    layout_stop(ff("No SNP equations in the model"), ff(" ... name the SNP covariables with SPECIAL SNPEFF"));

  // positions of the record values: per covariable of the trait one for
  // the constant term when its lowest power is 0, then one per power
  for (int32_t t = 1; t <= nq; ++t) {
    bool has_snp = false;
    for (int32_t q = 1; q <= nqtl; ++q) has_snp = has_snp || s.qtleff(t, q) >= 1;
    if (!has_snp) continue;
    int32_t pos = 0;
    for (int32_t j = 1; j <= numbers.ncov(t); ++j) {
      if (rtrim(mudmap.cv_type(j, t)) != "POL") {
        screen() << ff("qtl covariable which is not polynomial") << '\n';
        tvn_notyet();
      }
      if (model.nreg0(j, t) == 0) ++pos;
      const int32_t hi = std::abs(model.nreg(j, t));
      for (int32_t q = 1; q <= nqtl; ++q)
        if (s.qtleff(t, q) == j) {
          lay.first(t, q) = pos + 1;
          lay.npow(t, q) = hi;
        }
      pos += hi;
    }
  }
  return lay;
}

void forward_l11(const l11_t& l, double* x, bool check, double tol) {
  const int32_t n = l.n;
  if (n < 1) return;
  if (l.dense) {
    int nn = n, lda = static_cast<int>(l.ld), one = 1;
    const blas_one_thread one_thread;
    dtrsv_("L", "N", "N", &nn, l.dense, &lda, x, &one, 1, 1, 1);
    return;
  }
  const factor_t& f = *l.f;
  const double* dia = f.dia.data();
  const double* val = f.xspars.data();
  const int64_t* col = f.ixvec1.data();
  const int64_t* sub = f.ixvec2.data();
  const int32_t* rows = f.ixsub.data();
  for (int32_t k = 1; k <= n; ++k) {
    double xk = x[k - 1];
    if (xk == 0.0) continue;
    if (check && dia[k - 1] < tol) {
      errl(1, ff("Calculating t1: small diag in L11", k, dia[k - 1]));
      write_errlines(1, 1, true);
    }
    xk /= dia[k - 1];
    x[k - 1] = xk;
    // entries of column k at positions p0..p1-1 of xspars, their rows from
    // sub(k) on in ixsub, ascending
    const int64_t p0 = col[k - 1], p1 = col[k];
    const int32_t* r = rows + (sub[k - 1] - 1);
    const double* v = val + (p0 - 1);
    for (int64_t p = 0; p < p1 - p0; ++p) {
      const int32_t row = r[p];
      if (row > n) break;
      x[row - 1] -= v[p] * xk;
    }
  }
}

void mmm_data_muv_part(snp_analyses_t& s, const snp_layout_t& lay, sparse_t& sp, const randomvars_t& gv,
                       residualvars_t& rv, ddvecs_t& dv) {
  const int32_t nqtl = s.nqtl, nsub = numbers.nsubject;
  for (int32_t q = 1; q <= nqtl; ++q) {
    double sum = 0.0;
    for (int32_t i = 1; i <= nsub; ++i) sum += s.qtlreal ? s.rqtl(i, q) : static_cast<double>(s.iqtl(i, q));
    s.qtlmean(q) = nsub > 0 ? sum / nsub : 0.0;
  }
  if (options.details) screen() << ff("start mmm_data_muv_part") << '\n';
  dvec_combs_muv(options.principal, dv, gv, rv);

  auto& d = datavecs;
  // the SNP covariables of subject i: x, x^2, ... of its centred count
  const auto prepare = [&](int32_t i) {
    for (int32_t r = 1; r <= d.nobs; ++r) {
      const int32_t t = d.ynq(r);
      for (int32_t q = 1; q <= nqtl; ++q) {
        const int32_t c0 = lay.first(t, q);
        if (c0 < 1) continue;
        const double x = (s.qtlreal ? s.rqtl(i, q) : static_cast<double>(s.iqtl(i, q))) - s.qtlmean(q);
        double v = 1.0;
        for (int32_t c = 0; c < lay.npow(t, q); ++c) {
          v *= x;
          d.xcov(c0 + c, r) = v;
        }
      }
    }
  };
  // the coefficients of the subject's equations with the SNP equations; the
  // subject's own equations are never SNP equations (those are covariables)
  const int32_t n1 = s.nsrow1;
  const auto scatter = [&] {
    for (int32_t o = 1; o <= d.nrgg; ++o) {
      const int32_t t = d.jvec(o);
      if (t < 1 || t > n1) continue;
      for (const snp_equation_t& eq : lay.eqs) {
        const double v = sp.qhq(eq.p, o);
        if (v != 0.0) s.xdense(t, eq.g) += v;
      }
    }
    return true;
  };
  bool invalid = false;
  subject_blocks(false, sp, gv, rv, dv, invalid, scatter, prepare);
  if (invalid) {
    errl(1, ff("invalid var"));
    write_errlines(1, 1, true);
  }
}

void build_mmm_part(snp_analyses_t& s, const snp_layout_t& lay, sparse_t& sp, const randomvars_t& gv,
                    residualvars_t& rv, ddvecs_t& dv) {
  s.xdense.fill(0.0);
  for (int32_t g = s.nsrow1 + 1; g <= s.nsrow2; ++g) sp.xrhs(g) = 0.0;
  if (sp.xhx.allocated()) sp.xhx.fill(0.0);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  mmm_data_muv_part(s, lay, sp, gv, rv, dv);

  // the SNP block and the other covariables from the covariable block
  const int32_t lim1 = numbers.lim1;
  std::vector<char> snp_pos(static_cast<size_t>(lim1) + 1, 0);
  for (const snp_equation_t& eq : lay.eqs) snp_pos[static_cast<size_t>(eq.p)] = 1;
  const auto xhx = [&](int32_t a, int32_t b) { return sp.xhx(std::min(a, b), std::max(a, b)); };
  for (size_t k = 0; k < lay.eqs.size(); ++k) {
    const snp_equation_t& e = lay.eqs[k];
    s.xdense(e.g, e.g) = xhx(e.p, e.p);
    for (size_t k2 = k + 1; k2 < lay.eqs.size(); ++k2) s.xdense(lay.eqs[k2].g, e.g) = xhx(e.p, lay.eqs[k2].p);
    for (int32_t l = 1; l <= lim1; ++l) {
      if (snp_pos[static_cast<size_t>(l)]) continue;
      const int32_t g3 = cov_eqnew(l);
      if (g3 > 0) s.xdense(g3, e.g) = xhx(l, e.p);
    }
  }
  deall_recdata(52, 53);
}

void complete_cholfact(snp_analyses_t& s, const l11_t& l) {
  for (int32_t g = s.nsrow1 + 1; g <= s.nsrow2; ++g) forward_l11(l, &s.xdense(1, g));
}

}  // namespace tvn
