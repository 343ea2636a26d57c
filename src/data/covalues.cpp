// Distinct values of every covariable of every trait, each taken to the
// nearest integer, sorted: one more pass over the data after the first scan.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "common/covmeans.h"
#include "common/datafile.h"
#include "common/means.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "data/data.h"
#include "data/scan.h"

namespace tvn {

namespace {

// Largest table of distinct values the pass may allocate (elements).
constexpr int64_t max_table = int64_t{1} << 31;

// Nearest integer, halves away from zero, as a 64-bit value (the range
// decides the table size before any value is stored).
int64_t nint64(double v) { return static_cast<int64_t>(v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5)); }

bool is_ign(const std::string& z) { return rtrim(z) == "IGN"; }

bool in_int32(double v) { return v > -2147483648.5 && v < 2147483647.5; }

// Capacity of a list: the number of whole values between the smallest and
// the largest value the first scan found, plus 2, and never more than the
// records used plus 2 (a list cannot hold more distinct values than there
// are records). With one model for all traits every record counts for trait
// 1, so the range of a covariable spans the values of all traits.
int64_t list_capacity() {
  const int32_t nq = numbers.nq;
  int64_t span = 0;
  for (int32_t i = 1; i <= numbers.mcov; ++i) {
    bool any = false;
    double lo = 0, hi = 0;
    for (int32_t t = 1; t <= nq; ++t) {
      if (i > numbers.ncov(t) || means.cv_nrec(i, t) < 1) continue;
      const double a = means.cv_min(i, t), b = means.cv_max(i, t);
      if (!in_int32(a) || !in_int32(b)) {
        errl(1, ff("Covariable values beyond the range of 4-byte integers : ", "\"",
                   rtrim(model.covar(i, t)), "\"", a, b));
        errl(2, ff("  ... trait no.", t));
        write_errlines(1, 2, true);
      }
      if (options.equal_model) {
        lo = any ? std::min(lo, a) : a;
        hi = any ? std::max(hi, b) : b;
        any = true;
      } else {
        span = std::max(span, nint64(b) - nint64(a));
      }
    }
    if (any) span = std::max(span, nint64(hi) - nint64(lo));
  }
  return std::min<int64_t>(span + 2, std::max<int64_t>(datafile.ndatsub, 0) + 2);
}

void check_covsize(int64_t n, int64_t mxval) {
  if (n <= mxval) return;
  errl(1, ff("cov_codes too small ", n, mxval));
  write_errlines(1, 1, true);
}

// Adds the nearest integer of v to the list of covariable i of trait t.
void add2covlst(int32_t i, int32_t t, double v, int64_t mxval) {
  auto& cm = covmeans;
  if (!in_int32(v)) {
    errl(1, ff("Covariable value beyond the range of 4-byte integers : ", "\"",
               rtrim(model.covar(i, t)), "\"", v));
    data_err(2, datafile.ndatrec - 1, 1);
  }
  const int32_t d = static_cast<int32_t>(nint64(v));
  int32_t& nlev = cm.cv_nlev(i, t);
  int32_t* L = &cm.cv_codes(1, i, t);
  int32_t* end = L + nlev;
  int32_t* h = std::lower_bound(L, end, d);
  if (h != end && *h == d) return;
  check_covsize(int64_t{nlev} + 1, mxval);
  std::copy_backward(h, end, end + 1);
  *h = d;
  ++nlev;
}

}  // namespace

void collect_covalues() {
  const int32_t mcov = numbers.mcov, nq = numbers.nq;
  if (mcov < 1) return;
  const int64_t mxval = list_capacity();
  if (mxval * mcov * nq > max_table) {
    errl(1, ff("Too many distinct values of covariables to list them"));
    errl(2, ff("  ... values per covariable up to", mxval, ", covariables x traits =",
               int64_t{mcov} * nq));
    write_errlines(1, 2, true);
  }
  auto& cm = covmeans;
  alloc_or_stop("all cv_nlev", [&] {
    cm.cv_nlev.alloc(mcov, nq);
    cm.cv_codes.alloc(mxval, mcov, nq);
  });
  cm.cv_nlev.fill(0);
  cm.cv_codes.fill(0);
  Vec<double> dvec;
  try {
    dvec.alloc(datrec_width());
  } catch (const std::bad_alloc& e) {
    alloc_failure("alloc dvec 9", alloc_bytes(e));
  }
  rewind_datfile(1);
  for (;;) {
    int32_t t = 0;
    const DatRec r = read_datrec(1, dvec, t);
    if (r == DatRec::end) break;
    if (r == DatRec::skip) continue;
    for (int32_t i = 1; i <= numbers.ncov(t); ++i) {
      const double v = dvec(mudmap.cv_dcolno(i, t));
      if (v == 0.0 && is_ign(model.covzer(i, t))) continue;
      add2covlst(i, t, v, mxval);
    }
    if (options.nreconly && datafile.ndatsub >= datafile.nr_only) break;
  }
}

}  // namespace tvn
