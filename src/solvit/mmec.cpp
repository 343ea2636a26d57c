// The listing of the assembled coefficient matrix of an iterative BLUP run:
// "MMECoeffMatrix.dat", one non-zero element of the lower triangle a line,
// row by row.
#include <algorithm>
#include <string>

#include "common/filenames.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/units.h"
#include "solvit/solvit.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {
// Turns the compacted lower triangle into text, labelling rows and columns by inverting
// orders.ieqnew. The short overload lists the shared px_lnklst; both return the number of lines
// written.
constexpr int coeff_unit = 11;
}

int64_t write_mme_c(int32_t n, const px_lnklst_t& A) {
  Vec<int32_t> old;
  alloc_or_stop("ieqold", [&] { old.alloc(std::max(n, 1)); });
  old.fill(0);
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t e = orders.ieqnew(i);
    // If ieqnew(5) is 2, old(2) becomes 5 and row 2 is listed as 5. A position that no equation
    // maps to keeps 0.
    if (e >= 1 && e <= n) old(e) = i;
    if (e != i) screen() << ff("ieq", i, e) << '\n';
  }
  const std::string file = rtrim(filenames.coeffmatfile);
  unit_open(coeff_unit, file, false);
  if (options.verbose) screen() << ff("\"", file, "\"", " opened") << '\n';
  std::ostream& o = unit(coeff_unit);
  int64_t count = 0;
  for (int32_t i = 1; i <= n; ++i) {
    for (int64_t p = A.jfirst(i); p < A.jfirst(i + 1); ++p) {
      if (A.zhz(p) == 0.0) continue;
      // Renumbering can put the larger number second: stored row 3, column 2 with old(3) = 1 and
      // old(2) = 4 prints as 1 4.
      o << ff(old(i), old(A.jvcol(p)), A.zhz(p)) << '\n';
      ++count;
    }
    // A zero diagonal also skips the progress message for its row.
    if (A.zdia(i) == 0.0) continue;
    o << ff(old(i), old(i), A.zdia(i)) << '\n';
    ++count;
    if (options.verbose && i % 25000 == 0) screen() << ff("MMEOUT at row", i, " NNZ so far", count) << '\n';
  }
  unit_close(coeff_unit);
  if (options.verbose)
    screen() << ff("Non-zero elements of coefficient matrix written to file: ", "\"", file, "\"") << '\n';
  screen() << ff("No. of elements in coefficient matrix =", count) << '\n';
  return count;
}

int64_t write_mme_c(int32_t n) { return write_mme_c(n, px_lnklst); }

}  // namespace tvn
