// Relationship matrix with metafounders (A-Gamma): the metafounder matrix
// Gamma, inbreeding by a modified Meuwissen-Luo algorithm, the inverse of
// A-Gamma and its general-inverse file with codes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/filenames.h"
#include "common/freeread.h"
#include "common/hhinverse.h"
#include "common/linked_list.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "relinv/ginverse.h"
#include "relinv/ginverse_internal.h"
#include "relinv/relinv.h"

namespace tvn {

using namespace gin;

// Returns silently if nothing conflicts. Otherwise the first matching reason is the one reported,
// so a "SEX" effect run with --quaas is described as sex-linked.
void check_mf_combination(int32_t kk) {
  const std::string code = rtrim(model.kovrnd(kk));
  std::string why;
  if (code == "SEX") why = "a sex-linked relationship matrix (\"SEX\")";
  else if (code == "HIN") why = "an H-inverse with add-on block (\"HIN\")";
  else if (options.quaasnrm) why = "the Quaas alternative (--quaas)";
  else if (pedigreelist.inbrpredef) why = "inbreeding coefficients given in the pedigree file";
  if (why.empty()) return;
  errl(1, ff("Metafounders cannot be fitted with ", why));
  errl(2, ff(" ... random effect", kk, "  ", dq(effect_name(kk))));
  errl(3, ff(" ... the relationship matrix with metafounders needs the inbreeding"));
  errl(4, ff("     computed from \"Gamma\" for an ordinary \"NRM\" effect"));
  write_errlines(1, 4, true);
}

namespace {

// Gamma, n x n, into pedigreelist.lgamma (copy) and its lower Cholesky factor.
void factor_gamma() {
  // mfgamma itself stays intact, because its diagonal and the sum of its elements are needed later
  // for the inbreeding of the metafounders and the scale factor k.
  pedigreelist_t& pl = pedigreelist;
  const int n = pl.nmfou;
  try {
    pl.lgamma.clear();
    pl.lgamma.alloc(n, n);
  } catch (const std::bad_alloc& e) {
    alloc_failure("all lgamma2", alloc_bytes(e));
  }
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) pl.lgamma(i, j) = pl.mfgamma(i, j);
  int info = 0;
  const blas_one_thread one;  // the library's threads would change the factor
  dpotrf_("L", &n, &pl.lgamma(1, 1), &n, &info, 1);
  if (info != 0) lapack_rank(info, 6, "LGamma", 6, "DPOTRF", false);
  // dpotrf with "L" leaves the strict upper triangle untouched, so it still holds values of Gamma.
  // It must be zero because inbreed_legarra multiplies with the full square.
  for (int j = 2; j <= n; ++j)
    for (int i = 1; i < j; ++i) pl.lgamma(i, j) = 0;
}

}  // namespace

namespace {

// The last line of "MFGammaNew.dat": the SNP counts and frequency of the
// estimate and its method.
bool gamma_settings_line(std::string_view line) {
  // Accepts exactly two integers, a real and one of the two method tags, with nothing after them;
  // a line such as "120 45000 0.01 glsqu" matches.
  FreeReader r(line);
  int64_t a = 0, b = 0;
  double f = 0;
  std::string how;
  if (r.next(a) != ReadStatus::ok || r.next(b) != ReadStatus::ok || r.next(f) != ReadStatus::ok ||
      r.next(how) != ReadStatus::ok)
    return false;
  return (how == "glsqu" || how == "emalg") && r.skip() == ReadStatus::end;
}

}  // namespace

