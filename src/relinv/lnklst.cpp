// The row-linked sparse store: allocation, insertion, in-place compression.
#include <string>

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

  int32_t cur = ifirst[irow], prev = 0;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t c = icol[k];
    while (cur > 0 && ivcol[cur] < c) {
      prev = cur;
      cur = inext[cur];
    }
    if (cur > 0 && ivcol[cur] == c) {
      if (add) zhz[cur] += val[k];
      prev = cur;
      cur = inext[cur];
      continue;
    }
    // new element between prev and cur
    const int32_t s = l.nrczhz + 1;
    if (l.lnkint > 0 && s % l.lnkint == 0)
      screen() << " " << padto(l.lnktxt, 12) << fmt_i(s, 16) << fmt_i(l.lmxcol, 16) << "  at row"
               << fmt_i(irow, 10) << fmt_i(l.lmx1st, 10) << '\n';
    if (s > limit) {
      overflow(s, irow);
      error = true;
      return;
    }
    l.nrczhz = s;
    if (add) zhz[s] = val[k];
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
    prev = s;
    cur = inext[s];
  }
}

void lnkzhz_add(int32_t irow, int32_t n, const int32_t* icol, const double* val) {
  bool error = false;
  lnkzhz(irow, n, icol, val, true, error);
  if (error) write_errlines(1, 3, true);
}

void compress_lnklst(int32_t nrows) {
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
  linked_list.zhz.clear();
  linked_list.ifirst.clear();
  linked_list.inext.clear();
  linked_list.ivcol.clear();
}

}  // namespace tvn
