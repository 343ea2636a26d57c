// Relationship blocks: each non-zero element a of the inverse covariance
// structure of a random effect between levels l1 and l2 adds a times the
// inverse covariance matrix of the effect to the equations of the two
// levels, in compressed factor storage or densely.
#include <omp.h>

#include <algorithm>

#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/ssplines.h"
#include "common/units.h"
#include "mme/mme.h"
#include "mme/mme_internal.h"

namespace tvn {

blockstore_t compressed_store(factor_t& f, bool cache) {
  blockstore_t st;
  st.fac = &f;
  st.nsrow = static_cast<int32_t>(std::max<int64_t>(f.ixvec1.extent() - 1, 0));
  if (cache && st.nsrow > 0) {
    alloc_or_stop("alloc colmap", [&] {
      st.where.alloc(st.nsrow);
      st.owner.alloc(st.nsrow);
    });
    st.owner.fill(0);
  }
  return st;
}

blockstore_t dense_store(densemme_t& dm, int32_t nsrow) {
  blockstore_t st;
  st.dense = &dm;
  st.nsrow = nsrow;
  return st;
}

blockstore_t analysis_store(bool cache) {
  return options.dense_mme ? dense_store(densemme, numbers.nsrow) : compressed_store(sparse, cache);
}

int64_t store_pos(blockstore_t& st, int32_t i, int32_t j) {
  const int32_t c = std::min(i, j), r = std::max(i, j);
  if (st.where.allocated()) {
    if (st.owner(r) == c) return st.where(r);
    if (c == st.scattered) return 0;
    if (c == st.last) {
      // a second look-up in one column: its rows go into the map
      const factor_t& f = *st.fac;
      const int64_t p0 = f.ixvec1(c), shift = f.ixvec2(c) - p0;
      for (int64_t p = p0; p < f.ixvec1(c + 1); ++p) {
        const int32_t s = f.ixsub(shift + p);
        st.where(s) = p;
        st.owner(s) = c;
      }
      st.scattered = c;
      return st.owner(r) == c ? st.where(r) : 0;
    }
    st.last = c;
  }
  return factor_pos(*st.fac, i, j);
}

namespace {

[[noreturn]] void cannot_locate(int32_t i, int32_t j) {
  const int32_t r = std::max(i, j), c = std::min(i, j);
  errl(1, "***** ERROR : cannot locate element in compressed array");
  errl(2, ff("      Recoded row and column no. =", r, c));
  errl(3, ff("      Original equation no.s     =", mme::original(r), mme::original(c)));
  errl(4, "this should not happen");
  write_errlines(1, 4, true);
  throw tavrin_exit{1};  // not reached
}

// New number of old equation e; 0 for one outside the system or the numbering.
int32_t new_eq(int64_t e) {
  const auto& m = orders.ieqnew;
  return e >= m.lbound() && e <= m.ubound() ? m(e) : 0;
}

// Adds into one store: off-diagonal pairs (dense: every pair) and diagonals.
struct adder {
  blockstore_t& st;
  void pair(int32_t i, int32_t j, double v) {
    if (st.dense) {
      if (i < 1 || j < 1) {
        // an equation outside the system: constrained, nothing to add
        screen() << ff("add2_denseme", i, j, v) << '\n';
        return;
      }
      add_densemme(i, j, v, st.nsrow, *st.dense);
      return;
    }
    if (st.missed) {
      // a team member's share: its columns only, a failure noted
      const int32_t c = std::min(i, j);
      if (c >= 1 && (c < st.col_lo || c > st.col_hi)) return;
      const int64_t p = c < 1 ? 0 : store_pos(st, i, j);
      if (p == 0) *st.missed = true;
      else st.fac->xspars(p) += v;
      return;
    }
    if (i < 1 || j < 1) cannot_locate(i, j);
    const int64_t p = store_pos(st, i, j);
    if (p == 0) cannot_locate(i, j);
    st.fac->xspars(p) += v;
  }
  void diag(int32_t i, double v) {
    if (st.dense) return pair(i, i, v);
    if (st.missed) {
      if (i < 1) *st.missed = true;
      else if (i >= st.col_lo && i <= st.col_hi) st.fac->dia(i) += v;
      return;
    }
    if (i < 1) cannot_locate(i, i);
    st.fac->dia(i) += v;
  }
};

}  // namespace

void add_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S,
               const Mat<logical>& L, bool unit, blockstore_t& st) {
  const int32_t q = model.krfit(k);
  const int64_t base = mudmap.rn_start(k);
  const auto e = [&](int32_t l, int32_t t) { return new_eq(base + static_cast<int64_t>(q) * (l - 1) + t); };
  const bool dense = st.dense != nullptr;
  const bool diagonal = model.diagonal(k);
  adder put{st};
  if (unit) l2 = l1;

  if (options.principal) {
    for (int32_t t = 1; t <= q; ++t) {
      if (l1 == l2 && !dense) put.diag(e(l1, t), a);
      else put.pair(e(l1, t), e(l2, t), a);
    }
    return;
  }
  if (unit) {
    for (int32_t t = 1; t <= q; ++t) {
      const int32_t r = e(l1, t);
      for (int32_t s = 1; s < t; ++s)
        if (L(s, t)) put.pair(r, e(l1, s), S(s, t));
      if (L(t, t)) put.diag(r, S(t, t));
    }
    return;
  }
  if (l1 == l2) {
    for (int32_t t = 1; t <= q; ++t) {
      const int32_t r = e(l1, t);
      if (L(t, t)) put.diag(r, a * S(t, t));
      if (diagonal) continue;
      for (int32_t s = 1; s < t; ++s)
        if (L(s, t)) put.pair(r, e(l1, s), a * S(s, t));
    }
    return;
  }
  for (int32_t t = 1; t <= q; ++t) {
    const int32_t r = e(l1, t);
    if (diagonal) {
      put.pair(r, e(l2, t), a * S(t, t));
      continue;
    }
    for (int32_t s = 1; s <= q; ++s)
      if (L(s, t)) put.pair(r, e(l2, s), a * S(s, t));
  }
}

