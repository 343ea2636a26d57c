// Test set-up of the fixed-effect solutions writer: a parameter file and a
// data file are read, mapped, scanned, numbered and recoded as in a whole
// run; the test then gives the solutions (by original equation number), the
// ordering and the inverse diagonal that the solving stages would leave.
#pragma once

#include <string>
#include <vector>

#include "output/allsolns.h"
#include "output/fixsoln.h"
#include "output/output.h"
#include "recode/recode_fixture.h"

namespace tvn::test {

class FixSolnTest : public RecodeTest {
 protected:
  void TearDown() override {
    close_allsolns();
    RecodeTest::TearDown();
  }

  // Read, mapped, scanned, numbered and recoded.
  void set_up(const std::string& par, const std::string& data) {
    prepare(par, data);
    number_and_recode();
    clear_screen();
  }

  // Solutions of the original equations 1..n (sol[e - 1]); the system holds
  // them in reverse order, the equations in `removed` left out. With
  // variances the inverse diagonal is given as well.
  void set_solutions(const std::vector<double>& sol, const std::vector<double>& var = {},
                     const std::vector<int>& removed = {}) {
    const int n = static_cast<int>(sol.size());
    orders.ieqnew.alloc(n);
    solutions.solsave.alloc_b(Bounds{0, n});
    solutions.solerrs.alloc(n);
    for (int e = 1; e <= n; ++e) {
      bool out = false;
      for (int r : removed) out = out || r == e;
      const int p = n + 1 - e;
      orders.ieqnew(e) = out ? 0 : p;
      // a left-out equation's slot holds a value the writer must not show
      solutions.solsave(p) = out ? 999.0 : sol[static_cast<size_t>(e - 1)];
      if (!var.empty()) solutions.solerrs(p) = out ? 999.0 : var[static_cast<size_t>(e - 1)];
    }
    solutions.solserrors = !var.empty();
  }

  // The lines from the first one beginning with `from` up to the trailer.
  static std::string body(const std::string& text, const std::string& from) {
    const size_t a = text.find(from);
    const size_t b = text.find("\n  \n **  marks");
    if (a == std::string::npos || b == std::string::npos || b < a) return "<no body>\n" + text;
    return text.substr(a, b - a + 1);
  }
};

// One trait, records "y herd age pen": herd codes 1, 2, 5 (levels 1..3),
// age 2..5, pen an extra effect; the record with y = -9 is missing.
inline const std::string kOnePar =
    "ANALYSIS UNI\nDATA data.dat\n y\n herd 10\n age\n pen 10\nEND\n"
    "MODEL\n FIX herd\n COV age(1)\n EXT pen\n TR y -9\nEND\nVAR residual 1\n 1.0\n";
inline const std::string kOneData =
    "10 1 2 7\n12 1 3 7\n14 2 3 8\n9 5 4 7\n-9 5 2 8\n20 2 4 8\n16 2 5 8\n";
// Equations: 1 age, 2..4 herd 1, 2, 5.

}  // namespace tvn::test
