// The H-inverse run against the dense H-inverse of the same pedigree and
// counts, across the centring, the blend with A22 and the routes to A22
// and its inverse; matrices that cannot be inverted stop the run naming
// them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/hinv_dense.h"
#include "e2e/x22_files.h"
#include "support/run_tavrin.h"

namespace {

using tvn::test::Dense;
using tvn::test::GenoFixture;
using tvn::test::HinvForm;
using tvn::test::RunDir;
using tvn::test::RunResult;

struct Route {
  const char* name;
  const char* lines;  // HINV lines of the route
  bool apy_g, apy_a22;
};

const Route routes[] = {
    {"COLLEAU", "  HINV A22 COLLEAU\n", false, false},
    {"INDIREC", "  HINV A22 INDIREC\n", false, false},
    {"APY", "  HINV APY\n", true, false},
    {"APY4", "  HINV APY4\n", true, true},
};

std::string hinv_par(const std::string& lines, int nsnp) {
  return "PEDS ped.dat\nSPECIAL\n  HINV SNPS " + std::to_string(nsnp) + "\n  HINV OUT GIN animal\n" + lines + "END\n";
}

// Every centring, lambda and route: the written H-inverse is the dense one,
// and A22-inverse, when asked for, is on file.
TEST(HinverseForms, EveryCentringBlendAndRouteGivesTheDenseHInverse) {
  const GenoFixture f = tvn::test::geno_fixture();
  const Dense ai22 = tvn::test::spd_inverse(tvn::test::a22_of(f, tvn::test::dense_nrm(f.sire, f.dam)));
  for (const char* centre : {"FREQ", "BASE"})
    for (const double lambda : {1.0, 0.9})
      for (const Route& route : routes) {
        const std::string what = std::string(centre) + " lambda " + std::to_string(lambda) + " " + route.name;
        SCOPED_TRACE(what);
        RunDir d;
        tvn::test::write_geno_inputs(d, f, route.apy_g);
        std::string lines = std::string("  HINV CENTER ") + centre + "\n" + route.lines;
        if (lambda != 1) lines += "  HINV LAMBDA " + std::to_string(lambda) + "\n";
        const bool a22inv_file = !route.apy_a22;
        if (a22inv_file) lines += "  HINV OUT A22INV\n";
        d.write("tavrin.par", hinv_par(lines, f.nsnp()));
        const RunResult r = d.run(TAVRIN_EXE, {"--hinv"});
        ASSERT_EQ(r.status, 0) << r.out;
        HinvForm h;
        h.base = std::string(centre) == "BASE";
        h.lambda = lambda;
        h.apy_g = route.apy_g;
        h.apy_a22 = route.apy_a22;
        const Dense want = tvn::test::dense_hinverse(f, h);
        const Dense got = tvn::test::read_gin(r, "animal", f.nanim());
        EXPECT_LT(tvn::test::max_abs_diff(got, want), 1e-9);
        if (route.apy_a22) {
          // A22's extremes of the pairs of two non-core animals only where its
          // full matrix was formed (for the base frequencies)
          const std::string sum = r.file("SumPedigree.out");
          EXPECT_NE(sum.find("Mean of off-diagonal elements in A22"), std::string::npos) << sum;
          EXPECT_EQ(sum.find("... minimum & maximum (off-diagonal elements)") != std::string::npos, h.base) << sum;
        }
        EXPECT_TRUE(!a22inv_file || r.has("A22Inv.dat")) << "A22Inv.dat";
        if (a22inv_file && r.has("A22Inv.dat")) {
          tvn::test::expect_near(tvn::test::read_x22_text(r, "A22Inv.dat", f.n2()), ai22, what, 1e-9);
        }
      }
}

RunResult hinv_run(const RunDir& d, const GenoFixture& f, const std::string& lines, bool core = false) {
  tvn::test::write_geno_inputs(d, f, core);
  d.write("tavrin.par", hinv_par(lines, f.nsnp()));
  return d.run(TAVRIN_EXE, {"--hinv"});
}

// Nothing added to G whose centred counts leave it of rank n - 1: the run
// stops before any H-inverse is written, naming G and what to set.
TEST(HinverseForms, ASingularGStopsNamingItAndWhatToSet) {
  const GenoFixture f = tvn::test::geno_fixture();
  for (const char* route : {"  HINV A22 COLLEAU\n", "  HINV A22 INDIREC\n"}) {
    SCOPED_TRACE(route);
    RunDir d;
    const RunResult r = hinv_run(d, f, std::string("  HINV EPSILON 0\n") + route);
    EXPECT_EQ(r.status, 1) << r.out;
    // singular to rounding: the factorisation fails or leaves a pivot of roundings
    const std::vector<std::string> lines = {" G (the genomic relationship matrix, after its modifications)",
                                            " ... is ", " pivot", "HINV EPSILON 0 and lambda 1",
                                            "set HINV EPSILON above 0 (0.01 is usual), HINV LAMBDA below 1 or an APY form"};
    tvn::test::expect_in_order(r.out, lines);
    tvn::test::expect_in_order(r.log(), lines);
    EXPECT_FALSE(r.has("animal.gin"));
  }
  // blended with A22 it is not singular: the dense H-inverse
  RunDir d;
  const RunResult r = hinv_run(d, f, "  HINV EPSILON 0\n  HINV LAMBDA 0.95\n");
  ASSERT_EQ(r.status, 0) << r.out;
  HinvForm h;
  h.eps = 0;
  h.lambda = 0.95;
  EXPECT_LT(tvn::test::max_abs_diff(tvn::test::read_gin(r, "animal", f.nanim()), tvn::test::dense_hinverse(f, h)), 1e-8);
}

// "GRMInv.dat" beside the check of H22 by its eigenvalues holds the inverse
// of the modified G, written once; the summary line of log det H-inverse
// holds what the file's header holds, the dense log det H-inverse.
TEST(HinverseForms, TheGInverseFileAndTheLogDeterminantLineHoldWhatTheySay) {
  const GenoFixture f = tvn::test::geno_fixture();
  RunDir d;
  const RunResult r = hinv_run(d, f, "  HINV OUT GRMINV\n  HINV CHECK EIG\n  HINV DET\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const HinvForm h;
  const Dense gi = tvn::test::spd_inverse(tvn::test::modified_g(f, h));
  tvn::test::expect_near(tvn::test::read_x22_text(r, "GRMInv.dat", f.n2()), gi, "GRMInv.dat", 1e-9);
  size_t writes = 0;
  for (size_t p = 0; (p = r.out.find("\"GRMInv.dat\" written", p)) != std::string::npos; ++p) ++writes;
  EXPECT_LE(writes, 1u) << r.out;
  Dense l = tvn::test::dense_hinverse(f, h);
  double ld = 0;
  ASSERT_TRUE(tvn::test::factorise(l, ld));
  double head = 0;
  tvn::test::read_gin(r, "animal", f.nanim(), &head);
  EXPECT_NEAR(head, ld, 1e-9 * std::abs(ld));
  const std::string sum = r.file("SumPedigree.out");
  const size_t at = sum.find("Value for log determinant of H^{-1}");
  ASSERT_NE(at, std::string::npos) << sum;
  const double line = std::stod(sum.substr(sum.find('=', at) + 1));
  EXPECT_NEAR(line, ld, 1e-6 * std::abs(ld)) << sum.substr(at, 120);
}

// The add-on file of Delta alone with the log determinant asked for: its
// record 1 and the summary line hold log det of the H-inverse that the
// reader forms, A-inverse + [0 0; 0 Delta], for Delta in full and in the
// APY forms, A22 in APY form too ("APY2", "APY3", "APY4").
TEST(HinverseForms, TheAddOnFileCarriesTheLogDeterminantOfItsHInverse) {
  const GenoFixture f = tvn::test::geno_fixture();
  struct Case {
    const char* lines;
    bool apy_g, apy_a22;
  };
  const Case cases[] = {
      {"", false, false},
      {"  HINV APY\n", true, false},
      {"  HINV APY2\n  HINV A22 COLLEAU\n", true, true},
      {"  HINV APY3\n  HINV A22 COLLEAU\n", true, true},
      {"  HINV APY4\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    RunDir d;
    tvn::test::write_geno_inputs(d, f, c.apy_g);
    d.write("tavrin.par", "PEDS ped.dat\nSPECIAL\n  HINV SNPS " + std::to_string(f.nsnp()) + "\n  HINV OUT DELTA\n" +
                              c.lines + "  HINV DET\nEND\n");
    const RunResult r = d.run(TAVRIN_EXE, {"--hinv"});
    ASSERT_EQ(r.status, 0) << r.out;
    HinvForm h;
    h.apy_g = c.apy_g;
    h.apy_a22 = c.apy_a22;
    Dense l = tvn::test::dense_hinverse(f, h);
    double ld = 0;
    ASSERT_TRUE(tvn::test::factorise(l, ld));
    const std::string delta = r.file("Hinverse-Delta.BIN");
    ASSERT_GE(delta.size(), 16u);
    int32_t len = 0;
    double head = 0;
    std::memcpy(&len, delta.data(), 4);
    std::memcpy(&head, delta.data() + 4, 8);
    EXPECT_GE(len, 8);
    EXPECT_NEAR(head, -ld, 1e-9 * std::abs(ld));  // log det H
    const std::string sum = r.file("SumPedigree.out");
    const size_t at = sum.find("Value for log determinant of H^{-1}");
    ASSERT_NE(at, std::string::npos) << sum;
    EXPECT_NEAR(std::stod(sum.substr(sum.find('=', at) + 1)), ld, 1e-6 * std::abs(ld)) << sum.substr(at, 120);
  }
}

// A22 in the APY form with omega 1 on a fixture whose APY H-inverse is not
// positive definite (the dense one at omega 1; at 0.7 it is): the H-inverse
// run warns on the screen, in the log and in "SumPedigree.out", and the
// single-step runs on its equations (its file, its add-on file by iteration
// on data) stop naming HINV OMEGA and the form; at omega 0.7 neither.
TEST(HinverseForms, TheApyFormOfA22WithOmegaOneWarnsAndTheSolverStopNamesIt) {
  const GenoFixture f = tvn::test::geno_fixture(60, 60, 5);
  HinvForm h;
  h.apy_g = h.apy_a22 = true;
  Dense l = tvn::test::dense_hinverse(f, h);
  double ld = 0;
  ASSERT_FALSE(tvn::test::factorise(l, ld)) << "fixture: the APY H-inverse at omega 1 is positive definite";
  std::string data;
  for (int a = 1; a <= f.nanim(); ++a) data += std::to_string(1.0 + 0.1 * (a % 7)) + " " + std::to_string(a) + " 1\n";
  const std::string model = "ANALYSIS UNI\nDATA data.dat\n  y\n  animal " + std::to_string(f.nanim()) +
                            "\n  mu 1\nEND\nMODEL\n  FIX mu\n  RAN animal GIN\n  TR y\nEND\nVAR residual 1\n  1e6\n"
                            "VAR animal 1\n  1.0\n";
  const std::vector<std::string> warning = {"WARNING: A22 in the APY form (\"MISZTA3\") with omega = 1",
                                            "APY A22-inverse may be indefinite", "try a smaller omega, HINV OMEGA 0.7"};
  for (const char* omega : {"", "  HINV OMEGA 0.7\n"}) {
    SCOPED_TRACE(omega);
    const bool one = *omega == 0;
    RunDir d;
    const RunResult r = hinv_run(d, f, std::string("  HINV APY3\n  HINV A22 COLLEAU\n") + omega, true);
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string& t : {r.out, r.log(), r.file("SumPedigree.out")}) {
      if (one) tvn::test::expect_in_order(t, warning);
      else EXPECT_EQ(t.find("APY A22-inverse may be indefinite"), std::string::npos) << t;
    }
    d.write("data.dat", data);
    d.write("tavrin.par", model);
    const RunResult s = d.run(TAVRIN_EXE, {"--s1step", "--threads1"});
    if (!one) {
      EXPECT_EQ(s.status, 0) << s.out;
      continue;
    }
    EXPECT_EQ(s.status, 1) << s.out;
    std::vector<std::string> stop = {"the mixed model equations are not positive definite",
                                           "likely cause: the H-inverse \"animal.gin\" (\"HinvMeta\")",
                                           "form (\"MISZTA3\") and HINV OMEGA 1", "HINV OMEGA 0.7"};
    tvn::test::expect_in_order(s.out, stop);
    tvn::test::expect_in_order(s.log(), stop);
    // by iteration on data from the add-on file of the same H-inverse
    d.write("tavrin.par", "PEDS ped.dat\nSPECIAL\n  HINV SNPS 60\n  HINV OUT DELTA\n  HINV APY3\n  HINV A22 COLLEAU\nEND\n");
    ASSERT_EQ(d.run(TAVRIN_EXE, {"--hinv"}).status, 0);
    std::string nrm = model;
    nrm.replace(nrm.find("DATA"), 0, "PEDS ped.dat\n");
    nrm.replace(nrm.find("GIN"), 3, "NRM");
    d.write("tavrin.par", nrm + "SPECIAL\n  S2STEP GENOMIC animal\nEND\n");
    const RunResult s2 = d.run(TAVRIN_EXE, {"--s2step", "--threads1"});
    EXPECT_EQ(s2.status, 1) << s2.out;
    stop[1] = "likely cause: the H-inverse \"Hinverse-Delta.BIN\" (\"HinvMeta\")";
    tvn::test::expect_in_order(s2.out, stop);
  }
}

// Options that the chosen form cannot honour: refused, or said so.
TEST(HinverseForms, OptionsTheFormCannotHonourAreRefusedOrSaidSo) {
  const GenoFixture f = tvn::test::geno_fixture();
  struct Case {
    const char* lines;
    bool core;
    int status;
    std::vector<std::string> out;  // in order, on the screen and in the log
    const char* file;              // written (or, with status 1, not)
  };
  const Case cases[] = {
      {"  HINV WOODBURY\n  HINV SCALE\n", false, 1,
       {"Scale G to align with A22 (HINV SCALE) with the Woodbury form", "drop HINV SCALE or HINV WOODBURY"},
       "animal.gin"},
      {"  HINV WOODBURY\n  HINV LAMBDA 0.9\n", false, 1,
       {"Build G^{-1} indirectly using Woodbury formula", "Value given for epsilon =", "Value given for lambda  =",
        "-> combination of options not (yet) implemented"},
       "animal.gin"},
      {"  HINV APY\n  HINV OUT BIN2 animal\n", true, 0,
       {"WARNING: split binary form of the H-inverse file (\"BIN2\") not available with APY form MISZTAL",
        "written whole in one binary file (\"BIN\") instead"},
       "animal.BIN"},
      {"  HINV APY2\n", true, 0,
       {"WARNING: APY form \"MISZTA2\": the elements of A-inverse between two non-core genotyped animals",
        "not the APY H-inverse", "use MISZTA3 (writes them), MISZTAL or MISZTA4"},
       "animal.gin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    RunDir d;
    const RunResult r = hinv_run(d, f, c.lines, c.core);
    EXPECT_EQ(r.status, c.status) << r.out;
    tvn::test::expect_in_order(r.out, c.out);
    tvn::test::expect_in_order(r.log(), c.out);
    EXPECT_EQ(r.has(c.file), c.status == 0) << c.file;
    if (std::string(c.lines).find("APY2") != std::string::npos)
      tvn::test::expect_in_order(r.file("SumPedigree.out"), c.out);
  }
}

}  // namespace
