// Relationship blocks: each non-zero element a of the inverse covariance
// structure of a random effect between levels l1 and l2 adds a times the
// inverse covariance matrix of the effect to the equations of the two
// levels, in compressed factor storage or densely.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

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
// always: the pair is added whatever its coefficient (a plan keeps the flag).
struct adder {
  blockstore_t& st;
  void pair(int32_t i, int32_t j, double v, bool always = false) {
    if (st.plan) {
      // recording: the target and the coefficient's code (v), no addition;
      // a team member records its columns only
      const int32_t c = std::min(i, j);
      if (c >= 1 && (c < st.col_lo || c > st.col_hi)) return;
      const int64_t p = c < 1 ? 0 : store_pos(st, i, j);
      if (p == 0) {
        *st.missed = true;
        return;
      }
      note(p, v, always);
      return;
    }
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
    if (st.plan) {
      if (i < 1) *st.missed = true;
      else if (i >= st.col_lo && i <= st.col_hi) note(-static_cast<int64_t>(i), v, false);
      return;
    }
    if (st.dense) return pair(i, i, v);
    if (st.missed) {
      if (i < 1) *st.missed = true;
      else if (i >= st.col_lo && i <= st.col_hi) st.fac->dia(i) += v;
      return;
    }
    if (i < 1) cannot_locate(i, i);
    st.fac->dia(i) += v;
  }
  void note(int64_t target, double code, bool always) {
    st.plan->target.push_back(target);
    st.plan->value.push_back(0.0);
    st.plan->coef.push_back(static_cast<uint16_t>(static_cast<uint16_t>(code) | (always ? 0x8000u : 0u)));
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
      put.pair(r, e(l2, t), a * S(t, t), true);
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

block_team::block_team(blockstore_t& st, int32_t k, const Mat<double>& S, const Mat<logical>& L,
                       scatter_plan_t& plan)
    : block_team(st, k, S, L) {
  plan_ = &plan;
}

void block_team::put_one(const element& e) {
  if (!plan_) return add_block(e.l1, e.l2, k_, e.v, S_, L_, false, st_);
  st_.plan = plan_;
  st_.missed = &missed_;
  record(e, st_, *plan_);
  st_.plan = nullptr;
  st_.missed = nullptr;
}

void block_team::record(const element& e, blockstore_t& s, scatter_plan_t& part) {
  const size_t from = part.value.size();
  add_block(e.l1, e.l2, k_, 1.0, S_, L_, false, s);
  for (size_t j = from; j < part.value.size(); ++j) part.value[j] = e.v;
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
    if (plan_) parts_.resize(static_cast<size_t>(nt));
  }
  std::vector<char> missed(static_cast<size_t>(nt), 0);
#pragma omp parallel num_threads(nt)
  {
    const int t = omp_get_thread_num();
    blockstore_t& s = shares_[static_cast<size_t>(t)];
    bool miss = false;
    s.missed = &miss;
    if (plan_) {
      scatter_plan_t& part = parts_[static_cast<size_t>(t)];
      s.plan = &part;
      for (const element& e : batch_) record(e, s, part);
      s.plan = nullptr;
    } else {
      for (const element& e : batch_) add_block(e.l1, e.l2, k_, e.v, S_, L_, false, s);
    }
    s.missed = nullptr;
    missed[static_cast<size_t>(t)] = miss;
  }
  const bool failed = std::find(missed.begin(), missed.end(), 1) != missed.end();
  if (failed && plan_) {
    missed_ = true;
  } else if (failed) {
    // the run stops: the serial adder names the first element outside
    for (const element& e : batch_) add_block(e.l1, e.l2, k_, e.v, S_, L_, false, st_);
  }
  batch_.clear();
}

bool block_team::finish() {
  apply();
  if (!plan_ || parts_.empty()) return !missed_;
  // the members' entries one share after the other: the entries of one
  // target stay in the order of the source
  size_t n = plan_->target.size();
  for (const scatter_plan_t& p : parts_) n += p.target.size();
  plan_->target.reserve(n);
  plan_->value.reserve(n);
  plan_->coef.reserve(n);
  for (scatter_plan_t& p : parts_) {
    plan_->target.insert(plan_->target.end(), p.target.begin(), p.target.end());
    plan_->value.insert(plan_->value.end(), p.value.begin(), p.value.end());
    plan_->coef.insert(plan_->coef.end(), p.coef.begin(), p.coef.end());
    p = scatter_plan_t{};
  }
  return !missed_;
}

namespace {

// Largest order of a covariance matrix whose coefficients a plan can index.
constexpr int32_t plan_order = 181;

// The plan of the elements of source of effect k on the pattern of st: every
// element passed through add_block with the codes of the coefficients in
// place of the matrix, by the team (each member the columns of its share,
// in the order of the source). False when an element lies outside the
// pattern (the caller's adder then names it).
bool record_plan(int32_t k, const relsources_t& src, blockstore_t& st, scatter_plan_t& plan) {
  const int32_t m = numbers.mfit;
  Mat<double> code(m, m);
  Mat<logical> all(m, m);
  for (int32_t t = 1; t <= m; ++t)
    for (int32_t s = 1; s <= m; ++s) {
      code(s, t) = (t - 1) * m + s;
      all(s, t) = true;
    }
  plan = scatter_plan_t{};
  plan.effect = k;
  plan.source = &src.nrm;
  plan.generation = src.nrm.generation;
  block_team team(st, k, code, all, plan);
  nrm44(k, src, [&](int32_t l1, int32_t l2, double v) { team.put(l1, l2, v); });
  if (!team.finish()) return false;
  const factor_t& f = *st.fac;
  std::vector<uint8_t> seen(static_cast<size_t>(f.maxlnz) + 1, 0), seen_dia(static_cast<size_t>(st.nsrow) + 1, 0);
  plan.disjoint = true;
  for (const int64_t t : plan.target) {
    uint8_t& s = t > 0 ? seen[static_cast<size_t>(t)] : seen_dia[static_cast<size_t>(-t)];
    if (s) plan.disjoint = false;
    s = 1;
  }
  return true;
}

// Adds the entries of a plan times the coefficients of M (those with L set,
// and those flagged to be added always) into the storage.
void apply_plan(const scatter_plan_t& plan, const Mat<double>& M, const Mat<logical>& L, factor_t& f) {
  const int32_t m = numbers.mfit;
  std::vector<double> mv(static_cast<size_t>(m) * m + 1);
  std::vector<uint8_t> on(static_cast<size_t>(m) * m + 1);
  for (int32_t t = 1; t <= m; ++t)
    for (int32_t s = 1; s <= m; ++s) {
      const size_t c = static_cast<size_t>((t - 1) * m + s);
      mv[c] = M(s, t);
      on[c] = L(s, t) ? 1 : 0;
    }
  double* xs = f.xspars.data();
  double* dia = f.dia.data();
  const int64_t n = static_cast<int64_t>(plan.target.size());
  const int64_t* target = plan.target.data();
  const double* value = plan.value.data();
  const uint16_t* coef = plan.coef.data();
  const auto one = [&](int64_t j) {
    const uint16_t c = coef[j];
    const size_t i = c & 0x7fffu;
    if (!(c & 0x8000u) && !on[i]) return;
    const double a = value[j] * mv[i];
    const int64_t t = target[j];
    if (t > 0) xs[t - 1] += a;
    else dia[-t - 1] += a;
  };
  // no two entries share a target: any split among the threads gives the
  // sums of the serial order
  if (plan.disjoint && !omp_in_parallel() && omp_get_max_threads() > 1) {
#pragma omp parallel for schedule(static, 16384)
    for (int64_t j = 0; j < n; ++j) one(j);
  } else {
    for (int64_t j = 0; j < n; ++j) one(j);
  }
}

}  // namespace

void add_nrm_blocks(int32_t k, const relsources_t& src, const Mat<double>& M, const Mat<logical>& L,
                    blockstore_t& st) {
  const bool planned = !st.dense && st.fac && st.fac->keep_plans && st.nsrow > 0 && !options.principal &&
                       numbers.mfit <= plan_order;
  if (planned) {
    factor_t& f = *st.fac;
    for (const scatter_plan_t& p : f.plans)
      if (p.effect == k && p.source == &src.nrm && p.generation == src.nrm.generation)
        return apply_plan(p, M, L, f);
    scatter_plan_t plan;
    if (record_plan(k, src, st, plan)) {
      f.plans.push_back(std::move(plan));
      return apply_plan(f.plans.back(), M, L, f);
    }
  }
  block_team team(st, k, M, L);
  nrm44(k, src, [&](int32_t l1, int32_t l2, double v) { team.put(l1, l2, v); });
  team.finish();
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
