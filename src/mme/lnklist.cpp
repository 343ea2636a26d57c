// The linked-list equations: the lower triangle of a symmetric matrix held
// by rows, first as lists linked through jnext while the structure is found
// (a new element takes the next free slot, columns ascend along each list),
// then compacted in place into contiguous rows whose values are filled by a
// second pass over the same contributions. The lists grow when the
// structure fills them, up to the bound the owner sets.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "common/filenames.h"
#include "common/freeread.h"
#include "common/geninverse.h"
#include "common/geneticgroups.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/parameters.h"
#include "common/units.h"
#include "mme/mme.h"

namespace tvn {

namespace {

// a row whose chain is walked further than this gets an index
constexpr int32_t long_row = 32;

std::string context() { return padto(linked_list.lnktxt, 12); }

[[noreturn]] void beyond_bound(const px_lnklst_t& L, int32_t row, int32_t col) {
  errl(1, ff(" ", context(), fmt_i(L.nrczhz, 16), fmt_i(L.lmxcol, 16), "  at row", fmt_i(row, 12)));
  errl(2, ff("\"lnkloc\": more off-diagonal elements than the bound of", L.lmxcol));
  errl(3, ff("   -> row", row, " column", col));
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

// Room for one more element: the lists double (at least 1024 slots), up to
// the bound; running out of memory stops the run.
void make_room(px_lnklst_t& L, int32_t row, int32_t col) {
  // The bound is tested before the capacity, so the lists stop at lmxcol even when the arrays
  // still have free slots.
  if (L.nrczhz + 1 > L.lmxcol) beyond_bound(L, row, col);
  if (L.nrczhz + 1 <= L.jvcol.size() && L.nrczhz + 1 <= L.jnext.size()) return;
  // The two arrays may differ in length, so the shorter one counts as the capacity. With have = 0
  // the new size is 1024, with have = 3000 it is 6000, or 5000 if lmxcol is 5000.
  const int64_t have = std::min(L.jvcol.size(), L.jnext.size());
  const int64_t cap = std::min<int64_t>(L.lmxcol, std::max<int64_t>(2 * have, 1024));
  Vec<int32_t> c2;
  Vec<int64_t> n2;
  alloc_or_stop("lnkloc: grow the lists", [&] {
    c2.alloc(cap);
    n2.alloc(cap);
  });
  // Elements keep their slot numbers when the lists grow, so the links in jnext, the heads in
  // jfirst and the positions held in longrows stay valid.
  std::copy(L.jvcol.begin(), L.jvcol.begin() + std::min(L.jvcol.size(), cap), c2.begin());
  std::copy(L.jnext.begin(), L.jnext.begin() + std::min(L.jnext.size(), cap), n2.begin());
  L.jvcol = std::move(c2);
  L.jnext = std::move(n2);
}

// A new element of column col after prev (the head of row when prev is 0),
// before next.
int64_t new_element(px_lnklst_t& L, int32_t row, int32_t col, int64_t prev, int64_t next) {
  // Must come before the slot is taken: it may replace both arrays, and it tests the count that
  // does not yet include the new element.
  make_room(L, row, col);
  const int64_t q = ++L.nrczhz;
  L.jvcol(q) = col;
  L.jnext(q) = next;
  // The new slot already points to next, so setting this one link completes the insertion. Slots
  // follow the order of arrival; only the links carry the column order.
  if (prev > 0) L.jnext(prev) = q;
  else L.jfirst(row) = q;
  return q;
}

void progress(const px_lnklst_t& L, int32_t row) {
  // An interval npxlnk of zero or less turns the report off; testing it first also keeps the
  // remainder from dividing by zero.
  if (L.npxlnk <= 0 || L.nrczhz % L.npxlnk != 0) return;
  screen() << ff(" ", context(), fmt_i(L.nrczhz, 16), fmt_i(std::min(L.lmxcol, L.jvcol.size()), 16), "  at row",
                 fmt_i(row, 10), fmt_i(linked_list.lmx1st, 10))
           << '\n';
}

}  // namespace

int64_t lnkloc(int32_t i, int32_t j, bool lcomp, px_lnklst_t& L) {
  if (i < 1 || j < 1) stop_tag("lnkloc row/col no");
  const int32_t row = std::max(i, j), col = std::min(i, j);
  if (lcomp) {
    const int32_t* c = L.jvcol.data();  // position q at c[q - 1]
    // The row ends where the next one starts, so jfirst must also hold an entry for row + 1. With
    // jfirst(row) = 5 and jfirst(row + 1) = 8 the search covers c[4] to c[6], and a hit at c[5]
    // returns position 6.
    const int32_t *a = c + (L.jfirst(row) - 1), *b = c + (L.jfirst(row + 1) - 1);
    const int32_t* p = std::lower_bound(a, b, col);
    return p < b && *p == col ? (p - c) + 1 : 0;
  }
  // the row is a chain in ascending columns: walk to the place, or find it
  // in the index of a long row
  int64_t prev = 0, p = L.jfirst(row);
  auto idx = L.longrows.find(row);
  if (idx != L.longrows.end()) {
    auto& m = idx->second;
    // The first indexed column not below col gives the successor, and the entry before it the
    // predecessor. For columns 3, 7, 12 and col 9, p is the slot of 12 and prev that of 7; for col
    // 2, prev is 0 and the new element becomes the head.
    auto at = m.lower_bound(col);
    if (at != m.end() && at->first == col) return at->second;
    p = at == m.end() ? 0 : at->second;
    prev = at == m.begin() ? 0 : std::prev(at)->second;
  } else {
    int32_t steps = 0;
    while (p > 0 && L.jvcol(p) < col) {
      prev = p;
      p = L.jnext(p);
      ++steps;
    }
    if (p > 0 && L.jvcol(p) == col) return p;
    // Reached only when the column is absent, so a long walk that finds its element builds no
    // index. The index is filled from the chain as it stands before the insertion; the new element
    // joins it below.
    if (steps > long_row) {
      auto& m = L.longrows[row];
      for (int64_t e = L.jfirst(row); e > 0; e = L.jnext(e)) m.emplace_hint(m.end(), L.jvcol(e), e);
      idx = L.longrows.find(row);
    }
  }
  const int64_t q = new_element(L, row, col, prev, p);
  // Index and chain must hold the same elements: a column missing from the index would be inserted
  // a second time by the next request for it.
  if (idx != L.longrows.end()) idx->second.emplace(col, q);
  if (options.verbose) progress(L, row);
  return q;
}

int64_t lnkloc(int32_t i, int32_t j, bool lcomp) { return lnkloc(i, j, lcomp, px_lnklst); }

[[noreturn]] void lnk_missing(int32_t i, int32_t j) {
  errl(1, ff("Linked-list equations: element (" + std::to_string(std::max(i, j)) + "," +
             std::to_string(std::min(i, j)) + ") is not in the structure"));
  errl(2, ff("   -> the values pass \"", rtrim(linked_list.lnktxt),
             "\" reaches an element the structure pass did not create"));
  write_errlines(1, 2, true);
  throw tavrin_exit{1};  // not reached
}

int64_t lnk_place(int32_t i, int32_t j, bool lcomp, px_lnklst_t& L) {
  const int64_t p = lnkloc(i, j, lcomp, L);
  // Only the compacted search can return 0; in linked mode lnkloc has already inserted a missing
  // element.
  if (p == 0) lnk_missing(i, j);
  return p;
}

void sort_lnklst(px_lnklst_t& L, int32_t n) {
  // The index holds slot numbers, which the compaction changes. The swap below moves columns
  // alone, so values belong in zhz only after this step.
  L.longrows.clear();
  compact_chains(n, L.jfirst, L.jnext, [&](int64_t a, int64_t b) { std::swap(L.jvcol(a), L.jvcol(b)); });
}

void shrink_lnklst(px_lnklst_t& L) {
  // Without the links no further element can be inserted, so the structure must be complete by
  // now. An empty store still keeps one slot.
  L.jnext.clear();
  const int64_t nz = std::max<int64_t>(L.nrczhz, 1);
  if (L.jvcol.size() == nz) return;
  Vec<int32_t> keep;
  alloc_or_stop("all2 jvcol", [&] { keep.alloc(nz); });
  std::copy(L.jvcol.begin(), L.jvcol.begin() + std::min<int64_t>(L.nrczhz, L.jvcol.size()), keep.begin());
  L.jvcol = std::move(keep);
}

void px_lnkzhz(int32_t row, int32_t n, const int32_t* cols, const double* vals, bool addvalues, bool compressed,
               px_lnklst_t& L) {
  if (n < 1 || row < 1) return;
  if (compressed) {
    int32_t k = 0;
    // Both sequences ascend, so one pass is enough: a stored column that is not wanted is passed
    // over, and k counts the matches. With stored columns 2, 5, 9 and cols 5, 6, the 5 matches,
    // the 6 finds nothing, and the row ends with k = 1, which reports column 6.
    for (int64_t p = L.jfirst(row); p < L.jfirst(row + 1) && k < n; ++p) {
      if (L.jvcol(p) != cols[k]) continue;
      if (addvalues) L.zhz(p) += vals[k];
      ++k;
    }
    if (k < n) lnk_missing(row, cols[k]);
    return;
  }
  // prev and p carry over from one column to the next, so the walk never restarts at the head;
  // this is why cols must ascend.
  int64_t prev = 0, p = L.jfirst(row);
  for (int32_t k = 0; k < n; ++k) {
    const int32_t c = cols[k];
    while (p > 0 && L.jvcol(p) < c) {
      prev = p;
      p = L.jnext(p);
    }
    if (p > 0 && L.jvcol(p) == c) {
      if (addvalues && L.zhz.allocated() && p <= L.zhz.size()) L.zhz(p) += vals[k];
      prev = p;
      p = L.jnext(p);
      continue;
    }
    // a row that px_lnkzhz extends has no index of long rows behind it
    L.longrows.erase(row);
    // The new element becomes prev while p stays, since p still holds the next larger column and
    // may match the following entry of cols.
    prev = new_element(L, row, c, prev, p);
    progress(L, row);
  }
}

void add_sparse(int32_t i, int32_t j, bool pass, double v, px_lnklst_t& L) {
  // A diagonal has its own place in zdia and needs no position, so the structure pass does nothing
  // for it and L.ij8 keeps its former value.
  if (i == j) {
    if (pass) L.zdia(i) += v;
    return;
  }
  const int64_t p = lnk_place(i, j, pass, L);
  L.ij8 = p;
  if (pass) L.zhz(p) += v;
}

void sort_iivec(int32_t& n, bool withvalues, int32_t* list, double* vals) {
  if (n < 2) return;
  std::vector<int32_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // Indices are sorted rather than entries, so list and vals can be read in the same order. List
  // 7, 3, 7 with values 1, 2, 4 becomes 3, 7 with values 2, 5, and n drops from 3 to 2.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return list[a] < list[b]; });
  std::vector<int32_t> l2;
  std::vector<double> v2;
  l2.reserve(order.size());
  if (withvalues) v2.reserve(order.size());
  for (int32_t o : order) {
    if (!l2.empty() && l2.back() == list[o]) {
      // a repeated entry: its value joins the first
      if (withvalues) v2.back() += vals[o];
      continue;
    }
    l2.push_back(list[o]);
    if (withvalues) v2.push_back(vals[o]);
  }
  const int32_t m = static_cast<int32_t>(l2.size());
  if (m < n) screen() << ff("nn", n, m) << '\n';
  // Only the first m places are overwritten; those behind them keep their old contents and no
  // longer count.
  std::copy(l2.begin(), l2.end(), list);
  if (withvalues) std::copy(v2.begin(), v2.end(), vals);
  n = m;
}

namespace {

// The count the last iterative run wrote into "MaxNonZeros"; false when
// the file is missing or does not hold one.
bool read_maxnonzeros(int64_t& m) {
  LineReader r;
  if (r.open(rtrim(filenames.mzhzfile)) != 0) return false;
  std::string line;
  bool ok = false;
  while (!ok && r.next(line)) {
    FreeReader f(line);
    int64_t v = 0;
    const ReadStatus s = f.next(v);
    // Lines without a value are skipped; the first line that has one decides, and if it does not
    // read as an integer the result is false and m is unchanged.
    if (s == ReadStatus::end || s == ReadStatus::null) continue;
    ok = s == ReadStatus::ok;
    if (ok) m = v;
    break;
  }
  r.close();
  return ok;
}

int64_t truncated(double e, int64_t cap) {
  // The negated test also catches NaN, which like a negative estimate gives the cap. The
  // comparison below comes before the cast, because casting a double beyond the range of int64_t
  // is undefined.
  if (!(e > 0)) return e == 0 ? 0 : cap;
  return e >= static_cast<double>(cap) ? cap : static_cast<int64_t>(e);
}

}  // namespace

void set_mzhz(int64_t& m) {
  const int32_t q = std::max(numbers.nq, 1);
  const int64_t n = mmequations.neqns;
  const int64_t maxzhz = parameters.maxzhz;
  double T = 0;
  const auto& nn = geninverse.nnginv;
  for (int64_t k = 1; nn.allocated() && k <= std::min<int64_t>(nn.ubound(), numbers.krand); ++k) T += nn(k);
  // Half of qq is the number of elements in the lower triangle of a q by q block, diagonal
  // included: q = 2 gives qq = 6 and 3 elements.
  const double qq = q * (q + 1.0);
  if (options.siremodel) {
    // With q = 2, n = 1000 and T = 5000 this is 3 * (5000 + 50000) = 165000, and 55000 after the
    // division for fa_model.
    m = truncated(qq / 2 * (T + 100.0 * static_cast<double>(n) / q), maxzhz);
    if (m <= 0) m = maxzhz;
    if (options.fa_model) m /= 3;
    m = std::min(m, maxzhz);
  } else {
    // The same numbers give 6 * (5000 + 16500) = 129000, and 154800 with genetic groups. With no
    // equations counted yet, the line for n <= 0 replaces the estimate altogether.
    double E = qq * (T + 33.0 * static_cast<double>(n) / q);
    if (geneticgroups.gengroups) E *= 1.2;
    if (n <= 0) E = qq / 2 * (T + 333300.0 / q);
    std::string line = ff("nq,neqns,nnginv", q, n);
    for (int64_t k = 1; nn.allocated() && k <= std::min<int64_t>(nn.ubound(), numbers.krand); ++k)
      line += ff_item(nn(k));
    screen() << line << ff(E, static_cast<int64_t>(std::llround(std::min(E, 9.2e18))), maxzhz) << '\n';
    m = truncated(E, maxzhz);
    if (options.solvitonly || options.s5step) {
      int64_t v = 0;
      // A count from the file replaces the estimate; otherwise a smaller one is made, 3 * (5000 +
      // 12500) = 52500 for the numbers above. Either is then held to maxzhzits.
      if (read_maxnonzeros(v)) {
        screen() << ff("MaxNonZeros read =", v) << '\n';
        m = v;
      } else {
        const double e = qq / 2 * (T + 25.0 * static_cast<double>(n) / q);
        m = e < 0 ? parameters.maxzhzits : truncated(std::round(e), parameters.maxzhzits);
      }
      m = std::min(m, parameters.maxzhzits);
    } else {
      int64_t k = 0;
      // The estimate is enlarged 9 or 15 times, 129000 becoming 1161000 or 1935000. A product that
      // overflows, is not positive or exceeds maxzhz falls back to maxzhz.
      if (__builtin_mul_overflow(m, options.setuplrg ? int64_t{15} : int64_t{9}, &k) || k <= 0 || k > maxzhz)
        k = maxzhz;
      m = k;
    }
  }
  choose_zhz(m);
}

void choose_zhz(int64_t& m) {
  if (!options.choosezhz) return;
  if (numbers.newczhz > 4) {
    m = numbers.newczhz;
    return;
  }
  // A size typed earlier in the run is taken again here, so redoing the equations does not prompt
  // a second time.
  if (options.redoeqns && mmequations.savenn > 0) {
    m = mmequations.savenn;
    if (options.verbose) screen() << ff("Max, no. of elements in ZHZ set to previously", "chosen value", m) << '\n';
    return;
  }
  const int64_t top = options.solvitonly ? parameters.maxzhzits : parameters.maxzhz;
  for (;;) {
    screen() << ff("Type in your choosen for max. no. of elements in ZHZ ") << '\n'
             << ff("... automatic choice would have been", m) << '\n'
             << ff("... maximum allowed is              ", top) << std::endl;
    std::string line;
    int64_t v = 0;
    if (!std::getline(std::cin, line) || FreeReader(line).next(v) != ReadStatus::ok) {
      std::cin.clear();
      errl(1, ff("Error when trying to read no. of NNZ required "));
      write_errlines(1, 1, true);
    }
    if (v > 0) {
      m = v;
      break;
    }
    screen() << ff("Invalid integer no. given?", v) << '\n'
             << ff("(value must be between 1 and", numbers.ibig - 1, ")") << '\n';
  }
  // Kept for the branch on redoeqns above; a size given with the option returns earlier and is not
  // stored here.
  mmequations.savenn = m;
  errl(1, ff("Variable MAXZHZ set to user-specified value= ", m));
  write_errlines(1, 1, false);
}

}  // namespace tvn
