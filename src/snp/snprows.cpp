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

// Works in three steps: it lists the SNP equations, checks their numbers against the range after
// the base equations, then replays how the covariable values of a record are laid out to find
// where the powers of each SNP covariable start.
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
      // cv_start is the number just before the covariable's first equation, so e is raised before
      // use: with cv_start 10 and powers 1 to 2 the equations are 11 and 12.
      int32_t e = mudmap.cv_start(k, t);
      for (int32_t c = model.nreg0(k, t); c <= model.nreg(k, t); ++c) {
        ++e;
        snp_equation_t eq;
        eq.q = q;
        eq.t = t;
        eq.c = c;
        eq.p = e - mmequations.cv_minus;
        // An equation without a number in the ordering gets 0, which the place check below turns
        // into a stop.
        eq.g = orders.ieqnew.allocated() && e <= orders.ieqnew.ubound() ? orders.ieqnew(e) : 0;
        lay.eqs.push_back(eq);
      }
    }
  const int32_t ns = s.nsrow2 - s.nsrow1;
  // A wrong total makes the loop below stop at its first equation, even when that one is in place.
  // An empty list skips the loop and is caught after it.
  const bool counted = static_cast<int32_t>(lay.eqs.size()) == ns && ns >= 1;
  for (size_t i = 0; i < lay.eqs.size(); ++i) {
    const snp_equation_t& eq = lay.eqs[i];
    // The equations must follow the base block without gaps and in list order: with nsrow1 = 100
    // and two equations, g must be 101 and 102. Later code relies on this order, since a later
    // list entry has to mean a lower row in the triangle it fills.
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
      // Worked case: a first covariable with powers 0 to 2 takes position 1 for the constant and 2
      // to 3 for its powers, so first is 2 and npow 2. A second one with power 1 alone then has
      // first 4.
      if (model.nreg0(j, t) == 0) ++pos;
      // The absolute value lets a covariable with a negative nreg still take up its positions, so
      // that those behind it are not shifted.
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

// Solves in place, column by column: once x(k) is final, its multiple of column k is taken off the
// rows below. With diagonals 2 and 3, off-diagonal 1 and x = (4, 8), x(1) becomes 2, x(2) becomes
// 8 - 2 = 6 and then 2. The pivot test belongs to the compressed branch.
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
    // A zero leaves the rows below unchanged, so the column is skipped before its pivot is tested
    // or divided by.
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
    // The stored positions count from 1, the pointers from 0, hence the shift by one here and for
    // the values.
    const int32_t* r = rows + (sub[k - 1] - 1);
    const double* v = val + (p0 - 1);
    for (int64_t p = 0; p < p1 - p0; ++p) {
      const int32_t row = r[p];
      // Rows ascend within a column, so the first one beyond n ends the part that lies in L11; the
      // rest belongs to the equations behind it.
      if (row > n) break;
      x[row - 1] -= v[p] * xk;
    }
  }
}

