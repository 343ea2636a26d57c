// The sparse build of the mixed model matrix: the data part subject by
// subject into the compressed factor storage, then the covariable block and
// the right-hand-side row, then the relationship part. A coefficient at a
// position the symbolic structure lacks ends the build with the redo flag
// set: the caller re-orders the equations and builds again.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "common/datavecs.h"
#include "common/densemme.h"
#include "common/filenames.h"
#include "common/messages.h"
#include "common/mmequations.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/passtimes.h"
#include "common/tiledsum.h"
#include "common/tryme.h"
#include "common/units.h"
#include "common/weightedanal.h"
#include "mme/mme.h"
#include "mme/mme_internal.h"
#include "recode/recode.h"

namespace tvn {

namespace mme {

void subject_pass(bool rreg, int32_t mode, sparse_t& sp, const randomvars_t& gv, residualvars_t& rv,
                  ddvecs_t& dv, bool& invalid, const std::function<bool()>& scatter,
                  const std::function<void(int32_t)>& prepare) {
  auto& d = datavecs;
  for (int32_t i = 1; i <= numbers.nsubject; ++i) {
    get_recdata(i, 52, 53);
    if (prepare) prepare(i);
    if (rreg) {
      bool nodep = false;
      get_rinv_rreg(i, mode, false, true, false, nodep, rv, dv);
      if (nodep) continue;
      get_dvec_rreg(options.principal, dv, gv);
    } else {
      int32_t status = 0;
      get_rinv_muv(mode, d.icombi, d.nobs, status, rv, dv);
      if (status == 2) {
        invalid = true;
        return;
      }
      if (status != 0) continue;
      get_dvec_muv(0, d.icombi, dv, gv);
    }
    if (options.weighted) scale_obs(0, i, dv);
    subject_block(rreg, d, sp, rv, dv, sp, nullptr);
    if (!scatter()) return;
  }
}

namespace {

// The block of the subject in d from its records: into(k, t) adds record k
// (trait t) with its row in blk.row.
template <class F>
void block_of(bool rreg, const datavecs_t& d, sparse_t& blk, const residualvars_t& rv, const ddvecs_t& dv,
              F&& into) {
  const int32_t lim1 = numbers.lim1;
  // rows 0..lim1+nrgg of columns 1..nrgg
  for (int32_t l = 1; l <= d.nrgg; ++l)
    std::fill(&blk.qhq(0, l), &blk.qhq(0, l) + (lim1 + d.nrgg + 1), 0.0);
  for (int32_t k = 1; k <= d.nobs; ++k) {
    const int32_t t = d.ynq(k);
    // random-regression rows: the records loaded into datavecs (serial passes only)
    if (rreg) get_row_rreg(k, t, blk.row, blk.lrow, rv, dv);
    else get_row(k, t, blk.row, blk.lrow, rv, dv, d);
    into(k, t);
  }
}

}  // namespace

void subject_block(bool rreg, const datavecs_t& d, sparse_t& blk, const residualvars_t& rv, const ddvecs_t& dv,
                   sparse_t& sp, ordered_adds* adds) {
  block_of(rreg, d, blk, rv, dv, [&](int32_t k, int32_t t) { row2qhq(k, t, blk.row, blk.lrow, blk, dv, d, sp, adds); });
}

void subject_block(const datavecs_t& d, sparse_t& blk, const residualvars_t& rv, const ddvecs_t& dv,
                   Mat<double>& xhx, ordered_adds* adds) {
  block_of(false, d, blk, rv, dv, [&](int32_t k, int32_t t) { row2qhq(k, t, blk.row, blk.lrow, blk, dv, d, xhx, adds); });
}

void worker_dvec(subject_worker_t& w, const randomvars_t& gv, datavecs_t& d) {
  // from the tables of the combination alone: no record-based values, no
  // genetic-group columns of the subject's own proportions
  const bool tables = !identity_residual() && !explicit_groups() && d.icombi > 0;
  if (tables && w.dd_combi == d.icombi && w.dd_nobs == d.nobs && w.dv.ndd == d.nobs) return;
  get_dvec_muv(0, d.icombi, w.dv, gv, d);
  w.dd_combi = tables ? d.icombi : 0;
  w.dd_nobs = d.nobs;
}

std::vector<subject_worker_t> subject_workers(const ddvecs_t& dv, const residualvars_t& rv, bool block) {
  const int n = omp_in_parallel() ? 1 : std::max(1, omp_get_max_threads());
  std::vector<subject_worker_t> w(static_cast<size_t>(n));
  for (auto& x : w) {
    x.dv = dv;
    x.rv = rv;
    if (block) alloc_qhq(numbers.maxnrgg, x.blk);
  }
  return w;
}

void clear_rreg_traces(residualvars_t& rv) {
  if (rv.detres.allocated()) rv.detres.fill(0.0);
  if (rv.trres1.allocated()) rv.trres1.fill(0.0);
}

void release_block(sparse_t& sp) {
  sp.qhq.clear();
  sp.row.clear();
  sp.lrow.clear();
}

}  // namespace mme

namespace {

// The diagnostic lines of an element outside the structure (details only):
// the equation of the column, the other equation, its kind and the value.
void missing_lines(int32_t v, int32_t other, bool covariable, const double* value) {
  if (!options.details) return;
  std::string line = ff("qhq2mmm: redo", v, other, covariable ? "reg coeff" : " fe/re   ");
  if (value) line += ff_item(*value);
  screen() << line << '\n'
           << ff("orig", mme::original(std::max(v, other)), mme::original(std::min(v, other))) << '\n';
  programmed_pause();
}

// Non-zero values of a; those of the dense matrix with options.dense_mme.
int64_t nonzeros(const Vec<double>& a) {
  return a.allocated() ? std::count_if(a.begin(), a.end(), [](double x) { return x != 0.0; }) : 0;
}

void count_line(const sparse_t& sp, const char* blup, const char* dev) {
  if (!options.details) return;
  for (const char* text : {options.bluponly ? blup : nullptr, options.pexil ? dev : nullptr}) {
    if (!text) continue;
    std::string line;
    if (options.dense_mme) {
      int64_t n = nonzeros(densemme.zdense);
      if (!densemme.dense_pack && densemme.zhzfull.allocated())
        for (int64_t j = 1; j <= densemme.zhzfull.extent(2); ++j)
          for (int64_t i = j; i <= densemme.zhzfull.extent(1); ++i) n += densemme.zhzfull(i, j) != 0.0;
      line = "\"ZDENSE\": " + std::string(text) + fmt_i(n, 16);
    } else {
      line = "\"XSPARS\": " + std::string(text) + fmt_i(nonzeros(sp.xspars) + nonzeros(sp.dia), 16);
    }
    errl(1, line);
    write_errlines(1, 1, false);
  }
}

}  // namespace

void qhq2mmm(bool lower, bool& redo, const sparse_t& blk, const datavecs_t& d, sparse_t& sp,
             ordered_adds* adds, int64_t* hints) {
  const int32_t lim1 = numbers.lim1;
  const auto put = [adds](double& at, double v) {
    if (adds) adds->add(at, v);
    else at += v;
  };
  for (int32_t l = 1; l <= d.nrgg; ++l) {
    const int32_t v = d.jvec(l);
    if (v < 1) continue;
    put(sp.xrhs(v), blk.qhq(0, l));
    for (int32_t i = 1; i <= lim1; ++i) {
      double x = blk.qhq(i, l);
      if (x == 0.0) continue;
      const int32_t u = cov_eqnew(i);
      if (u == 0) continue;
      const int64_t p = u > 0 ? factor_pos(sp, v, u) : 0;
      if (p == 0) {
        missing_lines(v, u, true, &x);
        redo = true;
        return;
      }
      put(sp.xspars(p), x);
    }
    for (int32_t j = 1; j <= d.nrgg; ++j) {
      double x = blk.qhq(lim1 + j, l);
      if (x == 0.0) continue;
      const int32_t g = d.jvec(j);
      if (g <= 0 || (lower && g > v)) continue;
      if (g == v) {
        put(sp.dia(v), x);
        continue;
      }
      const int64_t p = mme::hinted_pos(sp, hints, l, j, v, g);
      if (p == 0) {
        missing_lines(v, g, false, &x);
        redo = true;
        return;
      }
      put(sp.xspars(p), x);
    }
  }
}

void qhq2mmm_new4(bool, bool& redo, const sparse_t& blk, const datavecs_t& d, sparse_t& sp,
                  ordered_adds* adds) {
  const int32_t lim1 = numbers.lim1, nsrow = numbers.nsrow;
  const auto put = [adds](double& at, double v) {
    if (adds) adds->add(at, v);
    else at += v;
  };
  // entries of column o below its diagonal, rows ascending; kept from call
  // to call so that the scatter allocates nothing per subject
  thread_local std::vector<std::pair<int32_t, double>> below;
  const auto add_below = [](int32_t row, double x) {
    const auto at = std::lower_bound(below.begin(), below.end(), row,
                                     [](const std::pair<int32_t, double>& e, int32_t r) { return e.first < r; });
    if (at != below.end() && at->first == row) at->second += x;  // one row twice: both values count
    else below.insert(at, {row, x});
  };
  for (int32_t l = 1; l <= d.nrgg; ++l) {
    const int32_t o = d.jvec(l);
    if (o < 1) continue;
    below.clear();
    for (int32_t j = 1; j <= d.nrgg; ++j) {
      const double x = blk.qhq(lim1 + j, l);
      const int32_t g = d.jvec(j);
      if (x == 0.0 || g <= 0 || g > o) continue;
      if (g == o) {
        put(sp.dia(o), x);
        continue;
      }
      const int64_t p = factor_pos(sp, o, g);
      if (p == 0) {
        missing_lines(o, g, false, nullptr);
        redo = true;
        return;
      }
      put(sp.xspars(p), x);
    }
    for (int32_t i = 1; i <= lim1; ++i) {
      const double x = blk.qhq(i, l);
      const int32_t f = x == 0.0 ? 0 : cov_eqnew(i);
      if (f == 0) continue;
      if (f > o) {
        add_below(f, x);
        continue;
      }
      const int64_t p = f > 0 ? factor_pos(sp, o, f) : 0;
      if (p == 0) {
        missing_lines(o, f, true, nullptr);
        redo = true;
        return;
      }
      put(sp.xspars(p), x);
    }
    if (blk.qhq(0, l) != 0.0) add_below(nsrow, blk.qhq(0, l));
    if (below.empty()) continue;
    // one walk down column o finds every entry
    const int64_t p0 = sp.ixvec1(o), p1 = sp.ixvec1(o + 1), shift = sp.ixvec2(o) - p0;
    size_t want = 0;
    for (int64_t p = p0; p < p1 && want < below.size(); ++p) {
      const int32_t s = sp.ixsub(shift + p);
      if (s == below[want].first) {
        put(sp.xspars(p), below[want].second);
        ++want;
      } else if (s > below[want].first) {
        break;
      }
    }
    if (want < below.size()) {
      // the values of this column found so far stay: the build is redone
      missing_lines(o, below[want].first, below[want].first != nsrow, nullptr);
      redo = true;
      return;
    }
  }
}

void xrhs2spar(int32_t count, bool& redo, sparse_t& sp) {
  const int32_t n = numbers.nsrow;
  // every column's right-hand side into its own position, by the team in
  // chunks of columns; the first column that lacks row n is reported (the
  // positions of the others may then be written or not: the build is redone)
  constexpr int32_t chunk = 1 << 15;
  const int32_t nch = n > 1 ? (n - 2) / chunk + 1 : 0;
  int32_t missing = n;
#pragma omp parallel for schedule(static) reduction(min : missing) if (nch >= 4 && !omp_in_parallel())
  for (int32_t k = 0; k < nch; ++k) {
    const int32_t c1 = std::min(n - 1, (k + 1) * chunk);
    for (int32_t i = 1 + k * chunk; i <= c1; ++i) {
      const double x = sp.xrhs(i);
      if (x == 0.0) continue;
      // row n, the last of the pattern, is the last row of a column holding it
      const int64_t last = sp.ixvec1(i + 1) - 1;
      const int64_t p = last >= sp.ixvec1(i) && sp.ixsub(sp.ixvec2(i) + last - sp.ixvec1(i)) == n ? last : 0;
      if (p == 0) {
        missing = std::min(missing, i);
        break;
      }
      sp.xspars(p) = x;
    }
  }
  if (missing < n) {
    if (options.details) {
      screen() << ff("xrhs2spar : cov", missing) << '\n';
      programmed_pause();
    }
    redo = true;
    return;
  }
  for (int32_t i = 1; i <= count; ++i) {
    const int32_t c = cov_eqnew(i);
    if (c == 0) continue;
    if (c < 0) {
      if (options.details) screen() << ff("xrhs2spar : covxcov", mmequations.cv_minus + i, i, i) << '\n';
      redo = true;
      return;
    }
    for (int32_t j = 1; j < i; ++j) {
      const double x = sp.xhx(j, i);
      if (std::fabs(x) <= numbers.zero) continue;
      const int32_t m = cov_eqnew(j);
      if (m == 0) continue;
      const int64_t p = m > 0 ? factor_pos(sp, c, m) : 0;
      if (p == 0) {
        if (options.details) {
          screen() << ff("xrhs2spar : covxcov", mmequations.cv_minus + i, i, j, x) << '\n';
          programmed_pause();
        }
        redo = true;
        return;
      }
      sp.xspars(p) = x;
    }
    sp.dia(c) = sp.xhx(i, i);
  }
}

void mmm_data_muv(int32_t mode, bool& redo, bool& invalid, sparse_t& sp, const randomvars_t& gv,
                  residualvars_t& rv, ddvecs_t& dv) {
  if (options.details) screen() << ff("start mmm_data_muv") << '\n';
  if (mode == 0) dvec_combs_muv(options.principal, dv, gv, rv);
  const bool new4 = tryme.qhq_trynew;
  if (mme::tiled_subjects()) {
    auto ws = mme::subject_workers(dv, rv, true);
    const mme::pair_hints_in hints(sp);
    const int code = mme::subject_tiles([&](datavecs_t& d, int32_t s, int thr, ordered_adds& adds) {
      auto& w = ws[static_cast<size_t>(thr)];
      // the remembered positions of the next subject, read by the scatter
      // of that subject, fetched while this one is worked
      if (const int64_t* h = s < numbers.nsubject ? mme::pair_hints(s + 1) : nullptr) {
        __builtin_prefetch(h);
        __builtin_prefetch(h + mme::pair_hint_width * (mme::pair_hint_width - 1) / 2 - 1);
      }
      int32_t status = 0;
      get_rinv_muv(mode, d.icombi, d.nobs, status, w.rv, w.dv);
      if (status == 2) return 2;
      if (status != 0) return 0;
      mme::worker_dvec(w, gv, d);
      mme::subject_block(false, d, w.blk, w.rv, w.dv, sp, &adds);
      bool out = false;
      if (new4) qhq2mmm_new4(true, out, w.blk, d, sp, &adds);
      else qhq2mmm(true, out, w.blk, d, sp, &adds, mme::pair_hints(s));
      return out ? 1 : 0;
    });
    redo = redo || code == 1;
    invalid = invalid || code == 2;
    if (options.details && !redo && !invalid) screen() << ff("finish mmm_data_muv") << '\n';
    return;
  }
  auto scatter = [&] {
    if (new4) qhq2mmm_new4(true, redo, sp);
    else qhq2mmm(true, redo, sp);
    return !redo;
  };
  mme::subject_pass(false, mode, sp, gv, rv, dv, invalid, scatter);
  if (redo || invalid) return;
  if (options.details) screen() << ff("finish mmm_data_muv") << '\n';
}

namespace {

// What the data part of an assembly into sp is made of besides the residual:
// the pattern, the contents of the record files (open on 52 and 53 at their
// first record) and the incidences of the combinations; empty where that
// cannot be told.
std::vector<std::byte> data_part_key(const sparse_t& sp, const ddvecs_t& dv) {
  recpass_key k;
  if (sp.pattern_id == 0 || !recfiles_at_start(52, 53, k)) return {};
  std::vector<std::byte> b;
  const auto put = [&](const void* p, size_t n) {
    const auto* q = static_cast<const std::byte*>(p);
    b.insert(b.end(), q, q + n);
  };
  const auto val = [&](auto x) { put(&x, sizeof x); };
  val(sp.pattern_id);
  for (const int64_t x : {int64_t{numbers.nsrow}, int64_t{numbers.lim1}, sp.xspars.size(), sp.dia.size(),
                          sp.xrhs.size(), sp.xhx.size()})
    val(x);
  for (const FileState* f : {&k.file1, &k.file2})
    for (const uint64_t x : {f->dev, f->ino, f->size, static_cast<uint64_t>(f->mtime_ns),
                             static_cast<uint64_t>(f->ctime_ns)})
      val(x);
  val(k.writes);
  val(k.nsubject);
  const auto array = [&](const auto& a) {
    val(a.allocated() ? a.size() : int64_t{-1});
    if (a.allocated()) put(a.data(), static_cast<size_t>(a.size()) * sizeof(*a.data()));
  };
  array(dv.dd_all);
  array(dv.lldd_all);
  array(dv.l1dd_all);
  array(dv.kkst);
  return b;
}

// The data part of an assembly into sp from the copy kept of an earlier
// one of the same key at another residual variance: the copy times the
// ratio of the residual inverses. The key of this assembly into key and
// its residual inverse into rinv (key empty: no copy is made of it); false
// where the records are to be passed over.
bool data_part_from_copy(sparse_t& sp, const randomvars_t& gv, residualvars_t& rv, ddvecs_t& dv,
                         std::vector<std::byte>& key, double& rinv) {
  key.clear();
  double ratio = 0;
  if (!sp.want_data || options.principal || !mme::scalar_residual(rv, ratio, rinv)) return false;
  dvec_combs_muv(false, dv, gv, rv);  // the incidences the pass would take
  key = data_part_key(sp, dv);
  if (key.empty() || key != sp.data_key || !mme::copy_fits(sp)) return false;
  const double f = rinv / sp.data_rinv;
  parallel_copy(sp.data_off.data(), sp.xspars.size(), sp.xspars.data(), f);
  parallel_copy(sp.data_dia.data(), sp.dia.size(), sp.dia.data(), f);
  parallel_copy(sp.data_rhs.data(), sp.xrhs.size(), sp.xrhs.data(), f);
  if (sp.xhx.allocated()) parallel_copy(sp.data_xhx.data(), sp.xhx.size(), sp.xhx.data(), f);
  sp.data_of = sp.builds;
  return true;
}

// The data part just assembled into sp (of key, at residual inverse rinv)
// copied, where a residual trace wants it (no copy: none kept).
void keep_data_part(sparse_t& sp, double rinv, const std::vector<std::byte>& key, bool failed) {
  sp.data_of = 0;
  if (failed || key.empty()) return;
  const auto size = [](const auto& a) { return static_cast<size_t>(a.allocated() ? a.size() : 0); };
  const size_t ndia = size(sp.dia), noff = size(sp.xspars), nrhs = size(sp.xrhs), nxhx = size(sp.xhx);
  // at most as much again as the factor's values, and not beyond 2 GiB
  if ((ndia + noff + nrhs + nxhx) * sizeof(double) > (size_t{2} << 30)) return;
  try {
    // grown only: a later copy of the same pattern writes into the same room
    for (auto [v, n] : {std::pair{&sp.data_dia, ndia}, std::pair{&sp.data_off, noff}, std::pair{&sp.data_rhs, nrhs},
                        std::pair{&sp.data_xhx, nxhx}})
      if (v->size() < n) v->resize(n);
  } catch (const std::bad_alloc&) {
    sp.data_dia = sp.data_off = sp.data_rhs = sp.data_xhx = {};
    return;
  }
  parallel_copy(sp.dia.data(), static_cast<int64_t>(ndia), sp.data_dia.data());
  parallel_copy(sp.xspars.data(), static_cast<int64_t>(noff), sp.data_off.data());
  if (nrhs) parallel_copy(sp.xrhs.data(), static_cast<int64_t>(nrhs), sp.data_rhs.data());
  if (nxhx) parallel_copy(sp.xhx.data(), static_cast<int64_t>(nxhx), sp.data_xhx.data());
  sp.data_rinv = rinv;
  sp.data_key = key;
  sp.data_of = sp.builds;
}

}  // namespace

void build_mmm(bool& redo, bool& invalid, sparse_t& sp, randomvars_t& gv, residualvars_t& rv,
               ddvecs_t& dv, const relsources_t& src) {
  if (options.details) screen() << ff("start build_mmm") << '\n';
  const pass_timer whole(pass_id::assembly);
  const int32_t type = model.anal_type;
  if (type < 1 || type > 4) stop_tag("error mmm_data");
  ++sp.builds;
  sp.data_of = 0;
  alloc_qhq(numbers.maxnrgg, sp);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
  weightedanal.detwts = 0.0;
  redo = invalid = false;
  const auto clear = [&] {
    parallel_zero(sp.xspars.data(), sp.xspars.size());
    parallel_zero(sp.dia.data(), sp.dia.size());
    parallel_zero(sp.xrhs.data(), sp.xrhs.size());
    if (sp.xhx.allocated()) sp.xhx.fill(0.0);
  };
  // the data part from the copy of an earlier assembly (which sets every
  // element), or by a pass
  std::vector<std::byte> key;
  double rinv = 0;
  bool copied = false;
  if (type <= 2) {
    const pass_timer data(pass_id::data_qhq);
    copied = data_part_from_copy(sp, gv, rv, dv, key, rinv);
    if (!copied) {
      clear();
      mmm_data_muv(0, redo, invalid, sp, gv, rv, dv);
    }
  } else {
    clear();
    const pass_timer data(pass_id::data_qhq);
    numbers.ndimrow = static_cast<int32_t>(sp.row.ubound());
    mme::clear_rreg_traces(rv);
    auto scatter = [&] {
      qhq2mmm(true, redo, sp);
      return !redo;
    };
    mme::subject_pass(true, 0, sp, gv, rv, dv, invalid, scatter);
  }
  count_line(sp, "after data", "NNZ after data");
  if (!copied) {
    if (!redo && !invalid) xrhs2spar(numbers.lim1, redo, sp);
    keep_data_part(sp, rinv, key, redo || invalid);
  }
  mme::release_block(sp);
  deall_recdata(52, 53);
  if (redo) {
    screen() << ff("build redo") << '\n';
    return;
  }
  if (invalid) return;
  if (options.pxem && !options.principal && sp.foff.allocated()) {
    sp.fdia = sp.dia;
    sp.foff = sp.xspars;
  }
  {
    const pass_timer peds(pass_id::relationship);
    mmm_peds_muv(sp, gv, src);
  }
  count_line(sp, "after peds", "NNZ after peds");
}

void subject_blocks(bool rreg, sparse_t& sp, const randomvars_t& gv, residualvars_t& rv, ddvecs_t& dv,
                    bool& invalid, const std::function<bool()>& scatter,
                    const std::function<void(int32_t)>& prepare) {
  mme::subject_pass(rreg, 0, sp, gv, rv, dv, invalid, scatter, prepare);
}

void qhq2mmm(bool lower, bool& redo, sparse_t& sp) { qhq2mmm(lower, redo, sp, datavecs, sp, nullptr); }
void qhq2mmm_new4(bool ignored, bool& redo, sparse_t& sp) {
  qhq2mmm_new4(ignored, redo, sp, datavecs, sp, nullptr);
}
void qhq2mmm(bool lower, bool& redo) { qhq2mmm(lower, redo, sparse); }
void qhq2mmm_new4(bool ignored, bool& redo) { qhq2mmm_new4(ignored, redo, sparse); }
void xrhs2spar(int32_t count, bool& redo) { xrhs2spar(count, redo, sparse); }
void mmm_data_muv(int32_t mode, bool& redo, bool& invalid) {
  mmm_data_muv(mode, redo, invalid, sparse, randomvars, residualvars, ddvecs);
}
void build_mmm(bool& redo, bool& invalid) {
  build_mmm(redo, invalid, sparse, randomvars, residualvars, ddvecs, analysis_relsources());
}

}  // namespace tvn
