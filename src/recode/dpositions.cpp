// Design positions of a record: the sizes of the design-row buffers and the
// position in a trait's design row before each of its random effects.
#include <algorithm>
#include <climits>
#include <string>

#include "common/ddvecs.h"
#include "common/geneticgroups.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pxempc.h"
#include "common/residualvars.h"
#include "common/socialeffects.h"
#include "recode/recode.h"
#include "recode/recode_internal.h"

namespace tvn {

namespace {

// Positions of random effect j of trait t in its design row.
int32_t effect_width(int32_t j, int32_t t, bool& keep) {
  keep = false;
  const int32_t g = model.nranno(j, t);
  if (options.principal) {
    if (options.sigam && options.randreg) return model.krfit(g != 0 ? g : model.nranno2(j, t));
    if (g > 0) return model.krfit(g);
    if (g == 0) {
      if (!options.daredevil) tvn_notyet();
      return model.krfit(model.nranno2(j, t));
    }
    keep = true;  // a negative matrix number adds nothing
    return 0;
  }
  if (options.randreg) {
    const int32_t h = options.sigam && g == 0 ? model.kzfit(j, t) : model.ksfit(g, t);
    const bool social = socialeffects.social.allocated() && socialeffects.social(j, t);
    return social ? h * (socialeffects.mxmates - 1) : h;
  }
  return 1;
}

}  // namespace

bool diagonal_residuals() {
  if (options.randreg || residualvars.peq_model || options.carry_tvar) return false;
  if (numbers.nq == 1) return true;
  // several traits: no covariances between them (a diagonal residual
  // matrix), or none between their records ("RPTCOV ZEROALL")
  const auto set0 = [](const Vec<logical>& v) { return v.allocated() && v.lbound() <= 0 && v.ubound() >= 0 && v(0); };
  return set0(model.diagonal) || set0(model.identity) || residualvars.repeat_resids == "ZEROALL";
}

bool block_residuals() {
  // several traits that covary, records aligned: R among a subject's records
  // has one block per set of aligned records (their covariances by R alone)
  if (options.randreg || residualvars.peq_model || options.carry_tvar || numbers.nq < 2) return false;
  return residualvars.repeat_resids == "ALIGNED" && !diagonal_residuals();
}

void check_subject_matrices(const std::string& what, int64_t bytes) {
  if (bytes > (int64_t{256} << 20)) {
    errl(1, " Residual matrices among a subject's records held whole (by their diagonals only for one trait, a");
    errl(2, " diagonal residual matrix or \"RPTCOV ZEROALL\", by their blocks for \"RPTCOV ALIGNED\"; neither with");
    errl(3, " random regression or covariances of repeats):");
    errl(4, " " + what + ": " + (bytes == INT64_MAX ? "more bytes than 64 bits can count" : std::to_string(bytes) + " bytes"));
    write_errlines(1, 4, false);
  }
  check_memory(what, bytes);
}

int64_t square_bytes(int64_t n, int64_t copies) {
  int64_t b = 0;
  return __builtin_mul_overflow(n * n, copies * static_cast<int64_t>(sizeof(double)), &b) ? INT64_MAX : b;
}

void size_zig(int32_t nobs, int32_t subject) {
  ddvecs_t& d = ddvecs;
  if (d.rdiag) {
    // the diagonals alone, for the largest subject
    const int64_t n = std::max<int64_t>({nobs, numbers.mobs, 1});
    if (d.zdia.allocated() && d.zdia.size() >= n) return;
    alloc_or_stop("alloc zdia", [&] {
      d.zdia.alloc(n);
      d.rddia.alloc(n);
    });
    return;
  }
  if (d.rblock) {
    // a column of at most nq values per record, for the largest subject
    const int64_t n = std::max<int64_t>({nobs, numbers.mobs, 1}), q = std::max(numbers.nq, 1);
    if (d.zblk.allocated() && d.zblk.extent(1) >= q && d.zblk.extent(2) >= n) return;
    alloc_or_stop("alloc zblk", [&] {
      d.zlen.alloc(n);
      d.zrow.alloc(q, n);
      d.zblk.alloc(q, n);
      d.rdblk.alloc(q, n);
    });
    d.zlen.fill(0);
    return;
  }
  if (d.zig.allocated() && d.zig.extent(1) >= nobs && (!options.randreg || d.rdrr.extent(1) >= nobs)) return;
  const int64_t n = nobs;
  const auto per = static_cast<int64_t>(sizeof(double) + sizeof(logical) + (options.randreg ? sizeof(double) : 0));
  int64_t bytes = 0;
  if (__builtin_mul_overflow(n * n, per, &bytes)) bytes = INT64_MAX;  // beyond 64 bits
  check_subject_matrices("Matrices among the " + std::to_string(nobs) + " records of " +
                             (subject > 0 ? "subject " + std::to_string(subject) : "a subject"),
                         bytes);
  d.zig.clear();
  d.llzig.clear();
  d.rdrr.clear();
  alloc_or_stop("alloc zig2", [&] {
    d.zig.alloc(nobs, nobs);
    d.llzig.alloc(nobs, nobs);
  });
  if (options.randreg) alloc_or_stop("alloc rdrr", [&] { d.rdrr.alloc(nobs, nobs); });
}

void dpositions() {
  const int32_t nq = numbers.nq, mobs = std::max(numbers.mobs, 1);
  const bool groups = rec::explicit_groups();
  numbers.meff = 0;
  for (int32_t t = 1; t <= nq; ++t) numbers.meff = std::max(numbers.meff, numbers.neff(t));

  if (!ddvecs.dd.allocated()) {
    int64_t rows = numbers.meff;
    if (groups) rows += static_cast<int64_t>(geneticgroups.nggroups) * model.krfit(geneticgroups.krndggrp);
    alloc_or_stop("alloc dd", [&] {
      ddvecs.dd.alloc(rows, mobs);
      ddvecs.d1vec.alloc(rows, mobs);
      ddvecs.lldd.alloc(rows, mobs);
      ddvecs.l1dd.alloc(rows, mobs);
    });
  }
  // the matrices among the records of one subject: made for subjects of up
  // to zig_start records, grown for a larger one when it comes; with R
  // diagonal among every subject's records, their diagonals
  ddvecs.rdiag = diagonal_residuals();
  ddvecs.rblock = block_residuals();
  if (ddvecs.rdiag || ddvecs.rblock || !ddvecs.zig.allocated()) size_zig(std::min(mobs, zig_start), 0);
  if (options.randreg) ddvecs.l1dd.fill(false);
  if (numbers.mrand < 1) return;
  const int32_t m = numbers.mrand + (groups ? 1 : 0);
  if (!ddvecs.kkst.allocated()) alloc_or_stop("alloc kkst", [&] { ddvecs.kkst.alloc(m, nq); });
  ddvecs.kkst.fill(0);
  for (int32_t t = 1; t <= nq; ++t) ddvecs.kkst(1, t) = numbers.nfxx(t);
  for (int32_t t = 1; t <= nq; ++t) {
    const int32_t last = groups ? numbers.nrand(t) : numbers.nrand(t) - 1;
    for (int32_t j = 1; j <= last; ++j) {
      bool keep = false;
      const int32_t w = effect_width(j, t, keep);
      if (!keep) ddvecs.kkst(j + 1, t) = ddvecs.kkst(j, t) + w;
    }
  }
}

namespace rec {

int32_t full_width(int32_t k, int32_t t) {
  // the second term of a matrix joining two effects has a position of its own
  const bool joint = options.sigam && model.mark_sigam.allocated() && model.mark_sigam(k, t) >= 1;
  if (!options.randreg) return 1;
  const int32_t g = joint && model.mark_sigam(k, t) == 2 ? model.nranno2(k, t) : model.nranno(k, t);
  if (g < 1) return 0;
  // a single trait has all coefficients of its matrix (of its term in a
  // joint matrix), several traits their own block of it
  if (numbers.nq == 1) return joint ? model.kzfit(k, t) : model.kkfit(g);
  return model.ksfit(g, t);
}

}  // namespace rec

void dpositions2() {
  auto& px = pxempc;
  const int32_t nq = numbers.nq, mobs = std::max(numbers.mobs, 1);
  if (numbers.mrand >= 1) {
    if (!px.kkst2.allocated()) alloc_or_stop("alloc kkst2", [&] { px.kkst2.alloc(numbers.mrand, nq); });
    px.kkst2.fill(0);
    for (int32_t t = 1; t <= nq; ++t) {
      px.kkst2(1, t) = numbers.nfxx(t);
      for (int32_t k = 2; k <= numbers.nrand(t); ++k)
        px.kkst2(k, t) = px.kkst2(k - 1, t) + rec::full_width(k - 1, t);
    }
  }
  if (!px.dd2.allocated() || px.dd2.extent(1) != px.meff2 || px.dd2.extent(2) != mobs)
    alloc_or_stop("alloc dd2", [&] {
      px.dd2.alloc(std::max(px.meff2, 1), mobs);
      px.lldd2.alloc(std::max(px.meff2, 1), mobs);
      px.l1dd2.alloc(std::max(px.meff2, 1), mobs);
    });
  ddvecs.rdiag = diagonal_residuals();
  ddvecs.rblock = block_residuals();
  if (ddvecs.rdiag || ddvecs.rblock || !ddvecs.zig.allocated()) size_zig(std::min(mobs, zig_start), 0);
}

}  // namespace tvn
