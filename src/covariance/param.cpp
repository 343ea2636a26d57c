// Covariance matrices of the model to the parameter vector: forms, counts,
// maps, fixed and equal parameters, names and the list of components.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <vector>

#include "common/combinations.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/penalties.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "common/usrdefcovs.h"
#include "covariance/covariance.h"
#include "covariance/param.h"

namespace tvn {

namespace {

// Either flag makes the matrix diagonal: diagonal(k) with one variance per row, diagon1(k) with a
// single variance in all. The arrays may not be allocated, which counts as not diagonal.
bool is_diag(int32_t k) {
  return (model.diagonal.allocated() && model.diagonal(k)) || (model.diagon1.allocated() && model.diagon1(k));
}
bool is_diag1(int32_t k) { return model.diagon1.allocated() && model.diagon1(k); }
// With diagon1 the matrix is handled as order 1 whatever kkfit says, since one variance stands for
// the whole diagonal. Loops over stored variances must use this order rather than kkfit.
int32_t order_of(int32_t k) { return is_diag1(k) ? 1 : model.kkfit(k); }
bool is_peq(int32_t k) { return residualvars.peq_model && k == residualvars.krndpeq; }
bool repeated(int32_t i) { return numbers.mxobs.allocated() && numbers.mxobs(i) >= 2; }
bool fixed_rand(int32_t k) { return fixparameters.fixedrand.allocated() && fixparameters.fixedrand(k); }
bool same_rand(int32_t k) { return fixparameters.samerand.allocated() && fixparameters.samerand(k); }
// Entries past the end of the table, or a table that was never allocated, read as 0, meaning not
// fixed. Row 0 refers to the matrix as a whole, where a negative value fixes it entirely; a
// positive value in row i fixes variance i of a diagonal matrix. same_iv follows the same scheme.
int32_t fix_iv(int32_t i, int32_t k) {
  const auto& t = fixparameters.fix_ivarno;
  if (!t.allocated() || i > t.ubound(1) || k > t.ubound(2)) return 0;
  return t(i, k);
}
int32_t same_iv(int32_t i, int32_t k) {
  const auto& t = fixparameters.same_ivarno;
  if (!t.allocated() || i > t.ubound(1) || k > t.ubound(2)) return 0;
  return t(i, k);
}
// residual of a random-regression analysis with several steps or a function
bool rr_res(int32_t k) { return k == 0 && options.randreg; }
bool rr_nocov(int32_t k) { return k == 0 && options.randreg && combinations.rrmecovs0; }
// residual variances given as a function of the control variable: no parameters
bool rr_fun(int32_t k) { return rr_res(k) && rtrim(model.rr_resvar) == "FUN"; }

// The flag of residualvars.fixres for element (a, b) of residual step t:
// variances of a diagonal matrix, packed elements of a full one.
bool res_fixed(int32_t a, int32_t b, int32_t t) {
  // Steps are stored one after another, so the position is the size of the earlier steps plus the
  // place within this one. For a full matrix of order 2, element (1, 2) of step 2 is 3 + 2 = 5. A
  // flag array that is too short reads as not held.
  const auto& fr = residualvars.fixres;
  const int32_t q = order_of(0);
  int64_t p;
  if (is_diag(0)) {
    if (a != b) return false;
    p = static_cast<int64_t>(t - 1) * q + a;
  } else {
    p = static_cast<int64_t>(t - 1) * q * (q + 1) / 2 + ihmssf(std::min(a, b), std::max(a, b), q);
  }
  return fr.allocated() && p <= fr.size() && fr(p);
}
// Whether residual parameter p stands for an element held at zero: through
// the element it was made from (a factor entry sits at the element of its
// pivoted rows), never by equal position.
bool res_param_fixed(int32_t p) {
  const auto& e = estimates;
  if (is_diag(0)) {
    // the variances of every step in order: parameter p is variance p
    const int32_t q = order_of(0);
    // Undoes the step-by-step numbering: with q = 3, parameter 5 gives (5 - 1) % 3 + 1 = 2 and (5
    // - 1) / 3 + 1 = 2, which is variance 2 of step 2.
    return res_fixed((p - 1) % q + 1, (p - 1) % q + 1, (p - 1) / q + 1);
  }
  // The row and column in iparnos are positions in the pivoted factor. estimates.index turns them
  // into trait numbers before the flag is looked up, so this works only after transform_covs has
  // filled both tables.
  const int32_t i = e.iparnos(2, p), j = e.iparnos(3, p), t = e.iparnos(4, p);
  // Parameters that transform_covs has not recorded still carry the preset effect number 1 and
  // negative positions, and are reported as not held.
  if (e.iparnos(1, p) != 0 || i < 1 || j < 1) return false;
  const int32_t o = (t - 1) * order_of(0);
  return res_fixed(e.index(o + i, 0), e.index(o + j, 0), t);
}

// the "variance set to operational zero" line
void op_zero(int32_t k, int32_t i) {
  screen() << ff("variance set to operational zero", std::string(1, letters.aa[k]), i) << '\n';
}

}  // namespace

// Makes a name padded to 14 characters from the code, the letter and the two positions. A step
// number follows only when step is zero or more, so names of effects without steps keep the short
// form.
std::string pname(const char* code, char letter, int32_t i, int32_t j, int32_t step) {
  std::string s = std::string(code) + " " + letter + fmt_i(i, 2) + fmt_i(j, 2);
  if (step >= 0) s += fmt_i(step, 2);
  return padto(s, 14);
}

namespace covs2parvec_detail {

// Chooses the form of every effect anew on each call, the first matching option deciding. The
// penalty comes last and overrides that choice with the canonical form; in random regression the
// residual, k = 0, is left out and keeps the form chosen above it.
void set_paraform() {
  const int32_t kr = numbers.krand;
  auto& pf = estimates.para_form;
  if (!pf.allocated() || pf.ubound(1) != kr) alloc_or_stop("all paraform", [&] { pf.alloc_b(Bounds{0, kr}); });
  if (options.poolcovs) {
    pf.fill("Cholesky");
  } else if (options.gibbsonly || options.thrmodel) {
    pf.fill("Original");
  } else if (!options.emalgorithm || residualvars.peq_model) {
    pf.fill(options.principal ? "Cholesky" : "Variance");
  } else {
    pf.fill("Original");
    if (options.principal)
      for (int32_t k = 1; k <= kr; ++k) pf(k) = "Cholesky";
  }
  if (options.penalize && !penalties.no_canon)
    for (int32_t k = options.randreg ? 1 : 0; k <= kr; ++k) pf(k) = "CanonDec";
  if (options.details) {
    screen() << " para_form\n";
    std::string line;
    for (int32_t k = 0; k <= kr; ++k) {
      line += " " + pf(k) + "  ";
      if ((k + 1) % 8 == 0 || k == kr) {
        screen() << line << '\n';
        line.clear();
      }
    }
  }
}

}  // namespace covs2parvec_detail

// Counts two things per effect: np, the entries in the parameter vector, and nc, the covariance
// components reported. It also resets numbers.mfit and the totals that alloc_1stime sizes its
// arrays by, so it has to run first. The conditions must match the elements transform_covs writes,
// or npar drifts from these counts.
int32_t set_nparms() {
  const int32_t kr = numbers.krand;
  const int32_t nq = numbers.nq;
  const int32_t s = std::max(1, model.rr_resteps);
  auto& e = estimates;
  if (!e.nnparm.allocated() || e.nnparm.ubound(1) != kr)
    alloc_or_stop("all nnparm", [&] { e.nnparm.alloc_b(Bounds{0, kr}); });
  e.nnparm.fill(0);
  e.nsigs = 0;
  e.nrparm2 = 0;
  numbers.mfit = 0;
  for (int32_t k = 0; k <= kr; ++k) {
    const int32_t q = model.kkfit(k);
    const int32_t r = model.krfit(k);
    numbers.mfit = std::max(numbers.mfit, q);
    int32_t np, nc;
    if (rr_res(k)) {
      if (rr_fun(k)) {
        np = nc = 0;
      } else if (is_diag(k)) {
        // a diagonal residual has only its variances, in every step
        np = nc = s * order_of(k);
      } else {
        // Without residual covariances only the variances are parameters, while the zero
        // covariances remain as components. Two traits in 3 steps then have 6 parameters and 9
        // components.
        nc = s * nq * (nq + 1) / 2;
        np = (nq >= 2 && combinations.rrmecovs0) ? nq * s : nc;
      }
    } else if (is_peq(k)) {
      if (q != nq) stop_tag("peq: nq /= kfit");
      np = 0;
      // A pair counts as soon as one of its two traits has repeated records. With 3 traits and
      // repeats for trait 1 only, the pairs (1,1), (1,2) and (1,3) give 3 parameters.
      for (int32_t i = 1; i <= nq; ++i)
        for (int32_t j = i; j <= nq; ++j)
          if (repeated(i) || repeated(j)) ++np;
      nc = np;
      e.nrparm2 = np;
    } else if (is_diag1(k)) {
      np = nc = 1;
    } else if (is_diag(k)) {
      np = nc = q;
    } else {
      // A factor of rank r has r columns, each one shorter than the one before. For q = 4 and r =
      // 2 that is 4 + 3 = 7 parameters, against 10 components of the full matrix; at r = q the two
      // counts agree.
      np = r * (2 * q - r + 1) / 2;
      nc = q * (q + 1) / 2;
    }
    e.nnparm(k) = np;
    e.nsigs += nc;
  }
  e.nparm = 0;
  for (int32_t k = 0; k <= kr; ++k) e.nparm += e.nnparm(k);
  // The vector runs in three blocks: residual parameters, then those of the PEQ effect, then the
  // other random effects. nrparm covers the first two and ngparm what is left.
  e.nrparm1 = e.nnparm(0);
  e.nrparm = e.nrparm1 + e.nrparm2;
  e.ngparm = e.nparm - e.nrparm;
  const int32_t m = numbers.mfit;
  // Leaves room beyond the model's own components for user-defined functions and, for analysis
  // types below 3, a phenotypic matrix of order mfit. With mfit = 3 that adds 6 places.
  e.nsigz = e.nsigs + usrdefcovs.naddsigs + (model.anal_type < 3 ? m * (m + 1) / 2 : 0);
  return e.nparm;
}

namespace covs2parvec_detail {

// Allocates the parameter and component arrays at the counts set_nparms has just made, and clears
// the fixed, same and held marks. What those arrays held before does not survive the call.
void alloc_1stime() {
  auto& e = estimates;
  auto& f = fixparameters;
  const int32_t n = e.nparm, z = e.nsigz, m = numbers.mfit, kr = numbers.krand;
  const int32_t s = std::max(1, model.rr_resteps);
  alloc_or_stop("alloc_1stime", [&] {
    e.parvec.alloc(n);
    e.parbest.alloc(n);
    e.parnames.alloc(n);
    // The first bound covers mfit rows for every residual step, because the pivot order may differ
    // between steps. Effects other than the residual use just the first kkfit(k) rows.
    e.index.alloc_b(Bounds{1, m * s}, Bounds{0, kr});
    e.notfixed.alloc(n);
    e.covnames.alloc(z);
    e.parlogs.alloc(n);
    e.covvec.alloc(z);
    e.iparnos.alloc(4, n);
    e.jparnos.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr}, Bounds{1, s});
    f.fixcovparm.alloc(n);
    f.fixcovcomp.alloc(z);
    e.notsame.alloc(n);
    f.samecovparm.alloc(n);
    f.samecovcomp.alloc(z);
  });
  f.fixcovparm.fill(false);
  f.fixcovcomp.fill(false);
  f.samecovparm.fill(false);
  f.samecovcomp.fill(false);
  e.parnames.fill("abcdefghijklmn");
  const int32_t q0 = model.kkfit(0);
  alloc_or_stop("alloc fixres", [&] {
    residualvars.fixres.alloc(q0 * (q0 + 1) / 2 * s);
    residualvars.fixres_start.alloc(q0 * (q0 + 1) / 2 * s);
  });
  residualvars.fixres.fill(false);
  residualvars.fixres_start.fill(false);
  // The log-diagonal flags are cleared only when first made. A switch to log diagonals in an
  // earlier call thus stays in force when the other arrays are allocated again.
  if (!e.logdiagonals.allocated()) {
    e.logdiagonals.alloc_b(Bounds{0, kr});
    e.logdiagonals.fill(0);
  }
  if (!e.change2logs.allocated()) e.change2logs.alloc_b(Bounds{0, kr});
}

