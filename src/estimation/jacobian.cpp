// Jacobian of the parameterisation: der1 = D J g, der2 = -(D J F J' D) with
// J(p,c) = d Sigma_c / d theta_p, D the derivative of exp for log-scale
// diagonals, g and F the gradient and AI matrix of the covariance elements;
// with the second-derivative terms der2 = -(D (J F J' + der22) D + diag(der1)
// on the log-scale diagonals).
#include "estimation/jacobian.h"

#include <algorithm>
#include <cmath>

#include "common/blasthreads.h"
#include "common/combinations.h"
#include "common/derivs.h"
#include "common/estimates.h"
#include "common/extlibs.h"
#include "common/freefmt.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/residualvars.h"

namespace tvn {

namespace {

// Without a table of diagonal flags, no matrix counts as diagonal.
bool is_diag(int32_t k) { return model.diagonal.allocated() && model.diagonal(k); }

// records of trait t on one subject at most (1 for traits beyond the table)
int32_t mxobs_of(int32_t t) {
  const auto& m = numbers.mxobs;
  return m.allocated() && t >= m.lbound() && t <= m.ubound() ? m(t) : 1;
}

// the residual matrix of a multi-trait random regression without residual covariances
bool rr_diag_res(int32_t k) { return k == 0 && options.randreg && combinations.rrmecovs0; }

// Guards slot numbers computed from matrix sizes before they index parvec, jmat or dvec; valid
// slots run from 1 to nparm.
void check_slot(int32_t p) {
  if (p < 1 || p > estimates.nparm) stop_tag("err jacob");
}

// pivot order of matrix k at residual step s
int32_t piv(int32_t k, int32_t s, int32_t a) {
  // Column 0 of index holds the residual orders step after step: with kkfit(0) = 3, the first
  // pivot of step 2 is in row 4. Other matrices have one order and ignore s.
  const int32_t o = k == 0 ? (s - 1) * model.kkfit(0) : 0;
  return estimates.index(o + a, k);
}

// matrices in the order of the slots, with their residual step
template <class F>
void for_each_matrix(F&& f) {
  // The residual matrix is visited at least once, then krndpeq if the model has it, then the rest
  // by number. The running offsets in the callers count slots in this order, so changing it would
  // shift parameters to other matrices.
  for (int32_t s = 1; s <= std::max(1, model.rr_resteps); ++s) f(0, s);
  if (residualvars.peq_model) f(residualvars.krndpeq, 1);
  for (int32_t k = 1; k <= numbers.krand; ++k)
    if (k != residualvars.krndpeq) f(k, 1);
}

[[noreturn]] void half2full_limit(int32_t n) {
  // n(n+1)/2 is 2147450880 for n = 65535, which still fits a signed 32-bit integer; for 65536 it
  // is 2147516416, which does not.
  errl(1, ff("Routine \"HALF2FULL\": dimension too large for integer*4 adressing"));
  errl(2, ff("    n = ", n, " limit is", 65535));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

// full n x n (column-major) from half-stored
std::vector<double> half2full(const Vec<double>& h, int32_t n) {
  std::vector<double> f(static_cast<size_t>(n) * n);
  // Each stored element is written to (i,j) and (j,i), so the result is exactly symmetric.
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j)
      f[(j - 1) * static_cast<size_t>(n) + i - 1] = f[(i - 1) * static_cast<size_t>(n) + j - 1] =
          h(ihmssf(i, j, n));
  return f;
}

// c = a b' or a b (n x n, column-major)
std::vector<double> product(const std::vector<double>& a, const std::vector<double>& b, int32_t n,
                            bool btrans) {
  std::vector<double> c(static_cast<size_t>(n) * n, 0.0);
  // dgemm requires leading dimensions of at least 1, so an empty product returns before the call.
  if (n == 0) return c;
  const double one = 1, zero = 0;
  const blas_one_thread one_thread;  // the library's threads would change the sums
  // The two trailing ones are the hidden lengths of the character arguments in the Fortran calling
  // convention.
  dgemm_("N", btrans ? "T" : "N", &n, &n, &n, &one, a.data(), &n, b.data(), &n, &zero, c.data(), &n,
         1, 1);
  return c;
}

// S F S' into the upper triangle of out
void sandwich(const std::vector<double>& s, const std::vector<double>& f, int32_t n, Vec<double>& out) {
  // Forms S F first and then multiplies by S'. Since F is symmetric the result is too, so storing
  // the upper triangle loses nothing.
  const std::vector<double> t = product(product(s, f, n, false), s, n, true);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) out(ihmssf(i, j, n)) = t[(j - 1) * static_cast<size_t>(n) + i - 1];
}

// Method "spsjacob": rows of the Jacobian of matrix k from its structure.
struct structural {
  bool second;
  // Offsets chosen so that ivrow[r] plus a column gives the slot, with rows and columns numbered
  // through all matrices. Two full 2 x 2 matrices get offsets 0, 1, 1, 2: element (3,3) is slot 1
  // + 3 = 4 and (4,4) is slot 2 + 4 = 6.
  std::vector<int32_t> ivrow;  // (1..nparm) row offsets
  // f counts the matrix rows and c the parameter slots already passed. Both advance at the end of
  // matrix(), so its calls must follow the order used to build ivrow.
  int32_t f = 0, c = 0;
  Mat<double>& jmat;
  Vec<double>& dvec;
  const estimates_t& e;
  derivs_t& d;

