// Test set-up of the ordering stage: a parameter file, a data file and a
// pedigree are taken through the set-up of a whole run (model map, pedigree,
// first data pass, relationship inverse, equation numbers, recoded data,
// parameter vector) in the test's directory; the stages of the ordering are
// then called by the tests.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/mmequations.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/orders.h"
#include "common/runoptions.h"
#include "common/sparse.h"
#include "covariance/covariance.h"
#include "data/data.h"
#include "ordering/ordering.h"
#include "parfile/parfile.h"
#include "pedigree/pedigree.h"
#include "recode/recode.h"
#include "relinv/relinv.h"
#include "support/frontend.h"
#include "support/tvn_test.h"

namespace tvn::test {

// Two traits, herd and pen of 3 levels each, pen 3 holding exactly the
// records of herd 3, an animal model on 12 animals. Equations: herd 1-3 and
// pen 4-6 of trait 1, 7-9 and 10-12 of trait 2, animal 13-36 (two per
// animal); the first pen level of each trait is zeroed by the numbering.
inline const char* const kHerdPenPar =
    "ANALYSIS MUV 2\nPEDS ped.dat\nDATA data.dat\n"
    "  TR1 trait\n  TR1 wt\n  TR1 animal\n  TR1 herd 5\n  TR1 pen 5\n"
    "  TR2 trait\n  TR2 ht\n  TR2 animal\n  TR2 herd 5\n  TR2 pen 5\nEND\n"
    "MODEL\n  FIX herd\n  FIX pen\n  RAN animal NRM\n  TR wt 1 -9\n  TR ht 2 -9\nEND\n"
    "VAR residual 2\n  40.0  5.0\n  30.0\nVAR animal 2\n  20.0 4.0\n  15.0\n";

inline std::string herd_pen_data() {
  const int recs[][3] = {{4, 1, 1}, {5, 1, 2}, {6, 1, 1}, {7, 2, 2}, {8, 2, 1},
                         {9, 2, 2}, {10, 3, 3}, {11, 3, 3}, {12, 1, 2}};
  std::string s;
  int k = 0;
  for (const auto& r : recs) {
    ++k;
    s += "1 " + std::to_string(110 + 3 * k) + ".5 " + std::to_string(r[0]) + " " + std::to_string(r[1]) + " " +
         std::to_string(r[2]) + "\n";
    s += "2 " + std::to_string(80 - k) + ".25 " + std::to_string(r[0]) + " " + std::to_string(r[1]) + " " +
         std::to_string(r[2]) + "\n";
  }
  return s;
}

inline const char* const kHerdPenPed =
    "1 0 0\n2 0 0\n3 0 0\n4 1 3\n5 1 3\n6 2 3\n7 1 0\n8 2 0\n9 1 3\n10 2 3\n11 1 0\n12 2 0\n";

class OrderSetupTest : public TvnTest {
 protected:
  // The set-up of a whole run up to the least-squares check.
  // incore: the recoded data held in memory.
  void prepare(const std::string& par = kHerdPenPar, const std::string& data = herd_pen_data(),
               const std::string& ped = kHerdPenPed, bool incore = false) {
    write_file(dir() / "tavrin.par", par);
    write_file(dir() / "data.dat", data);
    write_file(dir() / "ped.dat", ped);
    set_up_to_inverses([&] {
      if (incore) options.dat_incore = true;
    });
    equation_nos();
    data_recode();
    covs2parvec(true);
  }
  std::vector<int32_t> zero_list() const {
    std::vector<int32_t> z;
    for (int32_t i = 1; i <= mmequations.nzero; ++i) z.push_back(mmequations.ieqzero(i));
    return z;
  }
};

}  // namespace tvn::test
