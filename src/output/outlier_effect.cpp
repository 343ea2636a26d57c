// Outlier statistics of the levels of a random effect: its relationship
// inverse read once into rows, the numerators G^-1 u-hat of all levels, and
// the variances T_ii of one level's coefficients.
#include <algorithm>
#include <string>
#include <vector>

#include "common/freefmt.h"
#include "common/geninverse.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/packed.h"
#include "output/outlier.h"
#include "output/outlier_work.h"

namespace tvn {

namespace {

// One element of a symmetric matrix, with a and b counted from 1. An off-diagonal element stands
// for both (a, b) and (b, a), so by_rows needs it from one triangle only; given twice it would be
// entered twice in each row.
struct Triple {
  int32_t a, b;
  double v;
};

// The rows of the symmetric matrix whose one triangle the elements give.
void by_rows(aom_relation_t& rel, const std::vector<Triple>& el) {
  // Counts the entries of each row, turns the counts into row starts, then fills. Elements (1,1),
  // (1,2), (2,2) with n = 2 give counts 2 and 2, first[1..3] = 1, 3, 5 and a total of 4. The
  // starts count from 1, hence the - 1 at every access.
  const size_t n = static_cast<size_t>(rel.nlev);
  std::vector<int64_t> count(n + 2, 0);
  for (const Triple& e : el) {
    ++count[static_cast<size_t>(e.a)];
    if (e.a != e.b) ++count[static_cast<size_t>(e.b)];
  }
  rel.first.assign(n + 2, 1);
  for (size_t l = 1; l <= n; ++l) rel.first[l + 1] = rel.first[l] + count[l];
  const size_t total = static_cast<size_t>(rel.first[n + 1] - 1);
  alloc_or_stop("alloc aom rows", [&] {
    rel.partner.resize(total);
    rel.value.resize(total);
  });
  // Write cursors, one per row, advanced in a copy because for_partners needs the starts in
  // rel.first unchanged. Partners stand in order of arrival, not sorted.
  std::vector<int64_t> at(rel.first.begin(), rel.first.end());
  const auto put = [&](int32_t l, int32_t m, double v) {
    const size_t p = static_cast<size_t>(at[static_cast<size_t>(l)]++ - 1);
    rel.partner[p] = m;
    rel.value[p] = v;
  };
  for (const Triple& e : el) {
    put(e.a, e.b, e.v);
    if (e.a != e.b) put(e.b, e.a, e.v);
  }
}

// Calls f(m, v) for every partner m of level l with value v (l itself with
// its diagonal element among them).
template <class F>
void for_partners(const aom_relation_t& rel, int32_t l, F&& f) {
  // With none of the three forms set, f is never called.
  if (rel.ide) {
    f(l, 1.0);
  } else if (rel.packed) {
    for (int32_t m = 1; m <= rel.nlev; ++m) {
      const double v = rel.packed[ihmssf(l, m, rel.nlev) - 1];
      if (v != 0.0) f(m, v);
    }
  } else if (!rel.first.empty()) {
    const size_t s = static_cast<size_t>(l);
    for (int64_t p = rel.first[s]; p < rel.first[s + 1]; ++p)
      f(rel.partner[static_cast<size_t>(p - 1)], rel.value[static_cast<size_t>(p - 1)]);
  }
}

// Equation of coefficient j of level m of effect k in the factor's
// numbering; 0 when it is not in the system.
int32_t position(int32_t k, int32_t q, int32_t m, int32_t j) {
  // With q = 2 and a start of 10, coefficient 1 of level 3 is equation 10 + 2 * 2 + 1 = 15. The
  // product is taken in 64 bits so that it cannot overflow before the bounds test.
  const int64_t old = int64_t{mudmap.rn_start(k)} + int64_t{q} * (m - 1) + j;
  if (old < orders.ieqnew.lbound() || old > orders.ieqnew.ubound()) return 0;
  return std::max(orders.ieqnew(old), 0);
}

}  // namespace

aom_relation_t aom_relation(int32_t k, const relsources_t& src) {
  aom_relation_t rel;
  rel.k = k;
  rel.code = rtrim(model.kovrnd(k));
  rel.nlev = levels.rn_nlev(k);
  if (rel.code == "IDE") {
    rel.ide = true;
    return rel;
  }
  const bool ped = rel.code == "NRM" || rel.code == "SEX";
  if (!ped && rel.code != "GIN") return rel;
  const geninverse_t& g = src.gin;
  if (!ped && g.gincore.allocated() && g.gincore(k) && g.ginno_den.allocated() && g.ginno_den(k) > 0) {
    // Only a pointer into the inverse held by src, not a copy: that storage must outlive rel.
    rel.packed = &g.ggincore(1, g.ginno_den(k));
    return rel;
  }
  std::vector<Triple> el;
  const auto sink = [&](int32_t a, int32_t b, double v) {
    // by_rows uses a and b as indices without a test of its own, so the range is checked here.
    if (a < 1 || a > rel.nlev || b < 1 || b > rel.nlev) {
      errl(1, ff("Relationship inverse of random effect", k, ": element of levels", a, b));
      errl(2, ff("      outside the", rel.nlev, " levels of the effect"));
      write_errlines(1, 2, true);
    }
    if (v != 0.0) el.push_back({a, b, v});
  };
  if (ped) nrm44(k, src, sink);
  else gin45(k, src, sink);
  by_rows(rel, el);
  return rel;
}

aom_relation_t aom_relation(int32_t k) { return aom_relation(k, analysis_relsources()); }

void aom_numerator(int32_t k, const aom_relation_t& rel, const Vec<double>& sol,
                   const randomvars_t& gv, Mat<double>& uv) {
  const int32_t q = model.krfit(k), nlev = levels.rn_nlev(k);
  if (!uv.allocated() || uv.extent(1) < q || uv.extent(2) < nlev) stop_tag("alloc vv");
  Mat<double> V;
  alloc_or_stop("alloc vv", [&] { V.alloc(std::max(q, 1), std::max(nlev, 1)); });
  // uv holds u-hat first and the result only at the end. The product with the relationship inverse
  // goes to V, since a level still needs the untouched u-hat of its partners.
  for (int32_t l = 1; l <= nlev; ++l)
    for (int32_t i = 1; i <= q; ++i) {
      const int32_t e = position(k, q, l, i);
      uv(i, l) = e >= 1 ? sol(e) : 0.0;
    }
  const bool known = rel.ide || rel.packed || !rel.first.empty();
  if (known) {
    for (int32_t l = 1; l <= nlev; ++l)
      for_partners(rel, l, [&](int32_t m, double v) {
        for (int32_t i = 1; i <= q; ++i) V(i, l) += v * uv(i, m);
      });
  }
  // The second factor of G^-1: Sigma^-1 combines the coefficients within a level.
  for (int32_t l = 1; l <= nlev; ++l)
    for (int32_t i = 1; i <= q; ++i) {
      double s = 0;
      for (int32_t j = 1; j <= q; ++j) s += gv.sigs(j, i, k) * V(j, l);
      uv(i, l) = s;
    }
}

void calc_tdiag(const cfactor_t& L, bool full, int32_t k, int32_t l, int32_t q,
                const aom_relation_t& rel, const randomvars_t& gv, Vec<double>& tdiag) {
  std::vector<double> S(static_cast<size_t>(q) * q, 0.0);
  const auto s = [&](int32_t a, int32_t b) -> double& { return S[(a - 1) + static_cast<size_t>(b - 1) * q]; };
  for (int32_t a = 1; a <= q; ++a)
    for (int32_t b = 1; b <= q; ++b) s(a, b) = options.principal ? (a == b ? 1.0 : 0.0) : gv.sigs(a, b, k);
  const int32_t top = L.sparse ? L.n - 1 : L.n;
  aom_work_t& w = aom_work(L.n);
  // Adds v to the work vector and lists the equation in w.nz, from which aom_quadform takes its
  // starting points and the elements to zero again. Each pass over i therefore begins with a zero
  // vector.
  const auto place = [&](int32_t e, double v) {
    if (e < 1 || e > top || v == 0.0) return;
    if (w.x(e) == 0.0) w.nz.push_back(e);
    w.x(e) += v;
  };
  for (int32_t i = 1; i <= q; ++i) {
    double all = 0;
    for_partners(rel, l, [&](int32_t m, double v) {
      // The diagonal element of the relationship inverse; it stays 0 if the level has no partners.
      if (m == l) all = v;
      if (q == 1) place(position(k, 1, m, 1), v);
      else
        for (int32_t j = 1; j <= q; ++j) place(position(k, q, m, j), s(j, i) * v);
    });
    const double quad = aom_quadform(L, full, w);
    // For q = 1 the vector was placed without Sigma^-1, which enters the quadratic form squared.
    // With s = 2, all = 1.5 and quad = 0.25 this gives 2 * (1.5 - 0.5) = 2, the same as 2 * 1.5 -
    // 4 * 0.25.
    tdiag(i) = q == 1 ? s(1, 1) * (all - s(1, 1) * quad) : s(i, i) * all - quad;
  }
}

}  // namespace tvn