  structural(bool sec, Mat<double>& j, Vec<double>& dv, const estimates_t& es, derivs_t& dr)
      : second(sec), jmat(j), dvec(dv), e(es), d(dr) {
    const int32_t np = e.nparm;
    ivrow.assign(static_cast<size_t>(np) + 2, 0);
    int32_t o = 0, rows = 0;
    auto row = [&](int32_t r) -> int32_t& {
      if (r < 1 || r > np + 1) stop_tag("err jacob");
      return ivrow[r];
    };
    for_each_matrix([&](int32_t k, int32_t) {
      const int32_t n = model.kkfit(k);
      if (is_diag(k) || rr_diag_res(k)) {
        // A diagonal matrix has one slot per row, so all its rows share one offset and the column
        // alone moves the slot on.
        for (int32_t a = 1; a <= n; ++a) row(rows + a) = o;
      } else if (n >= 1) {
        row(rows + 1) = o;
        for (int32_t a = 1; a <= n - 1; ++a) row(rows + a + 1) = row(rows + a) + n - a;
        o += n * (n - 1) / 2;
      }
      rows += n;
    });
  }
  // r must not exceed the column, because only the upper triangle has slots.
  int32_t slot(int32_t r, int32_t add) const {
    const int32_t p = ivrow.at(static_cast<size_t>(r)) + add;
    check_slot(p);
    return p;
  }