// Marks the residual elements held at zero and may turn the residual form to "Original", so it
// must run after set_paraform and before the residual is transformed. It only sets flags: an
// element once marked stays held until alloc_1stime clears the array.
void fixresvars(bool report) {
  if (options.bestonly) return;
  const int32_t q = model.kkfit(0);
  const int32_t steps = std::max(1, model.rr_resteps);
  auto& fr = residualvars.fixres;
  // Looks up the number of record pairs for two traits, called with the larger trait number first.
  // A missing or shorter table reads as no pairs.
  auto pairs = [&](int32_t j, int32_t i) -> int32_t {
    const auto& c = combinations.pairs;
    if (!c.allocated() || j > c.ubound(1) || i > c.ubound(2)) return 0;
    return c(j, i);
  };
  bool note = false;
  for (int32_t s = 1; s <= steps; ++s) {
    estimates.mestep = s;
    if (is_diag(0)) {
      for (int32_t i = 1; i <= order_of(0); ++i) {
        const int32_t p = (s - 1) * order_of(0) + i;
        if (model.cov(p, 0) == 0.0) fr(p) = true;
        if (options.details) screen() << ff("fixres", i, i, static_cast<bool>(fr(p))) << '\n';
      }
      continue;
    }
    int32_t p = (s - 1) * q * (q + 1) / 2;
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = i; j <= q; ++j) {
        ++p;
        double& v = model.cov(p, 0);
        const int32_t c = pairs(j, i);
        if (i != j && options.randreg && combinations.rrmecovs0) {
          // the model has no residual covariances: a starting value other
          // than zero would take a parameter the vector has no slot for
          fr(p) = true;
          if (v != 0.0) {
            errl(1, ff("Residual covariance", i, j, " set to zero: no residual covariances between traits (\"MECOVS0\")"));
            write_errlines(1, 1, false);
            v = 0.0;
          }
        } else if (i != j && c == 0 && !options.siremodel) {
          fr(p) = true;
          v = 0.0;
        } else if (v == 0.0) {
          fr(p) = true;
          residualvars.fixres_start(p) = true;
          if (report) {
            errl(1, ff("Residual covariance specified as zero", i, j));
            errl(2, ff(" -> but non-zero pairs of records found", c));
            errl(3, ff(" -> Fixing cov. component at zero! NB: REML may be slow to converge"));
            errl(4, ff(held_zero_se_line));
            errl(5, ff(" -> Provide non-zero starting value if is not intended!"));
            write_errlines(1, 5, false);
          }
        }
        // A zero in the factor gives a zero covariance only if no earlier trait links the two.
        // With (2, 3) held and records pairing traits 1 and 3, covariance (2, 3) is l21 * l31 +
        // l22 * l32, which is not zero at l32 = 0. Parameters on the original scale can hold the
        // element itself, hence the change of form after the loops.
        if (!combinations.rrmecovs0 && fr(p) && i > 1)
          for (int32_t kk = 1; kk < i; ++kk)
            if (pairs(j, kk) > 0) note = true;
        if (options.details) screen() << ff("fixres", i, j, v, static_cast<bool>(fr(p)), c, note) << '\n';
      }
  }
  if (note && !options.force_chol) estimates.para_form(0) = "Original";
}

