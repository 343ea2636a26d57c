// Products of the relationship matrices with Z'R^-1e for the alternative
// average-information calculation: through the pedigree for the numerator
// relationship matrix, nothing for the identity, and for a general
// relationship matrix a product with the matrix itself (".matrix") or a
// solve with the Cholesky factor of its supplied inverse (".chlsky").
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/freefmt.h"
#include "common/geninverse.h"
#include "common/kinked_list.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/units.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/phimat.h"
#include "common/recfile.h"
#include "common/residualvars.h"
#include "common/weightedanal.h"
#include "common/zrematrx.h"
#include "likelihood/allocs.h"
#include "likelihood/avinf.h"
#include "likelihood/avinf_internal.h"
#include "likelihood/avinf_zre.h"
#include "likelihood/front.h"
#include "likelihood/likelihood.h"
#include "likelihood/rowlinked.h"
#include "mme/mme.h"
#include "recode/recode.h"
#include "relinv/relinv.h"

namespace tvn {

namespace zre_detail {

namespace {

[[noreturn]] void fatal_lines(int last) {
  write_errlines(1, last, true);
  throw tavrin_exit{1};  // not reached
}

std::string zq(const std::string& s) { return "\"" + s + "\""; }

// One element line: two level numbers and a value, blanks or commas
// between them.
bool parse_line(std::string line, int32_t& i, int32_t& j, double& v) {
  // Turning commas into blanks lets one extraction read both layouts: "3,1,0.5" gives i = 3, j =
  // 1, v = 0.5. An empty line or one of text yields false, which read_elements takes as the end of
  // the data.
  std::replace(line.begin(), line.end(), ',', ' ');
  std::istringstream s(line);
  long long a = 0, b = 0;
  if (!(s >> a >> b >> v)) return false;
  // The numbers are read in 64 bits and checked before the cast, so that 2147483648 is refused and
  // not wrapped to a negative level.
  if (a < INT32_MIN || a > INT32_MAX || b < INT32_MIN || b > INT32_MAX) return false;
  i = static_cast<int32_t>(a);
  j = static_cast<int32_t>(b);
  return true;
}

[[noreturn]] void bad_level(const std::string& file, int64_t line, int32_t level, int32_t n) {
  errl(1, "Relationship-matrix file " + zq(file) + ":");
  errl(2, ff(" line", line, " gives the level", level));
  errl(3, ff(" ... levels must lie within 1 ..", n, " (the levels of the effect)"));
  fatal_lines(3);
}

// Element-wise fingerprint of a symmetric matrix of order n, independent of
// the order and the triangle in which its elements come.
struct fingerprint_t {
  uint64_t sum = 0, mix = 0;
  // Xor-shifts and multiplications by odd constants modulo 2^64 can each be undone, so different
  // inputs keep different results.
  static uint64_t hash(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
  // Each element must be given once, in either triangle: a pair delivered as both (i, j) and (j,
  // i) would enter the sum twice and cancel itself in the xor. Zeros are ignored, so a source that
  // lists them explicitly has the same fingerprint as one that omits them.
  void add(int32_t i, int32_t j, double v) {
    if (v == 0.0) return;
    uint64_t bits = 0;
    // The bit pattern of the value is used, hence a change in its last digit already gives another
    // fingerprint.
    std::memcpy(&bits, &v, 8);
    const uint64_t a = static_cast<uint32_t>(std::max(i, j)), b = static_cast<uint32_t>(std::min(i, j));
    const uint64_t h = hash(hash((a << 32) | b) ^ bits);
    // Wrapping addition and xor do not depend on the order of their terms, which is what makes the
    // sequence of the elements irrelevant.
    sum += h;
    mix ^= hash(h + 0x9e3779b97f4a7c15ULL);
  }
  std::string text(int32_t n) const {
    char buf[64];
    // The order n is mixed in at the end, so equal elements in matrices of different order are
    // told apart. The text is 32 hexadecimal digits.
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(sum + hash(n)),
                  static_cast<unsigned long long>(mix));
    return buf;
  }
};

}  // namespace

// The leading '#' makes read_elements skip the line, and the fingerprint has to stay the last item
// because chlsky_fingerprint takes everything behind that word.
std::string chlsky_header(const std::string& effect, int32_t n, const std::string& fp) {
  return "# tavrin lower Cholesky factor of the inverse of " + effect + ": levels " + std::to_string(n) +
         ", fingerprint " + fp;
}

// Must add the elements in the same way as the factorisation in multzre_grm does, since the two
// texts are compared to decide whether a factor file can be reused.
std::string inverse_fingerprint(int32_t k, int32_t n) {
  fingerprint_t f;
  gin45(k, analysis_relsources(), [&](int32_t i, int32_t j, double v) { f.add(i, j, v); });
  return f.text(n);
}

// The fingerprint in the header of a factor file ("" when it has none).
std::string chlsky_fingerprint(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  if (!read_text_line(in, line, file, 0) || line.empty() || line[0] != '#') return "";
  const auto p = line.rfind("fingerprint ");
  // A header without a fingerprint returns "?", which can equal no 32-digit text and so leads to a
  // new factor. The search runs from the end, so an effect whose name contains the same word does
  // no harm; 12 is the length of the word with its blank.
  return p == std::string::npos ? "?" : line.substr(p + 12);
}

// Hands each element to put with its row not less than its column, whichever triangle the file
// uses, so callers can store a lower triangle without a test.
void read_elements(const std::string& file, int32_t n, const std::function<void(int32_t, int32_t, double)>& put) {
  std::ifstream in(file);
  if (!in) {
    errl(1, "Relationship-matrix file " + zq(file) + " could not be opened");
    fatal_lines(1);
  }
  std::string line;
  int64_t no = 0;
  while (read_text_line(in, line, file, no)) {
    ++no;
    // Just the first line may be a header; a later line starting with '#' does not parse and ends
    // the reading.
    if (no == 1 && !line.empty() && line[0] == '#') continue;
    int32_t i = 0, j = 0;
    double v = 0;
    if (!parse_line(line, i, j, v)) break;
    if (i < 1 || i > n) bad_level(file, no, i, n);
    if (j < 1 || j > n) bad_level(file, no, j, n);
    put(std::max(i, j), std::min(i, j), v);
  }
}

// Counts the elements that read_sparse will keep, which gives the capacity of its list. With
// fix_mode the count also settles whether the dense or the sparse form is used.
int64_t count_pass(const std::string& file, int32_t n, bool fix_mode) {
  zrematrx.jun = 49;
  int64_t count = 0;
  read_elements(file, n, [&](int32_t, int32_t, double v) {
    if (std::fabs(v) >= numbers.zzero) ++count;
  });
  if (!fix_mode) return count;
  zrematrx.nnhh = count;
  // The percentage refers to the n(n+1)/2 elements of one triangle. For n = 100 these are 5050: a
  // count of 2525 gives 50 and the sparse form, 4000 gives 79.2 and the dense one.
  const double pct = static_cast<double>(count) * 200.0 / (static_cast<double>(n) * (n + 1.0));
  zrematrx.chlsky_mode = pct < 75.0 ? "SPARS" : "DENSE";
  errl(1, ff("Input file ", zq(file), " with", count, " elements"));
  errl(2, " --> " + fmt_f(pct, 6, 1) + " % NZ elements (one triangle)");
  errl(3, ff("Mode for calculations set to ", zq(zrematrx.chlsky_mode)));
  errl(4, "");
  write_errlines(1, 4, false);
  return count;
}

// Fills the lower triangle and leaves zeros above it, which suits library calls told to use "L".
// An allocated hh is used again and must already have order n.
void read_dense(const std::string& file, int32_t n, Mat<double>& hh) {
  if (!hh.allocated()) {
    const int32_t dims[2] = {n, n};
    tvn_noalloc(likealloc::try_alloc(hh, likealloc::ext(n), likealloc::ext(n)), "ZREGIN", 6, 2, dims);
  }
  hh.fill(0.0);
  read_elements(file, n, [&](int32_t i, int32_t j, double v) {
    if (std::fabs(v) > numbers.zzero) hh(i, j) = v;
  });
}

// Builds the half-stored matrix as linked rows and then compresses it. The capacity has to come
// from count_pass on the same file, as the list is allocated once with that length.
void read_sparse(const std::string& file, int32_t n, int64_t capacity, kinked_list_t& kl) {
  kl = kinked_list_t{};
  alloc_or_stop("alloc kinked_list", [&] {
    kl.kkfirst.alloc(n + 1);
    // An empty matrix still gets arrays of length one.
    const int64_t c = std::max<int64_t>(capacity, 1);
    kl.kknext.alloc(c);
    kl.kkvcol.alloc(c);
    kl.kkzhz.alloc(c);
  });
  kl.kkrczhz = 0;
  read_elements(file, n, [&](int32_t i, int32_t j, double v) {
    // The threshold is that of count_pass; keeping smaller elements here would exceed the counted
    // capacity.
    if (std::fabs(v) < numbers.zzero) return;
    gen_lnkzhz(kl.kkrczhz, capacity, n, i, 1, &j, &v, true, kl.kkfirst, kl.kknext, kl.kkvcol, kl.kkzhz, kl.lnktxt);
  });
  gen_compress(n, kl.kkfirst, kl.kknext, kl.kkvcol, kl.kkzhz);
  // The links served the insertion; the products and solves read the compressed rows through
  // kkfirst, kkvcol and kkzhz.
  kl.kknext.clear();
}

// The factor in the lower triangle of hh written column by column, whole
// (under a temporary name renamed over the file once complete).
int64_t write_chlsky(const std::string& file, int32_t n, const Mat<double>& hh, const std::string& header) {
  int64_t count = 0;
  TextOut out(file);
  out << header << '\n';
  char buf[64];
  for (int32_t j = 1; j <= n; ++j)
    for (int32_t i = j; i <= n; ++i) {
      const double v = hh(i, j);
      if (v == 0.0) continue;
      // The column number is written before the row number. read_elements sorts the two, so the
      // element returns to the lower triangle all the same.
      out.write(buf, static_cast<std::streamsize>(element_line(buf, j, i, v) - buf));
      ++count;
    }
  out.close();
  return count;
}

}  // namespace zre_detail

using namespace zre_detail;

namespace {

// Z'R^-1e of every random effect, level by level, into zrematrx.zre.
void getzre_data(likectx_t& c) {
  auto& z = zrematrx.zre;
  z.fill(0.0);
  const auto& d = datavecs;
  auto& dv = c.dv;
  const bool design = options.weighted && rtrim_view(weightedanal.weigh_type) == "design";
  const int32_t krand = numbers.krand, pe = c.rv.krndpeq;
  const int type = model.anal_type;
  // For another type of analysis the products stay zero and no data are read.
  if (type < 1 || type > 4) return;
  const bool rreg = type >= 3;
  for (int32_t is = 1; is <= numbers.nsubject; ++is) {
    get_recdata(is, 52, 53);
    if (!rreg) {
      get_dvec_muv(0, d.icombi, dv, c.gv);
      int32_t status = 0;
      get_rinv_muv(0, d.icombi, d.nobs, status, c.rv, dv);
    } else {
      get_dvec_rreg(options.principal, dv, c.gv);
      bool nodep = false;
      get_rinv_rreg(is, 0, false, true, false, nodep, c.rv, dv);
    }
    if (options.weighted) scale_obs(0, is, dv);
    // From here on yvec holds e and no longer y. The incidence values, the inverse residual matrix
    // and the scaling have to be in place before this call.
    average_info_detail::subject_residuals(false, dv, c.sol.solns);
    for (int32_t l = 1; l <= d.nobs; ++l) {
      // r becomes element l of R^-1e, by whichever storage form the subject's R^-1 has. With R^-1
      // = (2 1; 1 3) and e = (1, 2), record 1 gets 4 and record 2 gets 7.
      double r = 0.0;
      if (dv.rdiag) r = dv.zdia(l) * d.yvec(l);
      else if (dv.rblock) block_column(dv, dv.zblk, l, [&](int32_t i, double z) { r += z * d.yvec(i); });
      else
        for (int32_t i = 1; i <= d.nobs; ++i)
          if (dv.llzig(i, l)) r += dv.zig(i, l) * d.yvec(i);
      if (design) r *= weightedanal.weight(l);
      const int32_t t = numbers.nq > 1 ? d.ynq(l) : 1;
      for (int32_t k = 1; k <= krand; ++k) {
        // This effect's slice stays zero, and get_zre passes over it as well.
        if (k == pe) continue;
        const int32_t a = model.kranno(k, t);
        const bool pair = model.ksigam(k);
        const int32_t a2 = pair ? model.kranno2(k, t) : 0;
        if (!rreg) {
          // the second effect of a pair has rows of its own in the pair's matrix
          if (a != 0 && d.iraand(a, l) >= 1) z(d.iraand(a, l), t, k) += r;
          if (a2 != 0 && d.iraand(a2, l) >= 1) z(d.iraand(a2, l), t + model.add_sigam(a2, t), k) += r;
          continue;
        }
        const int32_t set = model.kkmeta(k);
        // Spreads r over the w basis functions of effect o at the record's control level, into the
        // coefficients behind offset s. A record without a level of that effect adds nothing.
        const auto basis_into = [&](int32_t o, int32_t s, int32_t w) {
          const int32_t c = d.imeta(phimat.kkphi(1, set), l);
          const int32_t lev = d.iraand(o, l);
          if (lev < 1) return;
          for (int32_t q = 1; q <= w; ++q)
            if (phimat.llphi(c, q, set)) z(lev, s + q, k) += r * phimat.phi(c, q, set);
        };
        if (a == 0) continue;
        if (!pair) {
          // Coefficients are stacked by trait: after 3 functions for trait 1, those of trait 2
          // begin at column 4.
          int32_t s = 0;
          for (int32_t u = 1; u < t; ++u) s += model.ksfit(k, u);
          basis_into(a, s, model.ksfit(k, t));
        } else {
          const int32_t kz1 = model.kzfit(a, t);
          basis_into(a, 0, kz1);
          if (a2 != 0) basis_into(a2, kz1, model.kzfit(a2, t));
        }
      }
    }
  }
  // the driver's own pass starts again at the first subject
  deall_recdata(52, 53);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
}

}  // namespace

// Replaces the slice of effect k by A times it without forming A, using A = T D T' in three
// sweeps: T' from the youngest animal to the oldest, D, then T from the oldest to the youngest.
// For unrelated parents 1 and 2 with offspring 3 and x = (0, 0, 1), the sweeps give (0.5, 0.5, 1),
// then (0.5, 0.5, 0.5), then (0.5, 0.5, 1), the third column of A. Parents must have lower numbers
// than their offspring.
void multzre_nrm(int32_t k, int32_t n, int32_t kf) {
  auto& z = zrematrx.zre;
  const auto& pl = pedigreelist;
  // Several pedigrees may be held; iranno names the one of this effect, and without that list the
  // first is used.
  const int32_t p = pl.iranno.allocated() && pl.iranno.size() >= 1 ? pl.iranno(k) : 1;
  // the parents' shares: a sex-linked effect takes none from the sire of a
  // male and all from the sire of a female
  const bool xlinked = sexlinked_effect(k);
  const auto fs = [&](int32_t a) { return !xlinked ? 0.5 : pl.jwsex(a, p) == 2 ? 1.0 : 0.0; };
  // With options.siremodel the second parent passes on a quarter and not a half.
  const double fd = options.siremodel ? 0.25 : 0.5;
  Mat<double> W;
  // The work array is the transpose of the slice, so that the coefficients of one animal lie next
  // to each other for the inner loops.
  alloc_or_stop("allwvecA", [&] {
    W.alloc(std::max(kf, 1), std::max(n, 1));
  });
  for (int32_t a = 1; a <= n; ++a)
    for (int32_t j = 1; j <= kf; ++j) W(j, a) = z(a, j, k);
  const auto sire = [&](int32_t a) { return pl.jdwec(a, p); };
  const auto dam = [&](int32_t a) { return pl.kdwec(a, p); };
  // Descending order ensures that an animal has received the shares of all its offspring before it
  // passes its own total to its parents.
  for (int32_t a = n; a >= 1; --a) {
    const int32_t s = sire(a), d = dam(a);
    if (s >= 1 && fs(a) != 0.0)
      for (int32_t j = 1; j <= kf; ++j) W(j, s) += fs(a) * W(j, a);
    if (d >= 1)
      for (int32_t j = 1; j <= kf; ++j) W(j, d) += fd * W(j, a);
  }
  auto& diag = nnrminverse.nrmdiag;
  diag.clear();
  alloc_or_stop("alloc nrmdiag", [&] {
    diag.alloc(std::max(n, 1));
  });
  const bool have = pl.iranno.allocated() && pl.iranno.size() >= 1;
  const int32_t v = have ? pl.iranno(k) : 1;
  const bool core = have && geninverse.nrmcore.allocated() && geninverse.nrmcore(k);
  // The diagonal comes from memory or, if not kept there, from the first record of the effect's
  // file. Either way it is copied to nrmdiag, which is released after use.
  if (core) {
    for (int32_t a = 1; a <= n; ++a) diag(a) = nnrminverse.cor_nrmdia(a, v);
  } else {
    RecReader r;
    int32_t iped = v, nnrm = 0;
    double detl = 0;
    open_nrm44(r, k, iped, nnrm, detl, false);
    if (!r.next()) stop_tag("nrmdiag");
    r.get(diag.data(), static_cast<size_t>(n));
    r.close();
  }
  // The stored values belong to the inverse of D, hence the division; a value of one needs none.
  for (int32_t a = 1; a <= n; ++a)
    if (diag(a) != 1.0) {
      const double f = 1.0 / diag(a);
      for (int32_t j = 1; j <= kf; ++j) W(j, a) *= f;
    }
  diag.clear();
  // Ascending order now: the rows of both parents must be final before the animal takes its shares
  // from them.
  for (int32_t a = 1; a <= n; ++a) {
    const int32_t s = sire(a), d = dam(a);
    if (s >= 1 && fs(a) != 0.0)
      for (int32_t j = 1; j <= kf; ++j) W(j, a) += fs(a) * W(j, s);
    if (d >= 1)
      for (int32_t j = 1; j <= kf; ++j) W(j, a) += fd * W(j, d);
    for (int32_t j = 1; j <= kf; ++j) z(a, j, k) = W(j, a);
  }
}

// Multiplies the slice of effect k by a general relationship matrix. If the ".matrix" file exists
// the product is formed directly; otherwise the factor L of the inverse is used, since with H^-1 =
// LL' the product Hx is the solution of LL'z = x. A missing factor file is first computed from the
// inverse.
void multzre_grm(int32_t k, int32_t n, int32_t kf) {
  auto& z = zrematrx.zre;
  const std::string name = rtrim(model.krandom(k));
  const bool incore = options.zre_incore;
  Mat<double> local_hh;
  kinked_list_t local_list;
  // With options.zre_incore these refer to stores kept per effect, so later calls skip the
  // reading; otherwise they are local and the file is read at each call.
  Mat<double>& hh = incore ? zrematrx.hh_kept[k] : local_hh;
  kinked_list_t& list = incore ? zrematrx.list_kept[k] : local_list;
  // Levels and coefficients are copied to an array with exactly n rows, because slice k of zre may
  // have more rows than this effect has levels, and the library calls use n as leading dimension.
  const auto block_dense = [&](auto&& apply) {
    Mat<double> X;
    alloc_or_stop("allwvecA", [&] {
      X.alloc(std::max(n, 1), std::max(kf, 1));
    });
    for (int32_t j = 1; j <= kf; ++j)
      for (int32_t a = 1; a <= n; ++a) X(a, j) = z(a, j, k);
    apply(X);
    for (int32_t j = 1; j <= kf; ++j)
      for (int32_t a = 1; a <= n; ++a) z(a, j, k) = X(a, j);
  };
  // The sparse kernels take one vector, so coefficients are treated one after the other; apply has
  // to leave its result in y.
  const auto column_sparse = [&](auto&& apply) {
    std::vector<double> x(static_cast<size_t>(std::max(n, 1))), y(x.size());
    for (int32_t j = 1; j <= kf; ++j) {
      for (int32_t a = 1; a <= n; ++a) x[a - 1] = z(a, j, k);
      apply(x, y);
      for (int32_t a = 1; a <= n; ++a) z(a, j, k) = y[a - 1];
    }
  };
  // A store in either form counts, and it replaces the check, the counting and the reading of the
  // files.
  const bool have_store = hh.allocated() || list.kkfirst.allocated();

  filenames.fname = name + ".matrix";
  // The test is made at each call, also when a store exists, and decides whether that store is
  // used as the matrix or as a factor. The file therefore has to stay in place during the run.
  if (std::filesystem::exists(filenames.fname)) {
    const std::string file = filenames.fname;
    int64_t cap = 0;
    // The mode is settled while it is still "XXXXX". Later effects and evaluations then follow the
    // same choice, whatever their own share of nonzero elements.
    if (!have_store) cap = count_pass(file, n, zrematrx.chlsky_mode == "XXXXX");
    if (zrematrx.chlsky_mode == "DENSE") {
      if (!hh.allocated()) read_dense(file, n, hh);
      block_dense([&](Mat<double>& X) {
        Mat<double> Y(std::max(n, 1), std::max(kf, 1));
        const int nn = n, nk = kf;
        const double one = 1.0, zero = 0.0;
        const blas_one_thread one_thread;
        // The result needs an array of its own, as dsymm cannot overwrite its input; "L" tells it
        // that just the lower triangle of hh is filled.
        dsymm_("L", "L", &nn, &nk, &one, hh.data(), &nn, X.data(), &nn, &zero, Y.data(), &nn, 1, 1);
        X = Y;
      });
    } else {
      if (!list.kkfirst.allocated()) read_sparse(file, n, cap, list);
      const auto& kl = list;
      column_sparse([&](std::vector<double>& x, std::vector<double>& y) {
        gen_multzhz(n, kl.kkrczhz, kl.kkfirst, kl.kkvcol, kl.kkzhz, x.data(), y.data());
      });
    }
    return;
  }

  filenames.fname = name + ".chlsky";
  const std::string file = filenames.fname;
  if (!have_store) {
    // a factor file made here is reused only for the inverse it came from
    bool make = !std::filesystem::exists(file);
    std::string fp;
    if (!make) {
      const std::string stored = chlsky_fingerprint(file);
      // A file without a header carries nothing to compare and is taken as it stands; the pass
      // over the inverse is spared then.
      if (!stored.empty()) {
        fp = inverse_fingerprint(k, n);
        if (stored != fp) {
          errl(1, "Factor file " + zq(file) + " was made from another inverse of " + name);
          errl(2, " ... it is computed again");
          write_errlines(1, 2, false);
          make = true;
        }
      }
    }
    if (make) {
      zrematrx.jun = 45;
      zrematrx.nnhh = geninverse.nnginv.allocated() ? geninverse.nnginv(k) : 0;
      const double pct = static_cast<double>(zrematrx.nnhh) * 200.0 / (static_cast<double>(n) * (n + 1.0));
      const std::string mode = pct < 75.0 ? "SPARS" : "DENSE";
      // A mode that has already been set is kept for the solves, while the local mode, from the
      // density of the inverse, decides whether a factor can be computed here.
      if (zrematrx.chlsky_mode == "XXXXX") zrematrx.chlsky_mode = mode;
      if (mode == "SPARS") {
        errl(1, "Automatic calculation of *sparse* Cholesky factor for GIN matrix not implemented");
        errl(2, "Please set up " + zq(file) + " prior to analysis (hint: try --hchol)");
        errl(3, "");
        fatal_lines(3);
      }
      errl(1, "Automatic calculation of *dense* Cholesky factor for GIN matrix ");
      errl(2, "CAUTION: For a large matrix this may need a lot of RAM or be slow");
      errl(3, "");
      write_errlines(1, 3, false);
      Mat<double> hf;
      const int32_t dims[2] = {n, n};
      tvn_noalloc(likealloc::try_alloc(hf, likealloc::ext(n), likealloc::ext(n)), "HHCHOL", 6, 2, dims);
      fingerprint_t f;
      // The lower triangle is filled and the fingerprint summed in the same pass, so the header
      // describes exactly the elements that were factorised.
      gin45(k, analysis_relsources(), [&](int32_t i, int32_t j, double v) {
        hf(std::max(i, j), std::min(i, j)) = v;
        f.add(i, j, v);
      });
      fp = f.text(n);
      int info = 0;
      // the team factorisation in fixed tiles: one factor file for any thread count
      info = front::dense_cholesky(n, hf.data(), n);
      // A nonzero info means that the factorisation did not succeed, as for an inverse that is not
      // positive definite.
      if (info != 0) lapack_rank(info, 6, "ZREGRM", 6, "DPOTRF", false);
      for (int32_t j = 1; j <= n; ++j)
        for (int32_t i = 1; i < j; ++i) hf(i, j) = 0.0;
      const int64_t count = write_chlsky(file, n, hf, chlsky_header(name, n, fp));
      errl(1, ff(" written out ", zq(file), " with", count, " elements"));
      write_errlines(1, 1, false);
    }
  }
  int64_t cap = 0;
  // Reached with a factor file that was supplied, kept or just written; all three are read back in
  // the same way.
  if (!have_store) cap = count_pass(file, n, zrematrx.chlsky_mode == "XXXXX");
  if (zrematrx.chlsky_mode == "DENSE") {
    if (!hh.allocated()) read_dense(file, n, hh);
    block_dense([&](Mat<double>& X) {
      int info = 0;
      const int nn = n, nk = kf;
      const blas_one_thread one_thread;
      // Solves with L and then L' in place, which turns X into the relationship matrix times X.
      dpotrs_("L", &nn, &nk, hh.data(), &nn, X.data(), &nn, &info, 1);
      if (info != 0) lapack_rank(info, 6, "ZREGRM", 6, "DPOTRS", false);
    });
  } else {
    if (!list.kkfirst.allocated()) read_sparse(file, n, cap, list);
    const auto& kl = list;
    column_sparse([&](std::vector<double>& x, std::vector<double>& y) {
      // The forward solve has to come before the backward one. Both work on x itself, which is
      // then copied to y as column_sparse expects.
      gen_trisolve("LOWER", n, kl.kkfirst, kl.kkvcol, kl.kkzhz, x.data());
      gen_trisolve("UPPER", n, kl.kkfirst, kl.kkvcol, kl.kkzhz, x.data());
      y = x;
    });
  }
}

// Works in two stages: the data pass fills the slices of all effects, then each slice is
// multiplied in place by its relationship matrix. b_matrix_rreg reads the result when
// options.superai is set.
void get_zre(likectx_t& c) {
  if (options.details) screen() << ff("begin get_zre") << '\n';
  auto& z = zrematrx.zre;
  const int32_t krand = numbers.krand;
  if (!z.allocated()) {
    // One array serves all effects, so its first dimension is the largest number of levels; for an
    // effect with fewer, the rows beyond them stay zero. It is kept between calls.
    int32_t L = 1;
    for (int32_t k = 1; k <= krand; ++k) L = std::max(L, levels.rn_nlev(k));
    const int32_t dims[3] = {L, std::max(numbers.mfit, 1), std::max(krand, 1)};
    if (options.details) tvn_tryalloc("ZRE", 3, 3, dims);
    tvn_noalloc(likealloc::try_alloc(z, likealloc::ext(dims[0]), likealloc::ext(dims[1]), likealloc::ext(dims[2])),
                "ZRE", 3, 3, dims);
  }
  getzre_data(c);
  for (int32_t k = 1; k <= krand; ++k) {
    if (k == c.rv.krndpeq) continue;
    const std::string code(rtrim_view(model.kovrnd(k)));
    const int32_t n = levels.rn_nlev(k), kf = model.kkfit(k);
    // Sex-linked effects take the same route through the pedigree, where multzre_nrm changes the
    // sires' shares. For the identity the slice is already the product, and a code outside these
    // four ends in an error message.
    if (code == "NRM" || code == "SEX") multzre_nrm(k, n, kf);
    else if (code == "IDE") continue;
    else if (code == "GIN") multzre_grm(k, n, kf);
    else {
      errl(1, "AvInfo for reduced rank -  not available for " + zq(code));
      write_errlines(1, 1, true);
    }
  }
}

}  // namespace tvn
