// Relationship blocks: each non-zero element a of the inverse covariance
// structure of a random effect between levels l1 and l2 adds a times the
// inverse covariance matrix of the effect to the equations of the two
// levels, in compressed factor storage or densely.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/levels.h"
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
      // recording: the target and the coefficient's code (v), no addition
      const int32_t c = std::min(i, j);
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
      else note(-static_cast<int64_t>(i), v, false);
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

void block_team::put_one(const element& e) { add_block(e.l1, e.l2, k_, e.v, S_, L_, false, st_); }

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
  if (std::find(missed.begin(), missed.end(), 1) != missed.end()) {
    // the run stops: the serial adder names the first element outside
    for (const element& e : batch_) add_block(e.l1, e.l2, k_, e.v, S_, L_, false, st_);
  }
  batch_.clear();
}

void block_team::finish() { apply(); }

namespace {

// Largest order of a covariance matrix whose coefficients a plan can index.
constexpr int32_t plan_order = 181;

// One entry of a plan while it is sorted.
struct plan_entry {
  int64_t target;
  double value;
  uint16_t coef;
};

// The order of the targets in a plan: the diagonals by row (-1, -2, ...),
// then the off-diagonal positions; 0 .. nsrow + maxlnz - 1.
uint64_t target_key(int64_t target, int64_t nsrow) {
  return static_cast<uint64_t>(target < 0 ? -target - 1 : nsrow + target - 1);
}

// Sorts the m entries of e by their keys (less lo, the least key among
// them) into positions at .. at + m - 1 of the plan, the entries of one key
// in their order: least significant digit first, through the work space w
// of m entries (e is overwritten). True when two entries share a target.
bool sort_into(plan_entry* e, plan_entry* w, size_t m, uint64_t lo, int64_t nsrow, scatter_plan_t& plan, size_t at) {
  constexpr int bits = 11;
  constexpr uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t top = 0;
  for (size_t j = 0; j < m; ++j) top = std::max(top, target_key(e[j].target, nsrow) - lo);
  std::vector<size_t> next(size_t{1} << bits);
  for (int shift = 0;; shift += bits) {
    const bool last = shift + bits >= 64 || (top >> (shift + bits)) == 0;
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j < m; ++j) ++next[((target_key(e[j].target, nsrow) - lo) >> shift) & mask];
    size_t sum = 0;
    for (size_t& c : next) sum += std::exchange(c, sum);
    for (size_t j = 0; j < m; ++j) {
      const size_t to = next[((target_key(e[j].target, nsrow) - lo) >> shift) & mask]++;
      if (!last) {
        w[to] = e[j];
        continue;
      }
      plan.target[at + to] = e[j].target;
      plan.value[at + to] = e[j].value;
      plan.coef[at + to] = e[j].coef;
    }
    if (last) break;
    std::swap(e, w);
  }
  for (size_t j = at + 1; j < at + m; ++j)
    if (plan.target[j] == plan.target[j - 1]) return true;
  return false;
}

// Runs body(t) on threads 0..nt-1; an exception of any stops the run after
// them (the first thread's first), one out of memory naming tag.
template <class F>
void on_threads(int nt, std::string_view tag, const F& body) {
  std::vector<std::exception_ptr> failed(static_cast<size_t>(nt));
#pragma omp parallel num_threads(nt)
  {
    const int t = omp_get_thread_num();
    try {
      body(t);
    } catch (...) {
      failed[static_cast<size_t>(t)] = std::current_exception();
    }
  }
  for (const std::exception_ptr& e : failed)
    if (e) alloc_or_stop(tag, [&] { std::rethrow_exception(e); });
}