  void matrix(int32_t k, int32_t s) {
    const int32_t n = model.kkfit(k), np = e.nparm;
    const bool peq = k == residualvars.krndpeq;
    const bool diagonal = is_diag(k) || rr_diag_res(k);
    const int32_t npar = diagonal ? n : model.krfit(k) * (2 * n - model.krfit(k) + 1) / 2;
    // In any other form the parameters are the covariance elements themselves, so their block of
    // the Jacobian is the identity.
    if (e.para_form(k) != "Variance") {
      for (int32_t p = c + 1; p <= c + npar; ++p) {
        check_slot(p);
        jmat(p, p) = 1;
      }
    } else if (diagonal) {
      for (int32_t i = 1; i <= n; ++i) {
        if (peq && i > numbers.nq_repeats) continue;
        const int32_t m = slot(f + i, f + i);
        // The variance is the square of the parameter m, so its first derivative is 2m and its
        // second is 2, which weights the gradient in der22.
        jmat(m, m) += 2 * e.parvec(m);
        if (second) d.der22(ihmii(m, np)) += 2 * d.devl1(m);
        if (e.logdiagonals(k)) dvec(m) = e.parvec(m);
      }
    } else {
      for (int32_t i = 1; i <= n; ++i) {
        if (peq && i > numbers.nq_repeats) continue;
        // Pivoting: row i of the Cholesky factor belongs to row piv(i) of the covariance matrix.
        // li and lj therefore locate the covariance element q, while the factor elements below are
        // addressed by unpivoted i, j and t.
        const int32_t li = f + piv(k, s, i);
        int32_t q = 0;
        for (int32_t j = 1; j <= std::min(model.krfit(k), i); ++j) {
          const int32_t lj = f + piv(k, s, j);
          q = slot(std::min(li, lj), std::max(li, lj));
          // Product rule on Sigma(i,j) = sum over t of L(i,t) L(j,t), with L(i,t) kept in slot
          // (t,i). For L = (2; 3, 1) without pivoting, Sigma(2,1) = 2 * 3 gives derivatives 3 and
          // 2 for slots 1 and 2. For i = j both additions hit the same entry, giving the 2L of a
          // square.
          for (int32_t t = 1; t <= j; ++t) {
            const int32_t y = slot(f + t, f + i), x = slot(f + t, f + j);
            jmat(y, q) += e.parvec(x);
            jmat(x, q) += e.parvec(y);
            // The second derivative of L(i,t) L(j,t) is 1 for two different parameters and 2 for a
            // square; each pair is stored once.
            if (second) d.der22(ihmssf(y, x, np)) += (y == x ? 2 : 1) * d.devl1(q);
          }
          // The derivative of exp is exp itself, so the natural-scale diagonal serves as the scale
          // factor.
          if (j == i && e.logdiagonals(k)) dvec(q) = e.parvec(q);
        }
      }
    }
    c += npar;
    f += n;
  }
};

}  // namespace

void walk_param_slots(bool rr_filter, const std::function<void(int32_t k)>& on_matrix,
                      const std::function<void(int32_t k, int32_t p, bool diagonal)>& on_slot) {
  const int32_t peq = residualvars.krndpeq;
  auto rep = [](int32_t t) { return mxobs_of(t) >= 2; };
  // p advances only for elements that are parameters; skipped elements leave no gap in the
  // numbering.
  int32_t p = 0;
  for_each_matrix([&](int32_t k, int32_t) {
    on_matrix(k);
    const int32_t n = model.kkfit(k);
    if (is_diag(k)) {
      for (int32_t j = 1; j <= n; ++j) {
        // For two traits with at most 1 and 2 records and no krndpeq, a diagonal residual matrix
        // gives slot 1 to trait 2 and none to trait 1.
        const bool par = k == 0 ? !(peq == 0 && !rep(j)) : k == peq ? rep(j) : true;
        if (par) on_slot(k, ++p, true);
      }
      return;
    }
    // Only the first krfit rows carry parameters: rank 2 of a 3 x 3 matrix gives (1,1), (1,2),
    // (1,3), (2,2) and (2,3).
    for (int32_t i = 1; i <= model.krfit(k); ++i)
      for (int32_t j = i; j <= n; ++j) {
        bool par = true;
        if (k == 0)
          par = (peq != 0 || rep(i) || rep(j)) && (!rr_filter || !options.randreg || i == j || !combinations.rrmecovs0);
        else if (k == peq)
          par = rep(i) || rep(j);
        if (par) on_slot(k, ++p, i == j);
      }
  });
}

