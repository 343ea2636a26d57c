// The adjacency structure of the mixed model equations: the non-zero
// pattern without values in the full-rank numbering, collected as the strict
// lower triangle in the row-linked store and turned into compressed rows
// holding both triangles, the form the orderings and the symbolic
// factorisation read.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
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
    errorlines.m1 = {n, 0, 0};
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

// The structure of the first build of an ordering, kept for the second
// build: when the ordering leaves it as it was (METIS does; GENMMD and AMD
// overwrite it, and a copy of up to kept_structure_max columns is put back),
// the second build adds the right-hand-side row to it instead of reading
// "adjacency.bin" back and converting it again, which gives the same
// structure. Kept only when the second build would find the file: written
// by the first build, or read by it.
struct first_build_t {
  bool kept = false;
  int32_t nsrow = 0;
  int64_t nz = 0;         // pairs of the structure
  int64_t linked = 0;     // elements of the linked form, as on file
  uint64_t sum = 0;       // of the row pointers and the columns
  std::vector<int32_t> rhs;  // rows with a right-hand side, ascending
  std::vector<int64_t> heads;  // copy of the row pointers 1..nsrow+1 (or none)
  std::vector<int32_t> cols;   // copy of the 2 nz columns
};
first_build_t first_build;

void drop_copy(first_build_t& f) {
  std::vector<int64_t>().swap(f.heads);
  std::vector<int32_t>().swap(f.cols);
}

// Digest of the compressed structure of nsrow rows: blocks of fixed length
// digested by the team and chained in block order, the same at any thread
// count.
uint64_t structure_sum(const linked_list_t& l, int32_t nsrow) {
  if (l.ifirst.size() < int64_t{nsrow} + 1) return 0;
  const int64_t nptr = int64_t{nsrow} + 1, nidx = l.ifirst(nsrow + 1) - 1;
  if (nidx < 0 || nidx > l.ivcol.size()) return 0;
  constexpr int64_t block = int64_t{1} << 16;
  const int64_t nb1 = (nptr + block - 1) / block, nb = nb1 + (nidx + block - 1) / block;
  std::vector<uint64_t> part(static_cast<size_t>(nb));
  const auto mix = [](uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ULL; };
#pragma omp parallel for schedule(static)
  for (int64_t b = 0; b < nb; ++b) {
    uint64_t h = 0xcbf29ce484222325ULL;
    if (b < nb1) {
      const int64_t* v = l.ifirst.data();
      for (int64_t k = b * block; k < std::min(nptr, (b + 1) * block); ++k) h = mix(h, static_cast<uint64_t>(v[k]));
    } else {
      const int32_t* v = l.ivcol.data();
      const int64_t b2 = b - nb1;
      for (int64_t k = b2 * block; k < std::min(nidx, (b2 + 1) * block); ++k)
        h = mix(h, static_cast<uint32_t>(v[k]));
    }
    part[static_cast<size_t>(b)] = h;
  }
  uint64_t h = mix(0xcbf29ce484222325ULL, static_cast<uint64_t>(nsrow));
  for (const uint64_t p : part) h = mix(h, p);
  return h;
}

// Steps of a build up to the pattern in linked form: from the file when it
// fits, else from the data and the covariance structures.
bool build_linked(int32_t neqns, int64_t maxel, bool true_res, bool true_ran, bool second,
                  bool lprint, bool tryfile) {
  first_build.kept = false;
  drop_copy(first_build);
  ordering_detail::linked_rows = ordering_detail::linked_rows_t{};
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
    return true;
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
  return false;
}

void finish_build(int32_t nsrow) {
  sparse.llxrhs.clear();
  denseadjac.idense_nos.clear();
  denseadjac.idense_seq.clear();
  adjacency_rows(linked_list, nsrow);
}