// The plan of the elements of source of effect k on the pattern of st: every
// element passed through add_block with the codes of the coefficients in
// place of the matrix, then the entries sorted by their targets (the
// diagonals by row, then the off-diagonal positions), those of one target
// in the order of the source. The threads record contiguous ranges of the
// elements, each with its own column cache; the entries go to buckets of
// targets (each thread's in the order of the source, the threads in order)
// and each bucket is sorted stably: the plan of the serial recording,
// whatever the thread count. False when an element lies outside the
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
  level_elements elements = nrm44_elements(k, src);
  const int64_t ne = elements.size();
  const int nt = omp_in_parallel() ? 1 : static_cast<int>(std::clamp<int64_t>(ne / 256, 1, omp_get_max_threads()));
  factor_t& f = *st.fac;
  const int64_t nsrow = st.nsrow;

  // the entries of each range of elements, in the order of the source
  std::vector<scatter_plan_t> parts(static_cast<size_t>(nt));
  std::vector<char> missed(static_cast<size_t>(nt), 0);
  on_threads(nt, "alloc plan", [&](int t) {
    blockstore_t s = compressed_store(f, false);
    s.where.alloc(s.nsrow);
    s.owner.alloc(s.nsrow);
    bool miss = false;
    s.missed = &miss;
    scatter_plan_t& part = parts[static_cast<size_t>(t)];
    s.plan = &part;
    for (int64_t j = ne * t / nt; j < ne * (t + 1) / nt && !miss; ++j) {
      const level_element& e = elements.data()[j];
      const size_t from = part.value.size();
      add_block(e.l1, e.l2, k, 1.0, code, all, false, s);
      std::fill(part.value.begin() + static_cast<std::ptrdiff_t>(from), part.value.end(), e.v);
    }
    missed[static_cast<size_t>(t)] = miss;
  });
  if (std::find(missed.begin(), missed.end(), 1) != missed.end()) {
    plan = scatter_plan_t{};
    return false;
  }
  elements = {};

  // the keys in bins of 2^shift, counted per thread; buckets of whole bins
  // with about equal numbers of entries
  const uint64_t nkey = static_cast<uint64_t>(nsrow + f.maxlnz);
  int shift = 0;
  while (((nkey - 1) >> shift) >= (uint64_t{1} << 16)) ++shift;
  const size_t nbin = static_cast<size_t>(((nkey - 1) >> shift) + 1);
  std::vector<std::vector<size_t>> count(static_cast<size_t>(nt));
  on_threads(nt, "alloc plan", [&](int t) {
    std::vector<size_t>& c = count[static_cast<size_t>(t)];
    c.assign(nbin, 0);
    for (const int64_t target : parts[static_cast<size_t>(t)].target) ++c[target_key(target, nsrow) >> shift];
  });
  size_t n = 0;
  for (const scatter_plan_t& p : parts) n += p.target.size();
  const size_t nbucket = nt > 1 ? static_cast<size_t>(16 * nt) : 1;
  std::vector<uint32_t> bucket_of(nbin);
  std::vector<size_t> first_bin(nbucket + 1, nbin);
  // start[b * nt + t]: where the entries of thread t in bucket b go
  std::vector<size_t> start(nbucket * static_cast<size_t>(nt) + 1, 0);
  size_t below = 0;
  for (size_t i = 0; i < nbin; ++i) {
    const size_t b = n > 0 ? std::min(nbucket - 1, below * nbucket / n) : 0;
    bucket_of[i] = static_cast<uint32_t>(b);
    first_bin[b] = std::min(first_bin[b], i);
    for (int t = 0; t < nt; ++t) {
      const size_t c = count[static_cast<size_t>(t)][i];
      start[b * static_cast<size_t>(nt) + static_cast<size_t>(t) + 1] += c;
      below += c;
    }
  }
  count = {};
  for (size_t j = 1; j < start.size(); ++j) start[j] += start[j - 1];

  // the entries bucket by bucket; within one in the order of the source
  std::unique_ptr<plan_entry[]> entries;
  alloc_or_stop("alloc plan", [&] { entries.reset(new plan_entry[n]); });
  on_threads(nt, "alloc plan", [&](int t) {
    std::vector<size_t> to(nbucket);
    for (size_t b = 0; b < nbucket; ++b) to[b] = start[b * static_cast<size_t>(nt) + static_cast<size_t>(t)];
    scatter_plan_t& part = parts[static_cast<size_t>(t)];
    for (size_t j = 0; j < part.target.size(); ++j) {
      const int64_t target = part.target[j];
      entries[to[bucket_of[target_key(target, nsrow) >> shift]]++] = {target, part.value[j], part.coef[j]};
    }
    part = scatter_plan_t{};
  });
  parts = {};

  // each bucket sorted into the plan
  // the arrays of the plan sized side by side (their first touch is most of it)
  on_threads(std::min(nt, 3), "alloc plan", [&](int t) {
    for (int a = t; a < 3; a += std::min(nt, 3)) {
      if (a == 0) plan.target.resize(n);
      else if (a == 1) plan.value.resize(n);
      else plan.coef.resize(n);
    }
  });
  std::vector<char> repeated(nbucket, 0);
  std::atomic<size_t> next{0};
  on_threads(nt, "alloc plan", [&](int) {
    std::vector<plan_entry> work;
    for (size_t b; (b = next.fetch_add(1)) < nbucket;) {
      const size_t lo = start[b * static_cast<size_t>(nt)], hi = start[(b + 1) * static_cast<size_t>(nt)];
      if (hi == lo) continue;
      if (work.size() < hi - lo) work.resize(hi - lo);
      repeated[b] = sort_into(&entries[lo], work.data(), hi - lo, static_cast<uint64_t>(first_bin[b]) << shift, nsrow,
                              plan, lo);
    }
  });
  plan.disjoint = std::find(repeated.begin(), repeated.end(), 1) == repeated.end();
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