namespace jacob_detail {

std::vector<int32_t> trans_logdia(const std::string& mode) { return trans_logdia(mode, estimates); }

std::vector<int32_t> trans_logdia(const std::string& mode, estimates_t& e) {
  std::vector<int32_t> done;
  const bool tolog = mode == "LOG", toexp = !tolog && mode == "EXP";
  // An unknown mode leaves parvec unchanged and returns an empty list.
  if (!tolog && !toexp) return done;
  walk_param_slots(true, [](int32_t) {}, [&](int32_t k, int32_t p, bool diagonal) {
    if (!diagonal || !e.logdiagonals(k)) return;
    check_slot(p);
    // LOG needs positive diagonals. The slots changed are returned, so a caller can treat the same
    // parameters later.
    e.parvec(p) = tolog ? std::log(e.parvec(p)) : std::exp(e.parvec(p));
    done.push_back(p);
  });
  return done;
}

void get_newjacob(int32_t k, int32_t s, int32_t& c, Mat<double>& jmat, Vec<double>& dvec) {
  get_newjacob(k, s, c, jmat, dvec, estimates);
}

void get_newjacob(int32_t k, int32_t s, int32_t& c, Mat<double>& jmat, Vec<double>& dvec,
                  const estimates_t& e) {
  const int32_t n = model.kkfit(k);
  const bool diagonal = is_diag(k) || rr_diag_res(k);
  // For krndpeq the number of rows comes from nq_repeats instead of krfit, and so does the count d
  // by which c advances.
  const int32_t r = k == residualvars.krndpeq ? numbers.nq_repeats : model.krfit(k);
  const int32_t d = diagonal ? n : r * (2 * n - r + 1) / 2;
  for (int32_t p = c + 1; p <= c + d; ++p) {
    check_slot(p);
    // Catches a slot count that has drifted from the parameter table before derivatives land in
    // another matrix.
    if (e.iparnos(1, p) != k) stop_tag("err jacob");
    if (e.para_form(k) != "Variance") {
      jmat(p, p) = 1;
      continue;
    }
    if (diagonal) {
      jmat(p, p) = 2 * e.parvec(p);
    } else {
      const int32_t a = e.iparnos(2, p), b = e.iparnos(3, p);
      // p runs over the covariance elements here: (a,b) from the table, taken through the pivot
      // order, gives column q, while x and y are the factor elements whose product enters it. For
      // a = b, x equals y and the entry collects twice the parameter.
      const int32_t q = c + ihmssf(piv(k, s, a), piv(k, s, b), n);
      check_slot(q);
      for (int32_t t = 1; t <= std::min(a, b); ++t) {
        const int32_t x = c + ihmssf(b, t, n), y = c + ihmssf(a, t, n);
        check_slot(x);
        check_slot(y);
        jmat(x, q) += e.parvec(y);
        jmat(y, q) += e.parvec(x);
      }
    }
    // the scale of a log-scale diagonal: its value on the natural scale
    if (e.logdiagonals(k) && e.iparnos(2, p) == e.iparnos(3, p)) dvec(p) = e.parvec(p);
  }
  c += d;
}

}  // namespace jacob_detail

void jacob_var2chol(bool second, const std::string& method) { jacob_var2chol(second, method, estimates, derivs); }

