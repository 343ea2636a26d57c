// The model with variances held at zero: the kept rows factorised and
// inverted in their own pattern, the held columns taken from the first full
// factor and inverse (see heldzero.h).
#include "likelihood/heldzero.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "common/estimates.h"
#include "common/fformat.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/randomvars.h"
#include "common/sparse.h"
#include "covariance/param.h"
#include "ordering/ordering.h"

namespace tvn {

namespace {

// Columns per chunk of the team's loops over the columns: copies and checks
// whose results do not depend on how the columns are shared.
constexpr int32_t col_chunk = 1024;

// The held (effect, row) pairs of the parameters held at zero.
struct held_row {
  int32_t k, x;
};

std::vector<held_row> held_pairs() {
  std::vector<held_row> v;
  if (!estimates.atzero.allocated()) return v;
  for (int32_t k = 1; k <= numbers.krand; ++k)
    for (int32_t x = 1; x <= model.kkfit(k); ++x)
      if (row_held_at_zero(k, x)) v.push_back({k, x});
  return v;
}

// Ordered rows of the equations of the held pairs, ascending; empty when one
// of them has no row (the layout is not the plain one this relies on).
std::vector<int32_t> held_rows(const std::vector<held_row>& pairs, int32_t n) {
  std::vector<int32_t> rows;
  for (const held_row& h : pairs) {
    if (model.krfit(h.k) != model.kkfit(h.k)) return {};
    for (int32_t l = 1; l <= levels.rn_nlev(h.k); ++l) {
      const int64_t eq = int64_t{mudmap.rn_start(h.k)} + int64_t{model.krfit(h.k)} * (l - 1) + h.x;
      if (eq < 1 || eq > orders.ieqnew.size()) return {};
      const int32_t r = orders.ieqnew(eq);
      if (r < 1 || r >= n) return {};
      rows.push_back(r);
    }
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// The held rows' inverse variances: what their block is of besides the
// fixed relationship inverses.
std::vector<double> held_key(const std::vector<held_row>& pairs, const randomvars_t& gv) {
  std::vector<double> v;
  for (const held_row& h : pairs) v.push_back(gv.sigs(h.x, h.x, h.k));
  return v;
}

void release(held_block_t& h) { h = held_block_t{}; }

// The full kernels for this pattern and these held rows from now on: the
// model links held and kept rows after all, or the room for the kept rows'
// pattern and the held columns is not there.
void give_up(held_block_t& h, int64_t pattern_id) {
  std::vector<int32_t> pairs = std::move(h.pairs);
  release(h);
  h.pattern_id = pattern_id;
  h.pairs = std::move(pairs);
  h.apart = false;
}

// Runs f; false, with the structures given up, when it runs out of room.
template <class F>
bool with_room(held_block_t& h, int64_t pattern_id, F&& f) {
  try {
    f();
    return true;
  } catch (const std::bad_alloc&) {
    give_up(h, pattern_id);
    return false;
  }
}

// The structures for the held rows of the pattern of sp: flags, the held
// columns' room, the kept rows and their pattern (the factor's pattern
// restricted to them, closed under elimination as the whole one is), with
// the position in sp of each of its entries.
void set_up(held_block_t& h, const sparse_t& sp, std::vector<int32_t> rows, int32_t n) {
  release(h);
  h.pattern_id = sp.pattern_id;
  h.held.assign(static_cast<size_t>(n) + 1, 0);
  for (int32_t r : rows) h.held[static_cast<size_t>(r)] = 1;
  h.hcols = std::move(rows);
  h.hoff.assign(h.hcols.size() + 1, 0);
  for (size_t j = 0; j < h.hcols.size(); ++j) {
    const int32_t r = h.hcols[j];
    h.hoff[j + 1] = h.hoff[j] + (sp.ixvec1(r + 1) - sp.ixvec1(r));
  }
  std::vector<int32_t> kept_of(static_cast<size_t>(n) + 1, 0);
  for (int32_t r = 1; r <= n; ++r)
    if (!h.held[static_cast<size_t>(r)]) {
      h.krow.push_back(r);
      kept_of[static_cast<size_t>(r)] = static_cast<int32_t>(h.krow.size());
    }
  const int32_t nk = static_cast<int32_t>(h.krow.size());
  factor_t& f = h.kept;
  f.nrows = nk;
  f.ixvec1.alloc(int64_t{nk} + 1);
  f.ixvec2.alloc(int64_t{nk} + 1);
  int64_t m = 0;
  for (int32_t i = 1; i <= nk; ++i) {
    const int32_t r = h.krow[static_cast<size_t>(i - 1)];
    f.ixvec1(i) = m + 1;
    const int64_t shift = sp.ixvec2(r) - sp.ixvec1(r);
    for (int64_t p = sp.ixvec1(r); p < sp.ixvec1(r + 1); ++p)
      if (!h.held[static_cast<size_t>(sp.ixsub(p + shift))]) ++m;
  }
  f.ixvec1(int64_t{nk} + 1) = m + 1;
  // each column its own subscripts: the entry at position p has its row at p
  for (int32_t i = 1; i <= nk + 1; ++i) f.ixvec2(i) = f.ixvec1(i);
  f.maxlnz = m;
  f.maxsub = m;
  f.ixsub.alloc(std::max<int64_t>(m, 1));
  h.kpos.assign(static_cast<size_t>(std::max<int64_t>(m, 1)), 0);
#pragma omp parallel for schedule(dynamic, 64)
  for (int32_t i = 1; i <= nk; ++i) {
    const int32_t r = h.krow[static_cast<size_t>(i - 1)];
    const int64_t shift = sp.ixvec2(r) - sp.ixvec1(r);
    int64_t q = f.ixvec1(i);
    for (int64_t p = sp.ixvec1(r); p < sp.ixvec1(r + 1); ++p) {
      const int32_t s = sp.ixsub(p + shift);
      if (h.held[static_cast<size_t>(s)]) continue;
      f.ixsub(q) = kept_of[static_cast<size_t>(s)];
      h.kpos[static_cast<size_t>(q - 1)] = p;
      ++q;
    }
  }
  supernode_partition(f, nk);
  f.dia.alloc(std::max(nk, 1));
  f.xspars.alloc(std::max<int64_t>(m, 1));
}

// No built coefficient links a held row with a kept one.
bool rows_apart(const sparse_t& sp, const held_block_t& h, int32_t n) {
  bool linked = false;
#pragma omp parallel for schedule(dynamic, col_chunk) reduction(|| : linked)
  for (int32_t c = 1; c < n; ++c) {
    if (linked) continue;
    const char hc = h.held[static_cast<size_t>(c)];
    const int64_t shift = sp.ixvec2(c) - sp.ixvec1(c);
    for (int64_t p = sp.ixvec1(c); p < sp.ixvec1(c + 1); ++p)
      if (h.held[static_cast<size_t>(sp.ixsub(p + shift))] != hc && sp.xspars(p) != 0.0) {
        linked = true;
        break;
      }
  }
  return !linked;
}

std::vector<double> held_diagonals(const sparse_t& sp, const held_block_t& h) {
  std::vector<double> d(h.hcols.size());
  for (size_t j = 0; j < d.size(); ++j) d[j] = sp.dia(h.hcols[j]);
  return d;
}

// The held rows' diagonals as built are those the held columns are of.
bool same_diagonals(const sparse_t& sp, const held_block_t& h) {
  const int64_t nh = static_cast<int64_t>(h.hcols.size());
  if (static_cast<int64_t>(h.a_dia.size()) != nh) return false;
  bool differ = false;
#pragma omp parallel for schedule(static) reduction(|| : differ)
  for (int64_t j = 0; j < nh; ++j)
    differ = differ || sp.dia(h.hcols[static_cast<size_t>(j)]) != h.a_dia[static_cast<size_t>(j)];
  return !differ;
}

// The held columns of the storage into (dia, off), or back from them.
void keep_columns(const sparse_t& sp, const held_block_t& h, std::vector<double>& dia, std::vector<double>& off) {
  const int64_t nh = static_cast<int64_t>(h.hcols.size());
  dia.resize(static_cast<size_t>(nh));
  off.resize(static_cast<size_t>(h.hoff.back()));
#pragma omp parallel for schedule(dynamic, col_chunk)
  for (int64_t j = 0; j < nh; ++j) {
    const int32_t r = h.hcols[static_cast<size_t>(j)];
    dia[static_cast<size_t>(j)] = sp.dia(r);
    const int64_t p0 = sp.ixvec1(r), len = sp.ixvec1(r + 1) - p0;
    std::copy_n(sp.xspars.data() + (p0 - 1), len, off.data() + h.hoff[static_cast<size_t>(j)]);
  }
}

// The storage from the kept rows' matrix (its factor or inverse) and the
// held columns (dia, off); the links between the two 0.
void splice(sparse_t& sp, const held_block_t& h, const std::vector<double>& dia, const std::vector<double>& off) {
  const int64_t nh = static_cast<int64_t>(h.hcols.size());
  const int32_t nk = static_cast<int32_t>(h.krow.size());
  const factor_t& f = h.kept;
#pragma omp parallel
  {
#pragma omp for schedule(dynamic, col_chunk) nowait
    for (int64_t j = 0; j < nh; ++j) {
      const int32_t r = h.hcols[static_cast<size_t>(j)];
      sp.dia(r) = dia[static_cast<size_t>(j)];
      const int64_t p0 = sp.ixvec1(r), len = sp.ixvec1(r + 1) - p0;
      std::copy_n(off.data() + h.hoff[static_cast<size_t>(j)], len, sp.xspars.data() + (p0 - 1));
    }
#pragma omp for schedule(dynamic, 64)
    for (int32_t i = 1; i <= nk; ++i) {
      const int32_t r = h.krow[static_cast<size_t>(i - 1)];
      sp.dia(r) = f.dia(i);
      std::fill(sp.xspars.data() + (sp.ixvec1(r) - 1), sp.xspars.data() + (sp.ixvec1(r + 1) - 1), 0.0);
      for (int64_t q = f.ixvec1(i); q < f.ixvec1(i + 1); ++q) sp.xspars(h.kpos[static_cast<size_t>(q - 1)]) = f.xspars(q);
    }
  }
}

// The kept rows' coefficients as built.
void gather_kept(const sparse_t& sp, held_block_t& h) {
  factor_t& f = h.kept;
  const int32_t nk = static_cast<int32_t>(h.krow.size());
#pragma omp parallel for schedule(dynamic, 64)
  for (int32_t i = 1; i <= nk; ++i) {
    f.dia(i) = sp.dia(h.krow[static_cast<size_t>(i - 1)]);
    for (int64_t q = f.ixvec1(i); q < f.ixvec1(i + 1); ++q) f.xspars(q) = sp.xspars(h.kpos[static_cast<size_t>(q - 1)]);
  }
}

}  // namespace

bool held_factor(likectx_t& c) {
  sparse_t& sp = c.sp;
  held_block_t& h = sp.held;
  h.state = 0;
  h.factor_id = 0;
  const int32_t n = numbers.nsrow;
  const std::vector<held_row> pairs = held_pairs();
  // a dense trailing block keeps the factor's last block apart: the full
  // kernels alone
  if (pairs.empty() || !use_supernodes(sp) || sp.pattern_id == 0 || sp.mmdense != 0) {
    if (h.pattern_id != 0) release(h);
    return false;
  }
  std::vector<int32_t> flat;
  for (const held_row& p : pairs) flat.insert(flat.end(), {p.k, p.x});
  if (h.pattern_id != sp.pattern_id || flat != h.pairs) {
    std::vector<int32_t> rows = held_rows(pairs, n);
    if (rows.empty()) {
      release(h);
      return false;
    }
    const bool room = with_room(h, sp.pattern_id, [&] { set_up(h, sp, std::move(rows), n); });
    h.pairs = std::move(flat);
    if (!room) return false;
  }
  if (!h.apart) return false;
  if (!rows_apart(sp, h, n)) {
    give_up(h, sp.pattern_id);
    return false;
  }
  const std::vector<double> key = held_key(pairs, c.gv);
  if (key != h.key || !same_diagonals(sp, h)) {
    h.factored = h.inverted = false;
    h.key = key;
    h.a_dia = held_diagonals(sp, h);
  }
  h.state = 1;
  if (!h.factored) return false;
  gather_kept(sp, h);
  // the kept rows' block failed: the whole matrix, as built, goes to the
  // full factorisation, which finds the failure in its own terms
  if (jvgsfct_right_nodes(static_cast<int32_t>(h.krow.size()), h.kept) != 0) return false;
  splice(sp, h, h.f_dia, h.f_off);
  h.state = 2;
  return true;
}

void held_factored(likectx_t& c) {
  held_block_t& h = c.sp.held;
  if (h.state == 0) return;
  h.factor_id = c.lk.factor_id;
  if (h.state == 1 && !h.factored) {
    if (!with_room(h, c.sp.pattern_id, [&] { keep_columns(c.sp, h, h.f_dia, h.f_off); })) return;
    h.factored = true;
    if (!h.told && !options.terse) {
      errl(1, fformat("(1x,a,t52,'=',i13)", {"Equations of the variances at 0 (apart)", int64_t(h.hcols.size())}));
      errl(2, fformat("(1x,a,t52,'=',i13)", {" ... the others, factorised alone from now on", int64_t(h.krow.size())}));
      write_errlines(1, 2, false);
      h.told = true;
    }
  }
}

bool held_inverse(likectx_t& c) {
  held_block_t& h = c.sp.held;
  if (h.state != 2 || !h.inverted || h.factor_id != c.lk.factor_id) return false;
  const int32_t nk = static_cast<int32_t>(h.krow.size());
  takainv_nodes(h.kept, nk, 1, nullptr);
  splice(c.sp, h, h.i_dia, h.i_off);
  h.state = 0;
  return true;
}

void held_inverted(likectx_t& c) {
  held_block_t& h = c.sp.held;
  if (h.state != 0 && h.factor_id == c.lk.factor_id && !h.inverted) {
    if (!with_room(h, c.sp.pattern_id, [&] { keep_columns(c.sp, h, h.i_dia, h.i_off); })) return;
    h.inverted = true;
  }
  h.state = 0;
}

}  // namespace tvn
