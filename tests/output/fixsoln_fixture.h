// Test set-up of the fixed-effect solutions writer: a parameter file and a
// data file are read, mapped, scanned, numbered and recoded as in a whole
// run; the test then gives the solutions (by original equation number), the
// ordering and the inverse diagonal that the solving stages would leave.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "output/allsolns.h"
#include "output/fixsoln.h"
#include "output/output.h"
#include "recode/recode_fixture.h"

namespace tvn::test {

// A level in the fixed-effect or extra-effect table.
struct Level {
  int code, nrecs;
  double mean;
  bool operator==(const Level&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const Level& l) {
    return o << "{" << l.code << ", " << l.nrecs << ", " << l.mean << "}";
  }
};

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

  // Original code, records and raw mean of each level of the table of
  // fixed effect `name` of trait t (extra effects with `extra`), read from
  // their columns.
  static std::vector<Level> levels_of(const std::string& text, int t, const std::string& name,
                                      bool extra = false) {
    const std::string head =
        (extra ? " Extra effects for trait no." : " Fixed effects for trait no.") +
        std::string(32 - 29, ' ');
    std::vector<Level> out;
    size_t p = text.find(head + std::string(t < 10 ? 2 : 1, ' ') + std::to_string(t));
    if (p == std::string::npos) return out;
    const bool se = text.find(" S.Error") != std::string::npos;
    const size_t n0 = extra ? 40 : (se ? 88 : 72), m0 = n0 + 9;
    std::istringstream in(text.substr(p));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && line.rfind(" Fixed effects", 0) != 0 &&
           line.rfind(" Extra effects", 0) != 0) {
      if (line.size() < m0 + 15 || line.substr(5, name.size() + 1) != name + " ") continue;
      if (line.substr(19, 14).find_first_not_of(' ') == std::string::npos) continue;  // average
      out.push_back({std::stoi(line.substr(19, 14)), std::stoi(line.substr(n0, 9)),
                     std::stod(line.substr(m0, 15))});
    }
    return out;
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

// Two traits, one per record "trait y herd age", the mean fitted for
// trait 2; both traits use the herd codes 1 and 2.
inline const std::string kTwoPar =
    "ANALYSIS MUV 2\nDATA data.dat\n"
    " TR1 trait\n TR1 y1\n TR1 herd 5\n TR1 age\n TR2 trait\n TR2 y2\n TR2 herd 5\n TR2 age\nEND\n"
    "MODEL\n FIX herd\n COV age(1)\n MEAN 2\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
    "VAR residual 2\n 1.0 0.1\n 1.0\n";
inline const std::string kTwoData =
    "1 12 1 3\n2 -9 1 3\n1 14 2 5\n2 20 2 5\n2 22 1 4\n1 10 2 1\n2 18 2 3\n";

// The same model for both traits, one record "y1 y2 herd age" holding both.
inline const std::string kEqualPar =
    "ANALYSIS MUV 2\nDATA data.dat\n y1\n y2\n herd 5\n age\nEND\n"
    "MODEL EQ\n FIX herd\n COV age(1)\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
    "VAR residual 2\n 1.0 0.1\n 1.0\n";
inline const std::string kEqualData = "10 20 1 2\n12 -9 1 3\n-9 30 2 4\n14 34 2 5\n";

}  // namespace tvn::test
