// The A22-only run ("--hinv" with "A22ONLY"): by Colleau's method and from
// the NRM inverse, text and binary files of A22 and its inverse equal to the
// dense matrices of the pedigree, the section of "SumPedigree.out", and an
// unknown method.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/dense_reml.h"
#include "support/run_tavrin.h"
#include "e2e/x22_files.h"

namespace {

using tvn::test::Dense;
using tvn::test::RunDir;
using tvn::test::RunResult;
using tvn::test::expect_near;
using tvn::test::read_upper;

// The pedigree of the fixture (running numbers) and its genotyped animals.
const std::vector<int> sires = {0, 0, 0, 1, 1, 3, 5, 6, 8, 6};
// Entry i holds the parents of animal i + 1, with 0 for an unknown parent: animal 9 has sire 8 and
// dam 2. Parents come before their progeny.
const std::vector<int> dams = {0, 0, 0, 2, 2, 4, 4, 7, 2, 0};
const std::vector<int> genotyped = {2, 4, 6, 7, 9};

// Picks the genotyped rows and columns out of the full relationship matrix, so relationships
// through ungenotyped ancestors still count. Dense counts from 1 and the vector from 0: b(1, 2) is
// a(2, 4) = 0.5, dam and son.
Dense a22() {
  const Dense a = tvn::test::dense_nrm(sires, dams);
  const int n = static_cast<int>(genotyped.size());
  Dense b(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) b(i + 1, j + 1) = a(genotyped[i], genotyped[j]);
  return b;
}

// Both matrices are requested, and BIN is given on each OUT line, so one flag switches the format
// of the two files together.
std::string par(const std::string& method, bool binary) {
  const std::string bin = binary ? " BIN" : "";
  return "# A22 and its inverse alone\nPEDS ped.dat\nSPECIAL\n  HINV A22ONLY\n  HINV A22 " + method +
         "\n  HINV OUT A22" + bin + "\n  HINV OUT A22INV" + bin + "\nEND\n";
}

TEST(A22OnlyRun, BothMethodsWriteTheDenseMatricesAndTheSummary) {
  // The inverse is taken of the 5 x 5 block itself; the same block cut from the inverse of the
  // full matrix would be a different matrix.
  const Dense a = a22(), ainv = spd_inverse(a22());
  for (const std::string method : {"COLLEAU", "INDIREC"})
    for (const bool binary : {false, true}) {
      // A new directory for each combination keeps the output of one method or format from
      // standing in for that of the next.
      RunDir d(TVN_FIXTURES, "a22_only");
      d.write("tavrin.par", par(method, binary));
      const RunResult r = d.run(TAVRIN_EXE, {"--hinv"});
      const std::string what = method + (binary ? " binary" : " text");
      ASSERT_EQ(r.status, 0) << what << "\n" << r.out;
      EXPECT_NE(r.out.find(" GET A22 only\n"), std::string::npos);
      const std::string ext = binary ? ".BIN" : ".dat";
      expect_near(read_upper(r, "A22" + ext, binary, 5), a, what);
      expect_near(read_upper(r, "A22Inv" + ext, binary, 5), ainv, what);
      // Counts refer to one triangle: 5 * 6 / 2 = 15 elements, none zero in A22. The inverse has
      // 14, because animals 4 and 9 are independent given 2, 6 and 7, through which all descent
      // from 4 to 9 passes.
      tvn::test::expect_in_order(
          r.file("SumPedigree.out"),
          {"\n\n Module HINVERSE: Wrote out file(s) with A22/A22-inverse only\n",
           "  ... mode of calculation                          = " + method + "\n",
           " No. of animals (total)                            =           10\n",
           " No. of genotyped animals                          =            5\n",
           " No. of non-zero elements in A22                   =           15\n",
           " No. of non-zero elements in inverse of A22        =           14\n",
           " Output file with A22                              = A22" + ext + "\n",
           " Output file with inverse of A22                   = A22Inv" + ext + "\n", "= end of file ="});
    }
}

// INDIREC is requested but without any OUT line for the inverse, and the summary must still name
// COLLEAU.
TEST(A22OnlyRun, OnlyA22AskedForIsComputedByColleausMethod) {
  RunDir d(TVN_FIXTURES, "a22_only");
  d.write("tavrin.par", "PEDS ped.dat\nSPECIAL\n  HINV A22ONLY\n  HINV A22 INDIREC\nEND\n");
  const RunResult r = d.run(TAVRIN_EXE, {"--hinv"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.file("SumPedigree.out").find("= COLLEAU\n"), std::string::npos);
  // This phrase occurs in both the count line and the file line of the inverse, so its absence
  // rules out either.
  EXPECT_EQ(r.file("SumPedigree.out").find("inverse of A22"), std::string::npos);
  EXPECT_FALSE(r.has("A22Inv.dat"));
  expect_near(read_upper(r, "A22.dat", false, 5), a22(), "A22");
}

// The full matrix is expected despite APY3, which the run's message calls MISZTA3; a22() is
// therefore the reference here too.
TEST(A22OnlyRun, AnAPYFormIsNotUsedAndA22IsWrittenInFull) {
  RunDir d(TVN_FIXTURES, "a22_only");
  d.write("tavrin.par", "PEDS ped.dat\nSPECIAL\n  HINV A22ONLY\n  HINV APY3\nEND\n");
  const RunResult r = d.run(TAVRIN_EXE, {"--hinv"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(" A22-only run: APY form MISZTA3 not used - A22 is written in full\n"), std::string::npos)
      << r.out;
  expect_near(read_upper(r, "A22.dat", false, 5), a22(), "A22");
}

}  // namespace
