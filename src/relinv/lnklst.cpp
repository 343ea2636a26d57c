// The row-linked sparse store: allocation, insertion, in-place compression.
#include <algorithm>
#include <cstddef>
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
  const int32_t d[1] = {static_cast<int32_t>(n)};
  tvn_noalloc(0, name, 12, 1, d);
}

template <class T>
void allocate(Vec<T>& a, int64_t n, const char* name) {
  try {
    a.clear();
    a.alloc(n);
  } catch (const std::bad_alloc&) {
    const int32_t d[1] = {static_cast<int32_t>(n)};
    tvn_noalloc(1, name, 12, 1, d);
  }
  report_alloc(name, n);
}

// Overflow of the store: the three lines of the message buffer; stops in the
// contexts that cannot recover, otherwise leaves them to the caller.
void overflow(int32_t s, int32_t irow) {
  const linked_list_t& l = linked_list;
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

// Side index of long rows: the elements of a row in column order, so that
// the place of a new column is found by bisection instead of a walk along a
// chain that can hold thousands of elements (the row of a sire with many
// mates). It changes nothing in the store: the same slots, links and values
// arise in the same order. It is kept only while every change of the store
// goes through lnkzhz; a count of slots that differs from the one left by the
// last call, a new store, a compression or a release drops it.
struct RowIndex {
  const int32_t* store = nullptr;  // the column array the index belongs to
  int32_t nrczhz = -1;             // slots in use after the last call
  std::unordered_map<int32_t, std::vector<int32_t>> rows;  // row -> slots
  std::unordered_set<int32_t> unordered;  // rows whose chain is out of column order
};

RowIndex& row_index() {
  static RowIndex x;
  return x;
}

void drop_row_index() {
  RowIndex& x = row_index();
  x.store = nullptr;
  x.nrczhz = -1;
  x.rows.clear();
  x.unordered.clear();
}

// Rows whose chain a call walked this far get an index.
constexpr int32_t long_row = 48;

}  // namespace

void alloc_lnklst(int32_t nrows, int32_t capacity, bool with_values) {
  linked_list_t& l = linked_list;
  const int64_t nr1 = static_cast<int64_t>(nrows) + 1;
  allocate(l.ifirst, nr1 < 1 ? 0 : nr1, "IFIRST");
  allocate(l.inext, capacity, "INEXT");
  allocate(l.ivcol, capacity, "IVCOL");
  if (with_values) allocate(l.zhz, capacity, "ZHZ");
  l.lmxcol = capacity;
  l.lmx1st = nr1 < 1 ? 0 : static_cast<int32_t>(nr1);
  l.nrczhz = 0;
  drop_row_index();
}