// Values are counted across the whole file, so line breaks carry no meaning. For n = 3 the six
// values are g11 g12 g13 g22 g23 g33. Content errors come back as false with a text in fault, and
// the caller builds the message around it.
bool read_gamma_text(const std::string& file, int32_t n, std::vector<double>& tri, std::string& fault) {
  require_regular_input(file, "Gamma file");
  LineReader in;
  if (const int e = in.open(file); e != 0) {
    fault = "the file cannot be opened: " + std::string(std::strerror(e));
    return false;
  }
  const int64_t m = static_cast<int64_t>(n) * (n + 1) / 2;
  tri.assign(static_cast<size_t>(m), 0.0);
  int64_t k = 0;
  std::string_view line;
  const auto at = [&] { return "line " + std::to_string(in.line_no()) + ": "; };
  while (in.next(line)) {
    FreeReader r(line);
    // Reached for lines that start after the triangle is complete. A surplus number on the very
    // line that completes it is caught inside the value loop below.
    if (k == m) {
      // after the triangle: blank lines, comments and the settings line of an estimate
      r.skip();
      if (r.last().empty() || r.last().starts_with('#') || gamma_settings_line(line)) continue;
      fault = at() + "\"" + std::string(r.last()) + "\" after the " + std::to_string(m) +
              " values of the upper triangle (a file of more metafounders?)";
      return false;
    }
    for (;;) {
      double v = 0;
      const ReadStatus st = r.next(v);
      if (st == ReadStatus::end) break;
      if (st != ReadStatus::ok) {
        fault = at() + "\"" + std::string(r.last()) + "\" where value " + std::to_string(k + 1) + " of " +
                std::to_string(m) + " is expected, a number";
        return false;
      }
      if (k == m) {
        fault = at() + "\"" + std::string(r.last()) + "\" after the " + std::to_string(m) +
                " values of the upper triangle (a file of more metafounders?)";
        return false;
      }
      tri[static_cast<size_t>(k++)] = v;
    }
  }
  // A file written for fewer metafounders shows up here: one for 2 holds 3 values where n = 3
  // expects 6.
  if (k < m) {
    fault = "the file ends after " + std::to_string(k) + " of the " + std::to_string(m) + " values";
    return false;
  }
  return true;
}

// Provides Gamma for two or more metafounders. A matrix already in memory is taken as the estimate
// and the file is not touched; either way the diagonal is checked before the factor is computed.
void get_mfgamma22() {
  pedigreelist_t& pl = pedigreelist;
  const int32_t n = pl.nmfou;
  screen() << ff("start get_mfgamma22") << '\n';
  if (pl.mfgamma.allocated()) {
    screen() << ff("Matrix Gamma for metafounders has been estimated") << '\n';
  } else {
    const std::string file = rtrim(filenames.gammafile);
    if (!std::filesystem::exists(file)) {
      errl(1, ff("File with MF matrix \"GAMMA\" does not exist ", dq(file)));
      write_errlines(1, 1, true);
    }
    // 65535 is the largest n whose triangle can be counted in 32 bits: 65535 * 65536 / 2 =
    // 2147450880, while 65536 would give 2147516416.
    if (n > 65535) {
      errl(1, ff("Routine \"HALF2FULL\": dimension too large for integer*4 adressing"));
      errl(2, ff("    n = ", n, " limit is", 65535));
      write_errlines(1, 2, true);
    }
    std::vector<double> tri;
    std::string fault;
    if (!read_gamma_text(file, n, tri, fault)) {
      errl(1, ff("Read error: metafounder matrix GAMMA - file ", dq(file)));
      errl(2, " ... " + fault);
      errl(3, " ... the file holds the upper triangle of Gamma for the " + std::to_string(n) +
                  " metafounders, row by row: " + std::to_string(static_cast<int64_t>(n) * (n + 1) / 2) + " values");
      write_errlines(1, 3, true);
    }
    try {
      pl.mfgamma.alloc(n, n);
    } catch (const std::bad_alloc& e) {
      alloc_failure("mfgamm0", alloc_bytes(e));
    }
    int64_t k = 0;
    // One pass over the upper triangle fills both halves. For n = 3 the second value goes to (1,2)
    // and (2,1), and the fourth to (2,2).
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) pl.mfgamma(i, j) = pl.mfgamma(j, i) = tri[k++];
    // l is the next free message line, hence l - 1 when the lines are written. The printout is cut
    // to the leading 10 by 10 block.
    int l = 1;
    errl(l++, ff("Matrix GAMMA for metafounders has been read from ", dq(file)));
    for (int32_t i = 1; i <= std::min(n, 10); ++i) {
      std::string s = fmt_i(i, 5);
      for (int32_t j = 1; j <= std::min(n, 10); ++j) s += fmt_f(pl.mfgamma(i, j), 8, 4);
      errl(l++, s);
    }
    write_errlines(1, l - 1, false);
  }
  // diagonal: self-relationships between 0 and 2
  int l = 1;
  for (int32_t k = 1; k <= n; ++k) {
    const double g = pl.mfgamma(k, k);
    // The bound on l caps this loop at 99 message lines, however many diagonals are out of range.
    if ((g < 0 || g > 2) && l < 100)
      errl(l++, fformat("(1x,a,t52,'=',g13.6,f8.2,a)",
                        {"Invalid estimate estimate for MFgamma", g, static_cast<double>(k), ""}));
  }
  // l is still 1 when all diagonals were accepted, so it also serves as the error flag.
  if (l > 1) {
    if (n > 1) errl(l++, ff("... self-relationship matrix \"Gamma\"  "));
    if (n > 10) errl(l++, ff("... values for n > 10 not shown"));
    errl(l++, f2("No. of meta-founders", n));
    errl(l++, f3("Method of estimation", dq(hhinverse.how_mfgamma)));
    errl(l++, f1("... estimated: SNP minimum frequency", hhinverse.freqmf));
    errl(l++, f2("... estimated: no. of SNPs used", hhinverse.mfnn));
    write_errlines(1, l - 1, true);
  }
  factor_gamma();
}