// Appends the parameters of matrix k to the vector behind position npar and moves npar on. For the
// residual it handles the one step named by estimates.mestep, which the caller has to set first.
// iparnos and jparnos are filled along the way as maps between parameter and element. Any form
// other than the three handled here adds nothing.
void transform_covs(int32_t k, int32_t& npar, bool first, bool given_order) {
  auto& e = estimates;
  auto& f = fixparameters;
  const int32_t q = order_of(k);
  const int32_t r = model.krfit(k);
  const int32_t t = k == 0 ? e.mestep : 1;
  const bool diag = is_diag(k);
  const char let = letters.aa[k];
  const int32_t nh = q * (q + 1) / 2;
  // Positions in model.cov are computed in 32 bits below, so a product of step and matrix size
  // that would wrap around has to stop here.
  if (!diag && static_cast<int64_t>(t) * nh > 2147483647LL) stop_tag("ihmii overflow");
  std::vector<double> a(nh, 0.0);
  // model.cov holds just the variances of a diagonal matrix, whereas the code below works on
  // packed storage. They are therefore spread to the diagonal places, which for q = 3 are 1, 4 and
  // 6, and the rest stays zero.
  if (diag) {
    const int32_t off = k == 0 ? (t - 1) * q : 0;
    for (int32_t i = 1; i <= q; ++i) a[ihmii(i, q) - 1] = model.cov(off + i, k);
  } else {
    for (int32_t p = 1; p <= nh; ++p) a[p - 1] = model.cov((t - 1) * nh + p, k);
  }
  auto at = [&](int32_t i, int32_t j) -> double& { return a[ihmssf(i, j, q) - 1]; };

  // Only runs that solve at the given values, without estimating, print the matrix with its
  // eigenvalues and test it for being nearly singular.
  if ((options.bluponly || options.solvitonly) && q > 1) {
    screen() << ff("Random effect no.", k) << '\n';
    auto eight = [&](const std::string& head, const std::vector<double>& v) {
      std::string line = head;
      for (size_t x = 0; x < v.size(); ++x) {
        if (x > 0 && x % 8 == 0) {
          screen() << line << '\n';
          line = std::string(head.size(), ' ');
        }
        line += edit_g(v[x], 14, 6);
      }
      screen() << line << '\n';
    };
    for (int32_t i = 1; i <= q; ++i) {
      std::vector<double> row;
      for (int32_t j = 1; j <= i; ++j) row.push_back(at(j, i));
      eight(fmt_i(i, 3), row);
    }
    std::vector<double> ev(q), vv(static_cast<size_t>(q) * q);
    double es = 0;
    int32_t ineg = 0;
    eigem(a.data(), ev.data(), numbers.zero, numbers.eigzer, es, q, vv.data(), q, ineg);
    eight(" Eigenvalues", ev);
    std::vector<double> pc(q);
    // Each eigenvalue as a percentage of es; a zero es prints zeros instead of dividing by it.
    for (int32_t i = 0; i < q; ++i) pc[i] = es != 0 ? 100.0 * ev[i] / es : 0.0;
    eight(" in %       ", pc);
    // the smallest eigenvalue within the fitted rank, relative to the scale
    // of the traits: a reduced-rank matrix has q - r zero eigenvalues of its own
    const std::vector<double> scale = row_scales(k, q);
    std::vector<double> rel(static_cast<size_t>(q));
    count_scaled_below(a.data(), scale.data(), q, numbers.eigzer, rel.data());
    // Picks the value at the fitted rank, so q = 4 and r = 2 reads the second one. The clamp keeps
    // the position valid if r is 0 or larger than q.
    const double small = rel[std::clamp(r, 1, q) - 1];
    if (small < numbers.eigzer) {
      screen() << " Smallest eigenvalue is close to zero!\n";
      if (small < numbers.zero) {
        errl(1, ff("Smallest eigenvalue too small for sensible analysis", small));
        errl(2, ff("Random effect no.", k));
        write_errlines(1, 2, true);
      }
      screen() << " Continue?\n";
      if (!options.batchrun) programmed_pause();
    }
  }

  const std::string form = e.para_form(k);
  // npar moves on before anything is stored, so record, fix_same_diag and the assignments after a
  // call all refer to the parameter just added.
  auto new_par = [&](double v, const std::string& name) {
    ++npar;
    e.parvec(npar) = v;
    e.parnames(npar) = name;
  };
  auto record = [&](int32_t i, int32_t j) {
    e.iparnos(1, npar) = k;
    e.iparnos(2, npar) = i;
    e.iparnos(3, npar) = j;
    e.iparnos(4, npar) = t;
  };
  // Fixing has priority: a variance marked both as fixed and as equal to another is only entered
  // as fixed.
  auto fix_same_diag = [&](int32_t i) {
    if (fixed_rand(k) && fix_iv(i, k) > 0) f.fixcovparm(npar) = true;
    else if (f.same_ivarno.allocated() && same_rand(k) && same_iv(i, k) > 0) f.samecovparm(npar) = true;
  };
  auto same_line = [&] {
    std::string s = ff("samerand", k);
    for (int64_t x = f.samerand.lbound(1); x <= f.samerand.ubound(1); ++x) s += ff(static_cast<bool>(f.samerand(x)));
    if (f.same_ivarno.allocated())
      for (int64_t x = f.same_ivarno.lbound(1); x <= f.same_ivarno.ubound(1); ++x) s += ff(f.same_ivarno(x, k));
    screen() << s << '\n';
  };

  if (form == "Variance" || form == "Cholesky") {
    if (diag) {
      // One variance below a quarter of its scale switches the whole effect to log diagonals. This
      // takes a loop of its own, because the decision has to stand before the first parameter is
      // written; otherwise one matrix would mix the two scales.
      for (int32_t i = 1; i <= q; ++i)
        if (at(i, i) < 0.25 * row_scale(k, i) && !options.nologdiags) e.logdiagonals(k) = 1;
      for (int32_t i = 1; i <= q; ++i) {
        double v = at(i, i);
        // The floor is relative to the scale of the trait and keeps the square root and logarithm
        // below finite for a zero or negative variance.
        if (v < numbers.zero * row_scale(k, i)) {
          v = numbers.zero * row_scale(k, i);
          op_zero(k, i);
        }
        double x = std::sqrt(v);
        new_par(0.0, pname("CHOL", let, i, i));
        // with log diagonals suspended the vector is on the natural scale
        if (e.logdiagonals(k) && !options.nologdiags) {
          // The parameter is the log of the standard deviation, not of the variance: a variance of
          // 0.04 gives log 0.2, about -1.609. parlogs records the scale for this parameter.
          x = std::log(x);
          e.parlogs(npar) = true;
        }
        e.parvec(npar) = x;
        record(i, i);
        e.jparnos(i, i, k, t) = npar;
        fix_same_diag(i);
      }
      return;
    }
    bool replaced = false, stopped = false;
    // A residual with elements held at zero keeps the natural order: there
    // the factor entry of such an element is zero itself (the pattern that
    // would not give this turned the form to "Original"), so the element and
    // its parameter are held together.
    bool held = false;
    for (int32_t i = 1; k == 0 && i <= q; ++i)
      for (int32_t j = i + 1; j <= q; ++j) held = held || res_fixed(i, j, t);
    const std::vector<double> scale = row_scales(k, q);
    // Replaces a by its factor and sets the pivot order in estimates.index, which the loop below
    // reads. Pivoting is allowed only if no element is held at zero and the caller has not asked
    // for the given order.
    cholesky(a.data(), numbers.psmall * floor_depth(k), q, r, npar, k, first, !held && !given_order, replaced,
             stopped, scale.data());
    const int32_t o = k == 0 ? (t - 1) * q : 0;
    bool said_same = false;
    // Only the first r pivoted rows are parameters, which gives the r * (2q - r + 1) / 2 entries
    // set_nparms counted. Elements are fetched through the index, as the factor stays in the
    // places of the original traits.
    for (int32_t i = 1; i <= r; ++i)
      for (int32_t j = i; j <= q; ++j) {
        if (is_peq(k) && !repeated(i) && !repeated(j)) continue;
        const double v = at(e.index(o + i, k), e.index(o + j, k));
        // set_nparms gives these covariances no place in the vector. fixresvars has set them to
        // zero before, so their factor entries are zero and are passed over here.
        if (rr_nocov(k) && i != j && v == 0.0) continue;
        new_par(v, rr_res(k) ? pname("COVS", 'Z', i, j, t) : pname("CHOL", let, i, j));
        record(i, j);
        // Both orders of row and column point to the same parameter, so a lookup need not sort its
        // positions.
        e.jparnos(i, j, k, t) = npar;
        e.jparnos(j, i, k, t) = npar;
        if (i == j && e.logdiagonals(k) && !options.nologdiags) e.parlogs(npar) = true;
        if (fixed_rand(k)) {
          // For a full matrix only fixing it as a whole is supported, marked by a negative entry
          // in row 0. Factor entries mix several covariances, so a single element has no parameter
          // of its own to hold.
          if (fix_iv(0, k) < 0) {
            f.fixcovparm(npar) = true;
            e.notfixed(npar) = false;
          } else {
            screen() << " partial fixing for non-diagonal matrix\n";
            tvn_notyet();
          }
        } else if (same_rand(k)) {
          if (!said_same) same_line();
          said_same = true;
          if (same_iv(0, k) < 0) {
            f.samecovparm(npar) = true;
            e.notsame(npar) = false;
          } else {
            screen() << " same var for non-diagonal matrix\n";
            tvn_notyet();
          }
        }
      }
    return;
  }

  if (form == "Original") {
    // Variances enter the vector as they are, raised to the same relative floor as in the factor
    // forms but with neither root nor logarithm.
    if (diag) {
      for (int32_t i = 1; i <= q; ++i) {
        double v = at(i, i);
        if (v < numbers.zero * row_scale(k, i)) {
          v = numbers.zero * row_scale(k, i);
          op_zero(k, i);
        }
        new_par(v, pname("COVS", let, i, i));
        // mapped like the other forms: the derivative code finds its element
        record(i, i);
        e.jparnos(i, i, k, t) = npar;
        fix_same_diag(i);
      }
      return;
    }
    // The factorisation runs on a copy, so that a keeps the covariances that become the
    // parameters.
    std::vector<double> b = a;
    bool replaced = false, stopped = false;
    const std::vector<double> scale = row_scales(k, q);
    cholesky(b.data(), numbers.psmall, q, r, npar, k, false, true, replaced, stopped, scale.data());
    const int32_t o = k == 0 ? (t - 1) * q : 0;
    // The factorisation may have pivoted the rows. Parameters on this scale belong to the elements
    // in natural order, so the index is put back before it is used to map them.
    for (int32_t i = 1; i <= q; ++i) e.index(o + i, k) = i;
    for (int32_t i = 1; i <= q; ++i)
      for (int32_t j = i; j <= q; ++j) {
        const double v = at(i, j);
        if (rr_nocov(k) && i != j && v == 0.0) continue;
        new_par(v, rr_res(k) ? pname("COVS", 'Z', i, j, t) : pname("COVS", let, i, j));
        record(i, j);
        const bool resfix = k == 0 && res_fixed(i, j, t);
        // The residual may be partly fixed in this form, since one parameter is one covariance:
        // without the mark for the whole matrix just the elements held at zero are fixed. For
        // another random effect partial fixing ends the run as not available.
        if (fixed_rand(k)) {
          if (fix_iv(0, k) < 0) f.fixcovparm(npar) = true;
          else if (k > 0) {
            screen() << " partial fixing for non-diagonal matrix\n";
            tvn_notyet();
          } else if (resfix) {
            f.fixcovparm(npar) = true;
          }
        } else if (resfix) {
          f.fixcovparm(npar) = true;
        }
        if (same_rand(k)) {
          if (!f.same_ivarno.allocated()) {
            screen() << " same_ivarno not allocated\n";
            tvn_notyet();
          }
          if (same_iv(0, k) < 0) f.samecovparm(npar) = true;
          else {
            screen() << " partial same for non-diagonal matrix\n";
            tvn_notyet();
          }
        }
      }
  }
}

}  // namespace covs2parvec_detail

