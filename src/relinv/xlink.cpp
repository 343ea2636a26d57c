// Sex-linked relationship matrix: sex-code checks, inbreeding by the column
// method, and the inverse by sex-specific rules.
#include <cmath>
#include <new>
#include <vector>

#include "common/linked_list.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/randasfix.h"
#include "common/units.h"
#include "relinv/relinv.h"
#include "relinv/relinv_internal.h"

namespace tvn {

using relinv::known;

namespace {

// Mendelian-sampling variance of animal i under sex-linked inheritance; fd is
// the dam's sex-linked inbreeding coefficient.
double xlink_d(bool female, int32_t s, int32_t d, double fd) {
  // A non-inbred female has diagonal 1 and a male, with one X, 0.5. From a female's 1, a known
  // sire takes 0.5 and a known dam (1 + fd) / 4, which leaves (1 - fd) / 4 when both are known.
  if (female) {
    if (s > 0 && d > 0) return (1.0 - fd) / 4.0;
    if (s > 0) return 0.5;
    if (d > 0) return (3.0 - fd) / 4.0;
    return 1.0;
  }
  // A male gets no X from his sire, so s plays no part; a known dam takes (1 + fd) / 4 from his
  // 0.5.
  return d > 0 ? (1.0 - fd) / 4.0 : 0.5;
}

}  // namespace

// Infers a code from the role an animal plays as a parent. Each animal coded -9 costs a scan of up
// to the whole pedigree; codes already given are left alone.
void find_sexcodes(int32_t p, int32_t n) {
  pedigreelist_t& pl = pedigreelist;
  for (int32_t i = 1; i <= n; ++i) {
    if (pl.jwsex(i, p) != -9) continue;
    int32_t js = -99, jd = -99;
    for (int32_t j = 1; j <= n && (js < 0 || jd < 0); ++j) {
      if (js < 0 && pl.jdwec(j, p) == i) js = j;
      if (jd < 0 && pl.kdwec(j, p) == i) jd = j;
    }
    // js and jd keep the first offspring found in each role, or -99 if there is none. Exactly one
    // role settles the code, 1 for a sire and 2 for a dam; both or neither leaves it undecided.
    if ((js > 0) != (jd > 0)) {
      pl.jwsex(i, p) = js > 0 ? 1 : 2;
      if (options.verbose) {
        errl(1, ff("Automatic fix: set sex code for", pl.idwec(i, p), " to", pl.jwsex(i, p)));
        write_errlines(1, 1, false);
      }
    } else {
      errl(1, ff(" Can not  assign sex code from pedigree for animal", pl.idwec(i, p)));
      errl(2, ff(" ... not found or occurs as both sire & dam", js, jd));
      write_errlines(1, 2, true);
    }
  }
}

// The order of the checks matters: the codes must exist, then those coded -9 are filled in, then
// each must be 1 or 2, and only then are parents compared with the sex their role demands.
void check_sexcode(int32_t p, int32_t n) {
  pedigreelist_t& pl = pedigreelist;
  if (!pl.jwsex.allocated() || pl.jwsex.ubound(1) < n || pl.jwsex.ubound(2) < p) {
    errl(1, ff("Sex-linked random effect: the pedigree file gives no sex codes"));
    errl(2, ff(" -> qualify the pedigree file with \"+SEX\" and give the sex of every animal"));
    write_errlines(1, 2, true);
  }
  int32_t missing = 0;
  for (int32_t i = 1; i <= n; ++i) missing += pl.jwsex(i, p) == -9 ? 1 : 0;
  if (missing > 0) {
    errl(1, ff("Pedigree file incomplete: no. of missing sex codes =", missing));
    // Filling in codes from the pedigree is done only when one of these two options is set.
    if (!options.pexil && !options.daredevil) {
      errl(2, ff("For a sex-limited model ALL animals must be ", "included in the pedigree file!"));
      errl(3, ff("It is likely that you have forgotten some parents", " without records themselves"));
      write_errlines(1, 3, true);
    }
    errl(2, ff(" --> will attempt to find codes from pedigrees given"));
    write_errlines(1, 2, false);
    find_sexcodes(p, n);
  }
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t c = pl.jwsex(i, p);
    if (c == 1 || c == 2) continue;
    errl(1, ff("Invalid \"sex\" code found! Valid: male,female", int32_t{1}, int32_t{2}));
    errl(2, ff("Code found is                               ", c));
    errl(3, ff("Error occurred for animal running number    ", i));
    errl(4, ff("... original animal code                    ", pl.idwec(i, p)));
    write_errlines(1, 4, true);
  }
  int32_t wrong = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t s = known(pl.jdwec(i, p)), d = known(pl.kdwec(i, p));
    bool bad = false;
    if (s > 0 && pl.jwsex(s, p) != 1) {
      errl(4, ff("Sire original ID           =", pl.idwec(s, p)));
      errl(5, ff(" ... has sex code          =", pl.jwsex(s, p)));
      errl(6, ff(" ... expected code: sires  =", int32_t{1}));
      bad = true;
    }
    if (d > 0 && pl.jwsex(d, p) != 2) {
      errl(4, ff("Dam original ID            =", pl.idwec(d, p)));
      errl(5, ff(" ... has sex code          =", pl.jwsex(d, p)));
      errl(6, ff(" ... expected code: dams   =", int32_t{2}));
      bad = true;
    }
    if (!bad) continue;
    errl(1, ff("XLINK: Pedigree/sex mismatch ??"));
    errl(2, ff("Animal running no.         =", i));
    errl(3, ff("Original ID                =", pl.idwec(i, p)));
    // A mismatch is reported and counted without ending the loop, so that the animals concerned
    // are listed before the total.
    write_errlines(1, 6, false);
    ++wrong;
  }
  if (wrong > 0) {
    errl(1, ff(" XLINK: Fix pedigree errors! Number found =", wrong));
    write_errlines(1, 1, true);
  }
}

