// Least-squares check of the fixed part: X'X of the covariables, the fixed
// effects and the trait means is formed from the recoded data and reduced
// by Gaussian elimination in equation order; a pivot that vanishes marks an
// equation that depends on the earlier ones, which joins the zero-out list.
//
// The rows are held as sorted vectors that grow with the data and the
// fill-in; each row is released once it is eliminated. A pass over the data
// gathers its products in a bounded buffer merged into the rows in sorted
// runs, so that no row is walked once per record. Without covariables every
// product is 1 and the pass runs on the team, each thread counting its own.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "common/data_incore.h"
#include "common/datavecs.h"
#include "common/errorlines.h"
#include "common/fformat.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/snp_analyses.h"
#include "common/solutions.h"
#include "common/units.h"
#include "mme/mme.h"
#include "ordering/ordering.h"
#include "ordering/work.h"
#include "recode/recode.h"

namespace tvn {

namespace {

using elem = std::pair<int32_t, double>;  // (column, value)
using row_t = std::vector<elem>;

struct product_t {
  int32_t row, col;
  double v;
};

// The rows of the check: covariables, fixed effects, then the means, each
// equation by its position 1..N in that (ascending equation) order.
struct lsq_rows {
  std::vector<int32_t> eq_of;   // position -> equation
  std::vector<int32_t> pos_of;  // equation -> position (0: not in the check)
  int32_t n = 0;
  int32_t ncov = 0;             // positions 1..ncov are covariable coefficients
};

lsq_rows row_range() {
  lsq_rows r;
  const auto& m = mmequations;
  r.pos_of.assign(static_cast<size_t>(std::max(m.neqns, 0)) + 1, 0);
  r.eq_of.push_back(0);
  // the SNP covariables of a SNP-by-SNP run: their data column holds a
  // placeholder for the counts of each SNP, not data, and stays out
  std::vector<char> snp(static_cast<size_t>(std::max(m.neqns, 0)) + 1, 0);
  if (options.snipit) {
    const auto& s = snp_analyses;
    for (int32_t q = 1; q <= s.nqtl; ++q)
      for (int32_t t = 1; t <= numbers.nq; ++t) {
        const int32_t k = s.qtleff(t, q);
        if (k < 1) continue;
        int32_t e = mudmap.cv_start(k, t);
        for (int32_t c = model.nreg0(k, t); c <= model.nreg(k, t); ++c)
          if (++e >= 1 && e <= m.neqns) snp[static_cast<size_t>(e)] = 1;
      }
  }
  auto take = [&](int32_t e) {
    if (e < 1 || e > m.neqns || r.pos_of[static_cast<size_t>(e)] != 0 || snp[static_cast<size_t>(e)]) return;
    r.eq_of.push_back(e);
    r.pos_of[static_cast<size_t>(e)] = static_cast<int32_t>(r.eq_of.size()) - 1;
  };
  for (int32_t e = 1; e <= m.neq_cov + m.neq_fix; ++e) {
    take(e);
    if (e == m.neq_cov) r.ncov = static_cast<int32_t>(r.eq_of.size()) - 1;
  }
  for (int32_t t = 1; t <= numbers.nq; ++t)
    if (m.neq_mean.allocated() && model.mean(t)) take(m.neq_mean(t));
  r.n = static_cast<int32_t>(r.eq_of.size()) - 1;
  r.ncov = std::min(r.ncov, r.n);
  return r;
}

// Merges the sorted additions into row a (values of equal columns added).
void merge_into(row_t& a, const elem* add, size_t n, row_t& scratch) {
  if (n == 0) return;
  if (a.empty()) {
    a.assign(add, add + n);
    return;
  }
  if (add[0].first > a.back().first) {
    a.insert(a.end(), add, add + n);
    return;
  }
  scratch.clear();
  scratch.reserve(a.size() + n);
  size_t i = 0, j = 0;
  while (i < a.size() || j < n) {
    if (j == n || (i < a.size() && a[i].first < add[j].first)) {
      scratch.push_back(a[i++]);
    } else if (i == a.size() || add[j].first < a[i].first) {
      scratch.push_back(add[j++]);
    } else {
      scratch.push_back({a[i].first, a[i].second + add[j].second});
      ++i;
      ++j;
    }
  }
  a.swap(scratch);
}

struct lsq_store {
  std::vector<row_t> rows;
  std::vector<double> dia;
  std::vector<product_t> buffer;
  row_t scratch, run;
  int64_t nnz = 0;

