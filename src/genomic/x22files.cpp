// Files of the dense genotyped-block matrices (G, A22, their inverses, the
// APY approximations) and their inversion in place.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/blasthreads.h"
#include "common/extlibs.h"
#include "common/hhinverse.h"
#include "common/labels.h"
#include "common/messages.h"
#include "common/pivots.h"
#include "common/options.h"
#include "common/recfile.h"
#include "common/singlestep.h"
#include "common/units.h"
#include "genomic/genomic.h"

namespace tvn {

namespace {

int32_t order_of(const Mat<double>& x, std::string_view what) {
  // Callers index the matrix with a single order n, so a rectangular or missing one stops here
  // before an element is touched.
  if (!x.allocated() || x.extent(1) != x.extent(2)) {
    errl(1, ff(what, ": the matrix is not allocated or not square"));
    write_errlines(1, 1, true);
  }
  return static_cast<int32_t>(x.extent(1));
}

// The upper triangle of x to fname; the animal numbers when singlestep.jeqkk
// is allocated. The file is written beside its name and renamed when whole.
void write_upper(Mat<double>& x, bool binary, int64_t& nnz, const std::string& fname) {
  const int32_t n = order_of(x, "write_x22");
  // Only the lower triangle of x has to be valid on entry. The upper one is overwritten from it,
  // so the caller's matrix changes even though this is a write routine.
  mirror_lower(x);
  const Vec<int32_t>& jeq = singlestep.jeqkk;
  const bool ids = jeq.allocated();
  if (ids && jeq.size() < n) {
    errl(1, ff("write_x22: animal numbers for", jeq.size(), " of the", n, " genotyped animals"));
    write_errlines(1, 1, true);
  }
  const double zero = hhinverse.zero_h22;
  nnz = 0;
  if (binary) {
    RecWriter w(fname, RecWriter::Mode::whole);
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= j; ++i) {
        const double v = x(i, j);
        // The comparison is strict: with a limit of 0 every element is written, exact zeros
        // included. nnz counts the elements written.
        if (std::fabs(v) < zero) continue;
        if (ids) w.put(i, j, v, jeq(j), jeq(i));
        else w.put(i, j, v);
        ++nnz;
      }
    w.close();
  } else {
    TextOut out;
    out.open(fname, OutMode::whole);
    for (int32_t j = 1; j <= n; ++j)
      for (int32_t i = 1; i <= j; ++i) {
        const double v = x(i, j);
        if (std::fabs(v) < zero) continue;
        out << (ids ? ff(j, i, v, jeq(j), jeq(i)) : ff(i, j, v)) << '\n';
        ++nnz;
      }
    out.close();
  }
  errl(1, ff("File ", dq(fname), " written out:") + x22_count(nnz) + " non-zero elements (halfstored)");
  write_errlines(1, 1, false);
}

}  // namespace

std::string x22_count(int64_t n) {
  // Pads to 12 places on the left, so 1234 gets eight blanks; a longer number is kept whole.
  const std::string s = std::to_string(n);
  return std::string(s.size() < 12 ? 12 - s.size() : 0, ' ') + s;
}

std::string x22_filename(std::string_view name, int namelen, bool binary) {
  // The stem follows from the first letter, with "a3" tested before the plain 'a' that would
  // otherwise catch it. The length 6 marks an inverse: "a22inv" with 6 gives A22Inv.dat as text,
  // "g22" with 3 gives GRM.BIN as binary. An empty name falls through to X22.
  const char c = name.empty() ? ' ' : name[0];
  std::string stem = c == 'g'                            ? "GRM"
                     : name.substr(0, 2) == "a3"         ? "A33"
                     : c == 'a'                          ? "A22"
                     : c == 'h'                          ? "H22"
                     : c == 'p'                          ? "APY"
                     : c == 'q'                          ? "GPY"
                                                         : "X22";
  if (namelen == 6) stem += "Inv";
  return stem + (binary ? ".BIN" : ".dat");
}

void write_x22(Mat<double>& x, int namelen, std::string_view name, bool binary, int64_t& nnz,
               std::string& fname) {
  fname = x22_filename(name, namelen, binary);
  write_upper(x, binary, nnz, fname);
}

void write_xx22(Mat<double>& x, int namelen, std::string_view name, bool binary, int64_t& nnz,
                std::string& fname) {
  // Here the name itself, cut to six characters, becomes the file name, without the translation to
  // a stem done by x22_filename.
  fname = std::string(name.substr(0, 6)) + (binary ? ".BIN" : ".dat");
  write_upper(x, binary, nnz, fname);
}

namespace {

// What a singular genotyped-block matrix is, why it may be so and what to
// change, for the stop of potrf_checked.
void singular_lines(char what, bool core) {
  const hhinverse_t& h = hhinverse;
  if (what == 'g') {
    errl(1, core ? ff("The APY core block of G (genomic relationships of the core animals)")
                 : ff("G (the genomic relationship matrix, after its modifications)"));
    if (h.hepsil == 0 && h.hlambda >= 1)
      errl(3, ff("... with HINV EPSILON 0 and lambda 1 nothing is added to G, whose centred counts give it a rank"
                 " below the number of genotyped animals"));
    else
      errl(3, ff("... the genotypes of two animals may be (nearly) identical, or the markers too few; epsilon =",
                 h.hepsil, " lambda =", h.hlambda));
    errl(4, core ? ff("... set HINV EPSILON above 0 (0.01 is usual), HINV LAMBDA below 1 or another APY core")
                 : ff("... set HINV EPSILON above 0 (0.01 is usual), HINV LAMBDA below 1 or an APY form (HINV APY)"));
  } else {
    errl(1, core ? ff("The APY core block of A22 (pedigree relationships of the core animals)")
                 : ff("A22 (the pedigree relationships of the genotyped animals)"));
    errl(3, ff("... two genotyped animals may be one and the same (clones, duplicated pedigree entries)"));
    errl(4, ff("... check the pedigree and the genotyped animals"));
  }
}

}  // namespace

