// The one numbering of the component vector: covariance components, then
// phenotypic covariances, then user-defined weighted sums. Every writer of
// the summary and the sampling covariances find a component through it.
#include <algorithm>
#include <string>

#include "common/derivs.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/residualvars.h"
#include "common/units.h"
#include "common/usrdefcovs.h"
#include "output/estsum.h"

namespace tvn {

namespace {

// An unallocated vector or an index outside its bounds reads as false, so callers may ask about k
// = 0 or numbers.krand + 1 without testing the bounds themselves.
bool flag(const Vec<logical>& v, int32_t k) {
  return v.allocated() && k >= v.lbound() && k <= v.ubound() && v(k);
}
bool is_peq(int32_t k) { return residualvars.peq_model && k == residualvars.krndpeq; }
// The count is at least 1, so the residual matrix has a table for step 1 even when
// model.rr_resteps is 0.
int32_t residual_steps() { return options.randreg ? std::max(1, model.rr_resteps) : 1; }
// residual variances given as a function of the control variable have no components
bool residual_function() { return options.randreg && rtrim(model.rr_resvar) == "FUN"; }

// Appends the upper triangle of matrix k row by row. Only the first `rows` rows are listed, but
// each runs to the last column: with n = 3 and rows = 1 the list gains (1,1), (1,2) and (1,3). A
// diagonal matrix gives just (i,i).
void matrix_components(std::vector<component_t>& list, int32_t k, int32_t t, int32_t rows) {
  const int32_t n = comp_order(k);
  const bool diag = comp_diagonal(k);
  for (int32_t i = 1; i <= std::min(rows, n); ++i)
    for (int32_t j = i; j <= (diag ? i : n); ++j) list.push_back({k, i, j, t});
}

}  // namespace

// A matrix flagged in diagon1 counts as order 1 whatever kkfit holds. Loops over components and
// packed subscripts must take the order from here, or the positions no longer agree.
int32_t comp_order(int32_t k) { return flag(model.diagon1, k) ? 1 : model.kkfit(k); }
bool comp_diagonal(int32_t k) { return flag(model.diagonal, k) || flag(model.diagon1, k); }

std::vector<component_t> covariance_components() {
  std::vector<component_t> list;
  // The step is the outer loop, so all components of step 1 come before those of step 2. With
  // order 2 and two steps, positions 1 to 3 belong to step 1 and 4 to 6 to step 2.
  if (!residual_function())
    for (int32_t t = 1; t <= residual_steps(); ++t) matrix_components(list, 0, t, comp_order(0));
  // This matrix follows the residual directly, ahead of the matrices in the order of k, so the
  // loop below has to pass over it.
  if (residualvars.peq_model) matrix_components(list, residualvars.krndpeq, 1, numbers.nq_repeats);
  for (int32_t k = 1; k <= numbers.krand; ++k)
    if (!is_peq(k)) matrix_components(list, k, 1, comp_order(k));
  // Phenotypic positions start right after estimates.nsigs, so a list of any other length would
  // shift what every later position means.
  if (static_cast<int32_t>(list.size()) != estimates.nsigs) {
    errl(1, ff("Numbering of covariance components: found", static_cast<int32_t>(list.size()),
               "  expected", estimates.nsigs));
    write_errlines(1, 1, true);
  }
  return list;
}

// Inverts the list into a lookup: one packed table for each residual step, then one for each
// further matrix. With 3 steps the residual has tables 0 to 2, k = 1 has table 3 and k = 2 has
// table 4, as first_[2] = 3 + 2 - 1.
component_index::component_index() : list_(covariance_components()) {
  const int32_t steps = residual_steps();
  first_.assign(static_cast<size_t>(numbers.krand) + 1, 0);
  at_.resize(static_cast<size_t>(steps + numbers.krand));
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    first_[k] = k == 0 ? 0 : steps + k - 1;
    const int32_t n = comp_order(k);
    for (int32_t t = 1; t <= (k == 0 ? steps : 1); ++t)
      at_[first_[k] + t - 1].assign(static_cast<size_t>(n) * (n + 1) / 2, 0);
  }
  // Elements that are not in the list, such as the off-diagonals of a diagonal matrix, keep the 0
  // set above. Stored positions count from 1, so 0 can stand for "no component".
  for (size_t d = 0; d < list_.size(); ++d) {
    const component_t& c = list_[d];
    at_[first_[c.k] + c.t - 1][ihmssf(c.i, c.j, comp_order(c.k)) - 1] = static_cast<int32_t>(d) + 1;
  }
}

// Returns 0 both for subscripts out of range and for an element without a component. The range
// tests come before the table is read, and only k = 0 may have a step above 1.
int32_t component_index::position(int32_t k, int32_t i, int32_t j, int32_t t) const {
  if (k < 0 || k > numbers.krand) return 0;
  const int32_t n = comp_order(k);
  if (i < 1 || j < 1 || i > n || j > n || t < 1 || (k > 0 && t > 1) ||
      (k == 0 && t > residual_steps()))
    return 0;
  return at_[first_[k] + t - 1][ihmssf(i, j, n) - 1];
}

