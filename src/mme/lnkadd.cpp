// Adders into the linked-list equations: the relationship block of two
// levels of a random effect (into the lists alone, or into the single-step
// store with its dense blocks), the dense block of the covariable equations
// and the block between explicit genetic groups and the equations before
// them.
// Every adder makes the same position requests in the structure pass (the
// lists, no values) and in the values pass (the compacted rows, values
// added), so each position the values pass asks for exists.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/fformat.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "mme/mme.h"

namespace tvn {

namespace {

int32_t new_number(int64_t e) {
  const auto& m = orders.ieqnew;
  return m.allocated() && e >= m.lbound() && e <= m.ubound() ? m(e) : 0;
}

}  // namespace

namespace {

// The elements of the block a * S (flags L) of levels l1, l2 of random
// effect k in the order of the adders: pair(r, c, v) for r != c (either may
// be 0, outside the system), diag(r, v) for the diagonal; unit, the
// identity block of level l1 (S itself); loff false, the diagonals alone.
template <class Pair, class Diag>
void block_elements(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                    bool unit, bool loff, Pair pair, Diag diag) {
  const int32_t q = model.krfit(k);
  const int64_t base = mudmap.rn_start(k);
  const auto e = [&](int32_t l, int32_t t) { return new_number(base + static_cast<int64_t>(q) * (l - 1) + t); };
  const bool diagonal = model.diagonal.allocated() && model.diagonal(k);
  if (unit) l2 = l1;
  if (options.principal) {
    for (int32_t t = 1; t <= q; ++t) {
      if (l1 == l2) diag(e(l1, t), a);
      else if (loff) pair(e(l1, t), e(l2, t), a);
    }
    return;
  }
  if (unit) {
    for (int32_t t = 1; t <= q; ++t) {
      const int32_t r = e(l1, t);
      if (loff)
        for (int32_t s = 1; s < t; ++s)
          if (L(s, t)) pair(r, e(l1, s), S(s, t));
      if (L(t, t)) diag(r, S(t, t));
    }
    return;
  }
  if (l1 == l2) {
    for (int32_t t = 1; t <= q; ++t) {
      const int32_t r = e(l1, t);
      if (loff && !diagonal)
        for (int32_t s = 1; s < t; ++s)
          if (L(s, t)) pair(r, e(l1, s), a * S(s, t));
      if (L(t, t)) diag(r, a * S(t, t));
    }
    return;
  }
  if (!loff) return;
  for (int32_t t = 1; t <= q; ++t) {
    const int32_t r = e(l1, t);
    if (diagonal) {
      pair(r, e(l2, t), a * S(t, t));
      continue;
    }
    for (int32_t s = 1; s <= q; ++s)
      if (L(s, t)) pair(r, e(l2, s), a * S(s, t));
  }
}

bool in_dense(int32_t e) { return e > singlestep.kkstart && e <= singlestep.kkend; }
bool in_groups(int32_t e) { return e >= geneticgroups.kghg1 && e <= geneticgroups.kghg2; }

}  // namespace

void lladd_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                 bool unit, bool lval, bool loff, px_lnklst_t& st) {
  const auto pair = [&](int32_t i, int32_t j, double v) {
    if (i < 1 || j < 1) return;
    const int64_t p = lnk_place(i, j, lval, st);
    if (lval) st.zhz(p) += v;
  };
  const auto diag = [&](int32_t i, double v) {
    if (lval && i >= 1) st.zdia(i) += v;
  };
  block_elements(l1, l2, k, a, S, L, unit, loff, pair, diag);
}

// The held rows of a sub-block: its leading kkeqnrows equations in APY
// parts, else all; a pair of two later equations is sparse.
bool held_pair(int32_t i, int32_t j) {
  const auto& ss = singlestep;
  if (ss.kkeqnrows < 1 || ss.kkeqnrows >= ss.kkeqnsub) return true;
  const int32_t first = ss.kkstart + (ss.ieqsub(i) - 1) * ss.kkeqnsub;
  return std::min(i, j) - first <= ss.kkeqnrows;
}

int s1_dense_block(int32_t i, int32_t j) {
  if (in_dense(i) && in_dense(j) && singlestep.ieqsub(i) == singlestep.ieqsub(j) && held_pair(i, j)) return 1;
  if (geneticgroups.kghg1 >= 1 && in_groups(i) && in_groups(j)) return 2;
  return 0;
}