  // The buffered products, sorted and combined, into their rows.
  void flush() {
    std::sort(buffer.begin(), buffer.end(), [](const product_t& a, const product_t& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    size_t k = 0;
    while (k < buffer.size()) {
      const int32_t r = buffer[k].row;
      run.clear();
      for (; k < buffer.size() && buffer[k].row == r; ++k) {
        if (!run.empty() && run.back().first == buffer[k].col) run.back().second += buffer[k].v;
        else run.push_back({buffer[k].col, buffer[k].v});
      }
      row_t& a = rows[static_cast<size_t>(r)];
      nnz -= static_cast<int64_t>(a.size());
      merge_into(a, run.data(), run.size(), scratch);
      nnz += static_cast<int64_t>(a.size());
    }
    buffer.clear();
  }
};

constexpr size_t buffer_cap = size_t{1} << 21;

// The store cannot grow further: the message of a full store and the stop.
[[noreturn]] void store_full(int64_t nnz, int32_t row) {
  errl(1, "Error building linked list - allocated array not BIG enough!");
  errl(2, " " + rtrim(linked_list.lnktxt) + fmt_i(nnz, 16) + "  at row" + fmt_i(row, 12));
  errl(3, ff(" ... current limit is", "the memory of the machine"));
  errl(4, "This occurred in preliminary LSQ analysis among fixed effects");
  errl(5, "-> if there are no additional rank deficiencies in the coefficient matrix");
  errl(6, "   for fixed effects, skipping this step by using run option --nolsq might work");
  write_errlines(1, 6, true);
  throw tavrin_exit{1};  // not reached
}

void increase_ieqzero() {
  auto& m = mmequations;
  const int32_t grown = std::max(m.mmfix + 1, static_cast<int32_t>(std::lround(1.3f * static_cast<float>(m.mmfix))));
  Vec<int32_t> wider;
  alloc_or_stop("alloc ieqzer", [&] { wider.alloc(grown); });
  wider.fill(0);
  for (int32_t i = 1; i <= std::min<int32_t>(m.mmfix, static_cast<int32_t>(m.ieqzero.size())); ++i)
    wider(i) = m.ieqzero(i);
  m.ieqzero = std::move(wider);
  m.mmfix = grown;
}

void covariable_warning() {
  static const char* const lines[] = {
      "    Rows/columns to be zero-ed out to account for the        ",
      "    additional dependency among fixed effects found          ",
      "    corresponds to a (nested ?) regression coefficient !     ",
      "    This may cause problems - it would be highly advisable to",
      "    identify the level(s) of fixed effects fitted which      ",
      "    cause this & specify these explicitely (in the .par file)",
      "    as to be zero-ed out instead !!!                         "};
  for (const char* l : lines) screen() << l << '\n';
  tvn_caution();
}

// The position in the check of equation e (0: not in it).
int32_t position(const lsq_rows& R, int32_t e) {
  return e >= 1 && e <= mmequations.neqns ? R.pos_of[static_cast<size_t>(e)] : 0;
}

// The products of record r of the subject held in d: the fixed-effect and
// covariable equations of the record by their positions in the check,
// ascending (an equation twice keeps its entries in record order), the
// squares and the cross products of an equation with itself into dia, the
// others (e < f) to put(e, f, value).
template <class Put>
void record_products(const datavecs_t& d, int32_t r, const lsq_rows& R, std::vector<elem>& pairs, double* dia,
                     Put&& put) {
  const int32_t v = d.ynq(r);
  const int32_t c = design_record(r);
  pairs.clear();
  for (int32_t k = 1; k <= numbers.nfxx(v); ++k) {
    const int32_t p = d.ieqnr(k, c);
    if (p < 1 || p > d.nr) continue;
    const int32_t q = position(R, d.jvec(p));
    if (q > 0) pairs.push_back({q, 1.0});
  }
  for (int32_t k = 1; k <= numbers.nfr(v); ++k) {
    const double x = d.xcov(k, c);
    if (x == 0.0) continue;
    const int32_t q = position(R, d.icov(k, c));
    if (q > 0) pairs.push_back({q, x});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const elem& a, const elem& b) { return a.first < b.first; });
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto [e, a] = pairs[i];
    dia[e] += a * a;
    for (size_t j = i + 1; j < pairs.size(); ++j) {
      // one equation twice in a record: its cross product is diagonal
      const int32_t f = pairs[j].first;
      if (f == e) dia[e] += 2.0 * a * pairs[j].second;
      else put(e, f, a * pairs[j].second);
    }
  }
}

// The list of equations of subject s as the check numbers them: the data in
// memory hold it apart from the renumbered list.
void check_list(datavecs_t& d, int32_t s) {
  if (!options.dat_incore) return;
  const auto& ci = data_incore;
  for (int32_t j = 1; j <= d.nr; ++j) d.jvec(j) = ci.cor1_jvec(j, s);
}

// The counted products (e, f), e < f, at (f - 1)(f - 2) / 2 + e - 1, of n
// rows in count_size(n).
size_t count_at(int32_t e, int32_t f) {
  return static_cast<size_t>(f - 1) * static_cast<size_t>(f - 2) / 2 + static_cast<size_t>(e - 1);
}
size_t count_size(int32_t n) { return static_cast<size_t>(n) * static_cast<size_t>(std::max(n - 1, 0)) / 2; }

// The counted products into the rows, columns ascending.
void counts_into_rows(const lsq_rows& R, const std::vector<double>& counts, lsq_store& S) {
  for (int32_t e = 1; e < R.n; ++e) {
    row_t& a = S.rows[static_cast<size_t>(e)];
    for (int32_t f = e + 1; f <= R.n; ++f) {
      const double c = counts[count_at(e, f)];
      if (c != 0.0) a.push_back({f, c});
    }
    S.nnz += static_cast<int64_t>(a.size());
  }
}

// A product (e, f) of a model without covariables as a key that sorts by
// row, then column, with the number of times it was met.
uint64_t product_key(int32_t e, int32_t f) { return uint64_t(uint32_t(e)) << 32 | uint32_t(f); }
struct counted_t {
  uint64_t key;
  double n;
};

// What one thread of the pass by the team sums over the subjects of its
// tiles: the diagonal, and the products counted in a triangle or as keys,
// folded into a list of distinct keys with their counts, ascending, as the
// keys reach lsq_fold.
struct alignas(64) lsq_thread_t {
  std::vector<elem> pairs;
  std::vector<double> dia, counts;
  std::vector<uint64_t> keys;
  std::vector<counted_t> sums, merged;

