// The share of the covariance structures of the random effects in the
// adjacency structure: each element (level pair) of the inverse relationship
// or general matrix, read from the same sources as the assembly reads them,
// expanded over the coefficients fitted per level.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "common/freefmt.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/levels.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "common/ssplines.h"
#include "common/tryme.h"
#include "common/units.h"
#include "mme/mme.h"
#include "ordering/adjacstore.h"
#include "ordering/ordering.h"
#include "recode/recode.h"

namespace tvn {

namespace {

int32_t full_rank(int64_t e) {
  const auto& j = orders.jeq;
  return e >= 1 && e <= j.ubound() ? j(e) : 0;
}

// Equation of coefficient t of level l of random effect k, full-rank number.
int32_t level_eq(int32_t k, int32_t l, int32_t t, int32_t nfit) {
  return full_rank(static_cast<int64_t>(mudmap.rn_start(k)) + static_cast<int64_t>(nfit) * (l - 1) + t);
}

// Columns of coefficient t of row level i against column level j (j <= i).
void level_columns(int32_t k, int32_t i, int32_t j, int32_t t, int32_t nfit, bool ldiag,
                   std::vector<int32_t>& cols) {
  if (ldiag) {
    if (i != j) cols.push_back(level_eq(k, j, t, nfit));
    return;
  }
  const int32_t top = i == j ? t - 1 : nfit;
  for (int32_t s = 1; s <= top; ++s) cols.push_back(level_eq(k, j, s, nfit));
}

// Row r of the store with the columns (any order, zeros and the row itself dropped).
void put(int32_t r, std::vector<int32_t>& cols, const ordering_detail::adj_sink& out) {
  if (r <= 0) return;
  cols.erase(std::remove_if(cols.begin(), cols.end(), [&](int32_t c) { return c <= 0 || c == r; }), cols.end());
  std::sort(cols.begin(), cols.end());
  cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
  // columns numbered above the row (a numbering that is not level by level) go to their own rows
  auto above = std::upper_bound(cols.begin(), cols.end(), r);
  for (auto p = above; p != cols.end(); ++p) out.pair(*p, r);
  cols.erase(above, cols.end());
  out.row(r, cols.data(), static_cast<int32_t>(cols.size()));
}

// add_nrmblox_xl into out.
void nrmblox_xl(int32_t k, int32_t i, int32_t nfit, int32_t n, const int32_t* lev, bool ldiag,
                std::vector<int32_t>& cols, const ordering_detail::adj_sink& out) {
  for (int32_t t = 1; t <= nfit; ++t) {
    cols.clear();
    for (int32_t p = 0; p < n; ++p) level_columns(k, i, std::min(lev[p], i), t, nfit, ldiag, cols);
    put(level_eq(k, i, t, nfit), cols, out);
  }
}

// Runs of one row level (add_nrmblox_xl) gathered into batches: the team
// expands the runs of a batch in fixed chunks, each into insertions of its
// own, which go into the store chunk by chunk, so that the store receives
// the insertions of the runs one after the other.
class run_batch {
 public:
  run_batch(int32_t k, int32_t nfit, bool ldiag) : k_(k), nfit_(nfit), ldiag_(ldiag) {}
  void add(int32_t row, const std::vector<int32_t>& lev) {
    rows_.push_back(row);
    lev_.insert(lev_.end(), lev.begin(), lev.end());
    ends_.push_back(lev_.size());
    if (lev_.size() >= batch_levels) flush();
  }
  void flush() {
    const size_t nrun = rows_.size();
    if (nrun == 0) return;
    const int nthr = omp_in_parallel() ? 1 : omp_get_max_threads();
    const auto expand = [&](size_t r0, size_t r1, std::vector<int32_t>& cols, const ordering_detail::adj_sink& out) {
      for (size_t r = r0; r < r1; ++r) {
        const size_t b = r == 0 ? 0 : ends_[r - 1];
        nrmblox_xl(k_, rows_[r], nfit_, static_cast<int32_t>(ends_[r] - b), lev_.data() + b, ldiag_, cols, out);
      }
    };
    if (nthr < 2) {
      std::vector<int32_t> cols;
      expand(0, nrun, cols, ordering_detail::adj_sink{});
    } else {
      const size_t nchunk = std::min<size_t>(nrun, 64);
      events_.resize(nchunk);
#pragma omp parallel num_threads(nthr)
      {
        std::vector<int32_t> cols;
#pragma omp for schedule(dynamic, 1)
        for (size_t c = 0; c < nchunk; ++c) {
          events_[c].clear();
          expand(nrun * c / nchunk, nrun * (c + 1) / nchunk, cols, ordering_detail::adj_sink{&events_[c]});
        }
      }
      for (const std::vector<int32_t>& e : events_) ordering_detail::adj_put_events(e, 0, e.size());
    }
    rows_.clear();
    ends_.clear();
    lev_.clear();
  }