// Computes F(i) = A(i,i) - 1 one animal at a time, from the paths back to its ancestors.
// Metafounders must be numbered 1 to n and parents before their progeny, because F of both parents
// is read when an animal is reached. It leaves d(i) in nrmdiag and the factor of Gamma in lgamma,
// both of which legarra_nrm uses.
void inbreed_legarra(int32_t iped, int32_t nanim, bool& done) {
  pedigreelist_t& pl = pedigreelist;
  nnrminverse_t& nr = nnrminverse;
  const int32_t n = pl.nmfou;
  std::vector<double> F, lv;
  std::vector<int32_t> p1, p2, link;
  std::vector<char> inlist;
  try {
    F.assign(static_cast<size_t>(nanim) + 1, 0.0);
    lv.assign(static_cast<size_t>(nanim) + 1, 0.0);
    p1.assign(static_cast<size_t>(nanim) + 1, 0);
    p2.assign(static_cast<size_t>(nanim) + 1, 0);
    link.assign(static_cast<size_t>(nanim) + 1, 0);
    inlist.assign(static_cast<size_t>(nanim) + 1, 0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("allfff", alloc_bytes(e));
  }
  if (!nr.nrmdiag.allocated() || nr.nrmdiag.size() < nanim) nr.nrmdiag.alloc(nanim);
  for (int32_t i = 1; i <= nanim; ++i) nr.nrmdiag(i) = 0;
  F[0] = -1;

  // animals without parents: the metafounders, first in the list
  int32_t count = 0;
  for (int32_t i = 1; i <= nanim; ++i) {
    const int32_t s = pl.jdwec(i, iped), d = pl.kdwec(i, iped);
    if (s < 1 || d < 1) {
      ++count;
      screen() << ff("MF", count, i, s, d) << '\n';
    }
  }
  // Only the number is compared here. A parentless animal placed behind the metafounders is caught
  // in the main loop, which starts at count + 1 and demands two parents.
  if (count != n) {
    for (int32_t k = 1; k <= std::min(count, nanim); ++k)
      screen() << ff(k, pl.jdwec(k, iped), pl.kdwec(k, iped)) << '\n';
    errl(1, f0("NRM with metafounder(s): calculating inbreeding", ""));
    errl(2, f2("No. of metafounders found specified", n));
    errl(3, f2("No. found in pedigree file", count));
    errl(4, ff("-> make sure pedigree file is recoded for MFs!"));
    write_errlines(1, 4, true);
  }

  // Gamma and its factor
  if (n == 1) {
    // A single metafounder needs no file: Gamma is the scalar mf_gamma1 and its factor the square
    // root. Storing both as 1 x 1 matrices lets the code below treat all n alike.
    const double g = pl.mf_gamma1;
    pl.mfgamma.clear();
    pl.mfgamma.alloc(1, 1);
    pl.mfgamma(1, 1) = g;
    pl.lgamma.clear();
    pl.lgamma.alloc(1, 1);
    pl.lgamma(1, 1) = g > 0 ? std::sqrt(g) : 0.0;
  } else {
    get_mfgamma22();
  }
  // The self-relationship of a metafounder is its diagonal in Gamma, so 0.6 gives F = -0.4.
  // Negative values are normal here.
  for (int32_t k = 1; k <= count; ++k) F[k] = pl.mfgamma(k, k) - 1;

  std::vector<double> t(std::max(n, 1));
  for (int32_t i = count + 1; i <= nanim; ++i) {
    const int32_t s = pl.jdwec(i, iped), d = pl.kdwec(i, iped);
    if (s < 1 || d < 1) {
      errl(1, ff("No missing sire/dam allowed with metafounder model"));
      errl(2, ff(" animal", i, pl.idwec(i, iped), s, d));
      write_errlines(1, 2, true);
    }
    // p1 is the higher-numbered parent. Inserting it first lets the search for p2 start from its
    // position in the descending list. Metafounders keep p1 = 0, which ends the path.
    p1[i] = std::max(s, d);
    p2[i] = std::min(s, d);
    // Mendelian sampling variance. Two parents with F = 0 give 0.5; if both are a metafounder with
    // F = -0.4, it is 0.5 + 0.2 = 0.7.
    const double di = 0.5 - (F[s] + F[d]) * 0.25;
    nr.nrmdiag(i) = di;

    // contributions of the ancestors, the list in descending order
    lv[i] = 1;
    // Starting at -1 turns the sum for A(i,i) directly into F(i).
    double f = -1;
    int32_t j = i;
    inlist[i] = 1;
    // Links p into the descending list, searching from an entry numbered above p, and returns the
    // position from which a still smaller number can be searched.
    auto insert_after = [&](int32_t from, int32_t p) {
      int32_t at = from;
      while (link[at] != 0 && link[at] > p) at = link[at];
      if (link[at] == p) return at;
      link[p] = link[at];
      link[at] = p;
      inlist[p] = 1;
      return p;
    };
    // Taking the highest number first ensures that lv[j] has received the shares of all its
    // descendants in the list before it is halved and passed on. With equal parents, both halves
    // go to the same entry, which is linked once.
    while (j != 0) {
      const double r = 0.5 * lv[j];
      if (p1[j] > 0) {
        lv[p1[j]] += r;
        const int32_t at = inlist[p1[j]] ? p1[j] : insert_after(j, p1[j]);
        lv[p2[j]] += r;
        if (!inlist[p2[j]]) insert_after(at, p2[j]);
      }
      // Animals add their squared contribution times d and are reset. Metafounders keep theirs in
      // lv[1..n] for the quadratic form with Gamma below.
      if (j > count) {
        f += lv[j] * lv[j] * nr.nrmdiag(j);
        lv[j] = 0;
      }
      // The successor is read before the link is cleared. Clearing as the list is consumed leaves
      // link and inlist at zero for the next animal.
      const int32_t next = link[j];
      link[j] = 0;
      inlist[j] = 0;
      j = next;
    }
    double tt = 0;
    // Adds q'Gamma q as the squared length of L'q, with q the metafounder contributions. For an
    // animal whose parents are both the one metafounder with gamma 0.6, q = 1 and f = -1 + 0.7, so
    // F = -0.3 + 0.6 = 0.3.
    for (int32_t r = 1; r <= n; ++r) {
      double x = 0;
      for (int32_t c = 1; c <= n; ++c) x += pl.lgamma(c, r) * lv[c];
      tt += x * x;
    }
    F[i] = f + tt;
    for (int32_t c = 1; c <= n; ++c) lv[c] = 0;
    if (i % 500000 == 0) screen() << ff("inbreeding MF - at", i) << '\n';
  }
  for (int32_t i = 1; i <= nanim; ++i) nr.inbreed(i, iped) = F[i];
  nr.inbrset(iped) = true;
  done = true;
}

namespace {

// Values are added to elements that already exist. Columns must ascend within a call, since lnkzhz
// walks the chain of a row forwards only.
void add(int32_t row, int32_t m, const int32_t* cols, const double* vals) {
  lnkzhz_add(linked_list, row, m, cols, vals);
}

}  // namespace

// Builds the lower triangle of the inverse as the inverse of Gamma plus one small contribution per
// animal, so A-Gamma is never formed. It needs the results of inbreed_legarra and consumes them:
// nrmdiag is turned into 1/d and lgamma into the inverse of Gamma, so neither can be used for a
// second call.
void legarra_nrm(int32_t ieff, int32_t iped, int32_t nanim) {
  pedigreelist_t& pl = pedigreelist;
  nnrminverse_t& nr = nnrminverse;
  const int32_t n = pl.nmfou;
  if (options.details) screen() << ff("start LEGARRA_NRM", n, nanim) << '\n';

  // the Gamma block adds n(n-1)/2 elements that the count of the pattern
  // does not know of; the store is still empty here
  const int64_t need = linked_list.lmxcol + static_cast<int64_t>(n) * (n - 1) / 2;
  // Reallocation discards the contents, hence the test for an empty store. Four metafounders ask
  // for 6 more slots.
  if (linked_list.nrczhz == 0 && need > linked_list.lmxcol && need <= numbers.ibig)
    alloc_lnklst(linked_list, nanim, need, true);

  double logdet = 0;  // log determinant of A-Gamma: log|Gamma| + sum of log d_i
  for (int32_t i = n + 1; i <= nanim; ++i) {
    const double d = nr.nrmdiag(i);
    // The check comes before both the logarithm and the reciprocal, neither of which would be
    // usable for d near zero.
    if (d < 100.0 * numbers.zero) {
      errl(1, ff("NRM inverse: small diagonal found!", d));
      errl(2, ff("   this means that the NRM is (almost) singular"));
      errl(3, ff("Problem occurred for invidual", i, pl.idwec(i, iped)));
      write_errlines(1, 3, true);
    }
    logdet += std::log(d);
    nr.nrmdiag(i) = 1.0 / d;
  }
  std::vector<double> D;
  try {
    D.assign(static_cast<size_t>(nanim) + 1, 0.0);
  } catch (const std::bad_alloc& e) {
    alloc_failure("allddia", alloc_bytes(e));
  }
  // Diagonals are collected in D and stored at the end. Animals start with 1/d, metafounders with
  // the 0 that inbreed_legarra left in nrmdiag.
  for (int32_t i = 1; i <= nanim; ++i) D[i] = nr.nrmdiag(i);
  nr.detl = 0;

  double k;
  bool have_det = true;
  if (n == 1) {
    const double g = pl.mf_gamma1;
    // This is the general formula below for n = 1: 1 + g/2 - g. With g = 0.6, k is 0.7.
    k = 1 - 0.5 * g;
    if (g > 0) {
      D[1] = 1 / g;
      logdet += std::log(g);
    } else {
      // Without a positive gamma there is no log determinant; detl then stays 0 and the file
      // header gets 0 too.
      have_det = false;
    }
  } else {
    double tr = 0, S = 0;
    for (int32_t j = 1; j <= n; ++j) {
      tr += pl.mfgamma(j, j);
      for (int32_t i = 1; i <= n; ++i) S += pl.mfgamma(i, j);
    }
    // For Gamma with diagonal 0.6 and 0.8 and off-diagonal 0.2, the trace is 1.4 and the sum 1.8,
    // so k = 1 + 0.35 - 0.45 = 0.9.
    k = 1 + tr / (2.0 * n) - S / (static_cast<double>(n) * n);
    // Must come before dpotri, which replaces the factor, and with it these pivots, by the
    // inverse.
    for (int32_t i = 1; i <= n; ++i) logdet += 2 * std::log(pl.lgamma(i, i));
    int info = 0;
    {
      const blas_one_thread one;  // the library's threads would change the inverse
      dpotri_("L", &n, &pl.lgamma(1, 1), &n, &info, 1);
    }
    if (info != 0) lapack_rank(info, 7, "MFGamma", 6, "DPOTRI", false);
    // dpotri fills the lower triangle only, while the loop below reads column r above the
    // diagonal, so the inverse is mirrored first.
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = j + 1; i <= n; ++i) pl.lgamma(j, i) = pl.lgamma(i, j);
    std::vector<int32_t> cols(n + 3);
    std::vector<double> vals(n + 3);
    for (int32_t r = 1; r <= n; ++r) {
      for (int32_t c = 1; c < r; ++c) {
        cols[c - 1] = c;
        vals[c - 1] = pl.lgamma(c, r);
      }
      if (r > 1) add(r, r - 1, cols.data(), vals.data());
      // This is an assignment, so it has to happen before the animal loop adds the contributions
      // of progeny to D.
      D[r] = pl.lgamma(r, r);
    }
  }
  hhinverse.meta_scale = k;
  if (options.details)
    screen() << ff("Correction factor, varu_related = varu_unrelated/k", k) << '\n';

  for (int32_t i = n + 1; i <= nanim; ++i) {
    const int32_t s = pl.jdwec(i, iped), d = pl.kdwec(i, iped);
    const double b = nr.nrmdiag(i);
    // With one parent in both roles the two halves combine to -1: the off-diagonal gets -b and the
    // parent's diagonal b, instead of the quarters used below.
    if (s == d) {
      const double v = -b;
      add(i, 1, &s, &v);
      D[s] += b;
    } else {
      // Ordering the parents keeps each element in the lower triangle and the columns ascending.
      // For d = 0.5, b is 2: each parent diagonal and the element between them gain 0.5, and the
      // two elements in row i get -1.
      const int32_t lo = std::min(s, d), hi = std::max(s, d);
      D[lo] += b / 4;
      D[hi] += b / 4;
      const double q = b / 4;
      add(hi, 1, &lo, &q);
      const int32_t c2[2] = {lo, hi};
      const double v2[2] = {-b / 2, -b / 2};
      add(i, 2, c2, v2);
    }
    if (!options.terse && i % 50000 == 0)
      screen() << "  NRM : at" << fmt_i(i, 10) << "  of" << fmt_i(nanim, 10) << '\n';
  }
  // Column i is the highest in row i, so each diagonal goes to the end of its chain.
  for (int32_t i = 1; i <= nanim; ++i) add(i, 1, &i, &D[i]);
  D.clear();
  nr.nnrm = static_cast<int32_t>(linked_list.nrczhz);
  if (have_det) nr.detl = logdet;

  if (!hhinverse.agamma_out && options.hinvonly) return;
  const std::string gfile = effect_name(ieff) + ".gin";
  const std::string cfile = effect_name(ieff) + ".codes";
  {
    TextOut o(gfile);
    // The sign is reversed because the file holds the inverse, whose log determinant is minus that
    // of A-Gamma.
    std::string head = ff(have_det ? -logdet : 0.0, "  METAF", n);
    if (n == 1) head += ff(pl.mf_gamma1);
    head += ff(" ", hhinverse.scale_agamma, " ", hhinverse.meta_scale);
    o << head << '\n';
    const linked_list_t& l = linked_list;
    // Each record is column, row, value. Rows ascend, and the column never exceeds the row.
    for (int32_t i = 1; i <= nanim; ++i)
      for (int64_t e = l.ifirst(i); e > 0; e = l.inext(e)) o << ff(l.ivcol(e), i, l.zhz(e)) << '\n';
    o.close();
  }
  {
    TextOut o(cfile);
    // The type falls back to 1 when itvec is not allocated or is too short for the animal.
    const Vec<int32_t>& t = singlestep.itvec;
    for (int32_t i = 1; i <= nanim; ++i)
      o << ff(i, pl.idwec(i, iped), t.allocated() && i <= t.ubound() ? t(i) : 1) << '\n';
    o.close();
  }
  errl(1, ff("File ", dq(gfile), "    with A^{-gamma} written out"));
  errl(2, ff("File ", dq(cfile), "  written out"));
  errl(3, ff("X.codes: All animals given \"type\" =1"));
  write_errlines(1, 3, false);
  if (!options.hinvonly) tavrindone();
}

