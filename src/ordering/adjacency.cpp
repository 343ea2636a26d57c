// The adjacency structure of the mixed model equations: the non-zero
// pattern without values in the full-rank numbering, collected as the strict
// lower triangle in the row-linked store and turned into compressed rows
// holding both triangles, the form the orderings and the symbolic
// factorisation read.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/denseadjac.h"
#include "common/errorlines.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/parameters.h"
#include "common/passtimes.h"
#include "common/residualvars.h"
#include "common/sparse.h"
#include "common/units.h"
#include "ordering/adjacstore.h"
#include "ordering/ordering.h"
#include "ordering/work.h"
#include "relinv/relinv.h"

namespace tvn {

using ordering_detail::alloc_named;

namespace {

[[noreturn]] void damaged_store(const std::string& why) {
  errl(1, ff("Adjacency structure: the store of the pattern is not consistent"));
  errl(2, ff("-> ", why));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

std::string count_line(const std::string& text, int64_t n) {
  return fformat("(1x,a,t36,i14)", {text, n});
}

template <class T>
void allocate_reported(Vec<T>& v, int64_t n, const char* name) {
  if (options.details) {
    errorlines.m1 = {static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)), 0, 0};
    tvn_tryalloc(name, static_cast<int>(std::strlen(name)), 1, errorlines.m1.data());
  }
  alloc_named(v, n, name);
}

// The insertion routine checks the capacity against lmxcol: no more than
// both the column and the link array hold.
void set_capacity(linked_list_t& l) {
  int64_t cap = l.ivcol.size();
  if (l.inext.allocated()) cap = std::min(cap, l.inext.size());
  l.lmxcol = cap;
}

// Steps of a build up to the pattern in linked form: from the file when it
// fits, else from the data and the covariance structures.
void build_linked(int32_t neqns, int64_t maxel, bool true_res, bool true_ran, bool second,
                  bool lprint, bool tryfile) {
  linked_list_t& l = linked_list;
  const int32_t nsrow = numbers.nsrow;
  if (options.details)
    screen() << ff("start ADJACENCY", " true_res", true_res, " true_ran", true_ran) << '\n';
  if (l.ifirst.size() < int64_t{nsrow} + 1)
    damaged_store("row heads for " + std::to_string(nsrow) + " rows, " +
                  std::to_string(l.ifirst.size()) + " allocated");
  l.ifirst.fill(0);
  if (!l.ivcol.allocated()) allocate_reported(l.ivcol, maxel, "Adj-IVCOL");
  l.lmxcol = l.ivcol.size();
  l.lmx1st = static_cast<int32_t>(l.ifirst.ubound());
  screen() << ff("adjact ivcol", maxel, l.lmxcol) << '\n';
  bool found = false;
  if (tryfile) find_adjacency(second, found);
  if (found) {
    set_capacity(l);
    return;
  }
  if (options.details) screen() << ff("start building adjacency", neqns, int32_t{1}) << '\n';
  int32_t ndense = 1;
  if (denseadjac.dense_adjacency) set_dense_nos(nsrow, ndense);
  errorlines.m1 = {neqns, ndense, 0};
  if (options.details) tvn_tryalloc("Adj-LLXRHS", 10, 2, errorlines.m1.data());
  int status = 0;
  try {
    sparse.llxrhs.clear();
    sparse.llxrhs.alloc(neqns, ndense);
  } catch (const std::bad_alloc&) {
    status = 1;
  }
  tvn_noalloc(status, "Adj-LLXRHS", 10, 2, errorlines.m1.data());
  allocate_reported(l.inext, maxel, "Adj-INEXT");
  if (options.details) screen() << ff("inext success", l.inext.size()) << '\n';
  l.nrczhz = 0;
  set_capacity(l);
  if (options.details)
    screen() << ff("next is call to data2adj", true_res, lprint, ndense) << '\n';
  data2adjac(true_res, lprint, ndense);
  if (lprint || options.details)
    screen() << count_line("Elements in MMM - after data ", l.nrczhz) << '\n';
  int32_t c = 0;
  for (int32_t k = 1; k <= numbers.krand; ++k) {
    covar2adjac(true_ran, k, c);
    if (lprint)
      screen() << fformat("(1x,a,i4,t36,i14)", {"Elements in MMM - after RE ", k, l.nrczhz})
               << '\n';
  }
  if (options.savebins) write_adjacency();
}

void finish_build(int32_t nsrow) {
  sparse.llxrhs.clear();
  denseadjac.idense_nos.clear();
  denseadjac.idense_seq.clear();
  adjacency_rows(linked_list, nsrow);
}

}  // namespace

