// The row-linked sparse store: allocation, insertion, in-place compression.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/freefmt.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/units.h"
#include "relinv/relinv.h"

namespace tvn {

namespace {

void report_alloc(const char* name, int64_t n) {
  const int64_t d[1] = {n};
  tvn_noalloc(0, name, 12, 1, d);
}

template <class T>
void allocate(Vec<T>& a, int64_t n, const char* name) {
  try {
    a.clear();
    a.alloc(n);
  } catch (const std::bad_alloc&) {
    const int64_t d[1] = {n};
    tvn_noalloc(1, name, 12, 1, d);
  }
  report_alloc(name, n);
}

// Overflow of store l: the three lines of the message buffer; stops in the
// contexts that cannot recover, otherwise leaves them to the caller.
void overflow(const linked_list_t& l, int64_t s, int32_t irow) {
  errl(1, ff("Error building linked list - allocated array not BIG enough!"));
  errl(2, " " + l.lnktxt.substr(0, 6) + fmt_i(s, 16) + "  at row" + fmt_i(irow, 12));
  errl(3, ff(" ... current limit is", l.lmxcol));
  if (l.lnktxt.rfind("LSQFix", 0) == 0) {
    errl(4, ff("This occurred in preliminary LSQ analysis among fixed effects"));
    errl(5, ff("-> if there are no additional rank deficiencies in the coefficient matrix"));
    errl(6, ff("   for fixed effects, skipping this step by using run option --nolsq might work"));
    write_errlines(1, 6, true);
  }
}

// The row index (lnk_rowindex_t) is kept only while every change of the
// store goes through lnkzhz: a count of slots that differs from the one left
// by the last call, another column array, a new store, a compression or a
// release drops it.
void drop_row_index(lnk_rowindex_t& x) {
  x.store = nullptr;
  x.nrczhz = -1;
  x.rows.clear();
  x.unordered.clear();
}

// Rows whose chain a call walked this far get an index.
constexpr int64_t long_row = 48;

}  // namespace

void alloc_lnklst(linked_list_t& l, int32_t nrows, int64_t capacity, bool with_values) {
  const int64_t nr1 = static_cast<int64_t>(nrows) + 1;
  allocate(l.ifirst, nr1 < 1 ? 0 : nr1, "IFIRST");
  allocate(l.inext, capacity, "INEXT");
  allocate(l.ivcol, capacity, "IVCOL");
  if (with_values) allocate(l.zhz, capacity, "ZHZ");
  l.lmxcol = capacity;
  l.lmx1st = nr1 < 1 ? 0 : static_cast<int32_t>(nr1);
  l.nrczhz = 0;
  drop_row_index(l.rowindex);
}

// Slots are numbered from 1 (0 ends a chain); slot s lives at index s - 1 of
// inext, ivcol and zhz.
void lnkzhz(linked_list_t& l, int32_t irow, int32_t n, const int32_t* icol, const double* val,
            bool add, bool& error) {
  error = false;
  if (n < 1 || irow < 1) return;
  int64_t& head = l.ifirst(irow);
  int64_t* inext = l.inext.data();
  int32_t* ivcol = l.ivcol.data();
  double* zhz = add ? l.zhz.data() : nullptr;
  const int64_t limit = add ? l.zhz.size() : l.lmxcol;

  lnk_rowindex_t& x = l.rowindex;
  if (x.store != ivcol || x.nrczhz != l.nrczhz) {
    drop_row_index(x);
    x.store = ivcol;
  }

  // a new element with column c and value v between prev and cur; 0 when
  // the store is full
  auto insert = [&](int64_t prev, int64_t cur, int32_t c, double v) -> int64_t {
    const int64_t s = l.nrczhz + 1;
    if (l.lnkint > 0 && s % l.lnkint == 0) lnk_progress(l, s, irow);
    if (s > limit) {
      overflow(l, s, irow);
      error = true;
      return 0;
    }
    l.nrczhz = s;
    x.nrczhz = s;
    if (add) zhz[s - 1] = v;
    ivcol[s - 1] = c;
    if (cur > 0) {
      if (prev == 0) {
        inext[s - 1] = head;
        head = s;
      } else {
        inext[s - 1] = inext[prev - 1];
        inext[prev - 1] = s;
      }
    } else {
      if (head == 0) head = s;
      else inext[prev - 1] = s;
      inext[s - 1] = 0;
    }
    return s;
  };

  bool ascending = true;
  for (int32_t k = 1; k < n && ascending; ++k) ascending = icol[k - 1] < icol[k];
  auto it = x.rows.find(irow);
  if (it != x.rows.end() && !ascending) {
    x.rows.erase(it);
    x.unordered.insert(irow);
    it = x.rows.end();
  }

  if (it != x.rows.end()) {
    // the chain is in column order and so are the new columns: bisection
    std::vector<int64_t>& slots = it->second;
    size_t p = 0;
    for (int32_t k = 0; k < n; ++k) {
      const int32_t c = icol[k];
      p = static_cast<size_t>(
          std::lower_bound(slots.begin() + static_cast<std::ptrdiff_t>(p), slots.end(), c,
                           [ivcol](int64_t e, int32_t col) { return ivcol[e - 1] < col; }) -
          slots.begin());
      if (p < slots.size() && ivcol[slots[p] - 1] == c) {
        if (add) zhz[slots[p] - 1] += val[k];
        ++p;
        continue;
      }
      const int64_t prev = p > 0 ? slots[p - 1] : 0;
      const int64_t cur = p < slots.size() ? slots[p] : 0;
      const int64_t s = insert(prev, cur, c, add ? val[k] : 0.0);
      if (s == 0) return;
      slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(p), s);
      ++p;
    }
    return;
  }

