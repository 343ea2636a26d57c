// General-inverse phase of the relationship-inverse set-up: the checks of
// every "GIN" effect, its summary block, and the in-core copies (dense,
// half-stored, or sparse in contiguous rows), Gaussian kernels included.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <new>
#include <numeric>
#include <vector>

#include "common/filenames.h"
#include "common/geninverse.h"
#include "common/levels.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/pedigreelist.h"
#include "common/units.h"
#include "relinv/ginverse.h"
#include "relinv/ginverse_internal.h"
#include "relinv/relinv.h"

namespace tvn {

namespace {

using namespace gin;

constexpr int sumped_unit = 9;

// Lines are dropped without a message when the summary unit is not open.
void sumped(const std::string& line) {
  if (unit_isopen(sumped_unit)) unit(sumped_unit) << line << '\n';
}

// n(n+1)/2 when it fits 32 bits, else -1.
int64_t half_size(int64_t n) {
  // The product is formed in 64 bits, so it can be compared before it is narrowed. Against a
  // signed 32-bit limit, order 65535 gives 2147450880 and fits, while 65536 gives 2147516416 and
  // returns -1.
  const int64_t s = n * (n + 1) / 2;
  return s > numbers.ibig ? -1 : s;
}

void make_slots() {
  geninverse_t& g = geninverse;
  // The two arrays are allocated together, so one test covers both, and a second call leaves slot
  // numbers already given out untouched.
  if (g.ginno_den.allocated()) return;
  g.ginno_den.alloc(numbers.krand);
  g.ginno_spa.alloc(numbers.krand);
  // -1 means that the effect has no slot; real slots count from 1.
  g.ginno_den.fill(-1);
  g.ginno_spa.fill(-1);
}

template <class A, class... N>
void alloc_reported(A& a, const char* name, N... n) {
  // The dimensions are gathered for the messages before and after the attempt. In tvn_noalloc the
  // first argument is 1 after a failure and 0 after success.
  const int64_t dims[] = {static_cast<int64_t>(n)...};
  tvn_tryalloc(name, 12, sizeof...(N), dims);
  try {
    a.clear();
    a.alloc(n...);
  } catch (const std::bad_alloc&) {
    tvn_noalloc(1, name, 12, sizeof...(N), dims);
  }
  tvn_noalloc(0, name, 12, sizeof...(N), dims);
}

// Dense load of effect k into slot s: elements of the file, then the block.
void load_dense(GinFiles& f, int32_t k, int32_t nlev, int32_t s) {
  geninverse_t& g = geninverse;
  double detl = 0;
  open_gin45(f, k, detl, "READ ");
  // Points to the start of column s of the in-core array, where the half-stored matrix lies in one
  // piece. Positions the file does not give keep the zero put there before loading.
  double* col = &g.ggincore(1, s);
  // Copied after opening, when both names belong to this effect, for the message about a repeated
  // element.
  const std::string file = filenames.fname, bfile = filenames.fname22;
  // positions set so far: an element given twice stops the run
  std::vector<uint64_t> set((static_cast<size_t>(nlev) * (nlev + 1) / 2 + 63) / 64, 0);
  auto put = [&](int32_t i, int32_t j, double v, bool block) {
    // ihmssf counts from 1, the bit map from 0. Position 130 is bit 2 of word 2, so the map needs
    // one bit for each element instead of a second array of the matrix's size.
    const int32_t p = ihmssf(i, j, nlev) - 1;
    uint64_t& w = set[static_cast<size_t>(p) / 64];
    const uint64_t bit = uint64_t{1} << (p % 64);
    if (w & bit) repeated_element(file, std::min(i, j), std::max(i, j), block ? bfile : "");
    w |= bit;
    col[p] = v;
  };
  int32_t i, j;
  double v;
  while (gin45_next(f, i, j, v)) put(i, j, v, false);
  close_gin45(f);
  // Unit 46 was opened along with unit 45 and already stands before its first row; closing unit 45
  // does not touch it.
  if (g.bin4522) {
    const int32_t n = g.nanim222;
    std::vector<double> row;
    try {
      row.resize(std::max(n, 1));
    } catch (const std::bad_alloc& e) {
      alloc_failure("all tvce", alloc_bytes(e));
    }
    const std::string how = g.how_bin4522;
    for (int32_t a = 1; a <= n && (how == "UPPER" || how == "LOWER"); ++a) {
      // An upper row a holds columns a to n: with n = 4, row 2 brings three values for columns 2,
      // 3 and 4. A lower row a holds columns 1 to a. jeq22 turns these block positions into level
      // numbers.
      if (how == "UPPER") {
        gin46_row(f, row, n - a + 1);
        for (int32_t c = a; c <= n; ++c) put(g.jeq22(a), g.jeq22(c), row[c - a], true);
      } else {
        gin46_row(f, row, a);
        for (int32_t c = 1; c <= a; ++c) put(g.jeq22(c), g.jeq22(a), row[c - 1], true);
      }
    }
    g.jeq22.clear();
    close_gin46(f);
  }
  // Must come last, since it works on the slot that the elements above have just filled.
  if (g.ggkernel && g.gkernel(k)) make_gkernel(sumped_unit, k, nlev, s);
}

// Enters one row of collected (column, value) pairs, sorted by column.
void enter_row(int32_t row, std::vector<int32_t>& cols, std::vector<double>& vals,
               std::vector<int32_t>& order) {
  // Also met on the first change of row in load_sparse, when nothing has been collected yet. In
  // all other cases the two vectors have equal length and are emptied before return.
  if (cols.empty()) return;
  const size_t m = cols.size();
  bool sorted = true;
  // The test asks for a strict rise, so a column given twice, as in 3, 7, 7, also counts as
  // unsorted and goes on to the check of neighbours.
  for (size_t q = 1; q < m && sorted; ++q) sorted = cols[q - 1] < cols[q];
  if (!sorted) {
    order.resize(m);
    std::iota(order.begin(), order.end(), 0);
    // Positions are sorted, not the columns themselves, so that each value can be moved along with
    // its column.
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return cols[a] < cols[b]; });
    std::vector<int32_t> c2(m);
    std::vector<double> v2(m);
    for (size_t q = 0; q < m; ++q) {
      c2[q] = cols[order[q]];
      v2[q] = vals[order[q]];
    }
    cols.swap(c2);
    vals.swap(v2);
  }
  for (size_t q = 1; q < m; ++q)
    if (cols[q] == cols[q - 1]) repeated_element(filenames.fname, cols[q], row);
  // every column is new to the row unless the element was given before
  const int64_t before = linked_list.nrczhz;
  bool error = false;
  lnkzhz(linked_list, row, static_cast<int32_t>(m), cols.data(), vals.data(), true, error);
  if (error) stop_tag("gin spa");
  // The store grows only by columns new to the row. If the row already holds column 3 and columns
  // 3 and 4 are entered, it grows by 1 instead of 2, which reveals an element repeated across
  // separate calls or between the file and its dense block.
  if (linked_list.nrczhz - before != static_cast<int64_t>(m)) {
    errl(1, ff("Generalized Inverse: element given more than once in row", row));
    errl(2, ff("    file ", dq(filenames.fname)));
    if (geninverse.bin4522) errl(3, ff("    or its dense block ", dq(filenames.fname22)));
    write_errlines(1, geninverse.bin4522 ? 3 : 2, true);
  }
  cols.clear();
  vals.clear();
}