void potrf_checked(double* a, int32_t n, char what, bool core, std::string_view label) {
  if (n < 1) return;
  std::vector<double> d(static_cast<size_t>(n));
  const int64_t ld = n;
  // The diagonal is saved because the factorisation overwrites it, and the pivot test further down
  // compares each pivot with its original element.
  for (int64_t i = 0; i < n; ++i) d[static_cast<size_t>(i)] = a[i + i * ld];
  const int info = potrf_tiled(n, a, ld);
  if (info != 0) {
    // what the matrix is and what to set, then LAPACK's report and the stop
    singular_lines(what, core);
    errl(2, ff("... is not positive definite: its Cholesky factorisation fails at pivot", info, " of", n));
    // These lines are written without stopping so that the LAPACK report can still follow them.
    write_errlines(1, 4, false);
    lapack_rank(info, static_cast<int>(label.size()), label, 6, "DPOTRF", false);
    return;
  }
  // a pivot at rounding level of its diagonal element: singular to working
  // precision, the inverse of the factor would be made of roundings
  const double tol = pivot_tolerance(n);
  for (int64_t i = 0; i < n; ++i) {
    // The square of l is what remains of the diagonal element once the earlier columns are taken
    // out. For two nearly identical animals almost nothing remains, although the factorisation
    // itself may still succeed. Pivots are reported counting from 1.
    const double l = a[i + i * ld], di = d[static_cast<size_t>(i)];
    if (pivot_safe(l, di, tol)) continue;
    singular_lines(what, core);
    errl(2, ff("... is singular to working precision: pivot", static_cast<int32_t>(i + 1), " of", n, " is",
               pivot_relative(l, di), " times its diagonal element (limit", tol, ")"));
    write_errlines(1, 4, true);
  }
}

void invrt_x22(Mat<double>& x, int namelen, std::string_view name, double& logdet) {
  // An empty matrix returns with logdet 0 and is not an error.
  logdet = 0;
  const std::string nm(name.substr(0, static_cast<size_t>(std::max(namelen, 0))));
  const std::string label = rtrim(padto("invrt_x22: " + nm, 20));
  const int32_t n = order_of(x, label);
  if (n == 0) return;
  // The first letter of the name selects the wording of a failure: 'g' gets the advice for G,
  // anything else that for A22.
  potrf_checked(x.data(), n, nm.empty() ? ' ' : nm[0], false, label);
  for (int32_t i = 1; i <= n; ++i) {
    const double d = x(i, i);
    if (!(d > 0)) {
      screen() << padto(label, 20) << nm << " log det" << '\n';
      stoptavrin();
    }
    // The determinant is the squared product of the factor's diagonal: entries 2 and 3 give 2 (log
    // 2 + log 3) = log 36. This has to be summed before potri_tiled replaces the factor by the
    // inverse.
    logdet += 2 * std::log(d);
  }
  // the factor's diagonal is positive: the inverse exists
  potri_tiled(n, x.data(), n);
  errorlines.errmsg = "End: inverting " + nm;
  timing(options.details);
}

namespace {

// Copies one triangle of a square matrix into the other: column blocks of
// the upper triangle from the rows below them (from_lower), or the reverse.
void mirror(Mat<double>& x, bool from_lower) {
  // Works in blocks of 256 so that the two triangles, one read along columns and the other along
  // rows, stay within the cache. For n = 600 the column blocks start at 0, 256 and 512, and the
  // last has 88 columns.
  const int64_t n = x.extent(1);
  double* a = x.data();
  constexpr int64_t b = 256;
#pragma omp parallel for schedule(dynamic, 1)
  // Each thread writes only the columns, or in the reverse direction the rows, of its own block
  // and reads from the other triangle, which nobody writes. Later blocks have more rows to visit,
  // hence the dynamic schedule.
  for (int64_t jb = 0; jb < n; jb += b) {
    const int64_t je = std::min(n, jb + b);
    for (int64_t ib = 0; ib < je; ib += b) {
      const int64_t ie = std::min(je, ib + b);
      for (int64_t j = jb; j < je; ++j)
        for (int64_t i = ib; i < std::min(ie, j); ++i) {
          if (from_lower) a[i + j * n] = a[j + i * n];
          else a[j + i * n] = a[i + j * n];
        }
    }
  }
}

}  // namespace

// The lower triangle is the source; whatever stood in the upper one is lost.
void mirror_lower(Mat<double>& x) { mirror(x, true); }

// The reverse direction: the upper triangle is kept and the lower one overwritten.
void mirror_upper(Mat<double>& x) { mirror(x, false); }

}  // namespace tvn
