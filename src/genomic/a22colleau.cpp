// A22, the numerator relationships among the genotyped animals, by Colleau's
// method without forming A: the whole matrix or its APY parts alone
// (calc_a22), its product with a vector (calc_aa22x), and its diagonal
// (calc_a22diag). The matrix and the diagonal share out the genotyped
// animals on the threads of the run, each with work vectors of its own; the
// APY parts share out the core animals' columns in fixed groups and the
// non-core animals' diagonals. Every element comes from the passes of one
// animal or group, and every sum is added in an order fixed by the running
// numbers, so the results do not depend on the thread count. The product is
// one pass each way over the pedigree, on one thread.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "common/a22indirect.h"
#include "common/geninverse.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/named_alloc.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/colleau.h"
#include "genomic/genomic.h"
#include "relinv/relinv.h"

namespace tvn {

namespace {

bool genotyped_type(int32_t t) { return t == 2 || t == 3; }

// The pedigree of the passes from the records: the first pruned pedigree,
// the Mendelian-sampling diagonal in nnrminverse.nrmdiag, the genotyped
// animals and their running numbers.
colleau::pedigree_t records_pedigree(int32_t nmfou) {
  const pedigreelist_t& pl = pedigreelist;
  const singlestep_t& ss = singlestep;
  colleau::pedigree_t p;
  p.n = numbers.nanim;
  const int64_t n = p.n;
  if (pl.jdwec.extent(1) < n || pl.kdwec.extent(1) < n || !ss.itvec.allocated() || ss.itvec.size() < n ||
      !ss.ieqkk.allocated() || ss.ieqkk.size() < n || nnrminverse.nrmdiag.size() < n) {
    errl(1, ff("A22 by Colleau's method: pedigree, animal types, running numbers or the"));
    errl(2, ff("... Mendelian-sampling diagonal missing for the", p.n, " animals"));
    write_errlines(1, 2, true);
  }
  // the passes run over the animals in order: parents come first
  relinv::check_parent_order(1, p.n, false);
  alloc_or_stop("colleau pedigree", [&] {
    p.sire.assign(static_cast<size_t>(n) + 1, 0);
    p.dam.assign(static_cast<size_t>(n) + 1, 0);
    p.d.assign(static_cast<size_t>(n) + 1, 0.0);
  });
  for (int32_t k = 1; k <= p.n; ++k) {
    p.sire[static_cast<size_t>(k)] = std::max(pl.jdwec(k, 1), 0);
    p.dam[static_cast<size_t>(k)] = std::max(pl.kdwec(k, 1), 0);
    // 1/d stored with the inverse; a metafounder's relationship is Gamma's
    p.d[static_cast<size_t>(k)] = k <= nmfou ? 1.0 : 1.0 / nnrminverse.nrmdiag(k);
  }
  p.nmfou = nmfou;
  p.gamma1 = pl.mf_gamma1;
  if (nmfou > 1 && pl.mfgamma.allocated()) {
    if (pl.mfgamma.extent(1) != nmfou || pl.mfgamma.extent(2) != nmfou) stop_tag("calc_a22: Gamma");
    p.gamma = pl.mfgamma.data();
  }
  p.geno.assign(static_cast<size_t>(n) + 1, 0);
  const int32_t n22 = ss.nanim22;
  for (int32_t k = 1; k <= p.n; ++k) {
    if (!genotyped_type(ss.itvec(k))) continue;
    const int32_t c = ss.ieqkk(k);
    if (c < 1 || c > n22) {
      errl(1, ff("A22: genotyped animal no.", k, " has running number", c, " outside 1 ..", n22));
      write_errlines(1, 1, true);
    }
    p.geno[static_cast<size_t>(k)] = c;
  }
  colleau::mark_needed(p);
  return p;
}

void needed_line(const colleau::pedigree_t& p) {
  screen() << f2("A22: No. genotyped animals + ancestors", static_cast<int64_t>(p.needed.size())) << '\n';
}

// Work vectors of the passes, for one thread.
struct work_t {
  std::vector<double> w, v;
  explicit work_t(int32_t n) {
    alloc_or_stop("colleau work", [&] {
      w.assign(static_cast<size_t>(n) + 1, 0.0);
      v.assign(static_cast<size_t>(n) + 1, 0.0);
    });
  }
};

}  // namespace

void load_nrmdiag();

namespace {

// The marks of the genotyped animals and their ancestors, once per run (with
// the screen line of their count), and the Mendelian-sampling diagonal.
void prepare_indirect(int32_t nmfou) {
  a22indirect_t& ai = a22indirect;
  const int32_t n = numbers.nanim;
  if (!ai.a22mmm_set) {
    alloc_named(ai.mmm, "MMM", n);
    load_nrmdiag();
    const colleau::pedigree_t p = records_pedigree(nmfou);
    ai.mmm.fill(false);
    for (const int32_t k : p.needed) ai.mmm(k) = true;
    needed_line(p);
    ai.a22mmm_set = true;
  }
  if (nnrminverse.nrmdiag.size() < n) load_nrmdiag();  // released by calc_a22 since
}

}  // namespace

void load_nrmdiag() {
  const pedigreelist_t& pl = pedigreelist;
  nnrminverse_t& nr = nnrminverse;
  const int32_t n = numbers.nanim;
  const int32_t iped = pl.iranno.allocated() && pl.iranno.size() >= 1 && pl.iranno(1) > 0 ? pl.iranno(1) : 1;
  alloc_named(nr.nrmdiag, "NRMDIAG", n);
  if (geninverse.nrmcore.allocated() && geninverse.nrmcore.size() >= 1 && geninverse.nrmcore(1)) {
    if (nr.cor_nrmdia.extent(1) < n || nr.cor_nrmdia.extent(2) < iped) {
      errl(1, ff("NRM inverse in core: no diagonal of", n, " animals for relationship matrix", iped));
      write_errlines(1, 1, true);
    }
    for (int32_t i = 1; i <= n; ++i) nr.nrmdiag(i) = nr.cor_nrmdia(i, iped);
    return;
  }
  RecReader r;
  int32_t ip = iped, nnrm = 0;
  double detl = 0;
  open_nrm44(r, 1, ip, nnrm, detl, false);
  const size_t want = static_cast<size_t>(n) * sizeof(double);
  if (!r.next() || r.left() != want) {
    errl(1, ff("***** ERROR : Reading file \"", r.name(), "\""));
    errl(2, ff("      record 3 holds", static_cast<int64_t>(r.left()), " bytes - the diagonal of", n,
               " animals takes", static_cast<int64_t>(want)));
    write_errlines(1, 2, true);
  }
  r.get(nr.nrmdiag.data(), static_cast<size_t>(n));
  r.close();
}

namespace {

// Whether the running numbers of the non-core animals ascend with the
// animals (renumber_genos numbers each group in pedigree order): the
// column of a non-core animal then holds its pairs with every non-core
// animal numbered before it.
bool noncore_ascending(const colleau::pedigree_t& p, int32_t nc) {
  int32_t last = nc;
  for (const int32_t an : p.genotyped) {
    const int32_t c = p.geno[static_cast<size_t>(an)];
    if (c <= nc) continue;
    if (c <= last) return false;
    last = c;
  }
  return true;
}

// What the columns of A22 give besides its APY parts: the sums of its
// means, its leading corner, and the count and sum of squares of the
// non-core triangle (with details only).
struct streamed_t {
  x22_sums_t sums;
  std::vector<double> corner;
  int64_t nz = 0;
  double sq = 0;
};

// The APY parts of A22 from every genotyped animal's column, no column
// kept: core (nc x n, zero on entry) the rows of the core animals across
// all genotyped animals, diag (nc+1..n) the non-core diagonal, each pair's
// value from the column of its later animal as in the full matrix. The
// sums are those of means_x22 and pull_apyparts on the full matrix, bit for
// bit: a core animal's column sum from its row of core; a non-core
// animal's from the columns of the non-core animals after it, taken in
// chunks in order of their running numbers, each chunk's columns held
// (non-core rows only) until their values are added in that order; the
// non-core triangle's squares in the same order, on one thread. Needs the
// running numbers of noncore_ascending.
streamed_t stream_apy_parts(const colleau::pedigree_t& p, int64_t n, int64_t nc, Mat<double>& core,
                            Vec<double>& diag, bool details) {
  const int64_t nn = n - nc, kc = std::min<int64_t>(n, 15);
  streamed_t r;
  r.corner.assign(static_cast<size_t>(kc * kc), 0.0);
  std::vector<int32_t> cores, others;  // the animals of each group, ascending
  for (const int32_t an : p.genotyped) (p.geno[static_cast<size_t>(an)] <= nc ? cores : others).push_back(an);
  double* cr = core.data();
  double* corner = r.corner.data();
  std::vector<double> soff(static_cast<size_t>(n), 0.0);
  // chunks of non-core columns: their number does not change the sums
  const int64_t most = std::max<int64_t>(1, (int64_t{1} << 25) / std::max<int64_t>(nn, 1));
  const int64_t chunk = std::clamp<int64_t>(4 * omp_get_max_threads(), 1, most);
  std::vector<double> buf;  // the chunk's columns, a row of nn each
  alloc_or_stop("A22 APY columns", [&] { buf.assign(static_cast<size_t>(std::min(chunk, nn) * nn), 0.0); });
  const int64_t ncore = static_cast<int64_t>(cores.size()), nother = static_cast<int64_t>(others.size());
  constexpr int64_t jblock = 2048;  // non-core rows per task of the additions
  double lo = 999999, hi = -999999;
  int64_t offputs = 0;
#pragma omp parallel reduction(min : lo) reduction(max : hi) reduction(+ : offputs)
  {
    work_t wk(p.n);
    const auto common = [&](int64_t c, int64_t ck, double x) {
      if (ck != c) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        ++offputs;
      }
      if (c <= kc && ck <= kc) corner[(c - 1) + (ck - 1) * kc] = corner[(ck - 1) + (c - 1) * kc] = x;
    };
    // the core animals' columns: the row of the animal, and the core rows'
    // cells of its column
#pragma omp for schedule(dynamic, 4) nowait
    for (int64_t g = 0; g < ncore; ++g) {
      const int32_t an = cores[static_cast<size_t>(g)];
      const int64_t c = p.geno[static_cast<size_t>(an)];
      colleau::column(p, an, wk.w.data(), wk.v.data(), [&](int32_t ck, double x) {
        cr[(c - 1) + (ck - 1) * nc] = x;
        if (ck <= nc) cr[(ck - 1) + (c - 1) * nc] = x;
        common(c, ck, x);
      });
    }
    for (int64_t b0 = 0; b0 < nother; b0 += chunk) {
      const int64_t bw = std::min(chunk, nother - b0);
      // the non-core columns of the chunk: core cells in place, the rest
      // into the chunk's rows of buf (index: running number - nc - 1)
#pragma omp for schedule(dynamic, 1)
      for (int64_t b = 0; b < bw; ++b) {
        const int32_t an = others[static_cast<size_t>(b0 + b)];
        const int64_t c = p.geno[static_cast<size_t>(an)];
        double* row = buf.data() + b * nn;
        colleau::column(p, an, wk.w.data(), wk.v.data(), [&](int32_t ck, double x) {
          if (ck <= nc) cr[(ck - 1) + (c - 1) * nc] = x;
          else row[ck - nc - 1] = x;
          if (ck == c) diag(c) = x;
          common(c, ck, x);
        });
      }
      if (details) {
#pragma omp single
        for (int64_t b = 0; b < bw; ++b) {
          const double* row = buf.data() + b * nn;
          const int64_t last = p.geno[static_cast<size_t>(others[static_cast<size_t>(b0 + b)])] - nc - 1;
          for (int64_t j = 0; j <= last; ++j) {
            const double v = row[j];
            if (v != 0) {
              ++r.nz;
              r.sq += v * v;
            }
          }
        }
      }
      // each non-core row's column sum takes the chunk's columns in order;
      // the rows are left zero for the next chunk
#pragma omp for schedule(static)
      for (int64_t j0 = 0; j0 < nn; j0 += jblock) {
        const int64_t j1 = std::min(nn, j0 + jblock);
        double* s = soff.data() + nc;
        for (int64_t b = 0; b < bw; ++b) {
          double* row = buf.data() + b * nn;
          const int64_t last = p.geno[static_cast<size_t>(others[static_cast<size_t>(b0 + b)])] - nc - 1;
          for (int64_t j = j0; j < std::min(j1, last); ++j) {
            s[j] += row[j];
            row[j] = 0.0;
          }
          if (last >= j0 && last < j1) row[last] = 0.0;
        }
      }
    }
  }
  std::vector<double>().swap(buf);
  // every pair without relationship is a zero of the full matrix
  if (offputs < n * (n - 1) / 2) {
    lo = std::min(lo, 0.0);
    hi = std::max(hi, 0.0);
  }
  // the core animals' column sums: each row of core across the columns after
  // the animal, in order
  constexpr int64_t rblock = 256;
#pragma omp parallel for schedule(static)
  for (int64_t r0 = 0; r0 < nc; r0 += rblock) {
    const int64_t r1 = std::min(nc, r0 + rblock);
    for (int64_t i = r0 + 1; i < n; ++i) {
      const double* col = cr + i * nc;
      for (int64_t j = r0; j < std::min(r1, i); ++j) soff[static_cast<size_t>(j)] += col[j];
    }
  }
  std::vector<double> d(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) d[static_cast<size_t>(j)] = j < nc ? cr[j + j * nc] : diag(j + 1);
  r.sums = x22_sums_of(soff, d, lo, hi);
  return r;
}

// The APY parts of A22 without the pairs of two non-core animals: core (nc x
// n) from the columns of A of the core animals alone, in fixed groups of
// lanes side by side (one product of Colleau's method each way for a group:
// the pedigree read once for all its lanes, each lane's operations those of
// one column), shared out on the threads; the pair of two core animals from
// the column of the one numbered first, into both triangles. diag (nc+1..n)
// from the paths of each non-core animal to its ancestors: a_ii = the sum of
// L_ik^2 d_k over its ancestors k (L_ik summing 0.5^length over the paths),
// the metafounders' part L' Gamma L, the ancestors taken from the latest
// down. The sums of the means from the diagonal and one product with the
// genotyped animals' indicator (1' A22 1); the off-diagonal extremes would
// take every pair and are left unset (min above max).
constexpr int lanes = 8;  // core columns of a group

// w[1..m] of every lane <- Gamma w[1..m], as colleau::apply_gamma does for one column.
void gamma_lanes(const colleau::pedigree_t& p, double* w) {
  const int32_t m = p.nmfou;
  if (m == 1 && p.gamma1 > 0) {
    for (int b = 0; b < lanes; ++b) w[lanes + b] *= p.gamma1;
  } else if (m > 1 && p.gamma) {
    std::vector<double> t(static_cast<size_t>(m) * lanes);
    for (int32_t i = 1; i <= m; ++i)
      for (int b = 0; b < lanes; ++b) {
        double s = 0;
        for (int32_t j = 1; j <= m; ++j)
          s += p.gamma[(i - 1) + static_cast<int64_t>(j - 1) * m] * w[static_cast<int64_t>(j) * lanes + b];
        t[static_cast<size_t>((i - 1) * lanes + b)] = s;
      }
    for (int32_t i = 1; i <= m; ++i)
      for (int b = 0; b < lanes; ++b) w[static_cast<int64_t>(i) * lanes + b] = t[static_cast<size_t>((i - 1) * lanes + b)];
  }
}

// a_ii of animal a by its paths to its ancestors; w (n+1, zero, and zero on
// return) and heap: work of one thread.
double diagonal_by_paths(const colleau::pedigree_t& p, int32_t a, double* w, std::vector<int32_t>& heap) {
  const int32_t m = p.nmfou;
  double s = 0;
  w[a] = 1.0;
  heap.assign(1, a);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    const int32_t k = heap.back();
    heap.pop_back();
    if (k <= m) continue;  // the metafounders' part below
    const double x = w[k];
    w[k] = 0.0;
    s += x * x * p.d[static_cast<size_t>(k)];
    for (const int32_t q : {p.sire[static_cast<size_t>(k)], p.dam[static_cast<size_t>(k)]}) {
      if (q <= 0) continue;
      if (w[q] == 0.0) {  // every path adds a positive share: a zero is an ancestor not met yet
        heap.push_back(q);
        std::push_heap(heap.begin(), heap.end());
      }
      w[q] += 0.5 * x;
    }
  }
  if (m > 0) {
    double g = 0;
    if (m > 1 && p.gamma) {
      for (int32_t i = 1; i <= m; ++i)
        for (int32_t j = 1; j <= m; ++j) g += w[i] * p.gamma[(i - 1) + static_cast<int64_t>(j - 1) * m] * w[j];
    } else {
      const double f = m == 1 && p.gamma1 > 0 ? p.gamma1 : 1.0;
      for (int32_t i = 1; i <= m; ++i) g += w[i] * f * w[i];
    }
    s += g;
    for (int32_t i = 1; i <= m; ++i) w[i] = 0.0;
  }
  return s;
}

