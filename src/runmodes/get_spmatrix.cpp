// The sparse matrix of the invert-only run: its lower triangle in the
// row-linked store, the symmetric adjacency built from it in place, and the
// values in the storage of the factor.
#include <algorithm>
#include <vector>

#include "common/linked_list.h"
#include "common/messages.h"
#include "common/numbers.h"
#include "common/units.h"
#include "relinv/relinv.h"
#include "runmodes/inv_internal.h"
#include "runmodes/inverse_only.h"

namespace tvn {

using namespace inv;

namespace {

// The store allocated (or cleared) for n rows and the capacity.
void fresh_store(linked_list_t& l, int32_t n, int64_t capacity, bool withvalues) {
  alloc_lnklst(l, n, capacity, withvalues);
  l.lnktxt = "INVERSION   ";
}

// Row r's columns cols (ascending) entered; a position already in the store
// is a repeat, a full store a stop.
void insert_row(linked_list_t& l, MatrixLines& in, int32_t r, const std::vector<int32_t>& cols,
                const std::vector<double>& vals, bool withvalues, int64_t line, const char* what) {
  const int64_t before = l.nrczhz;
  bool error = false;
  lnkzhz(l, r, static_cast<int32_t>(cols.size()), cols.data(), withvalues ? vals.data() : nullptr,
         withvalues, error);
  if (error) {
    write_errlines(1, 3, false);
    errl(1, ff(what));
    errl(2, ff("     ... at record", in.count(), "  (line", line, ")"));
    write_errlines(1, 2, true);
  }
  if (l.nrczhz - before != static_cast<int64_t>(cols.size())) in.repeated_in_row(r);
}

}  // namespace

void get_spmatrix_new(linked_list_t& l, MatrixLines& in, int32_t n, int64_t capacity,
                      bool withvalues) {
  fresh_store(l, n, capacity, withvalues);
  in.restart();
  static const char* what = "SPMATRIX: Error setting up sparse matrix structure";
  std::vector<int32_t> cols;
  std::vector<double> vals;
  matelem_t e;
  int32_t r = 0;
  int64_t line = 0;
  if (!in.next(e, withvalues)) {
    errl(1, ff(what));
    errl(2, ff("     ... at record", int32_t{1}));
    write_errlines(1, 2, true);
  }
  // runs of consecutive lines of one row with rising columns: one insertion each
  do {
    const int32_t rr = std::max(e.i, e.j), cc = std::min(e.i, e.j);
    if (rr != r || cc <= cols.back()) {
      if (!cols.empty()) insert_row(l, in, r, cols, vals, withvalues, line, what);
      cols.clear();
      vals.clear();
      r = rr;
    }
    cols.push_back(cc);
    vals.push_back(e.v);
    line = e.line;
  } while (in.next(e, withvalues));
  insert_row(l, in, r, cols, vals, withvalues, line, what);
}

void get_spmatrix(linked_list_t& l, MatrixLines& in, int32_t n, int64_t capacity, bool withvalues) {
  fresh_store(l, n, capacity, withvalues);
  in.restart();
  std::vector<int32_t> col(1);
  std::vector<double> val(1);
  matelem_t e;
  while (in.next(e, withvalues)) {
    col[0] = std::min(e.i, e.j);
    val[0] = e.v;
    insert_row(l, in, std::max(e.i, e.j), col, val, withvalues, e.line,
               "ERROR in setting up sparse matrix structure");
  }
}

void build_adj(linked_list_t& l, int32_t n) {
  compress_lnklst(l, n);
  const int64_t nz = l.nrczhz;
  const int64_t s = 2 * (nz + n);
  if (s > 2147483647) {
    errl(1, ff("Allocate vector: INTEGER*4 adressing limit exceeded"));
    errl(2, ff("... maximum feasible is 2^31 - 1          =", numbers.ibig));
    errl(3, ff("... no. required                          =", s));
    write_errlines(1, 3, true);
  }
  if (l.ivcol.size() < s) {
    Vec<int32_t> wider;
    alloc_or_stop("IVCOL", [&] { wider.alloc(s); });
    std::copy(l.ivcol.data(), l.ivcol.data() + nz, wider.data());
    l.ivcol = std::move(wider);
    l.lmxcol = s;
  }
  // own elements of each row, and the count of each column
  std::vector<int64_t> own(static_cast<size_t>(n) + 1, 0), start(static_cast<size_t>(n) + 2, 0);
  std::vector<int32_t> colcount(static_cast<size_t>(n) + 1, 0);
  for (int32_t i = 1; i <= n; ++i) {
    own[i] = l.ifirst(i + 1) - l.ifirst(i);
    for (int64_t p = l.ifirst(i); p < l.ifirst(i + 1); ++p) ++colcount[l.ivcol(p)];
  }
  // row i widened by its column count; rows moved from the last to the
  // first, each from its end, so nothing is overwritten before it moved
  start[1] = 1;
  for (int32_t i = 1; i <= n; ++i) start[i + 1] = start[i] + own[i] + colcount[i];
  for (int32_t i = n; i >= 1; --i) {
    const int64_t from = l.ifirst(i);
    for (int64_t q = own[i] - 1; q >= 0; --q) l.ivcol(start[i] + q) = l.ivcol(from + q);
  }
  std::vector<int64_t> fill(static_cast<size_t>(n) + 1, 0);
  for (int32_t i = 1; i <= n; ++i) {
    l.ifirst(i) = start[i];
    fill[i] = start[i] + own[i] - 1;
  }
  l.ifirst(n + 1) = 2 * nz + 1;
  for (int32_t k = 1; k <= n; ++k)
    for (int64_t p = start[k]; p < start[k] + own[k]; ++p) {
      const int32_t c = l.ivcol(p);
      l.ivcol(++fill[c]) = k;
    }
}

void get_spmatrix2(factor_t& f, const Vec<int32_t>& ieqnew, MatrixLines& in, double fudge, bool cleared) {
  in.restart();
  if (!cleared) {
    std::fill(f.xspars.begin(), f.xspars.end(), 0.0);
    std::fill(f.dia.begin(), f.dia.end(), 0.0);
  }
  // the off-diagonal elements by column of the ordered system first (a
  // counting sort), so that each column's subscripts are searched while
  // they are at hand rather than at random over the whole factor
  const int32_t n = static_cast<int32_t>(f.dia.size());
  struct offdiag {
    int32_t c, r;
    double v;
  };
  std::vector<offdiag> el;
  el.reserve(static_cast<size_t>(in.previous()));
  matelem_t e;
  while (in.next(e, true)) {
    const int32_t ni = ieqnew(e.i), nj = ieqnew(e.j);
    if (e.i == e.j) f.dia(ni) = e.v;
    else if (ni > 0 && nj > 0) el.push_back({std::min(ni, nj), std::max(ni, nj), e.v});
  }
  std::vector<int64_t> start(static_cast<size_t>(n) + 2, 0);
  for (const auto& x : el) ++start[static_cast<size_t>(x.c) + 1];
  for (int32_t c = 1; c <= n; ++c) start[c + 1] += start[c];
  std::vector<int32_t> srow(el.size());
  std::vector<double> sval(el.size());
  {
    std::vector<int64_t> next(start.begin(), start.end() - 1);
    for (const auto& x : el) {
      const int64_t q = next[static_cast<size_t>(x.c)]++;
      srow[static_cast<size_t>(q)] = x.r;
      sval[static_cast<size_t>(q)] = x.v;
    }
  }
  std::vector<offdiag>().swap(el);
  for (int32_t c = 1; c <= n; ++c) {
    if (start[c] == start[c + 1]) continue;
    const int64_t p0 = f.ixvec1(c), p1 = f.ixvec1(c + 1);
    const int32_t* sub = f.ixsub.data() + (f.ixvec2(c) - 1);  // sub[p - p0]: row of position p
    for (int64_t q = start[c]; q < start[c + 1]; ++q) {
      const int32_t r = srow[static_cast<size_t>(q)];
      const int32_t* at = std::lower_bound(sub, sub + (p1 - p0), r);
      if (at == sub + (p1 - p0) || *at != r) {
        errl(1, ff("get_spmatrix2: ERROR: no space for element", r, c, "  (rows of the ordered system)"));
        write_errlines(1, 1, true);
      }
      f.xspars(p0 + (at - sub)) = sval[static_cast<size_t>(q)];
    }
  }
  if (fudge > 0)
    for (auto& d : f.dia) d += fudge;
}

}  // namespace tvn
