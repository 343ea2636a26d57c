// The subdomain operations of deflated conjugate gradients: restriction
// and expansion through the subdomain of every equation, the coarse matrix
// from the columns of A Z and its inverse, the projection and the final
// correction. Every sum runs in one fixed order of the equations, so the
// results do not depend on the thread count.
#include "solvers/deflation.h"

#include <algorithm>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/messages.h"

namespace tvn {

void defl_restrict(const std::vector<int32_t>& dom, int32_t ns, const double* x, double* u) {
  std::fill(u, u + ns, 0.0);
  const size_t n = dom.size();
  for (size_t e = 0; e < n; ++e)
    if (const int32_t j = dom[e]; j >= 0) u[j] += x[e];
}

void defl_expand(const std::vector<int32_t>& dom, const double* v, double* y) {
  const size_t n = dom.size();
  for (size_t e = 0; e < n; ++e) {
    const int32_t j = dom[e];
    y[e] = j >= 0 ? v[j] : 0.0;
  }
}

void defl_coarse(const std::vector<int32_t>& dom, deflated_t& D, int32_t every,
                 const std::function<void(int32_t)>& progress) {
  const int32_t m = D.nsubdom;
  const int64_t n = static_cast<int64_t>(dom.size());
  const int32_t step = every > 0 ? every : std::max(m, 1);
  for (int32_t c0 = 0; c0 < m; c0 += step) {
    const int32_t c1 = std::min(c0 + step, m);
    // column c of E: the sums of column c of CS over the subdomains up to c
#pragma omp parallel for schedule(static)
    for (int32_t c = c0; c < c1; ++c) {
      double* e = &D.scs(1, c + 1);
      std::fill(e, e + m, 0.0);
      const double* col = &D.cs(1, c + 1);
      for (int64_t i = 0; i < n; ++i)
        if (const int32_t j = dom[static_cast<size_t>(i)]; j >= 0 && j <= c) e[j] += col[i];
    }
    if (progress && every > 0) progress(c1);
  }
  for (int32_t c = 1; c <= m; ++c)
    for (int32_t i = 1; i < c; ++i) D.scs(c, i) = D.scs(i, c);
}

int defl_invert(deflated_t& D, std::string_view& routine) {
  const int m = D.nsubdom;
  int info = 0;
  const blas_one_thread one;
  routine = "DPOTRF";
  dpotrf_("U", &m, D.scs.data(), &m, &info, 1);
  if (info != 0) return info;
  routine = "DPOTRI";
  dpotri_("U", &m, D.scs.data(), &m, &info, 1);
  if (info != 0) return info;
  for (int32_t c = 1; c <= m; ++c)
    for (int32_t i = 1; i < c; ++i) D.scs(c, i) = D.scs(i, c);
  return 0;
}

namespace {

// q = SCS u
std::vector<double> coarse_solve(const deflated_t& D, const std::vector<double>& u) {
  const int m = D.nsubdom, inc = 1;
  const double one = 1.0, zero = 0.0;
  std::vector<double> q;
  alloc_or_stop("all qvec", [&] { q.assign(static_cast<size_t>(m), 0.0); });
  const blas_one_thread scope;
  dsymv_("L", &m, &one, D.scs.data(), &m, u.data(), &inc, &zero, q.data(), &inc, 1);
  return q;
}

}  // namespace

void defl_project(const std::vector<int32_t>& dom, const deflated_t& D, const double* x, double* y) {
  const int n = static_cast<int>(dom.size()), m = D.nsubdom;
  std::copy(x, x + n, y);
  if (m < 1) return;
  std::vector<double> u(static_cast<size_t>(m));
  defl_restrict(dom, m, x, u.data());
  const std::vector<double> q = coarse_solve(D, u);
  const int inc = 1;
  const double minus = -1.0, one = 1.0;
  const blas_one_thread scope;
  dgemv_("N", &n, &m, &minus, D.cs.data(), &n, q.data(), &inc, &one, y, &inc, 1);
}

void defl_correct(const std::vector<int32_t>& dom, const deflated_t& D, const double* b, double* x) {
  const int n = static_cast<int>(dom.size()), m = D.nsubdom;
  if (m < 1) return;
  std::vector<double> u(static_cast<size_t>(m));
  defl_restrict(dom, m, b, u.data());
  {
    const int inc = 1;
    const double minus = -1.0, one = 1.0;
    const blas_one_thread scope;
    dgemv_("T", &n, &m, &minus, D.cs.data(), &n, x, &inc, &one, u.data(), &inc, 1);
  }
  const std::vector<double> q = coarse_solve(D, u);
  std::vector<double> w(static_cast<size_t>(n));
  defl_expand(dom, q.data(), w.data());
  for (int e = 0; e < n; ++e) x[e] += w[static_cast<size_t>(e)];
}

}  // namespace tvn