 private:
  static constexpr size_t batch_levels = size_t{1} << 19;
  int32_t k_, nfit_;
  bool ldiag_;
  std::vector<int32_t> rows_, lev_;
  std::vector<size_t> ends_;
  std::vector<std::vector<int32_t>> events_;
};

// The pattern of every penalised-spline covariance matrix: coefficient pairs
// across the (covariable, trait) pairs that share the spline.
void bspline_pattern(int32_t k) {
  const int32_t isp = model.semipno(k);
  RecReader r;
  double det = 0;
  open_semip88(r, isp, det);
  const auto& sp = ssplines;
  const int32_t m = sp.bsplnn(isp);
  const auto b = [&](int32_t n, int32_t l) {
    return full_rank(static_cast<int64_t>(mudmap.cv_start(sp.bsplmap(1, n, isp), sp.bsplmap(2, n, isp))) + l);
  };
  while (r.next()) {
    if (r.left() < 8) break;
    const int32_t l1 = r.get<int32_t>(), l2 = r.get<int32_t>();
    for (int32_t n = 1; n <= m; ++n)
      for (int32_t p = 1; p <= (l1 == l2 ? n - 1 : m); ++p) ordering_detail::adj_put_pair(b(n, l1), b(p, l2));
  }
  r.close();
}

}  // namespace

void ordering_detail::nrm44_in_order(int32_t k, element_sink put) {
  const level_elements e = nrm44_elements(k, analysis_relsources());
  for (int64_t i = 0; i < e.size(); ++i) put(e.data()[i].l1, e.data()[i].l2, e.data()[i].v);
}

void add_nrmblox(int32_t k, int32_t i, int32_t j, int32_t nfit, bool ldiag) {
  if (j > i) std::swap(i, j);
  std::vector<int32_t> cols;
  for (int32_t t = 1; t <= nfit; ++t) {
    cols.clear();
    level_columns(k, i, j, t, nfit, ldiag, cols);
    put(level_eq(k, i, t, nfit), cols, ordering_detail::adj_sink{});
  }
}

void add_nrmblox_xl(int32_t k, int32_t i, int32_t nfit, int32_t n, const int32_t* lev, bool ldiag) {
  std::vector<int32_t> cols;
  cols.reserve(static_cast<size_t>(ldiag ? n : static_cast<int64_t>(n) * nfit));
  nrmblox_xl(k, i, nfit, n, lev, ldiag, cols, ordering_detail::adj_sink{});
}

void adjac_ginnew(int32_t k, int32_t nfit, bool ldiag, bool trynew, const level_source& source) {
  if (!trynew) {
    // each pair a run of one level (add_nrmblox as add_nrmblox_xl)
    run_batch pairs(k, nfit, ldiag);
    std::vector<int32_t> one(1);
    source([&](int32_t i, int32_t j, double) {
      one[0] = std::min(i, j);
      pairs.add(std::max(i, j), one);
    });
    pairs.flush();
    return;
  }
  // a run: one row level and its columns, ascending
  std::vector<int32_t> run;
  alloc_or_stop("all iwork", [&] { run.reserve(static_cast<size_t>(std::max(levels.rn_nlev(k), 1))); });
  int32_t row = 0;
  run_batch batch(k, nfit, ldiag);
  const auto flush = [&] {
    if (!run.empty()) batch.add(row, run);
    run.clear();
  };
  source([&](int32_t i, int32_t j, double) {
    const int32_t r = std::max(i, j), col = std::min(i, j);
    if (r != row || run.empty() || col <= run.back()) {
      flush();
      row = r;
    }
    run.push_back(col);
  });
  flush();
  batch.flush();
}

namespace {

// Every pair of the levels of the dense block of genotyped animals, each
// with itself: rows at a time when the levels ascend, else (after a note
// that switches rows at a time off for general inverses) pair by pair.
void dense_block_pattern(int32_t k, int32_t nfit, bool ldiag, const std::vector<int32_t>& lev) {
  const int32_t n = static_cast<int32_t>(lev.size());
  if (tryme.gin_trynew) {
    if (std::adjacent_find(lev.begin(), lev.end(), std::greater_equal<int32_t>()) == lev.end()) {
      for (int32_t m = 1; m <= n; ++m) add_nrmblox_xl(k, lev[static_cast<size_t>(m - 1)], nfit, m, lev.data(), ldiag);
      return;
    }
    screen() << ff("order jeq22") << '\n';
    programmed_pause();
    tryme.gin_trynew = false;
  }
  for (int32_t i = 0; i < n; ++i)
    for (int32_t m = i; m < n; ++m) {
      const int32_t a = lev[static_cast<size_t>(i)], b = lev[static_cast<size_t>(m)];
      add_nrmblox(k, std::max(a, b), std::min(a, b), nfit, ldiag);
    }
}

}  // namespace

void covar2adjac(bool true_ran, int32_t k, int32_t& c) {
  auto& l = linked_list;
  if (options.details) {
    if (options.pedigrees && pedigreelist.iranno.allocated()) {
      std::string s = " covar2adjac";
      for (const int32_t v : pedigreelist.iranno) s += ff_item(v);
      screen() << s << '\n';
    } else {
      screen() << ff("covar2adjac", k, true_ran) << '\n';
    }
  }
  l.lnktxt = padto("PAdjac", 12);
  l.lnkint = 5000000;
  const auto& gg = geneticgroups;
  if (k == gg.krndggrp && gg.ggphantoms) return;  // phantom groups: no equations of their own
  const bool ldiag = true_ran && (options.principal || (model.diagonal.allocated() && model.diagonal(k)));
  if (options.details) screen() << ff("covar2adjac ddiagonal ", ldiag) << '\n';
  const int32_t nfit = model.krfit(k), nlev = levels.rn_nlev(k);
  c = k;
  std::string code = rtrim(model.kovrnd(k));
  code = code.substr(0, 3);
  const relsources_t src = analysis_relsources();
  auto element = [&](int32_t l1, int32_t l2, double) { add_nrmblox(k, l1, l2, nfit, ldiag); };
  const auto& gi = geninverse;
  if (code == "NRM" || code == "SEX") {
    // element by element, or rows at a time ("NRMNEW")
    adjac_ginnew(k, nfit, ldiag, tryme.nrm_trynew, [&](element_sink put) { ordering_detail::nrm44_in_order(k, put); });
  } else if (code == "HIN") {
    // the NRM inverse and the block of the genotyped animals, as the assembly adds them
    ordering_detail::nrm44_in_order(k, element);
    hinv47(k, src, element);
  } else if (code == "GIN") {
    const bool incore = gi.gincore.allocated() && gi.gincore(k);
    if (incore && tryme.gin_trynew && gi.ginno_den.allocated() && gi.ginno_den(k) >= 1) {
      // a dense copy: every level pair, without a look at the values
      std::vector<int32_t> lev;
      alloc_or_stop("all iwork", [&] { lev.resize(static_cast<size_t>(std::max(nlev, 0))); });
      std::iota(lev.begin(), lev.end(), 1);
      for (int32_t i = 1; i <= nlev; ++i) add_nrmblox_xl(k, i, nfit, i, lev.data(), ldiag);
    } else if (incore) {
      adjac_ginnew(k, nfit, ldiag, tryme.gin_trynew, [&](element_sink put) { gin45(k, src, put); });
    } else {
      // from its file, rows at a time unless "GINOLD", then the dense block
      const dense_block_sink block = [&](const std::vector<int32_t>& lev) {
        dense_block_pattern(k, nfit, ldiag, lev);
      };
      adjac_ginnew(k, nfit, ldiag, tryme.gin_trynew, [&](element_sink put) { gin45(k, src, put, &block); });
    }
  } else if (code == "IDE") {
    if (!ldiag)
      for (int32_t v = 1; v <= nlev; ++v) add_nrmblox(k, v, v, nfit, false);
  } else if (model.semiprnd.allocated() && model.semiprnd(k)) {
    bspline_pattern(k);
  }
  // phantom genetic groups: their within-level blocks on the levels of the effect carrying them
  if (gg.ggphantoms && k == gg.gkrand && gg.krndggrp > 0 && !ldiag) {
    const int32_t g = singlestep.nan_type(9);
    for (int32_t v = std::max(nlev - g + 1, 1); v <= nlev; ++v) add_nrmblox(k, v, v, nfit, false);
  }
}

}  // namespace tvn