void adjacency_rows(linked_list_t& l, int32_t nsrow) {
  const int64_t nz0 = l.nrczhz;
  if (nsrow < 0 || l.ifirst.size() < int64_t{nsrow} + 1)
    damaged_store("row heads for " + std::to_string(nsrow) + " rows, " +
                  std::to_string(l.ifirst.size()) + " allocated");
  if (nz0 < 0 || nz0 > l.ivcol.size() || (nz0 > 0 && nz0 > l.inext.size()))
    damaged_store(std::to_string(nz0) + " elements in arrays of " +
                  std::to_string(l.ivcol.size()) + " and " + std::to_string(l.inext.size()));
  for (int32_t i = 1; i <= nsrow; ++i)
    if (l.ifirst(i) < 0 || l.ifirst(i) > nz0)
      damaged_store("row " + std::to_string(i) + " starts outside the store");
  if (nz0 > 0) compress_lnklst(l, nsrow);
  else
    for (int32_t i = 1; i <= nsrow + 1; ++i) l.ifirst(i) = 1;
  // drop diagonal entries (a row listed as its own column), keep the rest
  int64_t out = 1;
  for (int32_t i = 1; i <= nsrow; ++i) {
    const int64_t p0 = l.ifirst(i), p1 = l.ifirst(i + 1);
    l.ifirst(i) = out;
    for (int64_t p = p0; p < p1; ++p) {
      const int32_t j = l.ivcol(p);
      if (j == i) continue;
      if (j < 1 || j > i)
        damaged_store("row " + std::to_string(i) + " holds column " + std::to_string(j));
      l.ivcol(out++) = j;
    }
  }
  l.ifirst(nsrow + 1) = out;
  const int64_t nz = out - 1;
  l.nrczhz = nz;
  const int64_t need = 2 * nz + 2 * int64_t{nsrow};
  if (l.ivcol.size() < need) {
    Vec<int32_t> wider;
    alloc_named(wider, need, "Adj-IVCOL");
    std::copy(l.ivcol.begin(), l.ivcol.begin() + nz, wider.begin());
    l.ivcol = std::move(wider);
  }
  l.inext.clear();
  // room for the upper triangle: row i moves up by the entries its
  // predecessors receive, the last row first
  std::vector<int64_t> cnt;
  alloc_named(cnt, int64_t{nsrow} + 1, "cnt adjacency");
  for (int64_t p = 1; p <= nz; ++p) ++cnt[static_cast<size_t>(l.ivcol(p))];
  int64_t pre = 0;
  for (int32_t i = 1; i < nsrow; ++i) pre += cnt[static_cast<size_t>(i)];
  int64_t old_next = nz + 1;
  for (int32_t i = nsrow; i >= 1; --i) {
    const int64_t old_start = l.ifirst(i);
    const int64_t k = old_next - old_start;
    if (pre > 0 && k > 0)
      std::memmove(&l.ivcol(old_start + pre), &l.ivcol(old_start), static_cast<size_t>(k) * sizeof(int32_t));
    l.ifirst(i) = old_start + pre;
    cnt[static_cast<size_t>(i)] = old_start + pre + k - 1;  // last own entry
    old_next = old_start;
    if (i > 1) pre -= cnt[static_cast<size_t>(i - 1)];
  }
  l.ifirst(nsrow + 1) = 2 * nz + 1;
  // each pair also under its column's row, appended in increasing row order
  for (int32_t i = 1; i <= nsrow; ++i)
    for (int64_t p = l.ifirst(i); p <= cnt[static_cast<size_t>(i)]; ++p) {
      const int32_t j = l.ivcol(p);
      l.ivcol(++cnt[static_cast<size_t>(j)]) = i;
    }
}

