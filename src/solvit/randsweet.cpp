// The random-effect solution files of the factor-analytic pair variant of
// the iterative BLUP run: the two effects of each pair, numbered level by
// level together, written side by side with the identities and inbreeding
// of the first effect's pedigree; then one file for each unpaired effect
// (a pedigree effect with the identities and inbreeding of its animals).
// No standard errors exist; the outlier columns, when asked for, hold 0.
#include <algorithm>
#include <string>

#include "common/freefmt.h"
#include "common/levels.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/pedigreelist.h"
#include "common/solutions.h"
#include "common/units.h"
#include "output/allsolns.h"
#include "output/randsoln.h"
#include "solvit/solvit.h"
#include "solvers/solvers.h"

namespace tvn {

namespace {

constexpr int second_unit = 2;
const std::string marker = "   ";

// The solution of running equation j and whether it counts as zero.
double solution_of(int32_t j, bool& zero) {
  const auto& m = orders.ieqnew;
  const int32_t e = j >= m.lbound() && j <= m.ubound() ? m(j) : 0;
  const double s = e >= 1 ? solutions.solsave(e) : 0.0;
  zero = e < 1 || s == 0.0;
  return s;
}

void open_file(int u, int32_t k) { unit_open(u, "RnSoln_" + rtrim(model.krandom(k)) + ".dat", false); }

void line(int u, int32_t k, int32_t level, int32_t id, int32_t coef, int32_t j, double sol, double F) {
  unit(u) << sol_line(u, level, id, coef, j, k, sol, F, 0.0, 0.0, 0.0, marker) << '\n';
}

void summary(int32_t k, int64_t zeros) {
  screen() << fmt_i(k, 4) << "  " << padto(model.krandom(k), 20)
           << fmt_i(static_cast<int64_t>(levels.rn_nlev(k)) * model.krfit(k), 8) << "  "
           << "zero soln.s" << fmt_i(zeros, 8) << '\n';
}

}  // namespace

void write_randsweet() {
  if (options.pedigrees && !options.siremodel) get_inbreed();
  const int32_t kr = numbers.krand, npair = numbers.isweet;
  for (int32_t l = 1; l <= 2 * npair - 1 && l + 1 <= kr; l += 2) {
    open_file(rnsoln_unit, l);
    open_file(second_unit, l + 1);
    int64_t z1 = 0, z2 = 0;
    int32_t j = mudmap.rn_start(l);
    const int32_t p = pedigreelist.iranno(l);
    for (int32_t O = 1; O <= levels.rn_nlev(l); ++O) {
      const int32_t d = pedigreelist.idwec(O, p);
      const double F = options.siremodel ? 0.0 : nnrminverse.inbreed(O, p);
      bool zero = false;
      for (int32_t k = 1; k <= model.krfit(l); ++k) {
        const double s = solution_of(++j, zero);
        z1 += zero;
        // the first effect's lines also go to the "AllSolutions" files
        write_sol(rnsoln_unit, O, d, k, orders.ieqnew(j), l, s, F, 0.0, 0.0, 0.0, marker);
      }
      for (int32_t k = 1; k <= model.krfit(l + 1); ++k) {
        const double s = solution_of(++j, zero);
        z2 += zero;
        line(second_unit, l + 1, O, d, k, orders.ieqnew(j), s, F);
      }
    }
    summary(l, z1);
    summary(l + 1, z2);
    unit_close(rnsoln_unit);
    unit_close(second_unit);
  }
  for (int32_t i = 2 * npair + 1; i <= kr; ++i) {
    open_file(rnsoln_unit, i);
    int64_t z = 0;
    int32_t j = mudmap.rn_start(i);
    // the levels of a pedigree effect are the animals of its pedigree
    const std::string code = rtrim(model.kovrnd(i)).substr(0, 3);
    const bool ped = code == "NRM" || code == "SEX";
    const int32_t p = ped ? pedigreelist.iranno(i) : 0;
    for (int32_t O = 1; O <= levels.rn_nlev(i); ++O) {
      const int32_t d = ped ? pedigreelist.idwec(O, p) : levels.rn_codes(O, i);
      const double F = ped && !options.siremodel ? nnrminverse.inbreed(O, p) : 0.0;
      bool zero = false;
      for (int32_t k = 1; k <= model.krfit(i); ++k) {
        const double s = solution_of(++j, zero);
        z += zero;
        line(rnsoln_unit, i, O, d, k, orders.ieqnew(j), s, F);
      }
    }
    summary(i, z);
    unit_close(rnsoln_unit);
  }
  if (options.pymix_out) close_allsolns();
}

}  // namespace tvn