namespace {

// The count of SNP covariable q of subject i, centred.
double centred(const snp_analyses_t& s, int32_t i, int32_t q) {
  // Reads qtlmean, so count_means must have run for the current SNP.
  return (s.qtlreal ? s.rqtl(i, q) : static_cast<double>(s.iqtl(i, q))) - s.qtlmean(q);
}

// The mean is over subjects, not records: a subject with several records counts once. Counts 0, 1,
// 2, 1 give mean 1 and centred values -1, 0, 1, 0.
void count_means(snp_analyses_t& s) {
  const int32_t nsub = numbers.nsubject;
  for (int32_t q = 1; q <= s.nqtl; ++q) {
    double sum = 0.0;
    for (int32_t i = 1; i <= nsub; ++i) sum += s.qtlreal ? s.rqtl(i, q) : static_cast<double>(s.iqtl(i, q));
    s.qtlmean(q) = nsub > 0 ? sum / nsub : 0.0;
  }
}

// The rows of the current counts from the kernel.
void rows_from_kernel(snp_analyses_t& s, const snp_layout_t& lay, const snp_kernel_t& kern, sparse_t& sp) {
  // Adds to xdense and xrhs, which the caller must have set to zero. The means must also belong to
  // the current counts.
  const size_t ns = lay.eqs.size();
  std::vector<double*> col(ns);
  std::vector<double> f(ns);
  for (size_t k = 0; k < ns; ++k) col[k] = &s.xdense(1, lay.eqs[k].g);
  for (int32_t i = 1; i <= numbers.nsubject; ++i) {
    const int64_t a = kern.first[static_cast<size_t>(i - 1)], b = kern.first[static_cast<size_t>(i)];
    if (a == b) continue;
    bool any = false;
    for (size_t k = 0; k < ns; ++k) {
      const double x = centred(s, i, lay.eqs[k].q);
      double v = 1.0;
      // Power 0 leaves the loop unentered and gives 1, the value for a constant term.
      for (int32_t c = 0; c < lay.eqs[k].c; ++c) v *= x;
      f[k] = v;
      any = any || v != 0.0;
    }
    // Each kind of term carries the factor f[k], so a subject whose powers are all zero adds
    // nothing.
    if (!any) continue;
    for (int64_t p = a; p < b; ++p) {
      const snp_kernel_t::term_t& t = kern.terms[static_cast<size_t>(p)];
      const size_t k = static_cast<size_t>(t.k);
      // The sign of row picks the target. With centred count -0.5 and powers 1 and 2, f is (-0.5,
      // 0.25): a term of value 4 with k = 0 adds -2 to a base row, while row -2 means j = 1 and
      // adds -0.5 * 0.25 * 4 = -0.5 to the SNP block.
      if (t.row > 0) col[k][t.row - 1] += f[k] * t.v;
      else if (t.row == 0) sp.xrhs(lay.eqs[k].g) += f[k] * t.v;
      else col[k][lay.eqs[static_cast<size_t>(-t.row - 1)].g - 1] += f[k] * f[static_cast<size_t>(-t.row - 1)] * t.v;
    }
  }
}

}  // namespace

