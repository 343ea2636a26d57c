// What the M-step needs besides the solutions and the inverse: the set-up,
// the copies of the data part, the list of fixed-effect equations, the
// level-pairing flags and the access to the full-rank store.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "common/data_incore.h"
#include "common/freefmt.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/parameters.h"
#include "common/residualvars.h"
#include "common/sparse.h"
#include "common/units.h"
#include "mme/mme.h"
#include "pxem/access.h"
#include "pxem/pxem.h"
#include "recode/recode.h"

namespace tvn {

namespace {

// Prepares the stores that the M-step reads through access.cpp. pxem_setup comes first and, for
// principal components, builds the full-rank system; set_f4px adds the copies for the other
// models. collect_fxnos and set_noacross2 then derive the list of fixed-effect equations and the
// flags per random effect, and get_zhzelm looks up single elements. Stores allocated anew come
// with likelihoods.current set to zero, which makes the next evaluation build the matrix again.
void log_line(const char* text) {
  open_tvnlog(log_unit);
  if (unit_isopen(log_unit)) unit(log_unit) << ff(text) << '\n';
  unit_close(log_unit);
}

// Allocates through the large-array reports: announced in details mode,
// a failure reported with its sizes and fatal.
template <class F>
void alloc_large(const char* name, int64_t n1, int64_t n2, F&& f) {
  alloc_reported(name, n1, n2, f);
}

// Coefficients of covariable i of trait t at one nesting level.
int32_t cov_coefs(int32_t i, int32_t t) { return model.nreg(i, t) - model.nreg0(i, t) + 1; }

// The full-rank system of a principal-component model: numbering, recoded
// data and the store of its data part.
void setup_full_rank() {
  auto& px = pxempc;
  auto& L = px_lnklst;
  // The order matters: the start arrays must exist before the equations are numbered, and the
  // count n sizes everything below.
  alloc_start2();
  int32_t n = 0;
  equation_nos_full(n);
  px.nsrow2 = n;
  data_recode_full();
  if (options.details) screen() << ff("END data_recode_full") << '\n';
  if (L.dense_mme2) {
    check_zhzfull(numbers.nsrow, n);
  } else {
    // One entry more than there are equations, because row a ends where row a + 1 begins, for the
    // last row too.
    alloc_large("JVFIRST", n + int64_t{1}, 0, [&] { L.jfirst.alloc(n + int64_t{1}); });
    const int64_t c = px_list_capacity(sparse.maxlnz, parameters.maxzhz);
    // the lists start small and grow by doubling up to the bound
    const int64_t start = std::min<int64_t>(c, std::max<int64_t>(1024, int64_t{4} * n));
    alloc_large("JVCOL", start, 0, [&] { L.jvcol.alloc(start); });
    alloc_large("JNEXT", start, 0, [&] { L.jnext.alloc(start); });
    L.lmxcol = c;
    L.nrczhz = 0;
    L.jfirst.fill(0);
    if (options.details) screen() << ff("START px_mmm_data") << '\n';
    px_mmm_data(false, false);
    if (options.details) screen() << ff("END px_mmm_data") << '\n';
    sort_lnklst(L, n);
    if (options.details) screen() << ff("END sort_lnklst", L.nrczhz) << '\n';
    // The values are allocated last, when the number of stored positions is known; at least one
    // element keeps the array valid for an empty list. Shrinking the lists first releases memory
    // before this allocation.
    const int64_t nz = std::max<int64_t>(L.nrczhz, 1);
    shrink_lnklst(L);
    alloc_large("PX-ZHZ", nz, 0, [&] { L.zhz.alloc(nz); });
  }
  alloc_or_stop("pxem: alloc zdia", [&] {
    L.zdia.alloc(std::max(n, 1));
    L.zrhs.alloc(std::max(n, 1));
  });
  // the residual arrays are allocated anew after the set-up
  if (!options.randreg) residualvars.eei.clear();
  residualvars.detres.clear();
  residualvars.varvecres.clear();
}

}  // namespace

void alloc_start2() {
  auto& px = pxempc;
  const int32_t nq = numbers.nq;
  alloc_or_stop("alloc start2", [&] {
    px.fx_start2.alloc(std::max(numbers.mfix, 1), nq);
    px.cv_start2.alloc(std::max(numbers.mcov, 1), nq);
    px.rn_start2.alloc(std::max(numbers.krand, 1));
    px.ieqzero2.alloc(std::max(mmequations.mmfix, 1));
    px.neff2.alloc(nq);
    px.neq_mean2.alloc(nq);
  });
}

// Ten times maxlnz, but at most maxzhz: with maxzhz = 1000000, a maxlnz of 5000 gives 50000 and
// one of 200000 gives 1000000. A product that overflows, or a maxlnz that is not positive, also
// gives maxzhz.
int64_t px_list_capacity(int64_t maxlnz, int64_t maxzhz) {
  int64_t c = 0;
  if (maxlnz > 0 && !__builtin_mul_overflow(maxlnz, int64_t{10}, &c) && c < maxzhz) return c;
  return maxzhz;
}

void release_fullrank_incore() {
  auto& c = data_incore;
  c.cor2_nr.clear();
  c.cor2_jvec.clear();
  c.cor2_jat.clear();
  c.cor2_ieqnr.clear();
  c.cor2_iat.clear();
}

void pxem_setup() {
  if (options.bluponly) return;
  if (options.details) screen() << ff("Start PXEM_SETUP") << '\n';
  log_line("Start set-up steps for PX-EM");
  // Both are set before setup_full_rank, which reads dense_mme2 and replaces nsrow2 by the
  // full-rank count.
  px_lnklst.dense_mme2 = options.dense_mme;
  pxempc.nsrow2 = numbers.nsrow;
  if (options.principal) setup_full_rank();
  if (options.details) screen() << ff("End PXEM_SETUP") << '\n';
  log_line("Set-up steps for PX-EM completed");
}

void check_zhzfull(int32_t n, int32_t m, densemme_t& dm, likelihoods_t& lk) {
  if (!options.dense_mme) return;
  // A matrix of the right order is kept with its contents. Otherwise the old one is released
  // before the new one is requested, so that the two are not held together.
  if (!dm.zhzfull.allocated() || dm.zhzfull.extent(1) != m) {
    dm.zhzfull.clear();
    alloc_large("PX-ZHZFULL", m, m, [&] { dm.zhzfull.alloc(m, m); });
    if (lk.current.allocated()) lk.current.fill(0.0);
  }
  // Checked apart from the matrix, as either can be present without the other.
  if (dm.zhzdia.allocated() && dm.zhzdia.extent(1) == m) return;
  dm.zhzdia.clear();
  alloc_large("PX-ZHZDIA", m, 0, [&] { dm.zhzdia.alloc(m); });
}

void check_zhzfull(int32_t n, int32_t m) { check_zhzfull(n, m, densemme, likelihoods); }

void set_f4px(factor_t& sp, likelihoods_t& lk) {
  // An allocated fdia marks the work as done, so repeated calls cost nothing and do not reset the
  // likelihoods. Principal components use the full-rank store instead.
  if (!options.pxem || options.principal || sp.fdia.allocated()) return;
  alloc_large("PX-DIA", numbers.nsrow, 0, [&] { sp.fdia.alloc(numbers.nsrow); });
  // empty copies: the next evaluation builds the matrix, whatever it holds
  if (lk.current.allocated()) lk.current.fill(0.0);
  // In dense mode only fdia is needed, for the right-hand sides; the off-diagonals are in zhzfull.
  if (options.dense_mme) return;
  alloc_large("PX-FOFF", sp.maxlnz, 0, [&] { sp.foff.alloc(std::max<int64_t>(sp.maxlnz, 1)); });
}

void set_f4px() { set_f4px(sparse, likelihoods); }

void collect_fxnos(pxempc_t& px) {
  const int32_t nq = numbers.nq;
  const bool pc = options.principal;
  const auto nest = [](int32_t i, int32_t t) {
    int32_t nlev = 1, ieff = 0;
    get_cvnest_lev(i, t, nlev, ieff);
    return nlev;
  };
  // First pass: an upper limit for the list, as zeroed-out equations are counted too. A large
  // enough list from an earlier call is used again.
  int64_t cap = 0;
  for (int32_t t = 1; t <= nq; ++t) {
    for (int32_t k = 1; k <= numbers.nfix(t); ++k) cap += levels.fx_nlev(k, t);
    if (model.mean(t)) ++cap;
    for (int32_t i = 1; i <= numbers.ncov(t); ++i) cap += static_cast<int64_t>(cov_coefs(i, t)) * nest(i, t);
  }
  cap = std::max<int64_t>(cap, 1);
  if (!px.ieqfx.allocated() || px.ieqfx.size() < cap)
    alloc_or_stop("alloc fx", [&] {
      px.ieqfx.alloc(cap);
      if (pc) px.ieqfx2.alloc(cap);
    });
  const auto& q = orders.ieqnew;
  int32_t n = 0;
  const auto put = [&](int32_t e, int32_t e2) {
    ++n;
    px.ieqfx(n) = e;
    if (pc) px.ieqfx2(n) = e2;
  };
  for (int32_t t = 1; t <= nq; ++t) {
    for (int32_t k = 1; k <= numbers.nfix(t); ++k)
      for (int32_t l = 1; l <= levels.fx_nlev(k, t); ++l) {
        const int32_t e = q(mudmap.fx_start(k, t) + l);
        // Zeroed-out levels of fixed effects are dropped here, whereas means and covariables are
        // entered as they come; eqmap_t::build passes over entries of 0.
        if (e > 0) put(e, pc ? px.fx_start2(k, t) + l : 0);
      }
    if (model.mean(t)) put(q(mmequations.neq_mean(t)), pc ? px.neq_mean2(t) : 0);
  }
  for (int32_t t = 1; t <= nq; ++t)
    for (int32_t i = 1; i <= numbers.ncov(t); ++i) {
      const int32_t r = cov_coefs(i, t);
      for (int32_t v = 1; v <= nest(i, t); ++v)
        for (int32_t m = 1; m <= r; ++m) {
          // Offset within the covariable, nesting level by nesting level: with r = 3, coefficient
          // 1 of level 2 is at 4. Both numberings use the same offset.
          const int32_t o = (v - 1) * r + m;
          put(q(mudmap.cv_start(i, t) + o), pc ? px.cv_start2(i, t) + o : 0);
        }
    }
  // The number of entries in use, which can be smaller than the allocated size; readers of the
  // list must stop here.
  px.nnfx = n;
  px.redo_fxnos = false;
}

void collect_fxnos() { collect_fxnos(pxempc); }

void set_noacross2(const pxinput_t& in, pxempc_t& px) {
  const int32_t kr = numbers.krand;
  if (!px.noacross.allocated() || px.noacross.size() != kr)
    alloc_or_stop("alloc noacross", [&] { px.noacross.alloc(std::max(kr, 1)); });
  px.noacross_set = true;
  // When forced, the flags are all true and the data part is not scanned.
  if (options.force_noacross) {
    px.noacross.fill(true);
    std::string line = ff("nacross");
    for (int32_t g = 1; g <= kr; ++g) line += ff_item(static_cast<bool>(px.noacross(g)));
    screen() << line << ff(kr, options.force_noacross) << '\n';
    return;
  }
  // Each flag starts true and falls at the first stored element joining two different levels of
  // its effect; after that the effect's equations are skipped.
  px.noacross.fill(true);
  px::eqmap_t map;
  map.build(in, px, 0, -1, false);
  // the row lists of the full-rank store hold only positions that a record
  // touched: a position counts whatever its value
  const bool lists = in.principal && !in.full->dense_mme2;
  for (int32_t a = 1; a <= in.ndata; ++a) {
    const int32_t g = map.eff[a];
    if (g == 0 || !px.noacross(g)) continue;
    px::for_stored(in, a, [&](int32_t b, double w) {
      // The range of b is tested first, because it then indexes the map. Elements between effects
      // or within one level say nothing about pairing.
      if (b < 1 || b > in.ndata || map.eff[b] != g || map.lev[b] == map.lev[a]) return;
      if (w != 0.0 || lists) px.noacross(g) = false;
    });
  }
  if (options.details) {
    std::string line = ff("noacross");
    for (int32_t g = 1; g <= kr; ++g) line += ff_item(static_cast<bool>(px.noacross(g)));
    screen() << line << '\n';
  }
}

double get_zhzelm(int32_t i, int32_t j, const px_lnklst_t& full, const densemme_t& dm, int64_t* place) {
  if (i == 0 || j == 0) return 0.0;
  if (i < 0 || j < 0) stop_tag("lnkloc row/col no");
  if (i == j) return full.zdia(i);
  // A pair is stored once: in the dense matrix above the diagonal, in the lists under the larger
  // equation. For (7, 3), row 7 is searched for column 3.
  const int32_t lo = std::min(i, j), hi = std::max(i, j);
  if (full.dense_mme2) return dm.zhzfull(lo, hi);
  // The scan relies on sorted columns: it stops at the first one not below lo, so an absent
  // element is recognised without reading the whole row.
  int64_t p = full.jfirst(hi);
  const int64_t end = full.jfirst(hi + 1);
  while (p < end && full.jvcol(p) < lo) ++p;
  // Set whether or not the element exists; if it does not, this is where the scan stopped,
  // possibly the end of the row. The earlier returns leave place unchanged.
  if (place) *place = p;
  return p < end && full.jvcol(p) == lo ? full.zhz(p) : 0.0;
}

double get_zhzelm(int32_t i, int32_t j, const px_lnklst_t& full, const densemme_t& dm) {
  return get_zhzelm(i, j, full, dm, nullptr);
}

double get_zhzelm(int32_t i, int32_t j) { return get_zhzelm(i, j, px_lnklst, densemme, &px_lnklst.iplace); }

}  // namespace tvn