block_team::block_team(blockstore_t& st, int32_t k, const Mat<double>& S, const Mat<logical>& L)
    : st_(st), k_(k), S_(S), L_(L),
      team_(!st.dense && st.fac && st.nsrow > 0 && !omp_in_parallel() && omp_get_max_threads() > 1) {
  if (team_) batch_.reserve(batch_size);
}

void block_team::apply() {
  if (!team_ || batch_.empty()) return;
  const int nt = omp_get_max_threads();
  if (shares_.empty()) {
    // columns in equal ranges, one per thread, each with a column cache
    shares_.resize(static_cast<size_t>(nt));
    const int64_t per = (int64_t{st_.nsrow} + nt - 1) / nt;
    for (int t = 0; t < nt; ++t) {
      blockstore_t& s = shares_[static_cast<size_t>(t)];
      s = compressed_store(*st_.fac, true);
      s.col_lo = static_cast<int32_t>(1 + t * per);
      s.col_hi = static_cast<int32_t>(std::min<int64_t>(st_.nsrow, (t + 1) * per));
    }
  }
  std::vector<char> missed(static_cast<size_t>(nt), 0);
#pragma omp parallel num_threads(nt)
  {
    const int t = omp_get_thread_num();
    blockstore_t& s = shares_[static_cast<size_t>(t)];
    bool miss = false;
    s.missed = &miss;
    for (const element& e : batch_) add_block(e.l1, e.l2, k_, e.v, S_, L_, false, s);
    s.missed = nullptr;
    missed[static_cast<size_t>(t)] = miss;
  }
  const bool failed = std::find(missed.begin(), missed.end(), 1) != missed.end();
  if (failed) {
    // the run stops: the serial adder names the first element outside
    for (const element& e : batch_) add_block(e.l1, e.l2, k_, e.v, S_, L_, false, st_);
  }
  batch_.clear();
}

int32_t semip_equation(int32_t isp, int32_t h, int32_t l) {
  const auto& sp = ssplines;
  return new_eq(static_cast<int64_t>(mudmap.cv_start(sp.bsplmap(1, h, isp), sp.bsplmap(2, h, isp))) + l);
}

void add_block_cov(int32_t l1, int32_t l2, int32_t isp, double a, const Mat<double>& S,
                   const Mat<logical>& L, blockstore_t& st) {
  if (st.dense) tvn_notyet();
  const auto& sp = ssplines;
  const int32_t m = sp.bsplnn(isp);
  const auto b = [&](int32_t n, int32_t l) { return semip_equation(isp, n, l); };
  adder put{st};
  if (l1 == l2) {
    for (int32_t n = 1; n <= m; ++n) {
      const int32_t i = b(n, l1);
      for (int32_t p = 1; p < n; ++p)
        if (L(p, n)) put.pair(i, b(p, l1), a * S(p, n));
      if (L(n, n)) put.diag(i, a * S(n, n));
    }
    return;
  }
  for (int32_t n = 1; n <= m; ++n)
    for (int32_t p = 1; p <= m; ++p)
      if (L(p, n)) put.pair(b(n, l1), b(p, l2), a * S(p, n));
}

void add_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S,
               const Mat<logical>& L, bool unit) {
  blockstore_t st = analysis_store(false);
  add_block(l1, l2, k, a, S, L, unit, st);
}

void add_block_cov(int32_t l1, int32_t l2, int32_t isp, double a, const Mat<double>& S,
                   const Mat<logical>& L) {
  blockstore_t st = analysis_store(false);
  add_block_cov(l1, l2, isp, a, S, L, st);
}

}  // namespace tvn