// The plan of the NRM inverse of effect k on the pattern of st: the one
// kept, else recorded and kept; none where st keeps no plans or an element
// lies outside the pattern.
const scatter_plan_t* nrm_plan(int32_t k, const relsources_t& src, blockstore_t& st) {
  const bool planned = !st.dense && st.fac && st.fac->keep_plans && st.nsrow > 0 && !options.principal &&
                       numbers.mfit <= plan_order;
  if (!planned) return nullptr;
  factor_t& f = *st.fac;
  for (const scatter_plan_t& p : f.plans)
    if (p.effect == k && p.source == &src.nrm && p.generation == src.nrm.generation) return &p;
  scatter_plan_t plan;
  if (!record_plan(k, src, st, plan)) return nullptr;
  f.plans.push_back(std::move(plan));
  return &f.plans.back();
}

}  // namespace

void add_nrm_blocks(int32_t k, const relsources_t& src, const Mat<double>& M, const Mat<logical>& L,
                    blockstore_t& st) {
  if (const scatter_plan_t* plan = nrm_plan(k, src, st)) return apply_plan(*plan, M, L, *st.fac);
  block_team team(st, k, M, L);
  nrm44(k, src, [&](int32_t l1, int32_t l2, double v) { team.put(l1, l2, v); });
  team.finish();
}

namespace {

// S(s, t) = D + 2 O of code (t - 1) * mfit + s, the sums of the items
// 0..n-1: add(j, D, O) adds the terms of item j to the sums by code D and O
// (1 + mfit^2 each). Items in tiles of fixed size whose sums are added in
// tile order: S does not depend on the thread count.
template <class F>
void coded_sums(int64_t n, int64_t per_tile, const F& add, Mat<double>& S) {
  const int32_t m = numbers.mfit;
  const int64_t nc = static_cast<int64_t>(m) * m + 1;
  const int64_t tile = std::max<int64_t>(per_tile, 16 * nc);
  const int64_t ntile = (n + tile - 1) / tile;
  std::vector<double> part(static_cast<size_t>(ntile * 2 * nc), 0.0);
#pragma omp parallel for schedule(dynamic, 1) if (ntile >= 2 && !omp_in_parallel())
  for (int64_t t = 0; t < ntile; ++t) {
    double* D = &part[static_cast<size_t>(t * 2 * nc)];
    for (int64_t j = t * tile; j < std::min(n, (t + 1) * tile); ++j) add(j, D, D + nc);
  }
  std::vector<double> D(static_cast<size_t>(nc), 0.0), O(static_cast<size_t>(nc), 0.0);
  for (int64_t t = 0; t < ntile; ++t)
    for (int64_t c = 0; c < nc; ++c) {
      D[static_cast<size_t>(c)] += part[static_cast<size_t>(t * 2 * nc + c)];
      O[static_cast<size_t>(c)] += part[static_cast<size_t>(t * 2 * nc + nc + c)];
    }
  for (int32_t t = 1; t <= m; ++t)
    for (int32_t s = 1; s <= m; ++s) {
      const size_t c = static_cast<size_t>((t - 1) * m + s);
      S(s, t) = D[c] + 2 * O[c];
    }
}

}  // namespace

bool nrm_block_traces(int32_t k, const relsources_t& src, factor_t& f, Mat<double>& S) {
  blockstore_t st = compressed_store(f, false);
  const scatter_plan_t* plan = nrm_plan(k, src, st);
  if (!plan) return false;
  const double* zoff = f.foff.data();
  const double* zdia = f.fdia.data();
  const int64_t* target = plan->target.data();
  const double* value = plan->value.data();
  const uint16_t* coef = plan->coef.data();
  coded_sums(
      static_cast<int64_t>(plan->target.size()), 1024,
      [&](int64_t j, double* D, double* O) {
        const size_t c = coef[j] & 0x7fffu;
        const int64_t at = target[j];
        if (at > 0) O[c] += value[j] * zoff[at - 1];
        else D[c] += value[j] * zdia[-at - 1];
      },
      S);
  return true;
}

bool ide_block_traces(int32_t k, const factor_t& f, Mat<double>& S) {
  if (options.principal || f.nrows < 1) return false;
  const int32_t q = model.krfit(k), m = numbers.mfit;
  const int64_t base = mudmap.rn_start(k);
  const auto e = [&](int32_t l, int32_t t) { return new_eq(base + static_cast<int64_t>(q) * (l - 1) + t); };
  // a level whose equations or their pairs lie outside the pattern
  std::atomic<bool> outside{false};
  coded_sums(
      levels.rn_nlev(k), 256,
      [&](int64_t j, double* D, double* O) {
        const int32_t l = static_cast<int32_t>(j + 1);
        for (int32_t t = 1; t <= q; ++t) {
          const int32_t r = e(l, t);
          if (r < 1) {
            outside = true;
            return;
          }
          for (int32_t s = 1; s < t; ++s) {
            const int32_t c = e(l, s);
            const int64_t p = c < 1 ? 0 : factor_pos(f, r, c);
            if (p == 0) {
              outside = true;
              return;
            }
            O[(t - 1) * m + s] += f.foff(p);
          }
          D[(t - 1) * m + t] += f.fdia(r);
        }
      },
      S);
  return !outside;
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