// The pedigree of the needed animals alone (and every metafounder, so that
// Gamma keeps its numbering), renumbered 1.. in order: the work vectors of
// the passes then hold the animals the passes visit and no others, far fewer
// bytes to cache where the genotyped animals and their ancestors are a small
// share of the pedigree.
colleau::pedigree_t needed_only(const colleau::pedigree_t& p) {
  std::vector<int32_t> to(static_cast<size_t>(p.n) + 1, 0);
  colleau::pedigree_t q;
  // the metafounders, then the needed animals above them, both ascending
  for (int32_t k = 1; k <= p.nmfou; ++k) to[static_cast<size_t>(k)] = ++q.n;
  for (const int32_t k : p.needed)
    if (k > p.nmfou) to[static_cast<size_t>(k)] = ++q.n;
  alloc_or_stop("colleau pedigree", [&] {
    q.sire.assign(static_cast<size_t>(q.n) + 1, 0);
    q.dam.assign(static_cast<size_t>(q.n) + 1, 0);
    q.d.assign(static_cast<size_t>(q.n) + 1, 0.0);
    q.geno.assign(static_cast<size_t>(q.n) + 1, 0);
  });
  for (int32_t k = 1; k <= p.n; ++k) {
    const size_t j = static_cast<size_t>(to[static_cast<size_t>(k)]);
    if (j == 0) continue;
    q.sire[j] = to[static_cast<size_t>(p.sire[static_cast<size_t>(k)])];
    q.dam[j] = to[static_cast<size_t>(p.dam[static_cast<size_t>(k)])];
    q.d[j] = p.d[static_cast<size_t>(k)];
    q.geno[j] = p.geno[static_cast<size_t>(k)];
  }
  q.nmfou = p.nmfou;
  q.gamma1 = p.gamma1;
  q.gamma = p.gamma;
  colleau::mark_needed(q);
  return q;
}