// Sparse load of effect k into slot s through the row-linked store.
void load_sparse(GinFiles& f, int32_t k, int32_t nlev, int32_t s) {
  geninverse_t& g = geninverse;
  alloc_lnklst(linked_list, nlev, g.nnginv(k), true);
  double detl = 0;
  open_gin45(f, k, detl, "READ ");
  std::vector<int32_t> cols, order;
  std::vector<double> vals;
  int32_t cur = 0;
  int32_t i, j;
  double v;
  while (gin45_next(f, i, j, v)) {
    // The store takes the lower triangle by rows: i is the column, j the row, and the column may
    // not exceed the row.
    if (i > j) stop_tag("gin col>row");
    // Elements are collected while the row stays the same and entered in one go. A row that turns
    // up again later is still accepted, as long as its columns are new.
    if (j != cur) {
      enter_row(cur, cols, vals, order);
      cur = j;
    }
    cols.push_back(i);
    vals.push_back(v);
  }
  // The last row has no change of row after it, so it is still waiting here.
  enter_row(cur, cols, vals, order);
  close_gin45(f);
  if (g.bin4522) {
    const int32_t n = g.nanim222;
    std::vector<double> row;
    try {
      row.resize(std::max(n, 1));
    } catch (const std::bad_alloc& e) {
      alloc_failure("all tvce", alloc_bytes(e));
    }
    const std::string how = g.how_bin4522;
    for (int32_t a = 1; a <= n && (how == "UPPER" || how == "LOWER"); ++a) {
      if (how == "UPPER") {
        gin46_row(f, row, n - a + 1);
        for (int32_t c = a; c <= n; ++c) {
          // The level numbers of the block need not rise with the position, so the larger becomes
          // the row and the smaller the column. In an upper row the elements belong to different
          // rows of the store and have to be entered singly.
          const int32_t r = std::max(g.jeq22(a), g.jeq22(c)), q = std::min(g.jeq22(a), g.jeq22(c));
          cols.assign(1, q);
          vals.assign(1, row[c - a]);
          enter_row(r, cols, vals, order);
        }
      } else if (g.jeq_sequen) {
        gin46_row(f, row, a);
        cols.assign(g.jeq22.data(), g.jeq22.data() + a);
        vals.assign(row.begin(), row.begin() + a);
        enter_row(g.jeq22(a), cols, vals, order);
      } else {
        gin46_row(f, row, a);
        for (int32_t c = 1; c <= a; ++c) {
          const int32_t r = std::max(g.jeq22(c), g.jeq22(a)), q = std::min(g.jeq22(c), g.jeq22(a));
          cols.assign(1, q);
          vals.assign(1, row[c - 1]);
          enter_row(r, cols, vals, order);
        }
      }
    }
    g.jeq22.clear();
    close_gin46(f);
  }
  compress_lnklst(linked_list, nlev);
  const linked_list_t& l = linked_list;
  // the store holds at most nnginv(k) elements: its row pointers fit
  for (int32_t r = 1; r <= nlev + 1; ++r) g.cor_jfirst(r, s) = static_cast<int32_t>(l.ifirst(r));
  // The slot is as long as the largest sparse inverse needs, so only the elements of this effect
  // are copied and the rest of the column has no meaning.
  const int32_t nz = static_cast<int32_t>(std::min<int64_t>(g.nnginv(k), l.nrczhz));
  for (int32_t e = 1; e <= nz; ++e) {
    g.cor_jvcol(e, s) = l.ivcol(e);
    g.cor_gzhz(e, s) = l.zhz(e);
  }
  // The linked store is shared and is allocated anew, with other sizes, for the next sparse
  // effect.
  free_lnklst(linked_list);
}

}  // namespace

