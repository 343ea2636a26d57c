// Approximate sampling covariances of the covariance components and of the
// linear functions of them, from the inverse of the average-information
// (AI) matrix: directly on the covariance scale for full-rank models, by
// the delta method from the Cholesky parameters for reduced-rank ones.
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/aifile.h"
#include "common/derivs.h"
#include "common/eigen.h"
#include "common/estimates.h"
#include "common/filenames.h"
#include "common/fixparameters.h"
#include "common/freefmt.h"
#include "common/freeread.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/units.h"
#include "covariance/param.h"
#include "output/estsum.h"

namespace tvn {

namespace {

// Largest difference between the log L of the AI matrix file and that of
// the best point: 0.01 in single precision.
const double logl_limit = static_cast<double>(0.01f);

// The approximation is given up: the reason on the screen and in the log;
// the run goes on without sampling errors.
void give_up(const std::string& why) {
  errl(1, ff("Approximation of sampling covariances failed"));
  errl(2, ff(why));
  write_errlines(1, 2, false);
}

// log L stored in "BestPoint" (-1e36 when it cannot be read); the components
// read with it go to scratch only.
double bestpoint_logl() {
  std::vector<double> scratch(static_cast<size_t>(std::max(estimates.nsigz, 1)));
  const double keep = estimates.xbest;
  const Array<double, 2> cov = model.cov;
  double lb = -1e36;
  readbestpoint(11, scratch.data(), lb, false);
  estimates.xbest = keep;
  model.cov = cov;
  return lb;
}

// Reads an AI matrix file: log L from line 1, then the n(n+1)/2 element
// lines into a (half-stored, each value at its row and column). False, with
// the reason given, when the file is missing, holds the second form or does
// not give every element once.
bool read_aifile(const std::string& name, int32_t n, std::vector<double>& a, double& logl) {
  AiFileReader in;
  if (in.open(name) != 0) {
    give_up("-> file \"" + name + "\" not found");
    return false;
  }
  if (!in.read_head() || in.has_heading()) {
    give_up(in.has_heading() ? "-> file \"" + name + "\" holds sampling covariances, not the AI matrix"
                             : "-> the first line of file \"" + name + "\" cannot be read");
    return false;
  }
  logl = in.logl();
  AiFault f;
  if (!in.read_elements(n, a, f)) {
    const int64_t ne = static_cast<int64_t>(n) * (n + 1) / 2;
    if (f.kind == AiFault::Kind::unreadable)
      give_up("-> file \"" + name + "\" holds " + std::to_string(f.read) + " of the " + std::to_string(ne) +
              " elements of the AI matrix");
    else
      give_up("-> file \"" + name + "\": element" + ff(f.i, f.j) +
              (f.kind == AiFault::Kind::twice ? " given twice" : " outside the matrix of order" + ff(n)));
    return false;
  }
  return true;
}

bool held(int32_t a) {
  const auto& f = fixparameters.fixcovparm;
  return f.allocated() && a >= 1 && a <= f.ubound() && f(a);
}

bool logl_agrees(double lb, double la) {
  if (std::abs(lb - la) <= logl_limit) return true;
  give_up("-> discrepancy in log L too big" + ff(lb, la));
  return false;
}

// Element (x, y) of matrix k and step t that slot a of the AI matrix stands
// for; false when the slot map does not give one. The AI matrix of a
// full-rank model is on the covariance scale with its elements in the
// natural order of each matrix: slot a of a Cholesky factor (row and column
// in pivot order) and slot a of the covariance matrix carry the same
// (row, column) numbers, so the pivot order is not applied here.
bool slot_element(int32_t a, int32_t& k, int32_t& x, int32_t& y, int32_t& t) {
  const auto& e = estimates;
  if (!e.iparnos.allocated() || a > e.iparnos.extent(2)) return false;
  k = e.iparnos(1, a);
  x = e.iparnos(2, a);
  y = e.iparnos(3, a);
  t = e.iparnos(4, a);
  if (k < 0 || k > numbers.krand || x < 1 || y < 1 || t < 1) return false;
  const std::string form = rtrim(e.para_form(k));
  return form == "Original" || comp_diagonal(k) || form == "Variance" || form == "Cholesky";
}

// Position in the component vector of each parameter slot of a full-rank
// model, whose AI matrix is on the covariance scale: through the slot map,
// else slot a is component a.
std::vector<int32_t> slot_positions(const component_index& idx) {
  const int32_t p = estimates.nparm;
  std::vector<int32_t> pos(static_cast<size_t>(p) + 1, 0);
  std::vector<bool> taken(static_cast<size_t>(estimates.nsigs) + 1, false);
  bool mapped = true;
  for (int32_t a = 1; a <= p && mapped; ++a) {
    int32_t k = 0, x = 0, y = 0, t = 0;
    mapped = slot_element(a, k, x, y, t);
    if (mapped) pos[a] = idx.position(k, x, y, t);
    mapped = mapped && pos[a] >= 1 && !taken[pos[a]];
    if (mapped) taken[pos[a]] = true;
  }
  if (!mapped) {
    if (p > estimates.nsigs) return {};
    for (int32_t a = 1; a <= p; ++a) pos[a] = a;
  }
  return pos;
}

void full_rank(const component_index& idx) {
  const int32_t p = estimates.nparm;
  const int64_t ne = static_cast<int64_t>(p) * (p + 1) / 2;
  std::vector<double> a;
  if (!options.readaipars) {
    if (!derivs.devl2.allocated() || derivs.devl2.size() < ne) {
      give_up("-> no average-information matrix at the end of the estimation");
      return;
    }
    a.resize(static_cast<size_t>(ne));
    for (int64_t e = 0; e < ne; ++e) a[static_cast<size_t>(e)] = -derivs.devl2(e + 1);
  } else {
    double la = 0;
    if (!read_aifile(rtrim(filenames.aicovsfile), p, a, la) || !logl_agrees(bestpoint_logl(), la)) return;
  }
  const std::vector<int32_t> pos = slot_positions(idx);
  if (pos.empty()) {
    give_up("-> the parameters do not match the covariance components");
    return;
  }
  // the components in the units of their traits' raw variances
  std::vector<double> units(static_cast<size_t>(p), 1.0);
  for (int32_t a1 = 1; a1 <= p; ++a1) {
    int32_t k = 0, x = 0, y = 0, t = 0;
    if (slot_element(a1, k, x, y, t)) units[a1 - 1] = std::sqrt(row_scale(k, x) * row_scale(k, y));
  }
  const info_inverse_t inv = invert_information(a.data(), p, units);
  for (int32_t i = 1; i <= p; ++i)
    for (int32_t j = i; j <= p; ++j)
      derivs.hess2(pos[i], pos[j]) = derivs.hess2(pos[j], pos[i]) = inv.cov[static_cast<size_t>(j - 1) * p + (i - 1)];
  // components without information, or a variance at its bound (and any
  // component held at zero), have no sampling error, nor has any function
  // of them
  for (int32_t i = 1; i <= p; ++i) {
    int32_t k = 0, x = 0, y = 0, t = 0;
    const bool bound = held_at_zero(i) || (slot_element(i, k, x, y, t) && x == y && variance_at_floor(k, x, t));
    if (!bound && !(inv.null[i - 1] && !held(i))) continue;
    for (int32_t j = 1; j <= p; ++j) derivs.hess2(pos[i], pos[j]) = derivs.hess2(pos[j], pos[i]) = not_available();
  }
  options.serrors = true;
}

// Jacobian row of a component with respect to the stored parameters.
using jrow_t = std::map<int32_t, double>;

std::vector<jrow_t> jacobian(const component_index& idx) {
  const auto& e = estimates;
  const int32_t p = e.nparm;
  if (!e.iparnos.allocated() || e.iparnos.extent(2) < p || !e.parlogs.allocated() || e.parlogs.size() < p) return {};
  auto theta = [&](int32_t a) { return e.parlogs(a) ? std::exp(e.parvec(a)) : e.parvec(a); };
  // a factor of the derivative for a parameter held on the log scale
  auto scale = [&](int32_t a) { return e.parlogs(a) ? theta(a) : 1.0; };
  // parameters of each element of a Cholesky factor L (row in pivot order,
  // column) and of each element of a residual held as it stands
  std::map<std::tuple<int32_t, int32_t, int32_t, int32_t>, int32_t> lpar, opar;
  for (int32_t a = 1; a <= p; ++a) {
    const int32_t k = e.iparnos(1, a), i = e.iparnos(2, a), j = e.iparnos(3, a), t = e.iparnos(4, a);
    if (k < 0 || k > numbers.krand || i < 1 || j < 1) continue;
    const std::string form = rtrim(e.para_form(k));
    if (form == "Cholesky") lpar[{k, t, j, i}] = a;  // U(i, j) = L(j, i)
    else if (form == "Original" && k == 0) opar[{k, t, std::min(i, j), std::max(i, j)}] = a;
  }
  auto pivot_row = [&](int32_t k, int32_t t, int32_t x) {
    if (comp_diagonal(k)) return x;
    const int32_t n = comp_order(k), o = k == 0 ? (t - 1) * n : 0;
    for (int32_t r = 1; r <= n; ++r)
      if (e.index(o + r, k) == x) return r;
    return 0;
  };
  auto param = [](const auto& m, int32_t k, int32_t t, int32_t r, int32_t c) {
    const auto it = m.find({k, t, r, c});
    return it == m.end() ? 0 : it->second;
  };
  std::vector<jrow_t> rows(idx.list().size());
  for (size_t d = 0; d < rows.size(); ++d) {
    const component_t& c = idx.list()[d];
    const std::string form = rtrim(e.para_form(c.k));
    jrow_t& row = rows[d];
    if (form == "Original" && c.k == 0) {
      const int32_t a = param(opar, 0, c.t, c.i, c.j);
      if (a > 0) row[a] = 1.0;
      continue;
    }
    if (form != "Cholesky") continue;
    const int32_t px = pivot_row(c.k, c.t, c.i), py = pivot_row(c.k, c.t, c.j);
    for (int32_t col = 1; col <= comp_order(c.k) && px > 0 && py > 0; ++col) {
      const int32_t a = param(lpar, c.k, c.t, px, col), b = param(lpar, c.k, c.t, py, col);
      if (a <= 0 || b <= 0) continue;
      // the component is the sum of the products of the pairs' parameters
      row[a] += theta(b) * scale(a);
      row[b] += theta(a) * scale(b);
    }
  }
  return rows;
}

// The second form of "AvInfoCovs": the sampling covariances of the
// components, written whole.
void write_aicovs2(double la) {
  const int32_t s = estimates.nsigs;
  TextOut out(rtrim(filenames.aicovsfile));
  out << "#  Average information matrix: covariances\n" << ff(la, s) << '\n';
  for (int32_t i = 1; i <= s; ++i)
    for (int32_t j = i; j <= s; ++j) out << ff(i, j, derivs.hess2(i, j)) << '\n';
  out.close();
}

void reduced_rank(const component_index& idx) {
  const int32_t p = estimates.nparm;
  const double lb = bestpoint_logl();
  std::vector<double> a;
  double la = 0;
  if (!read_aifile(rtrim(filenames.aiparsfile), p, a, la) || !logl_agrees(lb, la)) return;
  if (p >= 65536) {
    errl(1, ff("Routine \"HALF2FULL\": dimension too large for integer*4 adressing"));
    errl(2, ff("    n = ", p, " limit is", 65535));
    write_errlines(1, 2, true);
  }
  std::vector<double> units(static_cast<size_t>(p));
  for (int32_t i = 1; i <= p; ++i) units[i - 1] = param_scale(i);
  info_inverse_t inv = invert_information(a.data(), p, units);
  // parameters without information, or at a bound, carry no sampling error
  // into the components made of them
  for (int32_t i = 1; i <= p; ++i) {
    if (!param_at_floor(i) && !(inv.null[i - 1] && !held(i))) continue;
    for (int32_t j = 1; j <= p; ++j)
      inv.cov[static_cast<size_t>(j - 1) * p + (i - 1)] = inv.cov[static_cast<size_t>(i - 1) * p + (j - 1)] =
          not_available();
  }
  if (rtrim(estimates.para_form(0)) == "Original" && estimates.logdiagonals(0)) {
    give_up("-> residual matrix held as it stands, with log-scale diagonals");
    return;
  }
  auto V = [&](int32_t i, int32_t j) { return inv.cov[static_cast<size_t>(j - 1) * p + (i - 1)]; };
  const std::vector<jrow_t> J = jacobian(idx);
  if (J.size() != idx.list().size()) {
    give_up("-> the parameters do not match the covariance components");
    return;
  }
  const int32_t s = estimates.nsigs;
  // J V, row by row, then its products with the rows of J
  std::vector<std::vector<double>> jv(static_cast<size_t>(s));
  for (int32_t m = 0; m < s; ++m) {
    if (J[m].empty()) continue;
    jv[m].assign(static_cast<size_t>(p) + 1, 0.0);
    for (const auto& [e, de] : J[m])
      for (int32_t b = 1; b <= p; ++b) jv[m][b] += de * V(e, b);
  }
  for (int32_t m1 = 0; m1 < s; ++m1)
    for (int32_t m2 = m1; m2 < s; ++m2) {
      if (jv[m1].empty() || J[m2].empty()) continue;
      double sum = 0;
      for (const auto& [b, db] : J[m2]) sum += jv[m1][b] * db;
      derivs.hess2(m1 + 1, m2 + 1) = derivs.hess2(m2 + 1, m1 + 1) = sum;
    }
  write_aicovs2(la);
  options.serrors = true;
}

}  // namespace

void approxai_covs() {
  const int32_t z = estimates.nsigz, m = numbers.mfit, kr = numbers.krand;
  auto& h = derivs.hess2;
  auto& map = derivs.cov2vec;
  // kept over calls: a penalised run writes the summary once per tuning factor
  if (!h.allocated() || h.extent(1) != z || h.extent(2) != z)
    alloc_or_stop("alloc hess2", [&] { h.alloc(z, z); });
  Mat<double> linfun;
  alloc_or_stop("alloc linfun", [&] {
    linfun.alloc(z, z);
    if (!map.allocated() || map.extent(1) != m || map.ubound(3) != kr + 1)
      map.alloc_b(Bounds{1, m}, Bounds{1, m}, Bounds{0, kr + 1});
  });
  options.serrors = false;
  h.fill(0.0);
  const component_index idx;
  if (options.principal) reduced_rank(idx);
  else full_rank(idx);
  if (!options.serrors) return;
  set_lin_funcs(linfun);
  if (estimates.nsigs < z) lin_func_covs(linfun);
}

}  // namespace tvn