x22_sums_t core_apy_parts(const colleau::pedigree_t& full, int64_t n, int64_t nc, Mat<double>& core,
                          Vec<double>& diag) {
  const colleau::pedigree_t p = needed_only(full);
  std::vector<int32_t> cores, others;  // the animals of each group, ascending
  for (const int32_t an : p.genotyped) (p.geno[static_cast<size_t>(an)] <= nc ? cores : others).push_back(an);
  double* cr = core.data();
  const int32_t* nd = p.needed.data();
  const int64_t top = static_cast<int64_t>(p.needed.size());
  const int32_t* sire = p.sire.data();
  const int32_t* dam = p.dam.data();
  const double* dv = p.d.data();
  const int64_t ngroups = (static_cast<int64_t>(cores.size()) + lanes - 1) / lanes;
  const int64_t nother = static_cast<int64_t>(others.size());
  double total = 0;
#pragma omp parallel
  {
    std::vector<double> wb;
    alloc_or_stop("colleau work", [&] { wb.assign((static_cast<size_t>(p.n) + 1) * lanes, 0.0); });
    double* w = wb.data();
#pragma omp for schedule(dynamic, 1)
    for (int64_t g = 0; g < ngroups; ++g) {
      const int64_t g0 = g * lanes, gw = std::min<int64_t>(lanes, static_cast<int64_t>(cores.size()) - g0);
      for (int64_t b = 0; b < gw; ++b) w[static_cast<int64_t>(cores[static_cast<size_t>(g0 + b)]) * lanes + b] = 1.0;
      // backward from the group's last animal: w = T' e_a in each lane
      const int32_t last = cores[static_cast<size_t>(g0 + gw - 1)];
      const int64_t up = std::upper_bound(p.needed.begin(), p.needed.end(), last) - p.needed.begin();
      for (int64_t q = up - 1; q >= 0; --q) {
        const int32_t k = nd[q];
        double* wk = w + static_cast<int64_t>(k) * lanes;
        double* ws = w + static_cast<int64_t>(sire[k]) * lanes;
        double* wd = w + static_cast<int64_t>(dam[k]) * lanes;
        for (int b = 0; b < lanes; ++b) {
          const double x = 0.5 * wk[b];
          ws[b] += x;
          wd[b] += x;
        }
      }
      for (int b = 0; b < lanes; ++b) w[b] = 0.0;
      gamma_lanes(p, w);
      // forward over every needed animal: A e_a = T D w
      for (int64_t q = 0; q < top; ++q) {
        const int32_t k = nd[q];
        const double dk = dv[k];
        double* wk = w + static_cast<int64_t>(k) * lanes;
        const double* ws = w + static_cast<int64_t>(sire[k]) * lanes;
        const double* wd = w + static_cast<int64_t>(dam[k]) * lanes;
        for (int b = 0; b < lanes; ++b) wk[b] = wk[b] * dk + 0.5 * ws[b] + 0.5 * wd[b];
      }
      // the group's rows of the core block, genotyped animal by animal: the
      // lanes' elements of a column of the block lie side by side
      int64_t cg[lanes];
      for (int64_t b = 0; b < gw; ++b) cg[b] = p.geno[static_cast<size_t>(cores[static_cast<size_t>(g0 + b)])];
      for (const int32_t k : p.genotyped) {
        const int64_t ck = p.geno[static_cast<size_t>(k)];
        const double* wk = w + static_cast<int64_t>(k) * lanes;
        double* col = cr + (ck - 1) * nc - 1;
        if (ck > nc) {
          for (int64_t b = 0; b < gw; ++b) col[cg[b]] = wk[b];
        } else {
          for (int64_t b = 0; b < gw; ++b)
            if (ck >= cg[b]) {
              col[cg[b]] = wk[b];
              cr[(ck - 1) + (cg[b] - 1) * nc] = wk[b];
            }
        }
      }
      for (int64_t q = 0; q < top; ++q) {
        double* wk = w + static_cast<int64_t>(nd[q]) * lanes;
        for (int b = 0; b < lanes; ++b) wk[b] = 0.0;
      }
    }
    std::vector<int32_t> heap;
#pragma omp for schedule(dynamic, 64)
    for (int64_t g = 0; g < nother; ++g) {
      const int32_t an = others[static_cast<size_t>(g)];
      diag(p.geno[static_cast<size_t>(an)]) = diagonal_by_paths(p, an, w, heap);
    }
#pragma omp single
    {
      // 1' A22 1 by one product of the genotyped animals' indicator
      for (const int32_t k : p.genotyped) w[k] = 1.0;
      colleau::product(p, w);
      for (const int32_t k : p.genotyped) total += w[k];
    }
  }
  x22_sums_t s;
  for (int64_t j = 1; j <= n; ++j) {
    const double d = j <= nc ? cr[(j - 1) + (j - 1) * nc] : diag(j);
    s.dia += d;
    s.min_diag = std::min(s.min_diag, d);
    s.max_diag = std::max(s.max_diag, d);
  }
  s.off = 0.5 * (total - s.dia);
  return s;
}