double& s1_dense_elem(int32_t i, int32_t j) {
  if (i > j) std::swap(i, j);
  if (in_dense(i)) {
    auto& ss = singlestep;
    const int32_t N = ss.ieqsub(i), first = ss.kkstart + (N - 1) * ss.kkeqnsub;
    return ss.zhzddd(i - first, j - first, N);
  }
  return geneticgroups.ghg(i, j);
}

void s1_add(int32_t i, int32_t j, bool lval, double v, px_lnklst_t& st) {
  if (i < 1 || j < 1) return;
  if (s1_dense_block(i, j) != 0) {
    if (lval) s1_dense_elem(i, j) += v;
    return;
  }
  add_sparse(i, j, lval, v, st);
}

void s1add_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                 bool unit, bool lval, px_lnklst_t& st) {
  if (a == 0.0) return;
  const auto pair = [&](int32_t i, int32_t j, double v) { s1_add(i, j, lval, v, st); };
  const auto diag = [&](int32_t i, double v) { s1_add(i, i, lval, v, st); };
  block_elements(l1, l2, k, a, S, L, unit, true, pair, diag);
}

void s1add_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                 bool unit, bool lval) {
  s1add_block(l1, l2, k, a, S, L, unit, lval, px_lnklst);
}

void lladd_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                 bool unit, bool lval, bool loff) {
  lladd_block(l1, l2, k, a, S, L, unit, lval, loff, px_lnklst);
}

void zrhs2spar(int32_t n, bool values, bool cross, const sparse_t& sp, px_lnklst_t& st) {
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t c = cov_eqnew(i);
    if (c < 1) continue;
    if (cross)
      for (int32_t j = 1; j < i; ++j) {
        const double x = sp.xhx(j, i);
        const int32_t l = x == 0.0 ? 0 : cov_eqnew(j);
        if (l < 1) continue;
        const int64_t p = lnk_place(c, l, values, st);
        if (values) st.zhz(p) = x;
      }
    if (values) st.zdia(c) = sp.xhx(i, i);
  }
}

void zrhs2spar(int32_t n, bool values, bool cross) { zrhs2spar(n, values, cross, sparse, px_lnklst); }

// ---------------------------------------------------------------- add991

namespace {

void group_line(const char* text, int64_t count) {
  static const FFormat f("('S1STEP: ',a,t50,i19)");
  errl(1, f.line({text, count}));
  write_errlines(1, 1, false);
}

// Last rest equation in the row of group equation m (new number e): the
// lower triangle only.
int32_t row_end(int32_t e) { return std::min(e - 1, geneticgroups.nghg1 - 1); }

void verbose_time(const char* text) {
  if (options.verbose) tvntimes(2, 0, static_cast<int>(std::string(text).size()), text);
}

// The separate row and column lists of the block (hybrid marker model).
void separate_lists(geneticgroups_t& g) {
  const int32_t g1 = g.nghg1, g2 = g.nghg2;
  if (g.nn91 < 0) stop_tag("nn91");
  const int64_t cap = std::max<int64_t>(std::llround(g.nn91), 1);
  const auto reported = [](const char* name, int64_t n, auto&& f) { alloc_reported(name, n, 0, f); };
  reported("QFIRST", g2 - g1 + 2, [&] { g.qfirst.alloc_b(Bounds{g1, g2 + 1}); });
  reported("QVCOL", cap, [&] { g.qvcol.alloc(cap); });
  reported("Q91ZHZ", cap, [&] { g.q91zhz.alloc(cap); });
  const bool second = g.q91secnd;
  if (second) {
    reported("QFIRST2", g1, [&] { g.qfirst2.alloc(std::max(g1, 1)); });
    reported("QVCOL2", cap, [&] { g.qvcol2.alloc(cap); });
    reported("QVNEXT2", cap, [&] { g.qnext2.alloc(cap); });
    reported("Q91ZHZ2", cap, [&] { g.q91zhz2.alloc(cap); });
    g.qfirst2.fill(0);
    g.qnext2.fill(0);
  }
  g.nrc91 = g.nrc912 = 0;
  g.qfirst(g1) = 1;
  for (int32_t m = g1; m <= g2; ++m) {
    const int32_t e = new_number(m);
    for (int32_t j = 1; j <= row_end(e); ++j) {
      const double v = g.qq91(j, m);
      if (v == 0.0) continue;
      if (g.nrc91 + 1 > cap) stop_tag("nn91");
      ++g.nrc91;
      g.qvcol(g.nrc91) = j;
      g.q91zhz(g.nrc91) = v;
      if (!second) continue;
      const int64_t x = ++g.nrc912;
      g.qvcol2(x) = e;
      g.q91zhz2(x) = v;
      // into the chain of column j, ordered by row
      int64_t prev = 0, p = g.qfirst2(j);
      while (p > 0 && g.qvcol2(p) < e) {
        prev = p;
        p = g.qnext2(p);
      }
      g.qnext2(x) = p;
      if (prev > 0) g.qnext2(prev) = x;
      else g.qfirst2(j) = x;
    }
    g.qfirst(m + 1) = g.nrc91 + 1;
  }
  if (!second) return;
  // the chains gathered in place into consecutive column segments
  Vec<int64_t> head;
  head.alloc(std::max(g1, 1));
  for (int32_t j = 1; j < g1; ++j) head(j) = g.qfirst2(j);
  compact_chains(g1 - 1, head, g.qnext2, [&](int64_t a, int64_t b) {
    std::swap(g.qvcol2(a), g.qvcol2(b));
    std::swap(g.q91zhz2(a), g.q91zhz2(b));
  });
  for (int32_t j = 1; j <= g1; ++j) g.qfirst2(j) = head(j);
  g.qnext2.clear();
  for (int64_t x = 1; x <= g.nrc912; ++x) g.qvcol2(x) -= g1 - 1;
}

}  // namespace