// Turns the model's covariance matrices into the parameter vector and lists the components. Forms
// and counts come first, then the arrays, then the transforms in the order residual, PEQ effect,
// other random effects, which the offsets in estimates rely on. With first set it also reads a
// stored best point if the run continues, keeps the starting matrices and writes the list of
// components.
void covs2parvec(bool first) {
  using namespace covs2parvec_detail;
  auto& e = estimates;
  const int32_t kr = numbers.krand;
  const int32_t steps = std::max(1, model.rr_resteps);
  set_paraform();
  set_nparms();
  // arrays of another size (the model's counts changed) are made anew
  if (first || !e.parvec.allocated() || e.parvec.size() != e.nparm || e.covvec.size() != e.nsigz ||
      e.index.extent(1) != numbers.mfit * steps || e.index.ubound(2) != kr)
    alloc_1stime();

  // Negative entries mark what has not been mapped yet. Effect and step are preset to 1 so that a
  // parameter which transform_covs never records still has valid numbers there.
  e.iparnos.fill(-999);
  for (int32_t p = 1; p <= e.nparm; ++p) {
    e.iparnos(1, p) = 1;
    e.iparnos(4, p) = 1;
  }
  e.jparnos.fill(-99);
  e.parlogs.fill(false);
  // The model's matrices as the first call left them are the run's starting
  // values: a vector made again from them before they are replaced (the
  // switch to another search, the start of EM iterates) treats their small
  // pivots as the first call did, so that every search starts from one point.
  const auto& c = model.cov;
  // The comparison is exact and covers the whole array; the sizes are compared first so that it
  // cannot run past the shorter one.
  const auto& sc = e.startcov;
  const bool start = first || (static_cast<int64_t>(sc.size()) == c.size() && std::equal(sc.begin(), sc.end(), c.data()));

  if (first && options.continew) {
    double xlike = 0;  // readbestpoint sets estimates.xbest itself when the file fits
    if (!readbestpoint(11, &e.covvec(1), xlike, true) && options.bestonly) {
      // the results at the stored best point need one
      errl(1, ff("Run option \"--best\": no best point of an earlier run to give results for"));
      errl(2, ff(" ... file \"" + rtrim(filenames.bestfile) + "\" is missing or cannot be read"));
      write_errlines(1, 2, true);
    }
  }

  // The natural order is the default that pivoting later overwrites. Each residual step numbers
  // its traits from 1 again: with q0 = 2, positions 3 and 4 hold 1 and 2.
  e.index.fill(0);
  const int32_t q0 = model.kkfit(0);
  for (int32_t t = 1; t <= steps; ++t)
    for (int32_t i = 1; i <= q0; ++i) e.index((t - 1) * q0 + i, 0) = i;
  for (int32_t k = 1; k <= kr; ++k)
    for (int32_t i = 1; i <= model.kkfit(k); ++i) e.index(i, k) = i;
  e.notfixed.fill(true);
  e.notsame.fill(true);
  e.parvec.fill(-999.0);

  int32_t npar = 0;
  if (e.para_form(0) != "CanonDec") {
    residualvars.res_identity = false;
    fixresvars(first);
    if (!rr_fun(0)) {
      if (steps == 1) {
        e.mestep = 1;
        transform_covs(0, npar, start);
      } else {
        // The transforms may change model.cov as they go, so the values are saved before the first
        // step and a second pass can start from the same point.
        const int64_t nres = model.cov.ubound(1) - model.cov.lbound(1) + 1;
        std::vector<double> copy(static_cast<size_t>(nres));
        for (int64_t p = 0; p < nres; ++p) copy[p] = model.cov(model.cov.lbound(1) + p, 0);
        bool have_copy = true;
        for (int32_t s = 1; s <= steps; ++s) {
          e.mestep = s;
          transform_covs(0, npar, start);
          // The log-diagonal flag is shared by all residual steps, so steps already written on the
          // natural scale have to be redone. Setting s to 0 makes the loop go on at step 1, and
          // clearing have_copy allows one restart only. A flag already set on entry just repeats
          // the first step.
          if (e.logdiagonals(0) && have_copy) {
            // a later step switched to log diagonals: make all steps again
            for (int64_t p = 0; p < nres; ++p) model.cov(model.cov.lbound(1) + p, 0) = copy[p];
            have_copy = false;
            npar = 0;
            s = 0;
          }
        }
      }
    }
    // an element held at zero is a parameter held like a fixed one: no
    // derivatives, no row of the AI matrix, no step of any search
    for (int32_t p = 1; p <= e.nrparm1; ++p)
      if (res_param_fixed(p)) {
        e.notfixed(p) = false;
        fixparameters.fixcovparm(p) = true;
      }
    if (!options.randreg) {
      if (fixed_rand(0) && model.identity.allocated() && model.identity(0)) {
        screen() << " residual cov. matrix fixed at identity\n";
        residualvars.res_identity = true;
      }
    } else if (steps == 1 && numbers.nq == 1 && fixed_rand(0) && model.cov(1, 0) == 1.0) {
      // Random regression recognises the identity only for one trait and one step, with the
      // variance fixed and exactly 1.
      screen() << " residual cov. matrix fixed at identity\n";
      residualvars.res_identity = true;
    }
  }

  e.mestep = 1;
  if (residualvars.peq_model) {
    const int32_t kp = residualvars.krndpeq;
    const int32_t q = model.kkfit(kp);
    // These pairs have a place in the vector, so a zero would be taken into the factor as a real
    // starting value. On the first call it is replaced by 0.0001 in the model itself, with a
    // warning for each pair.
    if (first)
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = i; j <= q; ++j) {
          if (!repeated(i) && !repeated(j)) continue;
          double& v = model.cov(ihmssf(i, j, q), kp);
          if (v != 0.0) continue;
          v = 0.0001;
          errl(1, ff("PEQ effect: cov = 0 given but pairs of records available - pair", i, j, " - obs",
                     numbers.mxobs(i), numbers.mxobs(j)));
          errl(2, ff("--> setting cov = 1.d-4  -- it would be better to specify appropriate value"));
          write_errlines(1, 2, false);
        }
    transform_covs(kp, npar, start);
  }

  // With no random effect there is no form 1 to look at, so kr is tested first.
  if (kr == 0 || e.para_form(1) != "CanonDec") {
    for (int32_t k = 1; k <= kr; ++k)
      if (!is_peq(k)) transform_covs(k, npar, start);
    // The random effects own parameters ngdstrt + 1 to ngdend. With nrparm = 3 and nparm = 9 these
    // are 4 to 9, the bounds the derivative arrays of the inverses are sized by.
    e.nrderivs = e.ngdstrt = e.nrdend = e.nrparm;
    e.ngderivs = e.ngdend = e.nparm;
    e.npreres = options.randreg ? e.nrparm : 0;
    if (kr > 0) {
      auto& kp = e.kparnos;
      if (!kp.allocated() || kp.extent(1) != e.nparm)
        alloc_or_stop("alloc kparnos", [&] { kp.alloc(e.nparm, 2); });
      kp.fill(-9);
      for (int32_t j = 1; j <= kr; ++j) {
        const int32_t m = e.isamev.allocated() && j <= e.isamev.ubound(1) ? e.isamev(j) : -9;
        if (m <= 0) continue;
        for (int32_t p = 1; p <= e.nparm; ++p)
          if (e.iparnos(1, p) == j) kp(p, 1) = p;
        // Column 1 lists the parameters of effect j, column 2 the matching ones of effect m it is
        // tied to. If m has parameters 4 to 6 and j has 7 to 9, rows 7, 8 and 9 get 4, 5 and 6 in
        // column 2. An effect without a first parameter is passed over.
        int32_t o = e.jparnos(1, 1, j, 1);
        const int32_t p0 = e.jparnos(1, 1, m, 1);
        if (o < 1 || p0 < 1) continue;
        for (int32_t p = p0; p <= e.nparm; ++p)
          if (e.iparnos(1, p) == m && o <= e.nparm) kp(o++, 2) = p;
      }
      if (e.allsame)
        for (int32_t p = 1; p <= e.nparm; ++p) screen() << ff("kparnos", p, "k", kp(p, 1), kp(p, 2)) << '\n';
    }
  } else {
    // the canonical pair: first random effect with the residual, or with
    // the second random effect in random-regression analyses
    const int32_t last = options.randreg ? 2 : 1;
    // The decomposition treats two matrices jointly, so both must be full, of order mfit and of
    // full rank, and no random effect may be left over.
    const int32_t m = numbers.mfit;
    bool ok = kr == last;
    for (int32_t k = options.randreg ? 1 : 0; k <= last && ok && k <= kr; ++k)
      ok = model.kkfit(k) == m && model.krfit(k) == m && !is_diag(k);
    if (!ok) {
      // the canonical decomposition is one of a pair: with further random
      // effects they would have no parameters
      errl(1, ff(" \"CanonDec\" needs one pair of full covariance matrices of the same order"));
      errl(2, ff(options.randreg ? " ... the first two random effects, and no other random effect"
                                 : " ... the residual and one random effect, and no other random effect"));
      errl(3, ff(" ... fit such a pair, or choose a penalty that does not take the canonical decomposition"));
      write_errlines(1, 3, true);
    }
    // In random regression the residual keeps its own parameters at the front and the pair follows
    // them. Otherwise the residual belongs to the pair, so one range of nparm parameters serves
    // both the residual and the random-effect derivatives.
    if (options.randreg) {
      options.canrreg = true;
      e.npreres = e.nrderivs = e.nrdend = e.ngdstrt = e.nrparm;
      e.ngderivs = e.nparm - e.nrparm;
      e.ngdend = e.nparm;
    } else {
      e.npreres = e.ngdstrt = 0;
      e.nrderivs = e.nrdend = e.ngderivs = e.ngdend = e.nparm;
    }
    // The pair shares its parameters, so each effect is given the size of the joint block and the
    // entries of nnparm no longer add up to nparm.
    for (int32_t k = 0; k <= kr; ++k) e.nnparm(k) = e.nparm - e.ngdstrt;
    covs2canon();
  }

  // component names and values, in the order of covnames
  std::vector<double> vals;
  std::vector<bool> hasval;
  int32_t nc = 0;
  // Adds one component and stops if there are more than nsigz, the size of covnames. has tells
  // whether v is a real value; derived components are entered by name only.
  auto comp = [&](const std::string& name, int32_t k, bool fixed, bool has, double v) {
    ++nc;
    if (nc > e.nsigz) stop_tag("covnames nsigz");
    e.covnames(nc) = name;
    if (fixed) fixparameters.fixcovcomp(nc) = true;
    vals.push_back(v);
    hasval.push_back(has);
  };
  auto matrix_comps = [&](int32_t k) {
    const int32_t q = order_of(k);
    const bool diag = is_diag(k);
    const bool fx = fixed_rand(k);
    const char let = letters.aa[k];
    const int32_t nst = k == 0 ? steps : 1;
    if (rr_fun(k)) return;
    for (int32_t t = 1; t <= nst; ++t)
      for (int32_t i = 1; i <= q; ++i)
        for (int32_t j = i; j <= q; ++j) {
          if (diag && j != i) continue;
          if (is_peq(k) && !repeated(i) && !repeated(j)) continue;
          const bool fixed = fx && (fix_iv(0, k) < 0 || (diag && fix_iv(i, k) > 0));
          // Values are read from the model's matrices and not from the vector, so the list shows
          // covariances on their natural scale whatever form the parameters have.
          const double v = diag ? model.cov((k == 0 ? (t - 1) * q : 0) + i, k)
                                : model.cov((t - 1) * q * (q + 1) / 2 + ihmssf(i, j, q), k);
          comp(rr_res(k) ? pname("COVS", 'Z', i, j, t) : pname("COVS", let, i, j), k, fixed, true, v);
        }
  };
  matrix_comps(0);
  if (residualvars.peq_model) matrix_comps(residualvars.krndpeq);
  for (int32_t k = 1; k <= kr; ++k)
    if (!is_peq(k)) matrix_comps(k);

  // Later calls only renew the vector and the component names above. The starting matrices are
  // stored after the transforms, so any change these made to model.cov is part of the starting
  // point compared with later.
  if (!first) return;
  e.startcov.assign(c.data(), c.data() + c.size());
  const bool phen = model.anal_type < 3 || options.poolcovs;
  if (phen) {
    // The phenotypic matrix takes the largest order among the random effects not marked in ksigam,
    // but never less than the number of traits.
    int32_t v = 0;
    for (int32_t k = 1; k <= kr; ++k)
      if (!(model.ksigam.allocated() && k <= model.ksigam.ubound(1) && model.ksigam(k)))
        v = std::max(v, model.kkfit(k));
    if (v < numbers.nq || kr == 0) {
      errl(1, ff("Dimension of phenotypic covariance matrix set to number of traits"));
      write_errlines(1, 1, false);
      v = numbers.nq;
    }
    // only as many as were counted into nsigz (none in random regression)
    if (nc + v * (v + 1) / 2 + usrdefcovs.naddsigs <= e.nsigz)
      for (int32_t i = 1; i <= v; ++i)
        for (int32_t j = i; j <= v; ++j)
          comp(padto("COVS T" + fmt_i(i, 2) + fmt_i(j, 2), 14), -1, false, false, 0.0);
  }
  for (int32_t u = 1; u <= usrdefcovs.naddsigs && nc < e.nsigz; ++u)
    comp(padto(usrdefcovs.addcovname(u), 14), -1, false, false, 0.0);

  // The component list goes to its file whether or not details are printed. Components without a
  // value, the phenotypic and user-defined ones, get their number and name alone.
  if (options.estimate) {
    TextOut out(filenames.covlstfile);
    if (options.details) screen() << " Covariances to be estimated & their starting values\n";
    for (int32_t c = 1; c <= nc; ++c) {
      std::string line = fmt_i(c, 4) + "  " + padto(e.covnames(c), 14);
      out << line << (hasval[c - 1] ? edit_g(vals[c - 1], 20, 8) : std::string()) << '\n';
      if (options.details) screen() << line << (hasval[c - 1] ? edit_g(vals[c - 1], 13, 6) : std::string()) << '\n';
    }
    out.close();
  }
  // The values shown are those of the vector itself; a T in the last column means the number is a
  // logarithm.
  if (options.verbose && !options.poolcovs && !options.solvitonly && !options.s1step && !options.s2step) {
    screen() << " Parameters to be estimated & their starting values\n";
    for (int32_t p = 1; p <= e.nparm; ++p)
      screen() << fmt_i(p, 5) << "  " << e.parnames(p) << edit_g(e.parvec(p), 20, 8) << ' '
               << (e.parlogs(p) ? 'T' : 'F') << '\n';
  }
}

}  // namespace tvn