// The second build on the structure of the first (first_build): row nsrow
// of the right-hand side appended, each of its columns listing it last, in
// the arrays and with the lines and sizes of the build from the file.
void add_rhs_row(int64_t maxel, bool grow, bool lprint) {
  linked_list_t& l = linked_list;
  const first_build_t& f = first_build;
  const int32_t n1 = f.nsrow, n2 = numbers.nsrow;
  const std::vector<int32_t>& rhs = f.rhs;
  const int64_t r = static_cast<int64_t>(rhs.size());
  // the store as the build from the file would size it
  const int64_t before = grow && l.ivcol.size() < maxel ? maxel : l.ivcol.size();
  sparse.llxrhs.clear();
  denseadjac.idense_nos.clear();
  denseadjac.idense_seq.clear();
  if (options.details) screen() << ff("start ADJACENCY", " true_res", true, " true_ran", true) << '\n';
  screen() << ff("adjact ivcol", maxel, before) << '\n';
  if (lprint) screen() << count_line("Elements in MMM - after RHS ", f.linked + r) << '\n';
  const int64_t nz1 = f.nz, nz2 = nz1 + r;
  const int64_t size = std::max<int64_t>(before, 2 * nz2 + 2 * int64_t{n2});
  // into a new array (reported as the store's when it is wider): row n2
  // holds the columns; the rows before it move up by the members of rhs
  // before them, each member gaining n2 at its end. The team copies the
  // rows by fixed ranges; the room after them is work space of the
  // orderings, whose contents nothing reads.
  Vec<int32_t> moved;
  if (l.ivcol.size() < size) alloc_named(moved, size, "Adj-IVCOL");
  else moved.alloc(l.ivcol.size());
  const int32_t* v = l.ivcol.data();
  int32_t* w = moved.data();
  std::copy(rhs.begin(), rhs.end(), w + 2 * nz1 + r);
  std::vector<int64_t> heads(static_cast<size_t>(n1) + 1);
  const int nteam = std::max(1, std::min(omp_get_max_threads(), n1 / 4096));
#pragma omp parallel for num_threads(nteam) schedule(static, 4096)
  for (int32_t i = 1; i <= n1; ++i) {
    const auto at = std::lower_bound(rhs.begin(), rhs.end(), i);
    const int64_t shift = at - rhs.begin();
    const bool member = at != rhs.end() && *at == i;
    const int64_t p0 = l.ifirst(i), len = l.ifirst(i + 1) - p0;
    std::copy(v + (p0 - 1), v + (p0 - 1 + len), w + (p0 - 1 + shift));
    if (member) w[p0 - 1 + shift + len] = n2;
    heads[static_cast<size_t>(i)] = p0 + shift;
  }
  l.ivcol = std::move(moved);
  for (int32_t i = 2; i <= n1; ++i) l.ifirst(i) = heads[static_cast<size_t>(i)];
  l.ifirst(n2) = 2 * nz1 + r + 1;
  l.ifirst(n2 + 1) = 2 * nz2 + 1;
  l.nrczhz = nz2;
  l.inext.clear();
  l.rowindex = lnk_rowindex_t{};
  l.lmxcol = std::min<int64_t>(before, 3 * int64_t{n2} + f.linked);
  l.lmx1st = static_cast<int32_t>(l.ifirst.ubound());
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
  const size_t n = static_cast<size_t>(nsrow);
  const int64_t* head = l.ifirst.data();  // head[i - 1]: row i
  const int64_t* link = l.inext.data();   // link[s - 1]: slot s
  const int32_t* col = l.ivcol.data();
  const int nteam = std::max(1, std::min(omp_get_max_threads(), nsrow / 1024));
  // the rows as the data's pass linked them, where the store is as it left it
  ordering_detail::linked_rows_t kept = std::move(ordering_detail::linked_rows);
  ordering_detail::linked_rows = ordering_detail::linked_rows_t{};
  const bool taken = kept.nz == nz0 && kept.next == static_cast<const void*>(link) &&
                     kept.col == static_cast<const void*>(col) && kept.heads.size() == n &&
                     kept.at.size() == n + 2 && std::equal(kept.heads.begin(), kept.heads.end(), head);
  // the lower entries of each row without its diagonal, by walking its
  // chain; the first fault in row order (and along its chain) is reported
  std::vector<int64_t> lo;
  alloc_named(lo, int64_t{nsrow} + 2, "cnt adjacency");
  int32_t bad_row = INT32_MAX, bad_col = 0;
  if (taken)
    for (size_t i = 1; i <= n; ++i) lo[i] = kept.at[i + 1] - kept.at[i];
  else
#pragma omp parallel num_threads(nteam)
  {
    int32_t my_row = INT32_MAX, my_col = 0;
#pragma omp for schedule(static, 4096)
    for (int32_t i = 1; i <= nsrow; ++i) {
      if (i > my_row) continue;
      int64_t c = 0, steps = 0;
      for (int64_t e = head[i - 1]; e > 0; e = link[e - 1]) {
        const int32_t j = col[e - 1];
        if (++steps > nz0 || e > nz0 || j < 1 || j > i) {
          my_row = i;
          my_col = (e > nz0 || steps > nz0) ? 0 : j;
          break;
        }
        c += j != i;
      }
      lo[static_cast<size_t>(i)] = c;
    }
#pragma omp critical(adjacency_fault)
    if (my_row < bad_row) {
      bad_row = my_row;
      bad_col = my_col;
    }
  }
  if (bad_row != INT32_MAX) {
    if (bad_col == 0) damaged_store("the chain of row " + std::to_string(bad_row) + " leaves the store");
    damaged_store("row " + std::to_string(bad_row) + " holds column " + std::to_string(bad_col));
  }
  // the lower triangle compacted, columns in chain order (ascending)
  std::vector<int64_t> at(n + 2, 0);
  at[1] = 1;
  for (size_t i = 1; i <= n; ++i) at[i + 1] = at[i] + lo[i];
  const int64_t nz = at[n + 1] - 1;
  std::vector<int32_t> low;
  if (taken) {
    low = std::move(kept.low);
    ordering_detail::alloc_done("Adj-IVCOL", nz);
  } else {
    alloc_named(low, nz, "Adj-IVCOL");
#pragma omp parallel for num_threads(nteam) schedule(static, 4096)
    for (int32_t i = 1; i <= nsrow; ++i) {
      int64_t p = at[static_cast<size_t>(i)] - 1;
      for (int64_t e = head[i - 1]; e > 0; e = link[e - 1])
        if (col[e - 1] != i) low[static_cast<size_t>(p++)] = col[e - 1];
    }
  }
  l.inext.clear();
  // the store keeps its size, or widens to both triangles and room for the
  // orderings (2 nsrow)
  const int64_t need = 2 * nz + 2 * int64_t{nsrow};
  const int64_t size = std::max<int64_t>(l.ivcol.size(), need);
  l.ivcol.clear();
  // entries above the diagonal per row (the pairs where it is the column)
  std::vector<int64_t>& up = lo;
  std::fill(up.begin(), up.end(), 0);
#pragma omp parallel for num_threads(nteam) schedule(static, 1 << 16)
  for (int64_t p = 0; p < nz; ++p)
    std::atomic_ref<int64_t>(up[static_cast<size_t>(low[static_cast<size_t>(p)])]).fetch_add(1, std::memory_order_relaxed);
  std::vector<int64_t> start(n + 2, 0);
  start[1] = 1;
  for (size_t i = 1; i <= n; ++i) start[i + 1] = start[i] + (at[i + 1] - at[i]) + up[i];
  alloc_named(l.ivcol, size, "Adj-IVCOL");
  int32_t* out = l.ivcol.data();
  // each row: its own entries, then the rows below it that list it, in
  // increasing row order; the team shares the rows by fixed ranges, each
  // thread scanning the rows below its range for the entries it takes
  std::vector<int64_t>& fill = up;
  std::vector<int32_t> bounds(static_cast<size_t>(nteam) + 1, 0);
  {
    // ranges of about equal entries
    int32_t t = 1;
    const int64_t total = start[n + 1] - 1;
    bounds[0] = 1;
    for (size_t i = 1; i <= n && t < nteam; ++i)
      if ((start[i + 1] - 1) * nteam >= total * t) bounds[static_cast<size_t>(t++)] = static_cast<int32_t>(i) + 1;
    for (; t <= nteam; ++t) bounds[static_cast<size_t>(t)] = nsrow + 1;
  }
#pragma omp parallel num_threads(nteam)
  {
    const int t = omp_get_thread_num();
    const int32_t r0 = bounds[static_cast<size_t>(t)], r1 = bounds[static_cast<size_t>(t) + 1];
    for (int32_t i = r0; i < r1; ++i) {
      const size_t si = static_cast<size_t>(i);
      const int64_t k = at[si + 1] - at[si];
      if (k > 0) std::copy(low.begin() + (at[si] - 1), low.begin() + (at[si + 1] - 1), out + (start[si] - 1));
      fill[si] = start[si] + k - 1;  // last entry written
    }
    for (int32_t i = r0 + 1; i <= nsrow && r0 < r1; ++i) {
      const size_t si = static_cast<size_t>(i);
      if (at[si] == at[si + 1]) continue;
      const int32_t* b = low.data() + (at[si] - 1);
      const int32_t* e = low.data() + (at[si + 1] - 1);
      if (e[-1] < r0 || b[0] >= r1) continue;
      for (const int32_t* q = std::lower_bound(b, e, r0); q != e && *q < r1; ++q)
        out[++fill[static_cast<size_t>(*q)] - 1] = i;
    }
  }
  for (size_t i = 1; i <= n + 1; ++i) l.ifirst(static_cast<int64_t>(i)) = start[i];
  l.nrczhz = nz;
  l.rowindex = lnk_rowindex_t{};
}

