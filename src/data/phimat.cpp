// Basis functions of the random regressions, evaluated once at every level
// of their control variable: powers, normalised Legendre polynomials,
// B-splines, eigenvectors of a covariance matrix among levels, a constant,
// the identity, or values supplied in a file. Each computed basis is written
// to a basis file "<control>_<TYPE>[degree]<n>.baf", one line per level.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/codes.h"
#include "common/eigen.h"
#include "common/fformat.h"
#include "common/freeread.h"
#include "common/legpolynomials.h"
#include "common/levels.h"
#include "common/messages.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/packed.h"
#include "common/phimat.h"
#include "common/units.h"
#include "data/scan.h"

namespace tvn {

namespace {

// These numbers must agree with the table in check_rropt(), which stores them in the model.
constexpr int32_t bas_ide = -1, bas_pol = 0, bas_leg = 1, bas_bsp = 2, bas_eig = 4, bas_one = 8,
                  bas_usr = 9;

std::string quoted(std::string_view s) {
  std::string q(1, '"');
  q += rtrim(s);
  q += '"';
  return q;
}

// The basis set being processed and its file.
struct BasisSet {
  int32_t j = 0;     // set number
  int32_t c = 0;     // control variable
  // This is the largest order of fit on the control variable, so all sets on one variable have
  // equally many functions.
  int32_t n = 0;     // functions
  int32_t nlev = 0;  // levels of the control variable
  TextOut out;
  std::ifstream in;
  // phimatrix() replaces this layout by one with a repeat count for n values.
  FFormat layout{"(f14.6,i10)"};
};

// The constant and identity bases have no file and no key here, so they fall to the default.
const char* type_key(int32_t type) {
  switch (type) {
    case bas_pol: return "POL";
    case bas_leg: return "LEG";
    case bas_bsp: return "BSP";
    case bas_eig: return "EIG";
    case bas_usr: return "USR";
    default: return "???";
  }
}

// File name of the set, kept in phimat.phifile; opened for reading ("USR")
// or writing (every other type, replacing an existing file).
void open_phifile(BasisSet& s, std::string_view key, int32_t d) {
  // Indexed by degree, the reverse of spline_degree(). Six quadratic B-splines on "age" give
  // "age_BSPQ6.baf", three Legendre polynomials "age_LEG3.baf".
  static const char degree_letter[] = {'0', 'L', 'Q', 'C'};
  std::string name = rtrim(model.rrcontrol(s.c)) + "_" + std::string(key);
  if (key == "BSP" && d >= 0 && d <= 3) name += degree_letter[d];
  name += std::to_string(s.n) + ".baf";
  // Kept beyond this call because the error messages of the reading routines quote it.
  phimat.phifile = name;
  if (key == "USR") {
    s.in.open(name);
    if (!s.in.is_open()) {
      errl(1, ff("Error opening file with user-defined basis function"));
      errl(2, ff(" ... check file : ", quoted(name)));
      write_errlines(1, 2, true);
    }
    return;
  }
  s.out.open(name);
}

// Either stream may be unopened: the constant and identity bases use none, and eigenbasis() has
// already closed its file when phimatrix() calls this again.
void close_phifile(BasisSet& s) {
  if (s.out.is_open()) s.out.close();
  if (s.in.is_open()) s.in.close();
}

// Line of level l: the n values in fields of 14 with 6 decimals, then the code.
void write_philine(BasisSet& s, int32_t l) {
  std::vector<FArg> a;
  a.reserve(static_cast<size_t>(s.n) + 1);
  // The order must match the layout, which expects n real values followed by one integer.
  for (int32_t i = 1; i <= s.n; ++i) a.emplace_back(phimat.phi(l, i, s.j));
  a.emplace_back(levels.mm_codes(l, s.c));
  s.out << s.layout.line(a) << '\n';
}

[[noreturn]] void usr_read_error(const BasisSet& s, int32_t l) {
  errl(1, ff("Error reading user-defined basis function"));
  errl(2, ff("  ... check file : ", quoted(phimat.phifile)));
  errl(3, ff("  ... error occured at line", l));
  int last = 3;
  // The values of the level before are shown because they are complete, while level l may be
  // filled in part. They help to find the place in the file.
  if (l > 1) {
    std::string v = ff("  values read for line", l - 1, " :");
    for (int32_t i = 1; i <= s.n; ++i) v += ff_item(phimat.phi(l - 1, i, s.j));
    errl(++last, v);
  }
  write_errlines(1, last, true);
  throw tavrin_exit{1};  // not reached
}

// Values of level l: n numbers from the next line on, continuing over lines
// as needed; the rest of the last line is ignored.
void read_philine(BasisSet& s, int32_t l) {
  std::string line;
  int32_t i = 1;
  // With n = 4 and lines of 3 and 2 numbers, the level takes 3 values from the first line and 1
  // from the second. The last number is dropped and the next level starts on a new line.
  while (i <= s.n) {
    if (!read_text_line(s.in, line, phimat.phifile, l)) usr_read_error(s, l);
    // Lines ending in carriage return and line feed leave the former in the text; it is removed
    // before the numbers are read.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    FreeReader r(line);
    while (i <= s.n) {
      double v = 0;
      const ReadStatus st = r.next(v);
      // Running out of items on a line is no error by itself: the outer loop fetches the next line
      // for the remaining values.
      if (st == ReadStatus::end) {
        // a "/" ends the read with values missing
        if (line.find('/') != std::string::npos) usr_read_error(s, l);
        break;
      }
      if (st != ReadStatus::ok) usr_read_error(s, l);
      phimat.phi(l, i, s.j) = v;
      ++i;
    }
  }
}

// A basis that cannot be formed on the levels found stops the run: Legendre
// polynomials and B-splines on a single value (the range is zero), B-splines
// with no more functions than their degree (no interval).
[[noreturn]] void basis_impossible(const BasisSet& s, const std::string& why) {
  errl(1, ff("Basis functions for random regression cannot be formed"));
  errl(2, ff("  ... control variable ", quoted(model.rrcontrol(s.c)), " : no. of levels =", s.nlev));
  errl(3, why);
  write_errlines(1, 3, true);
  throw tavrin_exit{1};  // not reached
}

// Keeps zero divisors out of the two routines that scale by the range. With n <= d there would be
// no interval to divide the range by, and with one level tmax equals tmin.
void check_formable(const BasisSet& s, int32_t type, int32_t d) {
  if (type != bas_leg && type != bas_bsp) return;
  const std::string key = type_key(type);
  if (type == bas_bsp && s.n <= d)
    basis_impossible(s, ff("  ... B-splines of degree", d, " need more than", d, " functions; given",
                           s.n));
  if (type != bas_pol && s.nlev < 2)
    basis_impossible(s, ff("  ... ", key, " needs at least 2 distinct values of the control variable"));
}

// legendre() and bsplines() take the codes of the first and last level as the ends of the range,
// so the codes must be in ascending order.
double code_of(const BasisSet& s, int32_t l) { return static_cast<double>(levels.mm_codes(l, s.c)); }

// Column i holds the code to the power i - 1, each found from the one before: code 3 with four
// functions gives 1, 3, 9, 27. The codes are not scaled.
void powers(BasisSet& s) {
  open_phifile(s, "POL", 0);
  for (int32_t l = 1; l <= s.nlev; ++l) {
    const double t = code_of(s, l);
    double p = 1.0;
    for (int32_t i = 1; i <= s.n; ++i) {
      phimat.phi(l, i, s.j) = p;
      p *= t;
    }
    write_philine(s, l);
  }
}

// Evaluates polynomials from coefficients that setup_legendre() must have prepared. phimatrix()
// calls it beforehand, with at least as many functions as the largest order of fit.
void legendre(BasisSet& s) {
  open_phifile(s, "LEG", 0);
  auto& lp = legpolynomials;
  const double tmin = code_of(s, 1), tmax = code_of(s, s.nlev);
  // Maps the range of codes to -1 to 1, where the polynomials are defined. For codes 10 to 30 the
  // factor is 0.1, so code 25 becomes 15 * 0.1 - 1 = 0.5.
  const double sc = 2.0 / (tmax - tmin);
  for (int32_t l = 1; l <= s.nlev; ++l) {
    const double x = (code_of(s, l) - tmin) * sc - 1.0;
    // The powers below are stored in a shared work array, so n must not exceed the order that was
    // set up.
    if (s.n > lp.kleg_max) stop_tag("legendre");
    double p = 1.0;
    for (int32_t r = 1; r <= s.n; ++r) {
      lp.avec(r) = p;
      p *= x;
    }
    for (int32_t i = 1; i <= s.n; ++i) {
      // The first coefficient belongs to the power 0, whose value is 1, and needs no product.
      // Polynomial i has no power above i - 1, and zero coefficients are skipped.
      double v = lp.leg_coeffs(1, i);
      for (int32_t r = 2; r <= i; ++r)
        if (lp.lleg_not0(r, i)) v += lp.leg_coeffs(r, i) * lp.avec(r);
      phimat.phi(l, i, s.j) = v;
    }
    write_philine(s, l);
  }
}

// B-splines of degree d on n - d equal intervals over the range of codes,
// with d knots beyond each end (Cox-de Boor recursion).
void bsplines(BasisSet& s, int32_t d) {
  // check_formable() has made sure that m is at least 1. Six functions of degree 2 give 4
  // intervals and 2 * 2 + 4 + 1 = 9 knots.
  const int32_t m = s.n - d;
  const int32_t nk = 2 * d + m + 1;
  const double tmin = code_of(s, 1), tmax = code_of(s, s.nlev);
  const double h = (tmax - tmin) / m;
  std::vector<double> e;
  Mat<double> B;
  alloc_or_stop("alloc bsplines", [&] {
    // One element more than there are knots, so that they can be numbered from 1.
    e.assign(static_cast<size_t>(nk) + 1, 0.0);
    B.alloc(nk, d + 1);
  });
  // For codes 0 to 8 with d = 2 and m = 4, h is 2 and the knots are -4, -2, then 0, 2, 4, 6, 8,
  // then 10, 12.
  for (int32_t i = 1; i <= d; ++i) e[static_cast<size_t>(i)] = tmin - (d + 1 - i) * h;
  for (int32_t i = 1; i <= m + 1; ++i) e[static_cast<size_t>(d + i)] = tmin + (i - 1) * h;
  e[static_cast<size_t>(d + m + 1)] = tmax;  // exactly, whatever the rounding of m * h
  for (int32_t i = 1; i <= d; ++i) e[static_cast<size_t>(d + m + 1 + i)] = tmax + i * h;
  {
    std::string l = ff("RR bspknots: ", d);
    for (int32_t i = 1; i <= nk; ++i) l += fmt_f(e[static_cast<size_t>(i)], 12, 4);
    screen() << l << '\n';
  }
  auto E = [&](int32_t i) { return e[static_cast<size_t>(i)]; };
  for (int32_t l = 1; l <= s.nlev; ++l) {
    const double t = code_of(s, l);
    // Column p of B holds the functions of degree p - 1 at this code. It is cleared because the
    // next loop sets just the interval that is hit.
    B.fill(0.0);
    // Intervals are closed on the left and open on the right, so a code on an inner knot falls
    // into one of them. With d >= 1 the top code falls into the first interval beyond the range,
    // which the extra knots provide.
    for (int32_t i = 1; i <= nk - 1; ++i)
      if (E(i) != E(i + 1) && E(i) <= t && t < E(i + 1)) B(i, 1) = 1.0;
    // degree 0 has no interval above the range: the top code closes the last one
    if (d == 0 && t >= tmax) B(m, 1) = 1.0;
    // Each column is computed from the one before it, so the degrees must be taken in rising
    // order.
    for (int32_t p = 2; p <= d + 1; ++p)
      for (int32_t i = 1; i <= nk - p + 1; ++i) {
        double v = 0.0;
        // Both terms test for knots that coincide, which would give a zero divisor. The second
        // also tests i + p, which can reach nk + 1, one past the last knot.
        if (E(i + p - 1) > E(i)) v = (t - E(i)) / (E(i + p - 1) - E(i)) * B(i, p - 1);
        if (i + p <= nk && E(i + p) > E(i + 1))
          v += (E(i + p) - t) / (E(i + p) - E(i + 1)) * B(i + 1, p - 1);
        B(i, p) = v;
      }
    // The last column has the wanted degree, and its first n entries are the basis functions.
    for (int32_t i = 1; i <= s.n; ++i) phimat.phi(l, i, s.j) = B(i, d + 1);
  }
  open_phifile(s, "BSP", d);
  for (int32_t l = 1; l <= s.nlev; ++l) write_philine(s, l);
}

// Eigenvectors (by decreasing eigenvalue) of the covariance matrix among the
// levels read from "RRCovMatrix<nlev><effect>.dat", or of the correlation
// matrix with element l scaled by the standard deviation of level l.
void eigenbasis(BasisSet& s, int32_t k, int32_t v) {
  const int32_t nlev = s.nlev;
  // The order of fit must equal the dimension of the covariance matrix of this effect, as each
  // function has one coefficient.
  if (s.n != model.kkfit(k)) {
    screen() << ff("PHIMATRIX: EIG - mismatch in order ?") << '\n'
             << ff("mxfit =", s.n, "  irand=", k, "  krfit =", model.kkfit(k)) << '\n';
    stoptavrin();
  }
  if (nlev >= 1000) {
    screen() << ff("too many levels for EIG RR parameterisation", nlev) << '\n';
    stoptavrin();
  }
  if (s.n > nlev) basis_impossible(s, ff("  ... EIG with", s.n, " functions: more than the", nlev,
                                         " eigenvectors of the covariance matrix among levels"));
  // The effect name becomes part of a file name, so it is checked before use. Five levels and
  // effect "anim" give "RRCovMatrix5anim.dat".
  check_name4file(model.krandom(k), "random effect");
  const std::string cname = "RRCovMatrix" + std::to_string(nlev) + rtrim(model.krandom(k)) + ".dat";
  screen() << ff(cname) << '\n';

  // One triangle with the diagonal is stored: 5 levels need 15 values.
  const int64_t nn = static_cast<int64_t>(nlev) * (nlev + 1) / 2;
  std::vector<double> a, eig, sd;
  Mat<double> V;
  alloc_or_stop("alloc hvec", [&] {
    a.assign(static_cast<size_t>(nn), 0.0);
    eig.assign(static_cast<size_t>(nlev), 0.0);
    sd.assign(static_cast<size_t>(nlev), 0.0);
    V.alloc(nlev, nlev);
  });
  {
    std::ifstream in(cname);
    if (!in.is_open()) {
      errl(1, ff("Error opening file with covariance matrix among levels"));
      errl(2, ff(" ... check file : ", quoted(cname)));
      write_errlines(1, 2, true);
    }
    int64_t got = 0;
    std::string line;
    bool bad = false;
    // Values may be spread over lines in any way; got runs on across them, and whatever follows
    // the last value needed is ignored.
    while (got < nn && !bad && read_text_line(in, line, cname, got)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      FreeReader r(line);
      while (got < nn) {
        double x = 0;
        const ReadStatus st = r.next(x);
        if (st == ReadStatus::end) {
          if (line.find('/') != std::string::npos) bad = true;
          break;
        }
        if (st != ReadStatus::ok) {
          bad = true;
          break;
        }
        a[static_cast<size_t>(got++)] = x;
      }
    }
    // Covers both a file that ends early and an item that cannot be read, since either leaves got
    // below nn.
    if (got < nn) {
      errl(1, ff("Error reading covariance matrix among levels"));
      errl(2, ff(" ... check file : ", quoted(cname)));
      errl(3, ff(" ... values needed =", nn, "  values read =", got));
      write_errlines(1, 3, true);
    }
  }
  auto A = [&](int32_t i, int32_t j) -> double& {
    // ihmssf() gives the position in the packed triangle counted from 1, while the vector starts
    // at 0. The loops below use it with i <= j.
    return a[static_cast<size_t>(ihmssf(i, j, nlev) - 1)];
  };
  double es = 0;
  int32_t ineg = 0;
  // v is the digit given after EIG: 1 decomposes the covariance matrix, 2 the correlation matrix.
  if (v == 1) {
    eigem(a.data(), eig.data(), numbers.zero, numbers.eigzer, es, nlev, &V(1, 1), nlev, ineg);
  } else if (v == 2) {
    // All standard deviations must be known before the next loop, which overwrites the diagonal
    // with 1 and divides by those of later levels as well.
    for (int32_t i = 1; i <= nlev; ++i) {
      if (A(i, i) < numbers.zero) {
        screen() << ff("Invalid variance for variable", i, A(i, i)) << '\n';
        stoptavrin();
      }
      sd[static_cast<size_t>(i - 1)] = std::sqrt(A(i, i));
    }
    // Turns covariances into correlations: variances 4 and 9 with covariance 3 give 3 / (2 * 3) =
    // 0.5.
    for (int32_t i = 1; i <= nlev; ++i) {
      A(i, i) = 1.0;
      for (int32_t m = i + 1; m <= nlev; ++m)
        A(i, m) /= sd[static_cast<size_t>(i - 1)] * sd[static_cast<size_t>(m - 1)];
    }
    eigem(a.data(), eig.data(), numbers.zero, numbers.eigzer, es, nlev, &V(1, 1), nlev, ineg);
    // Brings the eigenvectors back to the scale of the data: row l, for level l, is multiplied by
    // its standard deviation.
    for (int32_t i = 1; i <= nlev; ++i)
      for (int32_t l = 1; l <= nlev; ++l) V(l, i) *= sd[static_cast<size_t>(l - 1)];
  } else if (v == 3) {
    screen() << ff("PHIMATRIX - Eig Cholesky form") << '\n';
    tvn_notyet();
  } else {
    screen() << ff("invalid type RR EIG", v) << '\n';
    stoptavrin();
  }
  open_phifile(s, "EIG", 0);
  for (int32_t l = 1; l <= nlev; ++l) {
    for (int32_t i = 1; i <= s.n; ++i) phimat.phi(l, i, s.j) = V(l, i);
    write_philine(s, l);
  }
  close_phifile(s);
}

}  // namespace

// Replaces the control variable number in model.kkmeta by the number of a basis set, so the array
// changes its meaning and this must run once, after the matrices are matched. Matrices with the
// same variable, type and degree share a set, and each set is then evaluated.
void phimatrix() {
  const int32_t krand = numbers.krand;
  auto& pm = phimat;
  // The four rows hold control variable, type, degree and the first matrix using the set. There
  // can be no more sets than matrices.
  alloc_or_stop("all kkphi", [&] { pm.kkphi.alloc(4, std::max(krand, 0)); });
  pm.nphi = 0;
  for (int32_t k = 1; k <= krand; ++k) {
    const int32_t c = model.kkmeta(k);
    // A matrix without a control variable needs no basis and keeps its value.
    if (c <= 0) continue;
    const int32_t type = model.rrtype(k), deg = model.rrdegree(k);
    int32_t found = 0;
    // EIG sets are not shared, since their values come from a file belonging to one random effect.
    if (type != bas_eig)
      for (int32_t j = 1; j <= pm.nphi && found == 0; ++j)
        if (pm.kkphi(1, j) == c && pm.kkphi(2, j) == type && pm.kkphi(3, j) == deg) found = j;
    if (found == 0) {
      found = ++pm.nphi;
      pm.kkphi(1, found) = c;
      pm.kkphi(2, found) = type;
      pm.kkphi(3, found) = deg;
      pm.kkphi(4, found) = k;
    }
    model.kkmeta(k) = found;
  }

  // The array is sized for the largest set, so smaller ones leave unused rows and columns at zero.
  int32_t maxnlev = 0, maxfit = 0;
  for (int32_t v : levels.mm_nlev) maxnlev = std::max(maxnlev, v);
  for (int32_t v : model.mrrfit) maxfit = std::max(maxfit, v);
  alloc_or_stop("all phi", [&] {
    pm.phi.alloc(maxnlev, maxfit, pm.nphi);
    pm.llphi.alloc(maxnlev, maxfit, pm.nphi);
  });
  // Needed by the identity basis, which sets just its diagonal.
  pm.phi.fill(0.0);

  if (options.legendre) {
    numbers.mreg = 0;
    for (int32_t v : numbers.nfr) numbers.mreg = std::max(numbers.mreg, v);
    int32_t nleg = maxfit;
    bool cvleg = false;
    for (const std::string& ty : mudmap.cv_type) cvleg = cvleg || rtrim(ty) == "LEG";
    // Legendre covariables use the same coefficients and may need a higher order than the random
    // effects.
    if (cvleg) nleg = std::max(nleg, numbers.mreg + 1);
    setup_legendre(nleg);
  }

  for (int32_t j = 1; j <= pm.nphi; ++j) {
    BasisSet s;
    s.j = j;
    s.c = pm.kkphi(1, j);
    s.n = model.mrrfit(s.c);
    s.nlev = levels.mm_nlev(s.c);
    const int32_t type = pm.kkphi(2, j), d = pm.kkphi(3, j);
    std::string layout(1, '(');
    // Four functions give "(  4f14.6,i10)"; the lower limit of 1 avoids a repeat count of zero.
    layout += fmt_i(std::max(s.n, 1), 3);
    layout += "f14.6,i10)";
    s.layout = FFormat(layout);
    // These types use the name of the control variable in a file name; the constant and identity
    // bases do not.
    if (type == bas_pol || type == bas_leg || type == bas_bsp || type == bas_eig || type == bas_usr)
      check_name4file(model.rrcontrol(s.c), "control variable");
    check_formable(s, type, d);
    switch (type) {
      case bas_pol:
        powers(s);
        break;
      case bas_leg:
        legendre(s);
        break;
      case bas_bsp:
        // Tested before the splines are computed, since d also sets the number of knots.
        if (d < 0 || d > 3) stop_tag("error phi");
        bsplines(s, d);
        break;
      case bas_eig:
        eigenbasis(s, pm.kkphi(4, j), d);
        break;
      case bas_one:
        for (int32_t l = 1; l <= s.nlev; ++l)
          for (int32_t i = 1; i <= s.n; ++i) pm.phi(l, i, j) = 1.0;
        break;
      case bas_ide:
        // Level l takes column l, so there must be at least as many functions as levels. With 4
        // levels and 6 functions, columns 5 and 6 stay zero.
        if (s.nlev > s.n) {
          screen() << ff("phi mat: identity", s.n, s.c, s.nlev) << '\n';
          stoptavrin();
        }
        for (int32_t l = 1; l <= s.nlev; ++l) pm.phi(l, l, j) = 1.0;
        break;
      case bas_usr:
        open_phifile(s, "USR", 0);
        for (int32_t l = 1; l <= s.nlev; ++l) read_philine(s, l);
        break;
      default:
        stop_tag("error phi");
    }
    close_phifile(s);
  }
  // Marks the nonzero values. Both arrays were allocated with the same dimensions, so equal
  // positions in their storage are the same element.
  for (int64_t i = 0; i < pm.phi.size(); ++i) pm.llphi.vec()[static_cast<size_t>(i)] = pm.phi.vec()[static_cast<size_t>(i)] != 0.0;
}

}  // namespace tvn