void lnkzhz(int32_t irow, int32_t n, const int32_t* icol, const double* val, bool add,
            bool& error) {
  error = false;
  if (n < 1 || irow < 1) return;
  linked_list_t& l = linked_list;
  int32_t* ifirst = l.ifirst.data() - 1;  // 1-based views
  int32_t* inext = l.inext.data() - 1;
  int32_t* ivcol = l.ivcol.data() - 1;
  double* zhz = add ? l.zhz.data() - 1 : nullptr;
  const int64_t limit = add ? l.zhz.size() : l.lmxcol;

  RowIndex& x = row_index();
  if (x.store != l.ivcol.data() || x.nrczhz != l.nrczhz) {
    drop_row_index();
    x.store = l.ivcol.data();
  }

  // a new element with column c and value v between prev and cur; 0 when
  // the store is full
  auto insert = [&](int32_t prev, int32_t cur, int32_t c, double v) -> int32_t {
    const int32_t s = l.nrczhz + 1;
    if (l.lnkint > 0 && s % l.lnkint == 0)
      screen() << " " << padto(l.lnktxt, 12) << fmt_i(s, 16) << fmt_i(l.lmxcol, 16) << "  at row"
               << fmt_i(irow, 10) << fmt_i(l.lmx1st, 10) << '\n';
    if (s > limit) {
      overflow(s, irow);
      error = true;
      return 0;
    }
    l.nrczhz = s;
    x.nrczhz = s;
    if (add) zhz[s] = v;
    ivcol[s] = c;
    if (cur > 0) {
      if (prev == 0) {
        inext[s] = ifirst[irow];
        ifirst[irow] = s;
      } else {
        inext[s] = inext[prev];
        inext[prev] = s;
      }
    } else {
      if (ifirst[irow] == 0) ifirst[irow] = s;
      else inext[prev] = s;
      inext[s] = 0;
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
    std::vector<int32_t>& slots = it->second;
    size_t p = 0;
    for (int32_t k = 0; k < n; ++k) {
      const int32_t c = icol[k];
      p = static_cast<size_t>(
          std::lower_bound(slots.begin() + static_cast<std::ptrdiff_t>(p), slots.end(), c,
                           [ivcol](int32_t e, int32_t col) { return ivcol[e] < col; }) -
          slots.begin());
      if (p < slots.size() && ivcol[slots[p]] == c) {
        if (add) zhz[slots[p]] += val[k];
        ++p;
        continue;
      }
      const int32_t prev = p > 0 ? slots[p - 1] : 0;
      const int32_t cur = p < slots.size() ? slots[p] : 0;
      const int32_t s = insert(prev, cur, c, add ? val[k] : 0.0);
      if (s == 0) return;
      slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(p), s);
      ++p;
    }
    return;
  }

  int32_t cur = ifirst[irow], prev = 0;
  int64_t walked = 0;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t c = icol[k];
    while (cur > 0 && ivcol[cur] < c) {
      prev = cur;
      cur = inext[cur];
      ++walked;
    }
    if (cur > 0 && ivcol[cur] == c) {
      if (add) zhz[cur] += val[k];
      prev = cur;
      cur = inext[cur];
      continue;
    }
    const int32_t s = insert(prev, cur, c, add ? val[k] : 0.0);
    if (s == 0) return;
    prev = s;
    cur = inext[s];
  }
  x.nrczhz = l.nrczhz;
  if (!ascending) x.unordered.insert(irow);
  if (walked < long_row || x.unordered.count(irow) > 0) return;
  // index the row when its chain is in strict column order
  std::vector<int32_t> slots;
  for (int32_t e = ifirst[irow]; e > 0; e = inext[e]) {
    if (!slots.empty() && ivcol[slots.back()] >= ivcol[e]) {
      x.unordered.insert(irow);
      return;
    }
    slots.push_back(e);
  }
  x.rows.emplace(irow, std::move(slots));
}

void lnkzhz_add(int32_t irow, int32_t n, const int32_t* icol, const double* val) {
  bool error = false;
  lnkzhz(irow, n, icol, val, true, error);
  if (error) write_errlines(1, 3, true);
}

void compress_lnklst(int32_t nrows) {
  drop_row_index();
  linked_list_t& l = linked_list;
  int32_t* ifirst = l.ifirst.data() - 1;
  int32_t* inext = l.inext.data() - 1;
  int32_t* ivcol = l.ivcol.data() - 1;
  double* zhz = l.zhz.size() > 0 ? l.zhz.data() - 1 : nullptr;
  const int64_t nz = l.zhz.size();
  int32_t placed = 0;
  for (int32_t i = 1; i <= nrows; ++i) {
    int32_t count = 0;
    int32_t g = ifirst[i];
    while (g > 0) {
      const int32_t target = placed + count + 1;
      // slots below target are final; their link forwards to where the
      // element that lived there was moved
      while (g > 0 && g < target) g = inext[g];
      const int32_t nxt = inext[g];
      if (g != target) {
        std::swap(ivcol[g], ivcol[target]);
        if (zhz && g <= nz && target <= nz) std::swap(zhz[g], zhz[target]);
        inext[g] = inext[target];
        inext[target] = g;
      }
      ++count;
      g = nxt;
    }
    ifirst[i] = count;
    placed += count;
  }
  int32_t p = 1;
  for (int32_t i = 1; i <= nrows; ++i) {
    const int32_t q = ifirst[i];
    ifirst[i] = p;
    p += q;
  }
  ifirst[nrows + 1] = p;
}

void free_lnklst() {
  drop_row_index();
  linked_list.zhz.clear();
  linked_list.ifirst.clear();
  linked_list.inext.clear();
  linked_list.ivcol.clear();
}

}  // namespace tvn