// Reads devl1, devl2 and parvec and fills der1 and der2. parvec is on the natural scale while the
// Jacobian is built and goes back to the log scale before the return, so code in between must not
// expect log values.
void jacob_var2chol(bool second, const std::string& method, estimates_t& e, derivs_t& d) {
  const int32_t np = e.nparm, kr = numbers.krand;
  // a method that built no rows would give zero derivatives that look converged
  if (method != "newjacob" && method != "spsjacob") {
    errl(1, ff("Routine \"JACOB_VAR2CHOL\": unknown method for the Jacobian \"", method, "\""));
    errl(2, ff(" ... expected \"newjacob\" or \"spsjacob\""));
    write_errlines(1, 2, true);
  }
  int32_t nvar = 0;
  for (int32_t k = 0; k <= kr; ++k) nvar += e.para_form(k) == "Variance";
  if (nvar == 0) {
    for (int32_t p = 1; p <= np; ++p) d.der1(p) = d.devl1(p);
    // The counter has 64 bits because this branch returns before the limit on np is checked.
    for (int64_t i = 1; i <= static_cast<int64_t>(np) * (np + 1) / 2; ++i) d.der2(i) = -d.devl2(i);
    d.jdentity = true;
    return;
  }
  if (np > 65535) half2full_limit(np);  // before any n_p x n_p matrix is made
  // Only the structural method adds to der22, so second derivatives cannot come from "newjacob".
  if (second && method != "spsjacob") stop_tag("spsjacob");
  d.der1.fill(0.0);
  d.der2.fill(0.0);
  // der22 is built up by additions, so values left from an earlier call would otherwise be carried
  // in.
  d.der22.fill(0.0);
  d.jdentity = false;
  bool anylog = false;
  for (int32_t k = 0; k <= kr; ++k) anylog = anylog || e.logdiagonals(k);
  std::vector<int32_t> logpars;
  // Must come before the Jacobian is built, since its entries and dvec use the diagonals
  // themselves, not their logs.
  if (anylog) logpars = jacob_detail::trans_logdia("EXP", e);

  Mat<double> jmat(np, np);
  Vec<double> dvec(np);
  // Parameters not on the log scale keep the factor 1, so scaling by dvec leaves them unchanged.
  dvec.fill(1.0);
  if (method == "spsjacob") {
    structural sj(second, jmat, dvec, e, d);
    for_each_matrix([&](int32_t k, int32_t s) {
      e.mestep = s;
      sj.matrix(k, s);
    });
  } else {
    int32_t c = 0;
    for_each_matrix([&](int32_t k, int32_t s) {
      e.mestep = s;
      jacob_detail::get_newjacob(k, s, c, jmat, dvec, e);
    });
  }
  e.mestep = 1;

  // jm stays J, while sc becomes D J by scaling row p with dvec(p); column c belongs to a
  // covariance element.
  std::vector<double> jm(jmat.vec()), sc(jmat.vec());
  if (anylog)
    for (int32_t c = 0; c < np; ++c)
      for (int32_t p = 0; p < np; ++p) sc[static_cast<size_t>(c) * np + p] *= dvec(p + 1);
  for (int32_t p = 1; p <= np; ++p) {
    double z = 0;
    for (int32_t c = 1; c <= np; ++c) z += sc[(c - 1) * static_cast<size_t>(np) + p - 1] * d.devl1(c);
    d.der1(p) = z;
  }
  const std::vector<double> fmat = half2full(d.devl2, np);
  if (!second) {
    sandwich(sc, fmat, np, d.der2);
  } else {
    // Uses the unscaled J because der22 is on the natural scale too; the two are added first and
    // then scaled together by D on both sides.
    sandwich(jm, fmat, np, d.der2);
    for (int64_t i = 1; i <= d.der2.size(); ++i) d.der2(i) += d.der22(i);
    if (anylog) {
      std::vector<double> h = half2full(d.der2, np);
      for (int32_t j = 0; j < np; ++j)
        for (int32_t i = 0; i < np; ++i) h[static_cast<size_t>(j) * np + i] *= dvec(i + 1) * dvec(j + 1);
      for (int32_t i = 1; i <= np; ++i)
        for (int32_t j = i; j <= np; ++j) d.der2(ihmssf(i, j, np)) = h[(j - 1) * static_cast<size_t>(np) + i - 1];
      // Chain rule for x = log L: the second derivative is L² f'' + L f', and der1 already holds L
      // f'. With L = 2, f' = 3 and f'' = 5, scaling gives 20 and der1 adds 6, in all 26.
      for (int32_t p : logpars) d.der2(ihmii(p, np)) += d.der1(p);
    }
  }
  if (anylog) jacob_detail::trans_logdia("LOG", e);
  // The sign changes last, after all terms are summed, and matches the shortcut above that returns
  // -devl2; der1 keeps its sign.
  for (auto& v : d.der2) v = -v;
}

}  // namespace tvn