bool has_phen_positions() { return model.anal_type < 3; }

// With nsigs = 6 and two traits the phenotypic covariances take positions 7 to 9. The result is 0
// when the analysis has none, so callers must not use it as a subscript untested.
int32_t phen_position(int32_t i, int32_t j) {
  if (!has_phen_positions()) return 0;
  return estimates.nsigs + ihmssf(i, j, numbers.nq);
}

// Prints the whole of kqrun, one line per column, and then the failing k, row, trait and the
// number of traits, so that the bad entry can be found from the output.
void bad_row_trait(int32_t k, int32_t i, int32_t d) {
  const auto& q = model.kqrun;
  for (int64_t c = q.lbound(2); c <= q.ubound(2); ++c) {
    std::string l = ff("kqrum", static_cast<int32_t>(c));
    for (int64_t r = q.lbound(1); r <= q.ubound(1); ++r) l += ff_item(q(r, c));
    screen() << l << '\n';
  }
  screen() << ff(k, i, d, numbers.nq) << '\n';
  stop_tag("err get_iq");
}

// Maps row i of matrix k to its trait. The row number is itself the trait for the residual, and
// for a matrix of order nq that is not flagged in ksigam; otherwise kqrun decides.
int32_t row_trait(int32_t k, int32_t i) {
  int32_t d = i;
  const bool sigam = k >= 1 && flag(model.ksigam, k);
  // The test against numbers.krand stands before the read of kkfit(k), so k = krand + 1, the
  // phenotypic matrix, does not reach kkfit.
  if (k >= 1 && (sigam || k > numbers.krand || model.kkfit(k) != numbers.nq)) {
    const auto& q = model.kqrun;
    // A subscript beyond kqrun gives trait 0, which the range check below turns into a stop.
    d = q.allocated() && i <= q.ubound(1) && k <= q.ubound(2) ? q(i, k) : 0;
  }
  if (d < 1 || d > numbers.nq) bad_row_trait(k, i, d);
  return d;
}

// Lists which elements (u,v) of which matrix k add to phenotypic covariance (p,q), and with what
// weight. Both the phenotypic matrix and the coefficients of its sampling errors are built from
// this list, so the two agree.
std::vector<phen_term_t> phenotypic_terms() {
  std::vector<phen_term_t> terms;
  if (!has_phen_positions()) return terms;
  auto add = [&](int32_t k, int32_t u, int32_t v, double w) {
    // Rows need not be in trait order, so the pair is sorted to keep each term in the upper
    // triangle.
    const int32_t p = row_trait(k, u), q = row_trait(k, v);
    terms.push_back({std::min(p, q), std::max(p, q), k, u, v, w});
  };
  for (int32_t k = 0; k <= numbers.krand; ++k) {
    if (k >= 1 && flag(model.semiprnd, k)) continue;
    const int32_t n = comp_order(k);
    const bool diag = comp_diagonal(k);
    if (k >= 1 && flag(model.ksigam, k)) {
      // first effect, covariances between the two effects (half between
      // traits), second effect
      const int32_t m1 = model.nnq(k);
      for (int32_t u = 1; u <= n; ++u)
        for (int32_t v = u; v <= (diag ? u : n); ++v) {
          // With two traits and m1 = 2, rows 1 and 3 of trait 1 give weight 1 in phenotypic (1,1).
          // Rows 1 and 4, and rows 2 and 3, each join traits 1 and 2 and give 0.5 in (1,2), so
          // that covariance takes the average of the two.
          const bool cross = u <= m1 && v > m1;
          add(k, u, v, cross && row_trait(k, u) != row_trait(k, v) ? 0.5 : 1.0);
        }
      continue;
    }
    // Matches the rows listed by covariance_components, so no term refers to an element without a
    // position.
    const int32_t rows = is_peq(k) ? std::min(n, numbers.nq_repeats) : n;
    for (int32_t u = 1; u <= rows; ++u)
      for (int32_t v = u; v <= (diag ? u : n); ++v) add(k, u, v, 1.0);
  }
  return terms;
}