// The full a22 (zero on entry) from every genotyped animal's column: every
// pair is stored once, by the later animal, at (min, max) of the running
// numbers (the column of the animal, contiguous), and the upper triangle
// then copied into the lower, the master copy.
void full_a22(const colleau::pedigree_t& p, Mat<double>& a22) {
  double* a = a22.data();
  const int64_t ld = a22.extent(1);
  const int64_t ng = static_cast<int64_t>(p.genotyped.size());
#pragma omp parallel
  {
    work_t wk(p.n);
#pragma omp for schedule(dynamic, 4)
    for (int64_t g = 0; g < ng; ++g) {
      const int32_t an = p.genotyped[static_cast<size_t>(g)];
      const int64_t c = p.geno[static_cast<size_t>(an)];
      colleau::column(p, an, wk.w.data(), wk.v.data(), [&](int32_t ck, double x) {
        const int64_t i = std::min<int64_t>(c, ck), j = std::max<int64_t>(c, ck);
        a[(i - 1) + (j - 1) * ld] = x;
      });
    }
  }
  mirror_upper(a22);
}

}  // namespace

void calc_a22(int32_t nmfou, bool write_file) {
  hhinverse_t& h = hhinverse;
  const int32_t n22 = singlestep.nanim22;
  if (n22 < 1) return;
  // the base frequencies of the centring read the full A22: its APY parts
  // are then taken once the counts are centred (calc_g22)
  const bool base_due = h.how_center == "BASE" && !h.g22_done;
  const bool parts = is_apy_form(h.apy_form) && h.apy_form != "MISZTAL" && !base_due;
  // the parts straight from the columns unless the file of the full A22 is due
  bool direct = parts && !(write_file && h.a22_out);
  const auto alloc_full = [&] {
    const bool fresh = !h.a22.allocated();
    alloc_a22(true);
    if (!fresh) h.a22.fill(0.0);
  };
  if (!direct) alloc_full();
  load_nrmdiag();
  const colleau::pedigree_t p = records_pedigree(nmfou);
  needed_line(p);
  const int32_t nc = singlestep.nanim33;
  // the details list the pairs of two non-core animals: the parts then from
  // every column, which needs their running numbers ascending
  const bool details = options.details;
  if (direct && details && !noncore_ascending(p, nc)) {  // the parts from the full matrix then
    direct = false;
    alloc_full();
  }
  if (direct && !details) {
    h.a22.clear();
    alloc_a22(false);
    const x22_sums_t s = core_apy_parts(p, n22, nc, h.a22core, h.a22diag);
    nnrminverse.nrmdiag.clear();
    h.a22_content = "A22";
    x22_means("a", n22, {}, s, h.a22bar, h.aa22bar, h.da22bar, h.a22min, h.a22max, h.da22min, h.da22max);
  } else if (direct) {
    h.a22.clear();
    alloc_a22(false);
    const streamed_t s = stream_apy_parts(p, n22, nc, h.a22core, h.a22diag, options.details);
    nnrminverse.nrmdiag.clear();
    h.a22_content = "A22";
    x22_means("a", n22, s.corner, s.sums, h.a22bar, h.aa22bar, h.da22bar, h.a22min, h.a22max, h.da22min,
              h.da22max);
    apy_transfer_line(s.nz, s.sq);
  } else {
    full_a22(p, h.a22);
    nnrminverse.nrmdiag.clear();
    h.a22_content = "A22";
    means_x22("a", h.a22bar, h.aa22bar, h.da22bar, h.a22min, h.a22max, h.da22min, h.da22max, h.a22);
    if (write_file && h.a22_out) write_x22(h.a22, 3, "a22", h.binfile_a22, h.nnz1, h.ff_a22);
    if (parts) pull_apyparts("A", false);
  }
  errorlines.errmsg = " End: calculating A22 (Colleau)";
  timing(options.details);
}