  int64_t cur = head, prev = 0;
  int64_t walked = 0;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t c = icol[k];
    while (cur > 0 && ivcol[cur - 1] < c) {
      prev = cur;
      cur = inext[cur - 1];
      ++walked;
    }
    if (cur > 0 && ivcol[cur - 1] == c) {
      if (add) zhz[cur - 1] += val[k];
      prev = cur;
      cur = inext[cur - 1];
      continue;
    }
    const int64_t s = insert(prev, cur, c, add ? val[k] : 0.0);
    if (s == 0) return;
    prev = s;
    cur = inext[s - 1];
  }
  x.nrczhz = l.nrczhz;
  if (!ascending) x.unordered.insert(irow);
  if (walked < long_row || x.unordered.count(irow) > 0) return;
  // index the row when its chain is in strict column order
  std::vector<int64_t> slots;
  for (int64_t e = head; e > 0; e = inext[e - 1]) {
    if (!slots.empty() && ivcol[slots.back() - 1] >= ivcol[e - 1]) {
      x.unordered.insert(irow);
      return;
    }
    slots.push_back(e);
  }
  x.rows.emplace(irow, std::move(slots));
}

void lnk_progress(const linked_list_t& l, int64_t s, int32_t irow) {
  screen() << " " << padto(l.lnktxt, 12) << fmt_i(s, 16) << fmt_i(l.lmxcol, 16) << "  at row"
           << fmt_i(irow, 10) << fmt_i(l.lmx1st, 10) << '\n';
}

void fill_lnklst_rows(linked_list_t& l, int32_t nrows, const std::vector<int64_t>& start,
                      const std::function<void(int32_t, int32_t*, double*)>& row) {
  const int64_t total = start[static_cast<size_t>(nrows)];
  const int64_t limit = std::min<int64_t>(l.zhz.size(), l.lmxcol);
  if (total > limit) {
    overflow(l, limit + 1, nrows);
    write_errlines(1, 3, true);
  }
  drop_row_index(l.rowindex);
  int64_t* ifirst = l.ifirst.data();
  int64_t* inext = l.inext.data();
  int32_t* ivcol = l.ivcol.data();
  double* zhz = l.zhz.data();
#pragma omp parallel for schedule(static, 4096)
  for (int32_t r = 1; r <= nrows; ++r) {
    const int64_t b = start[static_cast<size_t>(r) - 1], e = start[static_cast<size_t>(r)];
    ifirst[r - 1] = b < e ? b + 1 : 0;
    for (int64_t k = b; k < e; ++k) inext[k] = k + 1 < e ? k + 2 : 0;
    if (b < e) row(r, ivcol + b, zhz + b);
  }
  l.nrczhz = total;
}

void lnkzhz_add(linked_list_t& l, int32_t irow, int32_t n, const int32_t* icol,
                const double* val) {
  bool error = false;
  lnkzhz(l, irow, n, icol, val, true, error);
  if (error) write_errlines(1, 3, true);
}

void compress_lnklst(linked_list_t& l, int32_t nrows) {
  drop_row_index(l.rowindex);
  int64_t* ifirst = l.ifirst.data();
  int64_t* inext = l.inext.data();
  int32_t* ivcol = l.ivcol.data();
  double* zhz = l.zhz.size() > 0 ? l.zhz.data() : nullptr;
  const int64_t nz = l.zhz.size();
  int64_t placed = 0;
  for (int32_t i = 0; i < nrows; ++i) {
    int64_t count = 0;
    int64_t g = ifirst[i];
    while (g > 0) {
      const int64_t target = placed + count + 1;
      // slots below target are final; their link forwards to where the
      // element that lived there was moved
      while (g > 0 && g < target) g = inext[g - 1];
      const int64_t nxt = inext[g - 1];
      if (g != target) {
        std::swap(ivcol[g - 1], ivcol[target - 1]);
        if (zhz && g <= nz && target <= nz) std::swap(zhz[g - 1], zhz[target - 1]);
        inext[g - 1] = inext[target - 1];
        inext[target - 1] = g;
      }
      ++count;
      g = nxt;
    }
    ifirst[i] = count;
    placed += count;
  }
  int64_t p = 1;
  for (int32_t i = 0; i < nrows; ++i) {
    const int64_t q = ifirst[i];
    ifirst[i] = p;
    p += q;
  }
  ifirst[nrows] = p;
}

void free_lnklst(linked_list_t& l) {
  drop_row_index(l.rowindex);
  l.zhz.clear();
  l.ifirst.clear();
  l.inext.clear();
  l.ivcol.clear();
}

}  // namespace tvn