void adjacency(int32_t neqns, int64_t maxel, bool true_res, bool true_ran, bool second,
               bool lprint, bool tryfile) {
  const pass_timer timing(pass_id::adjacency);
  build_linked(neqns, maxel, true_res, true_ran, second, lprint, tryfile);
  finish_build(numbers.nsrow);
}

void adjacency1(int64_t maxel, bool lprint, bool tryfile) {
  bool true_res = true, true_ran = false;
  const bool rr = options.randreg || options.carry_tvar || residualvars.peq_model;
  if (options.pxem || options.principal) {
    true_res = rr || options.fa_model;
    true_ran = options.fa_model;
  } else {
    true_ran = rr;
  }
  adjacency(mmequations.neqns, maxel, true_res, true_ran, false, lprint, tryfile);
  if (options.details) screen() << ff("End ADJACENCY", linked_list.nrczhz) << '\n';
}

void adjacency2(int64_t& maxel, bool lprint, bool skip, bool tryfile) {
  linked_list_t& l = linked_list;
  int32_t& nsrow = numbers.nsrow;
  for (int32_t k = 1; k <= mmequations.nomit; ++k) {
    orders.ivperm(nsrow + k) = nsrow + k;
    orders.invprm(nsrow + k) = nsrow + k;
  }
  nsrow += mmequations.nomit;
  if (skip) return;
  const pass_timer timing(pass_id::adjacency);
  if (maxel < 2 * int64_t{nsrow} + 2 * l.nrczhz) {
    maxel = std::min<int64_t>(maxel + 2 * int64_t{nsrow}, parameters.maxzhz);
    if (l.ivcol.allocated() && l.ivcol.size() < maxel) l.ivcol.clear();
  }
  build_linked(mmequations.neqns, maxel, true, true, true, lprint, tryfile);
  // the right-hand-side row: every equation with a right-hand-side entry
  std::vector<int32_t> cols;
  alloc_named(cols, 0, "alloc xvec adj");
  const int32_t nflag = static_cast<int32_t>(std::min<int64_t>(sparse.llxrhs.extent(1), nsrow - 1));
  for (int32_t j = 1; j <= nflag; ++j)
    if (sparse.llxrhs(j, 1) != 0) cols.push_back(j);
  ordering_detail::adj_put_row(nsrow, cols.data(), static_cast<int32_t>(cols.size()));
  if (lprint) screen() << count_line("Elements in MMM - after RHS ", l.nrczhz) << '\n';
  finish_build(nsrow);
}

void set_dense_nos(int32_t nsrow, int32_t& ndense) {
  auto& d = denseadjac;
  const std::string name = rtrim(d.dense_name);
  auto matches = [&](int32_t j, int32_t t) { return rtrim(model.fixed(j, t)) == name; };
  int64_t m = 0;
  for (int32_t t = 1; t <= numbers.nq; ++t)
    for (int32_t j = 1; j <= numbers.nfix(t); ++j)
      if (matches(j, t)) m += levels.fx_nlev(j, t);
  if (m == 0) {
    d.dense_adjacency = false;
    return;
  }
  alloc_named(d.idense_nos, m + 1, "alloc idense");
  alloc_named(d.idense_seq, int64_t{nsrow}, "alloc idense");
  d.idense_nos(1) = -nsrow;
  for (int32_t t = 1; t <= numbers.nq; ++t)
    for (int32_t j = 1; j <= numbers.nfix(t); ++j) {
      if (!matches(j, t)) continue;
      for (int32_t lev = 1; lev <= levels.fx_nlev(j, t); ++lev) {
        const int32_t e = orders.jeq(mudmap.fx_start(j, t) + lev);
        if (e <= 0) continue;
        ++ndense;
        d.idense_seq(e) = ndense;
        d.idense_nos(ndense) = e;
      }
    }
  screen() << ff("Adjacency: Dense equations", ndense) << '\n';
  std::string line = " ";
  for (const int32_t v : d.idense_nos) line += ff_item(v);
  screen() << line << '\n';
  if (options.details && !options.batchrun) programmed_pause();
}

}  // namespace tvn
