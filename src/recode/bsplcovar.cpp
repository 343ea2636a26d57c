// Covariance structures of the random coefficients of penalised splines:
// the matrix of a spline's option with its log determinant, kept in one
// record file per spline that every later pass reads.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/packed.h"
#include "common/ssplines.h"
#include "recode/covbases.h"

namespace tvn {

namespace {

// D'D of the k-th difference matrix D ((n-k) x n, rows of binomial
// coefficients with alternating signs), half-stored in a.
void difference_penalty(std::vector<double>& a, int32_t n, int32_t k) {
  std::vector<double> w(static_cast<size_t>(k) + 1);
  for (int32_t i = 0; i <= k; ++i) {
    double b = 1;
    for (int32_t j = 1; j <= i; ++j) b = b * (k - j + 1) / j;
    w[static_cast<size_t>(i)] = (i % 2 == 0 ? 1.0 : -1.0) * b;
  }
  // row r of D has w(0..k) in columns r..r+k
  for (int32_t r = 1; r <= n - k; ++r)
    for (int32_t p = 0; p <= k; ++p)
      for (int32_t q = p; q <= k; ++q)
        a[static_cast<size_t>(ihmssf(r + p, r + q, n) - 1)] +=
            w[static_cast<size_t>(p)] * w[static_cast<size_t>(q)];
}

[[noreturn]] void too_few(int32_t need, std::string_view opt) {
  errl(1, ff("Need at least ", std::to_string(need), " knots to fit ", opt));
  write_errlines(1, 1, true);
  throw tavrin_exit{1};  // not reached
}

}  // namespace

std::string bsplcovar_name(int32_t spline) {
  char nn[16];
  std::snprintf(nn, sizeof nn, "%02d", static_cast<int>(spline));
  return "bsplcovar" + padto(ssplines.bsplcov(spline), 3) + nn + ".bin";
}

void open_semip88(RecReader& r, int32_t spline, double& value) {
  r.open(bsplcovar_name(spline));
  if (!r.next()) {
    errl(1, ff("Covariance file of spline coefficients is empty : \"", r.name(), "\""));
    write_errlines(1, 1, true);
  }
  value = r.get<double>();
}

void open_semip88(RecWriter& w, int32_t spline) { w.open(bsplcovar_name(spline)); }

int32_t spline_penalty_rank(std::string_view covopt, int32_t n) {
  // D'D of the k-th differences has the rank n - k of D
  if (covopt == "DD1") return std::max(n - 1, 0);
  if (covopt == "DD2") return std::max(n - 2, 0);
  if (covopt == "CAN") return std::max(n, 0);
  return 0;
}

void bspline_covstruc(std::string_view covopt, int32_t spline, int32_t n) {
  const int64_t nn = n >= 1 ? int64_t{n} * (n + 1) / 2 : 0;
  std::vector<double> a;
  alloc_or_stop("all bbvar", [&] { a.assign(static_cast<size_t>(nn), 0.0); });
  double logdet = 0;
  if (covopt == "DD1") {
    if (n < 2) too_few(2, "DD1");
    difference_penalty(a, n, 1);
  } else if (covopt == "DD2") {
    // the Gram matrix D'D of the second differences; for n = 3 it is
    // (1 -2 1; -2 4 -2; 1 -2 1)
    if (n < 3) too_few(3, "DD2");
    difference_penalty(a, n, 2);
  } else if (covopt == "CAN") {
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j)
        a[static_cast<size_t>(ihmssf(i, j, n) - 1)] = 1.0 - static_cast<double>(j - i) / n;
    int32_t rank = 0;
    djvxhf(a.data(), logdet, numbers.zero, rank, n, false);
  }

  RecWriter w;
  open_semip88(w, spline);
  w.put(logdet);
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = i; j <= n; ++j) {
      const double v = a[static_cast<size_t>(ihmssf(i, j, n) - 1)];
      if (std::fabs(v) > 1e-12) w.put(i, j, v);
    }
  w.close();
}

}  // namespace tvn
