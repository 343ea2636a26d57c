// Fixture of the tests of the option blocks: parameter files read with the
// minimal-file rules (no data block needed) unless a test asks otherwise.
#pragma once

#include <string>

#include "parfile/parfile.h"
#include "support/tvn_test.h"

namespace tvn::test {

// Two traits: herd, two covariables (wean for trait 1 only), animal (NRM)
// with identity starting values, dam (trait 2 only).
inline const std::string kMuv =
    "ANALYSIS MUV 2\n"
    "PEDS ped.dat\n"
    "MODEL\n"
    " FIX herd\n"
    " COV age(1,POL)\n"
    " COV wean(1,POL) 1\n"
    " RAN animal NRM\n"
    " RAN dam IDE 2\n"
    " TR wt 1 -9\n"
    " TR ht 2 0\n"
    "END\n"
    "VAR residual 2\n"
    " 10.0 2.0 20.0\n"
    "VAR animal 2\n"
    " 1.0 0.0 1.0\n"
    "VAR dam 1\n"
    " 2.5\n";

// One trait, three covariables (snp1, snp2, age) and a genomic effect.
inline const std::string kUni =
    "ANALYSIS UNI\n"
    "MODEL\n"
    " FIX herd\n"
    " COV snp1(1,POL)\n"
    " COV snp2(1,POL)\n"
    " COV age(1,POL)\n"
    " RAN animal GIN\n"
    " RAN pe IDE\n"
    " TR wt\n"
    "END\n"
    "VAR residual 1\n"
    " 10.0\n"
    "VAR animal 1\n"
    " 5.0\n"
    "VAR pe 1\n"
    " 1.0\n";

// A SPECIAL block of the given lines.
inline std::string special(const std::string& lines) { return "SPECIAL\n" + lines + "END\n"; }

class ParRun : public TvnTest {
 protected:
  void SetUp() override {
    TvnTest::SetUp();
    options.minpar = true;
  }
  void run_par(const std::string& text) {
    write_file(dir() / "tavrin.par", text);
    write_file(dir() / "ped.dat", "1 0 0\n");
    read_parfile();
  }
  bool shown(const std::string& s) const { return screen_text().find(s) != std::string::npos; }
};

}  // namespace tvn::test