void full_grm_rows(RecReader& r, int32_t nlev,
                   const std::function<void(int32_t row, const double* values, size_t count)>& take) {
  // A reader that is already open must stand just after the header. The rows go to take in
  // ascending order through one buffer that the next row overwrites, so take has to copy what it
  // keeps. The digest is compared after the last row, so the values count as checked only when
  // this function returns.
  if (!r.is_open()) {
    r.open(full_grm);
    r.next();  // the header, checked with the effect
    r.take_digest_trailer();
  }
  const auto stop = [](const std::string& what) {
    errl(1, ff("***** ERROR : Reading file ", dq(full_grm)));
    errl(2, ff("      ", what));
    write_errlines(1, 2, true);
  };
  std::vector<double> row;
  alloc_or_stop("alloc tvec2", [&] { row.resize(static_cast<size_t>(std::max(nlev, 1))); });
  // row i holds exactly the nlev - i + 1 values from its diagonal on, every
  // one a number, and the rows of the order its header gives end the file
  for (int32_t i = 1; i <= nlev; ++i) {
    // For order 5, row 2 must hold 4 values, or 32 bytes; a longer record is refused as well as a
    // shorter one, since either means another order.
    const size_t m = static_cast<size_t>(nlev - i + 1);
    const std::string at = "row record " + std::to_string(i) + " of " + std::to_string(nlev);
    if (!r.next()) stop(at + " is missing");
    if (r.left() != 8 * m)
      stop(at + " holds " + std::to_string(r.left()) + " bytes, not the " + std::to_string(m) +
           " values from its diagonal on");
    r.get(row.data(), m);
    for (size_t j = 0; j < m; ++j)
      if (!std::isfinite(row[j]))
        stop(at + ": the value in column " + std::to_string(i + j) + " is " + real_text(row[j]) +
             ", not a finite number");
    take(i, row.data(), m);
  }
  if (!r.eof()) stop("records follow row " + std::to_string(nlev) + ", the last of the order its header gives");
  if (!r.digest_sound()) damaged_inverse(full_grm);
  r.close();
}