void calc_aa22x(int32_t nmfou, std::span<double> x) {
  const int32_t n22 = singlestep.nanim22;
  if (static_cast<int64_t>(x.size()) != n22) stop_tag("calc_aa22x: vector of another length");
  if (n22 < 1) return;
  calc_aa22x_block(nmfou, 1, x.data());
}

void calc_aa22x_block(int32_t nmfou, int64_t nb, double* x) {
  const int32_t n22 = singlestep.nanim22;
  if (n22 < 1 || nb < 1) return;
  prepare_indirect(nmfou);
  const colleau::pedigree_t p = records_pedigree(nmfou);
  // each column scattered over the animals, multiplied by A in one pass each
  // way, gathered; the columns side by side on the threads
#pragma omp parallel if (nb > 1)
  {
    std::vector<double> w;
    alloc_or_stop("allocqvec", [&] { w.assign(static_cast<size_t>(p.n) + 1, 0.0); });
#pragma omp for schedule(dynamic, 1)
    for (int64_t b = 0; b < nb; ++b) {
      double* xb = x + b * n22;
      std::fill(w.begin(), w.end(), 0.0);
      for (const int32_t k : p.genotyped) w[static_cast<size_t>(k)] = xb[p.geno[static_cast<size_t>(k)] - 1];
      colleau::product(p, w.data());
      for (const int32_t k : p.genotyped) xb[p.geno[static_cast<size_t>(k)] - 1] = w[static_cast<size_t>(k)];
    }
  }
}

void calc_a22diag(int32_t nmfou, std::span<double> d) {
  const int32_t n22 = singlestep.nanim22;
  if (static_cast<int64_t>(d.size()) != n22) stop_tag("calc_a22diag: vector of another length");
  if (n22 < 1) return;
  prepare_indirect(nmfou);
  const colleau::pedigree_t p = records_pedigree(nmfou);
  // the column of each genotyped animal ends at the animal itself
  const int64_t ng = static_cast<int64_t>(p.genotyped.size());
#pragma omp parallel
  {
    work_t wk(p.n);
#pragma omp for schedule(dynamic, 16)
    for (int64_t g = 0; g < ng; ++g) {
      const int32_t an = p.genotyped[static_cast<size_t>(g)];
      const int32_t c = p.geno[static_cast<size_t>(an)];
      colleau::column(p, an, wk.w.data(), wk.v.data(), [&](int32_t ck, double x) {
        if (ck == c) d[static_cast<size_t>(c - 1)] = x;
      });
    }
  }
}

}  // namespace tvn