void check_usrdefs() {
  const auto& ud = usrdefcovs;
  const int32_t s = estimates.nsigs, z = estimates.nsigz, a = ud.naddsigs;
  const int32_t nphen = has_phen_positions() ? numbers.nq * (numbers.nq + 1) / 2 : 0;
  // positions a function may use: components, phenotypic covariances and
  // the weighted sums before position `before`
  auto exists = [&](int32_t n, int32_t before) {
    // Weighted sums fill the last `a` positions. With s = 6, nphen = 3, a = 2 and z = 11 they are
    // 10 and 11; the second sum (before = 11) may use 1 to 10, but not itself.
    return (n >= 1 && n <= s + nphen) || (n > z - a && n < before && n <= z);
  };
  auto str = [](int32_t v) { return std::to_string(v); };
  auto invalid = [&](const std::string& name, const std::string& what) {
    errl(1, ff(" invalid no. in definition of add. cov"));
    errl(2, ff("User-defined function \"" + rtrim(name) + "\": " + what));
    std::string l = " -> components are 1 to " + str(s);
    if (nphen > 0) l += ", phenotypic covariances " + str(s + 1) + " to " + str(s + nphen);
    if (a > 0) l += ", weighted sums " + str(z - a + 1) + " to " + str(z) + " (earlier ones only)";
    errl(3, ff(l));
    write_errlines(1, 3, true);
  };
  for (int32_t l = 1; l <= a; ++l) {
    // Element 0 of a column holds the number of terms and the elements after it the positions
    // used.
    const int32_t nt = ud.icovadd(0, l);
    if (nt < 0 || nt > ud.icovadd.ubound(1)) invalid(ud.addcovname(l), "number of terms " + str(nt));
    for (int32_t m = 1; m <= nt; ++m) {
      const int32_t n = ud.icovadd(m, l);
      if (!exists(n, z - a + l))
        invalid(ud.addcovname(l), "term " + str(m) + " names component " + str(n) + ", which does not exist");
    }
  }
  for (int32_t d = 1; d <= ud.naddgps; ++d) {
    const int32_t type = ud.igpadd(1, d);
    if (type != 1 && type != 2) invalid(ud.addgpname(d), "type " + str(type) + " is neither a ratio (1) nor a correlation (2)");
    // A ratio names two positions and a correlation three. The limit z + 1 admits every weighted
    // sum, because these functions take no position of their own in the vector.
    for (int32_t r = 2; r <= (type == 1 ? 3 : 4); ++r) {
      const int32_t n = ud.igpadd(r, d);
      if (!exists(n, z + 1)) invalid(ud.addgpname(d), "names component " + str(n) + ", which does not exist");
    }
  }
}

// Row x of linfun holds the weights that make function x out of the component vector. The map from
// matrix elements to positions is rebuilt in the same pass, with both triangles filled so that
// either order of subscripts works.
void set_lin_funcs(Mat<double>& linfun) {
  const int32_t s = estimates.nsigs, z = estimates.nsigz, a = usrdefcovs.naddsigs;
  const int32_t kr = numbers.krand;
  linfun.fill(0.0);
  derivs.cov2vec.fill(0);
  const component_index idx;
  auto& map = derivs.cov2vec;
  // every component is its own function; the residual steps of a random
  // regression have no place in the map of matrix elements
  for (int32_t d = 1; d <= s; ++d) {
    const component_t& c = idx.list()[d - 1];
    linfun(d, d) = 1.0;
    if (c.k == 0 && options.randreg) continue;
    map(c.i, c.j, c.k) = map(c.j, c.i, c.k) = d;
  }
  if (has_phen_positions()) {
    // The phenotypic matrix is stored as matrix kr + 1, where write_covmat looks it up.
    for (int32_t i = 1; i <= numbers.nq; ++i)
      for (int32_t j = i; j <= numbers.nq; ++j) map(i, j, kr + 1) = map(j, i, kr + 1) = phen_position(i, j);
    // For one trait with a residual and one random effect, s = 2 and row 3 gets a 1 in columns 1
    // and 2.
    for (const phen_term_t& t : phenotypic_terms())
      linfun(phen_position(t.p, t.q), idx.position(t.k, t.u, t.v)) = t.w;
  }
  // The definitions are checked before the loop below uses their entries as column numbers.
  check_usrdefs();
  for (int32_t l = 1; l <= a; ++l)
    for (int32_t m = 1; m <= usrdefcovs.icovadd(0, l); ++m)
      linfun(z - a + l, usrdefcovs.icovadd(m, l)) = usrdefcovs.fcovadd(m, l);
}

// Extends the sampling covariances of the components, which must already be in hess2, to all
// functions of them. For a sum of components 1 and 2 the variance becomes h(1,1) + 2 h(1,2) +
// h(2,2).
void lin_func_covs(const Mat<double>& linfun) {
  const int32_t s = estimates.nsigs, z = estimates.nsigz;
  auto& h = derivs.hess2;
  // the non-zero coefficients of each row
  std::vector<std::vector<std::pair<int32_t, double>>> row(static_cast<size_t>(z) + 1);
  for (int32_t x = 1; x <= z; ++x)
    for (int32_t c = 1; c <= z; ++c)
      if (linfun(x, c) != 0.0) row[x].push_back({c, linfun(x, c)});
  // rows in increasing position: a function may use the functions before it
  for (int32_t x = s + 1; x <= z; ++x)
    for (int32_t y = 1; y <= x; ++y) {
      // A component's own row holds the single pair (y, 1), so for y <= s this is just the
      // weighted sum of h(y,c) over the terms of x.
      double sum = 0;
      for (const auto& [c, wc] : row[x])
        for (const auto& [e, we] : row[y]) sum += wc * we * h(e, c);
      h(x, y) = h(y, x) = sum;
    }
}

}  // namespace tvn