void adjacency(int32_t neqns, int64_t maxel, bool true_res, bool true_ran, bool second,
               bool lprint, bool tryfile) {
  const pass_timer timing(pass_id::adjacency);
  const bool found = build_linked(neqns, maxel, true_res, true_ran, second, lprint, tryfile);
  const int32_t nsrow = numbers.nsrow;
  // what the second build would read back from the file
  const bool keep = !second && (found || options.savebins);
  std::vector<int32_t> rhs;
  if (keep) {
    const int32_t m = static_cast<int32_t>(std::min<int64_t>(sparse.llxrhs.extent(1), nsrow));
    for (int32_t j = 1; j <= m; ++j)
      if (sparse.llxrhs(j, 1) != 0) rhs.push_back(j);
  }
  const int64_t linked = linked_list.nrczhz;
  finish_build(nsrow);
  if (keep) {
    first_build.nsrow = nsrow;
    first_build.nz = linked_list.nrczhz;
    first_build.linked = linked;
    first_build.sum = structure_sum(linked_list, nsrow);
    first_build.rhs = std::move(rhs);
    // METIS leaves the structure in the store: no copy for it
    const int64_t ncol = 2 * first_build.nz;
    if (ncol <= ordering_detail::kept_structure_max && std::abs(orders.order_type) != 3) {
      const linked_list_t& l = linked_list;
      first_build.heads.assign(l.ifirst.begin(), l.ifirst.begin() + (int64_t{nsrow} + 1));
      first_build.cols.assign(l.ivcol.begin(), l.ivcol.begin() + ncol);
    }
    first_build.kept = true;
  }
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
  const bool kept = first_build.kept;
  first_build.kept = false;
  if (skip) {
    drop_copy(first_build);
    return;
  }
  const pass_timer timing(pass_id::adjacency);
  const bool grow = maxel < 2 * int64_t{nsrow} + 2 * l.nrczhz;
  if (grow) maxel = std::min<int64_t>(maxel + 2 * int64_t{nsrow}, parameters.maxzhz);
  // the structure of the first build still in the store: the right-hand
  // side row added to it
  first_build_t& f = first_build;
  bool same = false;
  if (kept && tryfile && mmequations.nomit == 1 && nsrow == f.nsrow + 1 && l.nrczhz == f.nz &&
      l.ifirst.size() >= int64_t{nsrow} + 1 && l.ivcol.size() >= 2 * f.nz) {
    same = l.ifirst(f.nsrow + 1) == 2 * f.nz + 1 && structure_sum(l, f.nsrow) == f.sum;
    if (!same && !f.heads.empty()) {
      // the structure the ordering overwrote, put back from its copy
      std::copy(f.heads.begin(), f.heads.end(), l.ifirst.begin());
      std::copy(f.cols.begin(), f.cols.end(), l.ivcol.begin());
      same = true;
    }
  }
  drop_copy(f);
  if (same) {
    add_rhs_row(maxel, grow, lprint);
    return;
  }
  if (grow && l.ivcol.allocated() && l.ivcol.size() < maxel) l.ivcol.clear();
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
