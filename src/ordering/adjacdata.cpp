// The share of the data in the adjacency structure: one pass over the
// recoded data in which the record kernels of the assembly run in pattern
// mode and mark which equations each subject links. The pairs go into the
// adjacency store in the full-rank numbering, row the larger number; the
// equations with a right-hand side, the covariable links and the rows of
// dense equations are added at the end of the pass.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "common/combinations.h"
#include "common/data_incore.h"
#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/denseadjac.h"
#include "common/errorlines.h"
#include "common/estimates.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/parameters.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/sparse.h"
#include "common/tryme.h"
#include "common/units.h"
#include "covariance/covinv.h"
#include "mme/mme.h"
#include "ordering/adjacstore.h"
#include "ordering/ordering.h"
#include "ordering/work.h"
#include "recode/recode.h"
#include "relinv/relinv.h"

namespace tvn {

namespace ordering_detail {

namespace {

template <class T>
void widen(Vec<T>& v, int64_t n, int64_t keep) {
  Vec<T> w;
  w.alloc(n);
  std::copy(v.begin(), v.begin() + std::min<int64_t>(keep, v.size()), w.begin());
  v = std::move(w);
}

// A full store gets half as much room again (at least the row being added).
bool grow_store(linked_list_t& l, int32_t n) {
  const int64_t cap = std::min(l.ivcol.size(), l.inext.size());
  const int64_t want = std::min<int64_t>(parameters.maxzhz, std::max<int64_t>(cap + cap / 2, cap + n + 4096));
  if (want <= cap) return false;
  try {
    if (l.ivcol.size() < want) widen(l.ivcol, want, l.nrczhz);
    if (l.inext.size() < want) widen(l.inext, want, l.nrczhz);
  } catch (const std::bad_alloc&) {
    return false;
  }
  l.lmxcol = std::min(l.ivcol.size(), l.inext.size());
  l.rowindex = lnk_rowindex_t{};
  if (options.verbose || options.details)
    screen() << ff(rtrim(l.lnktxt), " store enlarged to", l.lmxcol) << '\n';
  return true;
}

}  // namespace

void adj_put_row(int32_t irow, const int32_t* cols, int32_t n) {
  if (n <= 0 || irow <= 0) return;
  linked_list_t& l = linked_list;
  for (;;) {
    bool error = false;
    lnkzhz(l, irow, n, cols, nullptr, false, error);
    if (!error) return;
    // columns entered before the overflow are found again: nothing doubles
    if (!grow_store(l, n)) {
      write_errlines(1, 3, true);
      throw tavrin_exit{1};  // not reached
    }
  }
}

void adj_put_pair(int32_t a, int32_t b) {
  if (a <= 0 || b <= 0 || a == b) return;
  const int32_t c = std::min(a, b);
  adj_put_row(std::max(a, b), &c, 1);
}

void adj_put_events(const std::vector<int32_t>& events, size_t from, size_t to) {
  for (size_t p = from; p < to;) {
    const int32_t irow = events[p], n = events[p + 1];
    adj_put_row(irow, events.data() + p + 2, n);
    p += 2 + static_cast<size_t>(n);
  }
}

}  // namespace ordering_detail

using ordering_detail::adj_put_row;

namespace {

// Pair (r, c), c < r <= n, as bit (r-1)(r-2)/2 + c-1 of n(n-1)/2.
namespace pair_bits {
uint64_t count(int32_t n) { return n > 1 ? static_cast<uint64_t>(n) * static_cast<uint64_t>(n - 1) / 2 : 0; }
uint64_t at(int32_t r, int32_t c) {
  return static_cast<uint64_t>(r - 1) * static_cast<uint64_t>(r - 2) / 2 + static_cast<uint64_t>(c - 1);
}
bool test(const std::vector<uint64_t>& bits, int32_t r, int32_t c) {
  const uint64_t i = at(r, c);
  return (bits[static_cast<size_t>(i >> 6)] >> (i & 63)) & 1;
}
void mark(std::vector<uint64_t>& bits, int32_t r, int32_t c) {
  const uint64_t i = at(r, c);
  bits[static_cast<size_t>(i >> 6)] |= uint64_t{1} << (i & 63);
}
// A row the store takes whole: not in 1..n, or its columns not ascending
// below it.
bool plain(int32_t irow, const int32_t* cols, int32_t n, int32_t nrow) {
  bool p = irow < 1 || irow > nrow;
  for (int32_t k = 0; k < n && !p; ++k) p = cols[k] < 1 || cols[k] >= irow || (k > 0 && cols[k] <= cols[k - 1]);
  return p;
}
}  // namespace pair_bits

// The pairs (row, column below it) that the data's pass has entered into the
// store, for up to known_pairs_max pairs: a call of the store with columns the row
// already holds changes nothing but the time it takes, so
// a row of ascending columns goes in with its new columns only, each of
// which then goes where it would have gone. Rows of columns not ascending,
// or not below the row, go in whole.
// Into a store empty at the start, the new pairs are laid in the slots the
// store would give them (the next free one, in their order), the row of
// each held in its link meanwhile; settle() then links every row's slots
// in column order, as the store's chains of ascending rows are. A call that
// would fill the store or cross a line of its progress, or a row that goes
// in whole, first settles and goes to the store, as does everything after.
class known_pairs {
 public:
  bool active() const { return !bits_.empty(); }
  explicit known_pairs(int32_t n) {
    const uint64_t pairs = pair_bits::count(n);
    if (pairs > 0 && pairs <= ordering_detail::known_pairs_max) bits_.assign(static_cast<size_t>((pairs + 63) / 64), 0);
    n_ = n;
    const linked_list_t& l = linked_list;
    laying_ = !bits_.empty() && l.nrczhz == 0 && l.ifirst.size() > n && l.inext.size() >= l.lmxcol &&
              l.ivcol.size() >= l.lmxcol;
  }
  // The events' rows (irow, n, columns) in their order into the store.
  void put(const std::vector<int32_t>& events, size_t from, size_t to) {
    if (bits_.empty()) return ordering_detail::adj_put_events(events, from, to);
    for (size_t p = from; p < to;) {
      const int32_t irow = events[p], n = events[p + 1];
      const int32_t* cols = events.data() + p + 2;
      p += 2 + static_cast<size_t>(n);
      if (pair_bits::plain(irow, cols, n, n_)) {
        settle();
        adj_put_row(irow, cols, n);
        continue;
      }
      fresh_.clear();
      for (int32_t k = 0; k < n; ++k)
        if (!test(irow, cols[k])) fresh_.push_back(cols[k]);
      if (fresh_.empty()) continue;
      if (!lay(irow)) adj_put_row(irow, fresh_.data(), static_cast<int32_t>(fresh_.size()));
      for (const int32_t c : fresh_) mark(irow, c);
    }
  }
  // The pairs laid so far linked into the rows of the store.
  void settle() {
    if (!laying_) return;
    laying_ = false;
    linked_list_t& l = linked_list;
    const int64_t nz = l.nrczhz;
    if (nz == 0) return;
    int64_t* link = l.inext.data();
    const int32_t* col = l.ivcol.data();
    // the slots by column, then by row, each sort keeping the order before:
    // each row's slots in column order (a row holds a column once)
    const auto bucket = [nz](const auto& key, size_t nkey, const auto& from, std::vector<int64_t>& start,
                             std::vector<int64_t>& to) {
      start.assign(nkey + 2, 0);
      for (int64_t k = 0; k < nz; ++k) ++start[static_cast<size_t>(key(from(k))) + 1];
      for (size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
      std::vector<int64_t> at(start.begin(), start.end() - 1);
      to.resize(static_cast<size_t>(nz));
      for (int64_t k = 0; k < nz; ++k) {
        const int64_t s = from(k);
        to[static_cast<size_t>(at[static_cast<size_t>(key(s))]++)] = s;
      }
    };
    std::vector<int64_t> start, by_col, slots;
    bucket([col](int64_t s) { return col[s - 1]; }, static_cast<size_t>(n_), [](int64_t k) { return k + 1; }, start,
           by_col);
    bucket([link](int64_t s) { return link[s - 1]; }, static_cast<size_t>(n_),
           [&by_col](int64_t k) { return by_col[static_cast<size_t>(k)]; }, start, slots);
    std::vector<int64_t>().swap(by_col);
    // the rows in compressed form beside, for the conversion
    auto& kept = ordering_detail::linked_rows;
    kept = ordering_detail::linked_rows_t{};
    kept.low.resize(static_cast<size_t>(nz));
    for (int32_t r = 1; r <= n_; ++r) {
      const auto b = slots.begin() + start[static_cast<size_t>(r)], e = slots.begin() + start[static_cast<size_t>(r) + 1];
      if (b == e) continue;
      l.ifirst(r) = *b;
      for (auto q = b; q + 1 != e; ++q) link[*q - 1] = q[1];
      link[e[-1] - 1] = 0;
      for (auto q = b; q != e; ++q) kept.low[static_cast<size_t>(q - slots.begin())] = col[*q - 1];
    }
    kept.at.resize(static_cast<size_t>(n_) + 2);
    for (size_t r = 1; r < kept.at.size(); ++r) kept.at[r] = start[r] + 1;
    kept.heads.assign(l.ifirst.begin(), l.ifirst.begin() + n_);
    kept.next = l.inext.data();
    kept.col = l.ivcol.data();
    kept.nz = nz;
    l.rowindex = lnk_rowindex_t{};
  }

 private:
  // fresh_ of row irow laid in the next slots; false (after settling) where
  // the store is to take them
  bool lay(int32_t irow) {
    if (!laying_) return false;
    linked_list_t& l = linked_list;
    const int64_t s0 = l.nrczhz, k = static_cast<int64_t>(fresh_.size());
    if (s0 + k > l.lmxcol || (l.lnkint > 0 && (s0 + k) / l.lnkint != s0 / l.lnkint)) {
      settle();
      return false;
    }
    int64_t* link = l.inext.data();
    int32_t* col = l.ivcol.data();
    for (int64_t q = 0; q < k; ++q) {
      col[s0 + q] = fresh_[static_cast<size_t>(q)];
      link[s0 + q] = irow;
    }
    l.nrczhz = s0 + k;
    return true;
  }
  bool test(int32_t r, int32_t c) const { return pair_bits::test(bits_, r, c); }
  void mark(int32_t r, int32_t c) { pair_bits::mark(bits_, r, c); }
  int32_t n_ = 0;
  bool laying_ = false;
  std::vector<uint64_t> bits_;
  std::vector<int32_t> fresh_;
};

// The residual pattern of the last rinv_structure is the diagonal one.
bool residual_diagonal = false;
}  // namespace

void rinv_structure(bool true_res, bool& getrinv) {
  auto& rv = residualvars;
  const int32_t ncombi = std::max(combinations.ncombi, 1);
  if (!rv.zzdiag.allocated()) {
    alloc_or_stop("zzdiag", [&] { rv.zzdiag.alloc(ncombi); });
    rv.zzdiag.fill(logical(false));
  }
  const bool rreg = options.randreg;
  const bool diag0 = model.diagonal.allocated() && model.diagonal.lbound() <= 0 && model.diagonal(0);
  bool diagonal = (rreg && numbers.nq == 1) || (!rreg && numbers.nq == 1 && !rv.peq_model) || diag0;
  if (!diagonal && true_res) {
    bool fail = false;
    rinverse(estimates.parvec.data(), estimates.nparm, 0, fail);
    const bool ide0 = model.identity.allocated() && model.identity.lbound() <= 0 && model.identity(0);
    diagonal = ide0 || diag0;
  }
  auto& dv = ddvecs;
  if (dv.rdiag) {
    // R^-1 held by its diagonal: every record in a pattern of its own
    size_zig(std::max(numbers.mobs, 1), 0);
    dv.zdia.fill(1.0);
    getrinv = false;
    residual_diagonal = true;
    if (options.details) screen() << ff("getrinv", getrinv) << '\n';
    return;
  }
  if (dv.rblock) {
    // R^-1 held by its blocks: the records of each block in a pattern of
    // their own, made for each subject (block_pattern)
    size_zig(std::max(numbers.mobs, 1), 0);
    getrinv = true_res;
    residual_diagonal = false;
    if (options.details) screen() << ff("getrinv", getrinv) << '\n';
    return;
  }
  if (!dv.zig.allocated() || !dv.llzig.allocated()) size_zig(std::max(numbers.mobs, 1), 0);
  if (diagonal) {
    dv.llzig.fill(logical(false));
    dv.zig.fill(0.0);
    const int64_t n = std::min(dv.zig.extent(1), dv.zig.extent(2));
    for (int64_t i = 1; i <= n; ++i) {
      dv.llzig(i, i) = true;
      dv.zig(i, i) = 1.0;
    }
    getrinv = false;
  } else {
    dv.llzig.fill(logical(true));
    dv.zig.fill(1.0);
    getrinv = true_res;
  }
  dv.nzig = -1;
  residual_diagonal = diagonal;
  if (options.details) screen() << ff("getrinv", getrinv) << '\n';
}

namespace {

// The pattern of the residual matrix for a subject of more records than the
// matrices hold: they grow and are filled again.
void fit_zig(int32_t nobs, int32_t isub, bool getrinv, bool diagonal) {
  auto& dv = ddvecs;
  if (dv.rdiag || dv.rblock || getrinv || (dv.zig.allocated() && dv.zig.extent(1) >= nobs)) return;
  size_zig(nobs, isub);
  dv.llzig.fill(logical(!diagonal));
  dv.zig.fill(diagonal ? 0.0 : 1.0);
  if (diagonal)
    for (int64_t i = 1; i <= std::min(dv.zig.extent(1), dv.zig.extent(2)); ++i) {
      dv.llzig(i, i) = true;
      dv.zig(i, i) = 1.0;
    }
  dv.nzig = -1;
}

[[noreturn]] void invalid_start(int32_t k) {
  errl(1, "\"ADJACENCY\": Invalid covariance matrix for RE encountered");
  errl(2, "... this should really have been identified earlier bit was not");
  errl(3, "... make sure matrices of starting values are *safely* p.d.!");
  const std::string name = k >= 1 && k <= model.krandom.ubound() ? rtrim(model.krandom(k)) : "";
  errl(4, ff("Offending matrix found for RE", k, "\"" + name + "\""));
  write_errlines(1, 4, true);
  throw tavrin_exit{1};  // not reached
}

int32_t full_rank(int64_t e) {
  const auto& j = orders.jeq;
  return e >= 1 && e <= j.ubound() ? j(e) : 0;
}

// The layout of the equations a subject's pairs are taken in.
struct pair_context {
  int32_t lim1, cvm, nsrow;
  bool dense;  // rows of dense equations collected in sparse.llxrhs
};

// Work space of the pairs of one subject at a time. A thread of the team
// that works its tiles in subject order may pass over the pairs it has
// recorded already (seen, for the rows known_pairs takes pair by pair):
// by the time the store takes a later tile of the thread, those pairs are
// in it and known_pairs would pass over them.
struct pair_work {
  explicit pair_work(int32_t nsrow, bool filter = false)
      : mark(static_cast<size_t>(std::max(nsrow, 0)) + 1, 0), nrow(nsrow) {
    if (filter) seen.assign(static_cast<size_t>((pair_bits::count(nsrow) + 63) / 64), 0);
  }
  // row irow with columns c[0..n) into events, less the pairs seen
  void record(std::vector<int32_t>& events, int32_t irow, const int32_t* c, int32_t n) {
    if (seen.empty() || n <= 0 || pair_bits::plain(irow, c, n, nrow))
      return ordering_detail::adj_sink{&events}.row(irow, c, n);
    const size_t head = events.size();
    events.push_back(irow);
    events.push_back(0);
    for (int32_t k = 0; k < n; ++k)
      if (!pair_bits::test(seen, irow, c[k])) {
        pair_bits::mark(seen, irow, c[k]);
        events.push_back(c[k]);
      }
    const int32_t fresh = static_cast<int32_t>(events.size() - head - 2);
    if (fresh == 0) events.resize(head);
    else events[head + 1] = fresh;
  }
  std::vector<char> mark;
  std::vector<int32_t> touched, cols, groups;
  int32_t nrow = 0;
  std::vector<uint64_t> seen;
};

// The subject block's pattern cleared before its records are added.
void clear_pattern(const datavecs_t& d, sparse_t& blk) {
  const int32_t lim1 = numbers.lim1;
  for (int32_t c = 1; c <= d.nrgg; ++c)
    for (int64_t m = blk.llqhq.lbound(1); m <= std::min<int64_t>(lim1 + d.nrgg, blk.llqhq.ubound(1)); ++m)
      blk.llqhq(m, c) = false;
}

// Each equation of the subject with a right-hand side is marked in
// sparse.llxrhs (column 1), and the pairs its block links go into events,
// in the order of the insertions into the store: a row and its columns
// (irow, n, columns ascending) or, for a dense equation, its columns marked
// in its column of sparse.llxrhs. The marks are set at once (each to 1, in
// any order).
void subject_pairs(const datavecs_t& d, const sparse_t& blk, const pair_context& x, pair_work& w,
                   std::vector<int32_t>& events) {
  auto& sp = sparse;
  const auto put_row = [&](int32_t irow, const int32_t* c, int32_t n) { w.record(events, irow, c, n); };
  const auto mark_rhs = [&](int32_t r, int32_t k) {
    std::atomic_ref<int32_t>(sp.llxrhs(r, k)).store(1, std::memory_order_relaxed);
  };
  for (int32_t N = 1; N <= d.nrgg; ++N) {
    const int32_t irow = full_rank(d.jvec(N));
    if (irow <= 0) continue;
    mark_rhs(irow, 1);
    w.touched.clear();
    auto flag = [&](int32_t c) {
      if (c <= 0 || c > x.nsrow || w.mark[static_cast<size_t>(c)]) return;
      w.mark[static_cast<size_t>(c)] = 1;
      w.touched.push_back(c);
    };
    for (int32_t k = 1; k <= x.lim1; ++k)
      if (blk.llqhq(k, N)) {
        const int32_t c = full_rank(x.cvm + k);
        // a covariable numbered after the equation: its own row takes the pair
        if (c > irow) put_row(c, &irow, 1);
        else flag(c);
      }
    for (int32_t P = 1; P <= d.nrgg; ++P)
      if (blk.llqhq(x.lim1 + P, N)) flag(full_rank(d.jvec(P)));
    if (!tryme.ggg_trynew && d.nrgg > d.nr) {
      w.groups.clear();
      for (int32_t P = d.nr + 1; P <= d.nrgg; ++P) {
        const int32_t g = full_rank(d.jvec(P));
        if (g <= 0) continue;
        if (irow < g) put_row(g, &irow, 1);
        else w.groups.push_back(g);
      }
      if (!std::is_sorted(w.groups.begin(), w.groups.end())) {
        std::sort(w.groups.begin(), w.groups.end());
        if (options.details && !omp_in_parallel()) {
          std::string line = " sort_ivec";
          for (const int32_t g : w.groups) line += ff_item(g);
          screen() << line << '\n';
        }
      }
      w.groups.erase(std::unique(w.groups.begin(), w.groups.end()), w.groups.end());
      put_row(irow, w.groups.data(), static_cast<int32_t>(w.groups.size()));
    }
    w.cols.clear();
    for (const int32_t c : w.touched) {
      w.mark[static_cast<size_t>(c)] = 0;
      if (c < irow) w.cols.push_back(c);
    }
    if (w.cols.empty()) continue;
    std::sort(w.cols.begin(), w.cols.end());
    const int32_t kd = x.dense && irow <= denseadjac.idense_seq.ubound() ? denseadjac.idense_seq(irow) : 0;
    if (kd >= 1) {
      for (const int32_t c : w.cols) mark_rhs(c, kd);
    } else {
      put_row(irow, w.cols.data(), static_cast<int32_t>(w.cols.size()));
    }
  }
}

// The pass by the team over tiles of subjects (mme::subject_tiles, where
// the data passes of the likelihood run so), each tile collecting the
// insertions of its subjects, which go into the store afterwards tile by
// tile: the store, its slots included, as from the pass subject by subject.
// False (nothing done) where the pass runs subject by subject: one thread,
// data in memory, the kinds of model tiles do not take, or a subject whose
// residual matrix is not positive definite at the start (its pattern is then
// every pair of records, which the serial pass forms; the marks and the sums
// of the tiles are cleared).
bool tiled_pairs(bool getrinv, const pair_context& x, const std::function<bool(int32_t)>& progress,
                 const std::function<void(int32_t)>& report, known_pairs& known) {
  if (omp_get_max_threads() < 2 || omp_in_parallel() || options.dat_incore || !mme::tiled_subjects()) return false;
  auto& sp = sparse;
  const int32_t ns = numbers.nsubject;
  auto ws = mme::subject_workers(ddvecs, residualvars, true);
  // the threads pass over their pairs seen where known takes pairs, each
  // thread's bits within an eighth of its bound and 32 bytes a subject (a
  // small data set sets no bits worth clearing)
  const uint64_t pairs = pair_bits::count(x.nsrow);
  const bool filter = known.active() && pairs <= ordering_detail::known_pairs_max / 8 &&
                      pairs / 8 <= uint64_t{32} * static_cast<uint64_t>(std::max(ns, 0));
  std::vector<pair_work> pw;
  for (auto& w : ws) {
    alloc_or_stop("alloc llqhq", [&] {
      w.blk.llqhq.alloc_b(Bounds{w.blk.qhq.lbound(1), w.blk.qhq.ubound(1)},
                          Bounds{w.blk.qhq.lbound(2), w.blk.qhq.ubound(2)});
    });
    w.blk.llqhq_only = true;
    pw.emplace_back(x.nsrow, filter);
  }
  // the insertions of each tile, and the subjects after which a line of
  // progress is shown (at the count of the store then)
  struct tile_events {
    std::vector<int32_t> events;
    std::vector<std::pair<size_t, int32_t>> lines;
  };
  std::vector<tile_events> tiles(static_cast<size_t>((ns + mme::subject_tile - 1) / mme::subject_tile));
  const int code = mme::subject_tiles([&](datavecs_t& d, int32_t s, int thr, ordered_adds& adds) {
    auto& w = ws[static_cast<size_t>(thr)];
    // a subject of more records than the residual pattern holds: serial
    if (!w.dv.rdiag && !w.dv.rblock && !getrinv && w.dv.zig.extent(1) < d.nobs) return 3;
    get_dvec_muv(0, d.icombi, w.dv, randomvars, d);
    if (getrinv) {
      int32_t status = 0;
      get_rinv_muv(0, d.icombi, d.nobs, status, w.rv, w.dv);
      if (status == 2) return 2;
    } else {
      w.rv.zigdiag = w.dv.rdiag;
      if (w.dv.rblock) block_pattern(d.icombi, d.nobs, w.dv);
    }
    clear_pattern(d, w.blk);
    for (int32_t k = 1; k <= d.nobs; ++k) {
      const int32_t t = d.ynq(k);
      get_row(k, t, w.blk.row, w.blk.lrow, w.rv, w.dv, d);
      row2qhq(k, t, w.blk.row, w.blk.lrow, w.blk, w.dv, d, sp, &adds);
    }
    tile_events& te = tiles[static_cast<size_t>((s - 1) / mme::subject_tile)];
    subject_pairs(d, w.blk, x, pw[static_cast<size_t>(thr)], te.events);
    if (progress(s)) te.lines.emplace_back(te.events.size(), s);
    return 0;
  });
  if (code != 0) {
    sp.xhx.fill(0.0);
    sp.xrhs.fill(0.0);
    sp.llxrhs.fill(0);
    return false;
  }
  for (tile_events& te : tiles) {
    size_t from = 0;
    for (const auto& [upto, s] : te.lines) {
      known.put(te.events, from, upto);
      from = upto;
      report(s);
    }
    known.put(te.events, from, te.events.size());
    std::vector<int32_t>().swap(te.events);
  }
  return true;
}

}  // namespace

void data2adjac(bool true_res, bool lprint, int32_t ndense) {
  auto& sp = sparse;
  auto& d = datavecs;
  auto& l = linked_list;
  const int32_t lim1 = numbers.lim1, nsrow = numbers.nsrow, neqns = mmequations.neqns;
  const int32_t cvm = mmequations.cv_minus;
  if (options.details) screen() << ff("BEGIN \"data2adjac\"", true_res, lprint, ndense) << '\n';
  l.lnktxt = padto("DAdjac", 12);
  geneticgroups.ggadjac = false;
  const int32_t ndprint = d.ndprint;
  d.ndprint = std::max(ndprint / 10, 1);
  if (options.details)
    screen() << ff("call setup_recdata", numbers.meff, numbers.maxnr, filenames.recdatfil2) << '\n';
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  dpositions();

  // the subject block in pattern mode
  if (options.details) screen() << ff("attempt alloc llqhq", numbers.maxnrgg, lim1) << '\n';
  alloc_qhq(numbers.maxnrgg, sp);
  alloc_or_stop("alloc llqhq", [&] {
    sp.llqhq.alloc_b(Bounds{sp.qhq.lbound(1), sp.qhq.ubound(1)}, Bounds{sp.qhq.lbound(2), sp.qhq.ubound(2)});
  });
  if (options.details) screen() << ff("success alloc llqhq") << '\n';
  sp.llqhq_only = true;
  numbers.ndimrow = static_cast<int32_t>(sp.row.ubound());
  const auto dims = [](int64_t a, int64_t b) {
    errorlines.m1 = {a, b, 0};
    return errorlines.m1.data();
  };
  if (!sp.xhx.allocated() || sp.xhx.extent(1) < lim1) {
    int st = 0;
    try {
      sp.xhx.alloc(std::max(lim1, 1), std::max(lim1, 1));
    } catch (const std::bad_alloc&) {
      st = 1;
    }
    tvn_noalloc(st, "XHX", 3, 2, dims(lim1, lim1));
  }
  if (!sp.xrhs.allocated() || sp.xrhs.size() < std::max(neqns, 1)) {
    int st = 0;
    try {
      sp.xrhs.alloc(std::max(neqns, 1));
    } catch (const std::bad_alloc&) {
      st = 1;
    }
    tvn_noalloc(st, "XRHS", 4, 1, dims(neqns, 0));
  }

  bool getrinv = false;
  rinv_structure(true_res, getrinv);
  const bool rdiag = residual_diagonal;

  bool fail = false;
  int32_t kcurr = 0;
  g_inverse(estimates.parvec.data(), estimates.nparm, 0, kcurr, fail);
  if (fail) invalid_start(kcurr);
  if (!options.randreg) dvec_combs_muv(options.principal);

  sp.xhx.fill(0.0);
  sp.xrhs.fill(0.0);
  sp.llxrhs.fill(0);

  // covariable terms of the kernels land at the full-rank numbers
  Vec<int32_t> saved = std::move(orders.ieqnew);
  orders.ieqnew = orders.jeq;

  const bool dense = denseadjac.dense_adjacency && denseadjac.idense_seq.allocated();
  const pair_context ctx{lim1, cvm, nsrow, dense};
  const std::clock_t c0 = std::clock();
  const auto progress = [&](int32_t isub) {
    return (options.verbose && isub % 10000 == 0) || (!options.verbose && options.details && isub % 5000 == 0);
  };
  const auto report = [&](int32_t isub) {
    screen() << ff(rtrim(l.lnktxt), " at", isub, "  nnz", l.nrczhz, "  cpu",
                   static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC)
             << '\n';
  };
  known_pairs known(nsrow);
  if (!tiled_pairs(getrinv, ctx, progress, report, known)) {
    pair_work w(nsrow);
    std::vector<int32_t> events;
    for (int32_t isub = 1; isub <= numbers.nsubject; ++isub) {
      get_recdata(isub, 52, 53);
      if (options.dat_incore) {
        // the lists in the numbering of the set-up
        const auto& c = data_incore;
        d.nr = c.cor_nr(isub);
        for (int32_t j = 1; j <= d.nr; ++j) d.jvec(j) = c.cor1_jvec(j, isub);
      }
      fit_zig(d.nobs, isub, getrinv, rdiag);
      if (options.randreg) {
        if (getrinv) {
          bool nodep = false;
          get_rinv_rreg(isub, 0, false, true, false, nodep);
        }
        get_dvec_rreg(options.principal);
      } else {
        get_dvec_muv(0, d.icombi);
        if (getrinv) {
          int32_t status = 0;
          get_rinv_muv(0, d.icombi, d.nobs, status);
          if (status == 2 && ddvecs.rblock) {
            // R not positive definite at the start: every pair of records of a block
            block_pattern(d.icombi, d.nobs, ddvecs);
            residualvars.zigdiag = false;
          } else if (status == 2) {
            // R not positive definite at the start: every pair of records
            size_zig(d.nobs, isub);
            ddvecs.llzig.fill(logical(true));
            ddvecs.zig.fill(1.0);
            ddvecs.nzig = -1;
            residualvars.zigdiag = false;
          }
        } else {
          // the pattern: R^-1 held by its diagonal is one (dv.rdiag)
          residualvars.zigdiag = ddvecs.rdiag;
          if (ddvecs.rblock) block_pattern(d.icombi, d.nobs, ddvecs);
        }
      }
      clear_pattern(d, sp);
      for (int32_t k = 1; k <= d.nobs; ++k) {
        const int32_t t = d.ynq(k);
        if (options.randreg) get_row_rreg(k, t, sp.row, sp.lrow);
        else get_row(k, t, sp.row, sp.lrow);
        row2qhq(k, t, sp.row, sp.lrow);
      }
      events.clear();
      subject_pairs(d, sp, ctx, w, events);
      known.put(events, 0, events.size());
      if (progress(isub)) report(isub);
    }
  }
  known.settle();
  if (options.details) screen() << ff(rtrim(l.lnktxt), " all data processed", l.nrczhz, l.lmxcol) << '\n';

  std::vector<int32_t> cols;
  // equations with a right-hand side
  for (int32_t i = 1; i <= std::min<int64_t>(sp.xrhs.size(), sp.llxrhs.extent(1)); ++i)
    if (!(sp.xrhs(i) == 0.0)) sp.llxrhs(i, 1) = 1;
  // covariable x covariable
  if (lim1 > 0) {
    for (int32_t k = 1; k <= lim1; ++k) {
      const int32_t r = full_rank(cvm + k);
      if (r <= 0) continue;
      cols.clear();
      for (int32_t m = 1; m < k; ++m) {
        const int32_t c = full_rank(cvm + m);
        if (c > 0 && !(sp.xhx(m, k) == 0.0)) cols.push_back(c);
      }
      std::sort(cols.begin(), cols.end());
      adj_put_row(r, cols.data(), static_cast<int32_t>(cols.size()));
    }
    if (options.details) screen() << ff(rtrim(l.lnktxt), " cov x cov added", l.nrczhz, l.lmxcol) << '\n';
  }
  // rows of the dense equations
  for (int32_t k = 2; k <= ndense; ++k) {
    const int32_t e = denseadjac.idense_nos(k);
    cols.clear();
    for (int32_t c = 1; c < e; ++c)
      if (sp.llxrhs(c, k)) cols.push_back(c);
    const double share = e < 2 ? 0.0 : 100.0 / (e - 1) * static_cast<double>(cols.size());
    if (options.details) screen() << ff("dense", k, e, static_cast<int32_t>(cols.size()), share) << '\n';
    adj_put_row(e, cols.data(), static_cast<int32_t>(cols.size()));
    if (lprint)
      screen() << fformat("(1x,a,i3,t36,i14,i14)", {"Elements in MMM - after dense ", k, l.nrczhz, l.lmxcol})
               << '\n';
  }

  orders.ieqnew = std::move(saved);
  deall_recdata(52, 53);
  sp.llqhq.clear();
  sp.llqhq_only = false;
  sp.qhq.clear();
  sp.row.clear();
  sp.lrow.clear();
  geneticgroups.ggadjac = true;
  d.ndprint = ndprint;
  if (options.details) screen() << ff("END \"data2adjac\"") << '\n';
}

}  // namespace tvn