void metafounder_summary() {
  const pedigreelist_t& pl = pedigreelist;
  // A negative mf_gamma1 suppresses the whole summary, including the closing call at the end.
  if (!options.metafounder || pl.mf_gamma1 < 0) return;
  constexpr int u = 9;
  if (unit_isopen(u)) {
    std::ostream& o = unit(u);
    o << "\n" << f2a("No. of metafounders fitted", pl.nmfou, "") << '\n';
    if (pl.nmfou < 2) {
      o << f1a("Self-relationship used", pl.mf_gamma1, "") << '\n';
    } else if (pl.mfgamma.allocated()) {
      // The printed matrix is limited to the first 12 metafounders.
      const int32_t m = std::min(pl.nmfou, 12);
      for (int32_t i = 1; i <= m; ++i) {
        std::string s = fmt_i(i, 3);
        for (int32_t j = 1; j <= m; ++j) s += fmt_f(pl.mfgamma(i, j), 9, 4);
        o << s << '\n';
      }
    }
  }
  int32_t nrm = 0;
  // The comparison adds 1 for each effect with code "NRM" and 0 for the others.
  for (int32_t k = 1; k <= numbers.krand; ++k) nrm += rtrim(model.kovrnd(k)) == "NRM";
  if (nrm >= 1 && !options.hinvonly) tavrindone();
}

}  // namespace tvn