  void fold() {
    if (keys.empty()) return;
    std::sort(keys.begin(), keys.end());
    merged.clear();
    merged.reserve(sums.size() + keys.size());
    size_t i = 0, j = 0;
    while (i < sums.size() || j < keys.size()) {
      if (j == keys.size() || (i < sums.size() && sums[i].key < keys[j])) {
        merged.push_back(sums[i++]);
        continue;
      }
      const uint64_t k = keys[j];
      double n = 0.0;
      if (i < sums.size() && sums[i].key == k) n = sums[i++].n;
      for (; j < keys.size() && keys[j] == k; ++j) n += 1.0;
      merged.push_back({k, n});
    }
    sums.swap(merged);
    keys.clear();
  }
};

// The pass of a model without covariables by the team over tiles of
// subjects (mme::subject_tiles, where the likelihood's data passes run so):
// every coefficient is 1, every sum a whole number, the same in any order,
// so that each thread sums the products of its own subjects and the
// threads' sums are added afterwards. The store as from the serial pass.
// False (nothing done) where the pass runs subject by subject: one thread,
// or the kinds of model tiles do not take.
bool team_pass(const lsq_rows& R, bool counting, lsq_store& S) {
  if (omp_get_max_threads() < 2 || omp_in_parallel() || !mme::tiled_subjects()) return false;
  const size_t n1 = static_cast<size_t>(R.n) + 1;
  const size_t ncount = counting ? count_size(R.n) : 0;
  const size_t fold_at = std::max<size_t>(ordering_detail::lsq_fold, 1);
  std::vector<lsq_thread_t> ws(static_cast<size_t>(omp_get_max_threads()));
  mme::subject_tiles([&](datavecs_t& d, int32_t s, int thr, ordered_adds&) {
    lsq_thread_t& w = ws[static_cast<size_t>(thr)];
    if (w.dia.empty()) {
      w.dia.assign(n1, 0.0);
      w.counts.assign(ncount, 0.0);
    }
    check_list(d, s);
    for (int32_t r = 1; r <= d.nobs; ++r)
      record_products(d, r, R, w.pairs, w.dia.data(), [&](int32_t e, int32_t f, double) {
        if (counting) {
          w.counts[count_at(e, f)] += 1.0;
        } else {
          w.keys.push_back(product_key(e, f));
          if (w.keys.size() >= fold_at) w.fold();
        }
      });
    return 0;
  });
  for (const lsq_thread_t& w : ws)
    for (size_t e = 0; e < w.dia.size(); ++e) S.dia[e] += w.dia[e];
  if (counting) {
    // the threads' triangles added into the first one that holds any
    std::vector<double>* sum = nullptr;
    for (lsq_thread_t& w : ws)
      if (!w.counts.empty() && !sum) sum = &w.counts;
    if (!sum) return true;
    const int64_t m = static_cast<int64_t>(ncount);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < m; ++i)
      for (const lsq_thread_t& w : ws)
        if (&w.counts != sum && !w.counts.empty())
          (*sum)[static_cast<size_t>(i)] += w.counts[static_cast<size_t>(i)];
    counts_into_rows(R, *sum, S);
    return true;
  }
  // the threads' keys into the rows, in ranges of rows worked by the team:
  // of each range the keys of every thread, sorted and combined
  const int nthr = omp_get_max_threads();
  const int32_t nrange = std::min<int32_t>(R.n, 8 * nthr);
  std::vector<int64_t> sizes(static_cast<size_t>(std::max(nrange, 0)), 0);
  std::exception_ptr error;
  std::atomic<bool> failed{false};
  const auto fail = [&] {
#pragma omp critical(lsq_error)
    if (!error) error = std::current_exception();
    failed = true;
  };
#pragma omp parallel num_threads(nthr)
  {
#pragma omp for schedule(static, 1)
    for (int t = 0; t < nthr; ++t) {
      try {
        ws[static_cast<size_t>(t)].fold();
      } catch (...) {
        fail();
      }
    }
    std::vector<counted_t> range;
#pragma omp for schedule(dynamic, 1)
    for (int32_t g = 0; g < nrange; ++g) {
      if (failed) continue;
      const int32_t r0 = 1 + static_cast<int32_t>(int64_t{R.n} * g / nrange);
      const int32_t r1 = static_cast<int32_t>(int64_t{R.n} * (g + 1) / nrange);
      try {
        range.clear();
        for (const lsq_thread_t& w : ws) {
          const auto lo = [](const counted_t& a, uint64_t k) { return a.key < k; };
          const auto from = std::lower_bound(w.sums.begin(), w.sums.end(), product_key(r0, 0), lo);
          const auto to = std::lower_bound(from, w.sums.end(), product_key(r1 + 1, 0), lo);
          range.insert(range.end(), from, to);
        }
        std::sort(range.begin(), range.end(), [](const counted_t& a, const counted_t& b) { return a.key < b.key; });
        for (size_t k = 0; k < range.size();) {
          const uint64_t key = range[k].key;
          double c = 0.0;
          for (; k < range.size() && range[k].key == key; ++k) c += range[k].n;
          S.rows[static_cast<size_t>(key >> 32)].push_back({static_cast<int32_t>(key & 0xffffffffu), c});
        }
        for (int32_t r = r0; r <= r1; ++r)
          sizes[static_cast<size_t>(g)] += static_cast<int64_t>(S.rows[static_cast<size_t>(r)].size());
      } catch (...) {
        fail();
      }
    }
  }
  if (error) std::rethrow_exception(error);
  for (const int64_t z : sizes) S.nnz += z;
  return true;
}

// The data pass: X'X of the rows of the check into the store.
void data_pass(const lsq_rows& R, lsq_store& S) {
  auto& d = datavecs;
  bool whole = true;  // no covariables: every product is 1
  for (int32_t t = 1; t <= numbers.nq; ++t) whole = whole && numbers.nfr(t) == 0;
  const bool counting = whole && R.n <= ordering_detail::lsq_counted_rows;
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  if (!whole || !team_pass(R, counting, S)) {
    std::vector<elem> pairs;
    std::vector<double> counts(counting ? count_size(R.n) : 0);
    for (int32_t s = 1; s <= numbers.nsubject; ++s) {
      get_recdata(s, 52, 53);
      check_list(d, s);
      for (int32_t r = 1; r <= d.nobs; ++r) {
        record_products(d, r, R, pairs, S.dia.data(), [&](int32_t e, int32_t f, double v) {
          if (counting) counts[count_at(e, f)] += 1.0;
          else S.buffer.push_back({e, f, v});
        });
        if (S.buffer.size() >= buffer_cap) S.flush();
      }
    }
    S.flush();
    if (counting) counts_into_rows(R, counts, S);
  }
  deall_recdata(52, 53);
}

}  // namespace