// Works in two passes. The first checks each effect, gives it a slot and finds the largest sizes;
// the arrays are then allocated once for all, and the second pass loads them. Loading during the
// first pass is impossible, as the sizes are known only at its end.
void gen_ginverses() {
  geninverse_t& g = geninverse;
  const int32_t krand = numbers.krand;
  if (!g.gincore.allocated()) g.gincore.alloc(krand);
  if (!g.detginv.allocated()) g.detginv.alloc(krand);
  if (!g.nnginv.allocated()) g.nnginv.alloc(krand);
  if (!pedigreelist.nnmf.allocated()) pedigreelist.nnmf.alloc(krand);
  GinFiles files;  // closed on every way out of the phase
  const bool grm_file = std::filesystem::exists(full_grm);
  // Zero matches no effect, so a number from an earlier call cannot send an effect down the branch
  // for the full matrix.
  g.grm_effect = 0;
  // 1. - 2.
  if (grm_file) options.gin_incore = true;
  int32_t nden = 0, nspa = 0;
  int64_t nd = 0, ns = 0, nz = 0;
  if (options.gin_incore || g.ggkernel || grm_file) make_slots();
  std::vector<int32_t> order(krand + 1, 0);
  std::vector<double> denseness(krand + 1, 0);

  // 3. checks, slots and summary lines
  for (int32_t k = 1; k <= krand; ++k) {
    if (rtrim(model.kovrnd(k)) != "GIN") continue;
    int32_t nlev = 0;
    double dense = 0;
    check_ginverse(files, k, nlev, dense);
    order[k] = nlev;
    denseness[k] = dense;
    bool held;
    if (options.solvitonly || options.s1step || options.s2step) {
      // These runs read the inverse from file, so in-core storage is switched off for all effects.
      options.gin_incore = false;
      held = false;
    } else if (g.is_dense && !g.ginno_den.allocated()) {
      // A matrix too large for half storage is not given up: with is_dense off it falls into the
      // sparse branch below and gets a sparse slot.
      if (half_size(nlev) < 0) {
        i4limit(static_cast<int32_t>(nd), static_cast<int64_t>(nlev) * (nlev + 1) / 2);
        screen() << ff("cannot half-store dense GIN matrix", " ", effect_name(k)) << '\n';
        g.is_dense = false;
      }
      options.gin_incore = true;
      make_slots();
      held = true;
    } else {
      held = options.gin_incore;
    }
    if (held || g.ggkernel) {
      if (g.is_dense) {
        // Slots are numbered from 1 in the order of the effects and serve as column numbers of the
        // in-core arrays. Dense and sparse slots are counted separately.
        g.ginno_den(k) = ++nden;
        nd = std::max<int64_t>(nd, nlev);
      } else {
        g.ginno_spa(k) = ++nspa;
        ns = std::max<int64_t>(ns, nlev);
        nz = std::max<int64_t>(nz, g.nnginv(k));
      }
      g.gincore(k) = true;
    }
    sumped(" Random effect no.              =" + fmt_i(k, 4) + "  " + dq(effect_name(k)) + "  " +
           rtrim(model.kovrnd(k)));
    sumped(" No. of levels                  =" + fmt_i(levels.rn_nlev(k), 12));
    if (g.ggkernel) {
      // The bandwidth may be held as a logarithm, in which case it is turned back for printing.
      if (g.gkernel(k))
        sumped(" Gaussian kernel - bandwith     =" +
               fmt_f(g.log_bandw ? std::exp(g.gkband(k)) : g.gkband(k), 12, 3));
    } else {
      sumped(" Log determinant                =" + fmt_f(g.detginv(k), 12, 3));
    }
    sumped(" No. of elements in GIN inverse =" + fmt_i(g.nnginv(k), 12));
    if (options.gin_incore) {
      if (g.ginno_den.allocated() && g.ginno_den(k) >= 1)
        sumped(" Stored in-core as \"dense\"      =" + fmt_f(dense, 8, 1) + "%");
      else if (g.ginno_spa.allocated() && g.ginno_spa(k) >= 1)
        sumped(" Stored in-core as \"sparse\"     =" + fmt_f(dense, 8, 1) + "%");
    }
    sumped("");
  }

  // 4. allocation and loading
  if (!(g.ggkernel || options.gin_incore)) return;
  if (nden >= 1) {
    // Each effect gets one column, all as long as the largest needs: orders 1000 and 300 give
    // 500500 rows, of which the smaller matrix uses the first 45150.
    const int64_t size = half_size(nd);
    if (size < 0) {
      i4limit(static_cast<int32_t>(nd), nd * (nd + 1) / 2);
      screen() << ff("cannot half-store dense GIN matrix") << '\n';
      stoptavrin();
    }
    alloc_reported(g.ggincore, "GGINCORE", size, nden);
    g.ggincore.fill(0.0);
  }
  if (nspa >= 1) {
    // The row pointers are 32-bit integers, so both lengths, with their one extra entry, have to
    // stay within that range.
    if (ns + 1 > numbers.ibig || nz + 1 > numbers.ibig) {
      i4limit(0, std::max(ns, nz) + 1);
      screen() << ff("cannot store sparse GIN matrix in core") << '\n';
      stoptavrin();
    }
    alloc_reported(g.cor_jfirst, "COR_JFIRST", ns + 1, nspa);
    alloc_reported(g.cor_jvcol, "COR_JVCOL", nz + 1, nspa);
    alloc_reported(g.cor_gzhz, "COR_GZHZ", nz + 1, nspa);
    errl(1, ff("Successfully allocated arrays for in-core GIN"));
    write_errlines(1, 1, false);
  }
  for (int32_t k = 1; k <= krand; ++k) {
    if (rtrim(model.kovrnd(k)) != "GIN") continue;
    // The order found by the first pass is used again, so both passes agree on the layout.
    const int32_t nlev = order[k];
    if (k == g.grm_effect) {
      const int32_t s = g.ginno_den(k);
      if (s < 1) continue;
      double* col = &g.ggincore(1, s);
      full_grm_rows(files.grm145, nlev, [&](int32_t, const double* v, size_t m) {
        // The rows are laid one after the other, each one shorter than the last: for order 3 they
        // start at offsets 0, 3 and 5 and end at 6, which is n(n+1)/2. full_grm_rows fixes the
        // length of each row, which keeps this within the column.
        std::copy(v, v + m, col);
        col += m;
      });
      continue;
    }
    if (g.ginno_den(k) >= 1) load_dense(files, k, nlev, g.ginno_den(k));
    else if (g.ginno_spa(k) >= 1) load_sparse(files, k, nlev, g.ginno_spa(k));
  }
}

}  // namespace tvn