void add991(bool values, px_lnklst_t& st) {
  auto& g = geneticgroups;
  const int32_t g1 = g.nghg1, g2 = g.nghg2;
  if (!values) {
    group_line("build MME - before genetic groups", st.nrczhz);
    verbose_time("begin add91");
    int64_t f = 0, c = 0;
    for (int32_t m = g1; m <= g2; ++m)
      for (int32_t j = 1; j <= row_end(new_number(m)); ++j) {
        ++f;
        c += g.ll91(j, m) ? 1 : 0;
      }
    g.nn91 = static_cast<double>(c);
    g.prop91 = f > 0 ? static_cast<double>(c) / static_cast<double>(f) : 0.0;
    if (options.details) screen() << ff("add991", f, c, g.prop91) << '\n';
    if (options.s5step) {
      if (g.prop91 > g.q91lim1) g.ggather = false;
      if (g.prop91 > g.q91lim2) {
        g.ll91.clear();
        screen() << ff("ll91 deallocated") << '\n';
        return;
      }
    }
    std::vector<int32_t> cols;
    for (int32_t m = g1; m <= g2; ++m) {
      const int32_t e = new_number(m);
      cols.clear();
      for (int32_t j = 1; j <= row_end(e); ++j)
        if (g.ll91(j, m)) cols.push_back(j);
      px_lnkzhz(e, static_cast<int32_t>(cols.size()), cols.data(), nullptr, false, false, st);
    }
    g.ll91.clear();
    group_line("build MME - AFTER genetic groups", st.nrczhz);
    return;
  }
  verbose_time("begin add91");
  if (!g.ggather) return;
  if (!options.s5step || g.prop91 <= g.q91lim2) {
    std::vector<int32_t> cols;
    std::vector<double> vals;
    for (int32_t m = g1; m <= g2; ++m) {
      const int32_t e = new_number(m);
      cols.clear();
      vals.clear();
      for (int32_t j = 1; j <= row_end(e); ++j)
        if (g.qq91(j, m) != 0.0) {
          cols.push_back(j);
          vals.push_back(g.qq91(j, m));
        }
      px_lnkzhz(e, static_cast<int32_t>(cols.size()), cols.data(), vals.data(), true, true, st);
    }
  } else {
    separate_lists(g);
  }
  g.qq91.clear();
  verbose_time("end add91");
}

void add991(bool values) { add991(values, px_lnklst); }

}  // namespace tvn