ordering_detail::lsq_products_t ordering_detail::lsq_products() {
  const lsq_rows R = row_range();
  lsq_store S;
  S.rows.resize(static_cast<size_t>(R.n) + 1);
  S.dia.assign(static_cast<size_t>(R.n) + 1, 0.0);
  data_pass(R, S);
  return {std::move(S.dia), std::move(S.rows), S.nnz};
}

void lsq_fixed() {
  if (options.skiplsq) {
    errl(1, ff("Skipping LSQ analysis for fixed effects"));
    errl(2, ff(" --> This will only work if there are no unidentified ") + "dependencies!");
    write_errlines(1, 2, false);
    return;
  }
  auto& m = mmequations;
  const lsq_rows R = row_range();
  const int32_t N = R.n;
  linked_list.lnktxt = padto("LSQFix", 12);
  if (options.details) screen() << ff("mzhz", N, " rows, store grown as the data need") << '\n';

  lsq_store S;
  std::vector<char> zeroed;
  int32_t at_row = 0;
  try {
    S.rows.resize(static_cast<size_t>(N) + 1);
    S.dia.assign(static_cast<size_t>(N) + 1, 0.0);
    zeroed.assign(static_cast<size_t>(N) + 1, 0);
    S.buffer.reserve(std::min<size_t>(buffer_cap, 1024));
    data_pass(R, S);
  } catch (const std::bad_alloc&) {
    store_full(S.nnz, 0);
  }
  if (options.verbose) screen() << ff("LSQ: END data - nrczhz =", S.nnz) << '\n';

  // the equations of the whole numbering constrained to zero
  alloc_or_stop("alloc setzero", [&] { solutions.setzero.alloc(std::max(m.neqns, 1)); });
  solutions.setzero.fill(logical(false));
  for (int32_t i = 1; i <= m.nzero; ++i) {
    const int32_t e = m.ieqzero(i);
    if (e < 1 || e > m.neqns) continue;
    solutions.setzero(e) = true;
    const int32_t q = R.pos_of[static_cast<size_t>(e)];
    if (options.details) screen() << ff("LSQ: zero out", e, q > 0 ? S.dia[static_cast<size_t>(q)] : 0.0) << '\n';
    if (q == 0) continue;
    zeroed[static_cast<size_t>(q)] = 1;
    S.dia[static_cast<size_t>(q)] = 0.0;
    row_t().swap(S.rows[static_cast<size_t>(q)]);
  }

  // elimination in equation order
  numbers.nrankx = 0;
  const double tol = 100.0 * numbers.zero;
  row_t cols, add;
  try {
    for (int32_t v = 1; v <= N; ++v) {
      at_row = R.eq_of[static_cast<size_t>(v)];
      if ((options.details || options.pexil) && v % 500 == 0)
        screen() << ff("LSQ: absorb row", v, N, S.nnz) << '\n';
      row_t& rv = S.rows[static_cast<size_t>(v)];
      if (zeroed[static_cast<size_t>(v)]) {
        row_t().swap(rv);
        continue;
      }
      const double p = S.dia[static_cast<size_t>(v)];
      if (!(p >= tol)) {
        const int32_t e = R.eq_of[static_cast<size_t>(v)];
        bool listed = false;
        for (int32_t i = 1; i <= m.nzero && !listed; ++i) listed = m.ieqzero(i) == e;
        zeroed[static_cast<size_t>(v)] = 1;
        if (!listed) {
          if (m.nzero + 1 > m.mmfix || m.nzero + 1 > m.ieqzero.ubound()) increase_ieqzero();
          m.ieqzero(++m.nzero) = e;
          solutions.setzero(e) = true;
          errl(1, ff("LSQ : additional dependency", e, "  pivot", p));
          write_errlines(1, 1, false);
          if (v <= R.ncov) covariable_warning();
        }
        S.nnz -= static_cast<int64_t>(rv.size());
        row_t().swap(rv);
        continue;
      }
      ++numbers.nrankx;
      cols.clear();
      for (const auto& el : rv)
        if (!zeroed[static_cast<size_t>(el.first)] && el.second != 0.0) cols.push_back(el);
      S.nnz -= static_cast<int64_t>(rv.size());
      row_t().swap(rv);
      const double f = -1.0 / p;
      for (size_t i = 0; i < cols.size(); ++i) {
        const auto [ci, ai] = cols[i];
        const double g = ai * f;
        S.dia[static_cast<size_t>(ci)] += g * ai;
        if (i + 1 == cols.size()) break;
        add.clear();
        for (size_t j = i + 1; j < cols.size(); ++j) add.push_back({cols[j].first, g * cols[j].second});
        row_t& rc = S.rows[static_cast<size_t>(ci)];
        S.nnz -= static_cast<int64_t>(rc.size());
        merge_into(rc, add.data(), add.size(), S.scratch);
        S.nnz += static_cast<int64_t>(rc.size());
      }
    }
  } catch (const std::bad_alloc&) {
    store_full(S.nnz, at_row);
  }

  if (options.verbose) {
    screen() << fformat("(1x,a,i6,a,i6)", {"Coefficient matrix fixed effects - rank =", numbers.nrankx,
                                           "  no. of rows =", N})
             << '\n';
    for (int32_t i = 1; i <= m.nzero; ++i)
      screen() << ff("   Zero Out", i, " Row/Columnn No.", m.ieqzero(i)) << '\n';
  }
  linked_list.lnktxt = padto("LNKZHZ", 12);
  if (options.verbose) screen() << ff("END \"lsqfixed\"") << '\n';
}

}  // namespace tvn