void mmm_data_muv_part(snp_analyses_t& s, const snp_layout_t& lay, sparse_t& sp, const randomvars_t& gv,
                       residualvars_t& rv, ddvecs_t& dv) {
  const int32_t nqtl = s.nqtl;
  // Must come before the pass, because prepare centres with these means.
  count_means(s);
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
        const double x = centred(s, i, q);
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
  // Adds only rows 1 to nsrow1 of the SNP columns. The products among covariables gather in
  // sp.xhx, from where build_mmm_part copies them after the pass.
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


// Runs the same subject pass as mmm_data_muv_part, but with unit covariable values, and stores
// each subject's contributions separately instead of summing them. The caller can then rescale
// them by the counts of any SNP.
void snp_kernel(snp_kernel_t& kern, const snp_analyses_t& s, const snp_layout_t& lay, sparse_t& sp,
                const randomvars_t& gv, residualvars_t& rv, ddvecs_t& dv, int64_t max_bytes) {
  kern = snp_kernel_t{};
  const int32_t nsub = numbers.nsubject, n1 = s.nsrow1, lim1 = numbers.lim1;
  const size_t ns = lay.eqs.size();
  std::vector<char> snp_pos(static_cast<size_t>(lim1) + 1, 0);
  for (const snp_equation_t& eq : lay.eqs) snp_pos[static_cast<size_t>(eq.p)] = 1;
  // The block is addressed with the smaller index first, so either order of arguments reaches the
  // same element.
  const auto xhx = [&](int32_t a, int32_t b) -> double& { return sp.xhx(std::min(a, b), std::max(a, b)); };
  kern.first.assign(static_cast<size_t>(nsub) + 1, 0);
  bool full = false;
  int32_t cur = 0;
  auto& d = datavecs;
  // every SNP covariable value 1; the covariable block and the right-hand
  // sides of the SNP equations taken afresh for each subject
  const auto prepare = [&](int32_t i) {
    // Also closes the ranges of subjects the pass left out: with cur = 2 and i = 5, the starts of
    // subjects 3, 4 and 5 are all the present number of terms, so 3 and 4 are empty. This needs
    // subjects to arrive in ascending order.
    for (int32_t j = cur + 1; j <= i; ++j) kern.first[static_cast<size_t>(j - 1)] = static_cast<int64_t>(kern.terms.size());
    cur = i;
    for (int32_t r = 1; r <= d.nobs; ++r) {
      const int32_t t = d.ynq(r);
      for (int32_t q = 1; q <= s.nqtl; ++q)
        for (int32_t c = 0; c < lay.npow(t, q); ++c)
          if (lay.first(t, q) >= 1) d.xcov(lay.first(t, q) + c, r) = 1.0;
    }
    // Without this reset the values read in scatter would be running sums over the subjects so
    // far, not the share of this one.
    for (const snp_equation_t& eq : lay.eqs) {
      sp.xrhs(eq.g) = 0.0;
      for (int32_t l = 1; l <= lim1; ++l) xhx(eq.p, l) = 0.0;
    }
  };
  const auto scatter = [&] {
    const auto add = [&](int32_t row, size_t k, double v) {
      if (v != 0.0) kern.terms.push_back({row, static_cast<int32_t>(k), v});
    };
    for (int32_t o = 1; o <= d.nrgg; ++o) {
      const int32_t t = d.jvec(o);
      if (t < 1 || t > n1) continue;
      for (size_t k = 0; k < ns; ++k) add(t, k, sp.qhq(lay.eqs[k].p, o));
    }
    for (size_t k = 0; k < ns; ++k) {
      const snp_equation_t& e = lay.eqs[k];
      add(0, k, sp.xrhs(e.g));
      // Each pair is stored once, with j from k on. The shift by one keeps j = 0 apart from row 0,
      // which marks the right-hand side: j = 0 is stored as -1.
      for (size_t j = k; j < ns; ++j) add(-static_cast<int32_t>(j) - 1, k, xhx(e.p, lay.eqs[j].p));
      for (int32_t l = 1; l <= lim1; ++l) {
        if (snp_pos[static_cast<size_t>(l)]) continue;
        const int32_t g3 = cov_eqnew(l);
        if (g3 > 0) add(g3, k, xhx(l, e.p));
      }
    }
    // beyond the budget the pass ends: the rows then come from the data
    full = static_cast<int64_t>(kern.terms.size() * sizeof(snp_kernel_t::term_t)) > max_bytes;
    return !full;
  };
  if (sp.xhx.allocated()) sp.xhx.fill(0.0);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  dvec_combs_muv(options.principal, dv, gv, rv);
  bool invalid = false;
  subject_blocks(false, sp, gv, rv, dv, invalid, scatter, prepare);
  deall_recdata(52, 53);
  if (invalid) {
    errl(1, ff("invalid var"));
    write_errlines(1, 1, true);
  }
  // A partial kernel would lack the remaining subjects, so it is thrown away whole; held stays
  // false and build_mmm_part reads the data instead.
  if (full) {
    kern = snp_kernel_t{};
    return;
  }
  // Runs one past the last subject, since the end of subject i is read from first[i]. Subjects
  // after the last one visited get empty ranges.
  for (int32_t j = cur + 1; j <= nsub + 1; ++j) kern.first[static_cast<size_t>(j - 1)] = static_cast<int64_t>(kern.terms.size());
  kern.terms.shrink_to_fit();
  kern.held = true;
}

void build_mmm_part(snp_analyses_t& s, const snp_layout_t& lay, const snp_kernel_t& kern, sparse_t& sp,
                    const randomvars_t& gv, residualvars_t& rv, ddvecs_t& dv) {
  // Both ways below add to these arrays, and the columns still hold the eliminated rows of the SNP
  // before. Of the right-hand side only the SNP part is cleared; the base part stays.
  s.xdense.fill(0.0);
  for (int32_t g = s.nsrow1 + 1; g <= s.nsrow2; ++g) sp.xrhs(g) = 0.0;
  if (kern.held) {
    count_means(s);
    rows_from_kernel(s, lay, kern, sp);
    return;
  }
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
    // Fills the lower triangle only: later equations have higher numbers, so the row is below the
    // column. The Schur complement in the caller reads that triangle.
    for (size_t k2 = k + 1; k2 < lay.eqs.size(); ++k2) s.xdense(lay.eqs[k2].g, e.g) = xhx(e.p, lay.eqs[k2].p);
    for (int32_t l = 1; l <= lim1; ++l) {
      if (snp_pos[static_cast<size_t>(l)]) continue;
      const int32_t g3 = cov_eqnew(l);
      if (g3 > 0) s.xdense(g3, e.g) = xhx(l, e.p);
    }
  }
  deall_recdata(52, 53);
}

// Needs freshly built rows, as a second call would apply the elimination twice. Rows after nsrow1
// keep the SNP block itself, from which the caller subtracts the products of these columns.
void complete_cholfact(snp_analyses_t& s, const l11_t& l) {
  for (int32_t g = s.nsrow1 + 1; g <= s.nsrow2; ++g) forward_l11(l, &s.xdense(1, g));
}

}  // namespace tvn