// Works through the factor of the sex-linked matrix column by column, with diag gathering the
// squares of each row, so time grows with n squared but memory only with n. The sex codes are
// checked first because they decide which parents contribute. Parents must precede their
// offspring.
void inbreed_xxlink(int32_t p, int32_t n) {
  check_sexcode(p, n);
  const pedigreelist_t& pl = pedigreelist;
  std::vector<double> diag, col;
  std::vector<int32_t> sire, dam;
  std::vector<uint8_t> female;
  try {
    diag.assign(n + 1, 0.0);
    col.assign(n + 1, 0.0);
    sire.assign(n + 1, 0);
    dam.assign(n + 1, 0);
    female.assign(n + 1, 0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("all xinbr", alloc_bytes(e));
  }
  for (int32_t i = 1; i <= n; ++i) {
    sire[i] = known(pl.jdwec(i, p));
    dam[i] = known(pl.kdwec(i, p));
    female[i] = pl.jwsex(i, p) == 2;
  }
  for (int32_t j = 1; j <= n; ++j) {
    if (!options.terse && j % 10000 == 0) relinv::progress_line("  X-inbr: at", j, n);
    const int32_t d = dam[j];
    // The dam comes before j, so her diag is already complete and equals 1 + F.
    const double fd = d > 0 ? diag[d] - 1.0 : 0.0;
    const double dj = xlink_d(female[j], sire[j], d, fd);
    diag[j] += dj;
    col[j] = std::sqrt(dj);
    for (int32_t k = j + 1; k <= n; ++k) {
      double v = 0;
      // A female takes her sire's coefficient whole and half her dam's; a male takes only the
      // dam's half. The >= j tests skip parents above row j, whose col entries are left over from
      // earlier columns, and unknown parents.
      if (female[k] && sire[k] >= j) v += col[sire[k]];
      if (dam[k] >= j) v += col[dam[k]] / 2.0;
      if (v != 0) diag[k] += v * v;
      col[k] = v;
    }
  }
  // Males end at a diagonal of 0.5 and get no coefficient; entries not written here keep their
  // earlier value. For a daughter of sire 1 and his own daughter 3 by an unrelated dam, diag
  // reaches 1.5, so F is 0.5.
  for (int32_t i = 1; i <= n; ++i)
    if (pl.jwsex(i, p) != 1 && diag[i] > 1.0) nnrminverse.inbreed(i, p) = diag[i] - 1.0;
  nnrminverse.inbrset(p) = true;
}

// Needs the sex codes and the coefficients that inbreed_xxlink leaves in nnrminverse.inbreed,
// since a dam's value enters the variance of her offspring. The store and nrmdiag are cleared here
// because terms are added to what they hold; detl is added to without a reset.
void animal_xlink(int32_t p, int32_t n) {
  nnrminverse_t& nr = nnrminverse;
  const pedigreelist_t& pl = pedigreelist;
  linked_list.ifirst.fill(0);
  linked_list.inext.fill(0);
  linked_list.zhz.fill(0.0);
  linked_list.nrczhz = 0;
  nr.nrmdiag.fill(0.0);
  relinv::Terms t;
  for (int32_t i = 1; i <= n; ++i) {
    if (randasfix.asfixed(i)) {
      screen() << ff(" xlinked NRM inverse & PSEUDOFIX") << '\n';
      tvn_notyet();
    }
    if (!options.terse && i % 20000 == 0) relinv::progress_line("  X-NRM: at", i, n);
    const int32_t s = known(pl.jdwec(i, p)), d = known(pl.kdwec(i, p));
    const bool female = pl.jwsex(i, p) == 2;
    const double di = xlink_d(female, s, d, d > 0 ? nr.inbreed(d, p) : 0.0);
    // di approaches 0 as the dam's coefficient approaches 1, and its reciprocal would then swamp
    // the inverse.
    if (di < 100.0 * numbers.zero) {
      errl(1, ff("XLINK inverse: small diagonal found!", di));
      errl(2, ff("   this means that the NRM is (almost) singular"));
      errl(3, ff("Problem occurred for invidual", i, pl.idwec(i, p)));
      write_errlines(1, 3, true);
    }
    // Only females are tested, as a male's terms leave out his sire.
    if (female && s > 0 && s == d) {
      errl(1, ff(" sire & dam ID are identical "));
      errl(2, ff(" not implemented for X-linked NRM inverse"));
      write_errlines(1, 2, true);
    }
    const double w = 1.0 / di;
    nr.nrmdiag(i) = w;
    nr.detl += std::log(di);
    t.clear();
    // For a female with both parents known and fd = 0, di is 0.25 and w is 4: she adds 4 at (i,
    // i), -4 at (i, s), -2 at (i, d), 4 at (s, s), 2 at (s, d) and 1 at (d, d).
    relinv::xlink_terms(t, i, female, s, d, w);
    relinv::enter_terms(linked_list, t);
  }
  nr.nnrm = static_cast<int32_t>(linked_list.nrczhz);
  // Scaling waits until the loop is over because an element can be a sum of terms from several
  // animals.
  if (pl.dosage) {
    const double g = pl.dc_gamma;
    relinv::scale_dosage(linked_list, p, n, g);
    screen() << ff("Scaled S-inverse - dosage comp. factor = ", g) << '\n';
  }
}

}  // namespace tvn
