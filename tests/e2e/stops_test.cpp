// Stops for faulty inputs of the H-inverse and pooling runs, on the inputs
// of the guides in examples/: each says in the user's terms what is wrong
// and what to change, ends the run with status 1 and leaves no result file;
// a refusal that depends only on the options comes before the markers are
// read.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/run_tavrin.h"

namespace tvn::test {
namespace {

const std::string examples = std::string(TVN_SOURCE_DIR) + "/examples";

struct StopCase {
  const char* label;
  const char* example;                        // inputs copied from examples/<example>
  std::vector<std::string> args;              // the run
  std::function<void(const RunDir&)> change;  // the fault
  std::vector<std::string> message;           // lines of the stop, in order
  const char* result;                         // the file the run would have written
  bool before_markers;                        // refused before the marker counts are read
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class Stops : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stops, SayWhatToChangeAndWriteNoResult) {
  const StopCase& c = GetParam();
  RunDir d(examples, c.example);
  c.change(d);
  const RunResult r = d.run(TAVRIN_EXE, c.args);
  EXPECT_EQ(r.status, 1) << r.out;
  expect_in_order(r.out, c.message);
  // the log holds the lines too (in its own layout)
  const size_t b = c.message[0].find_first_not_of(' ');
  const std::string first = c.message[0].substr(b, c.message[0].find_last_not_of('\n') + 1 - b);
  EXPECT_NE(r.log().find(first), std::string::npos) << first << "\n" << r.log();
  EXPECT_FALSE(r.has(c.result)) << c.result;
  if (c.before_markers) {
    EXPECT_EQ(r.out.find("Begin: read M2"), std::string::npos) << r.out;
  }
}

// The parameter file of the H-inverse run with further "HINV" lines.
std::function<void(const RunDir&)> hinv_lines(const std::string& lines) {
  return [lines](const RunDir& d) {
    d.write("hinv.par", "PEDS ped.dat\nSPECIAL\n  HINV SNPS 40\n  HINV OUT GIN animal\n" + lines + "END\n");
  };
}

// The marker file with the line of animal id replaced.
std::function<void(const RunDir&)> marker_line(int id, const std::string& line) {
  return [id, line](const RunDir& d) {
    const std::string text = file_text(d.path() / "MarkerCounts.dat");
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
      const size_t e = text.find('\n', at);
      const std::string l = text.substr(at, e - at);
      out += (l.rfind(std::to_string(id) + " ", 0) == 0 ? line : l) + "\n";
      at = e + 1;
    }
    d.write("MarkerCounts.dat", out);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Table, Stops,
    ::testing::Values(
        StopCase{"WoodburyWithAlpha", "hinverse", {"--hinv", "hinv.par"},
                 hinv_lines("  HINV WOODBURY\n  HINV ALPHA 0.05\n"),
                 {" HINV: the Woodbury form of the G-inverse with lambda 1 and epsilon above 0 takes no alpha\n",
                  " ... alpha =", "5.0000000000000003E-002  epsilon =", "1.0000000000000000E-002\n",
                  " ... set \"HINV ALPHA 0\", or blend G with A22 (\"HINV LAMBDA\" below 1 with \"HINV EPSILON 0\")\n"},
                 "animal.gin", true},
        StopCase{"AlphaAfterTheBlend", "hinverse", {"--hinv", "hinv.par"},
                 [](const RunDir& d) {
                   hinv_lines("  HINV ALPHA 0.05\n  HINV LAMBDA 0.9\n")(d);
                   d.write("HinvOverride", "POSTLAMBDA\n");
                 },
                 {" HINV: alpha added after the blend of G with A22 (\"POSTLAMBDA\" in \"HinvOverride\") is not available\n",
                  " ... remove the \"POSTLAMBDA\" line of \"HinvOverride\" (alpha is then added before the blend),\n"},
                 "animal.gin", true},
        StopCase{"DiagonalOfHWithTheYangForm", "hinverse", {"--hinv", "hinv.par"},
                 hinv_lines("  HINV HOW YANG\n  HINV DIAG ONLY\n"),
                 {"Calculation of HDIAG not yet available for Yang form of GRM\n", " *** TAVRIN is work in progress !"},
                 "animal.gin", true},
        StopCase{"CountsAsOneStringOfDigits", "hinverse", {"--hinv", "hinv.par"},
                 marker_line(5, "5 2200221111001201000120202020210222001111"),
                 {" Error reading marker counts from \"MarkerCounts.dat\"\n",
                  " -> record no.           3: animal           5 has its counts as one word of          40 digits"
                  " \"220022111100...\"\n",
                  " ... write the animal ID and then its          40 counts (0, 1 or 2) separated by blanks\n"},
                 "animal.gin", false},
        StopCase{"MarkerLineOfAnAnimalNotInThePedigree", "hinverse", {"--hinv", "hinv.par"},
                 marker_line(7, "77 0 2 0 1 0 2 0 0 1 2 1 0 2 1 1 0 0 0 1 0 0 0 2 2 2 0 2 2 0 1 2 0 0 1 2 2 1 1 2 1"),
                 {" Marker file \"MarkerCounts.dat\": animal          77 of record no.           4 is not in the pedigree\n",
                  " ... every animal with marker counts needs a line in the pedigree file \"ped.dat\"\n",
                  "     with type 2 (genotyped) or 3 (genotyped, in the core of an APY inverse)\n"},
                 "animal.gin", false},
        // one count short: the record runs on into the next animal's line
        StopCase{"MarkerLineOneCountShort", "hinverse", {"--hinv", "hinv.par"},
                 marker_line(5, "5 2 2 0 0 2 2 1 1 1 1 0 0 1 2 0 1 0 0 0 1 2 0 2 0 2 0 2 1 0 2 2 2 0 0 1 1 1 1 2"),
                 {" Error reading marker counts from \"MarkerCounts.dat\"\n",
                  " -> record no.           3: line 3 holds 39 of the 40 counts of animal 5; read on, line 4 holds"
                  " more than the rest of them (\"0\" follows)\n"},
                 "animal.gin", false},
        StopCase{"MarkerLineGivenTwice", "hinverse", {"--hinv", "hinv.par"},
                 marker_line(5, "5 2 2 0 0 2 2 1 1 1 1 0 0 1 2 0 1 0 0 0 1 2 0 2 0 2 0 2 1 0 2 2 2 0 0 1 1 1 1 2 1\n"
                                "5 2 2 0 0 2 2 1 1 1 1 0 0 1 2 0 1 0 0 0 1 2 0 2 0 2 0 2 1 0 2 2 2 0 0 1 1 1 1 2 1"),
                 {" Marker file \"MarkerCounts.dat\": animal ID           5 is given twice\n",
                  " ... on line 3 (record no. 3) and on line 4 (record no. 4)\n"},
                 "animal.gin", false},
        StopCase{"PartMatrixNameNotInTheModel", "pool", {"--itsum", "tavrin.par"},
                 [](const RunDir& d) {
                   std::string t = file_text(d.path() / "EstimSubSet01+03.dat");
                   t.replace(t.find("animal  "), 8, "anima1  ");
                   d.write("EstimSubSet01+03.dat", t);
                 },
                 {" ITSUMCOV: part file \"EstimSubSet01+03.dat\"\n",
                  " ... matrix no.           2: name \"anima1\" is not a matrix of the model\n",
                  " ... the matrices of the parameter file are \"residual\" \"animal\"\n"},
                 "PDMatrix.dat", false},
        StopCase{"TraitWithoutAPartEstimate", "pool", {"--itsum", "tavrin.par"},
                 [](const RunDir& d) { d.write("SubSetsList", "EstimSubSet01+02.dat 1.0\n"); },
                 {" ITSUMCOV: matrix           0 \"residual\" is fitted for           3 traits, the parts give"
                  " variances for           2\n",
                  " ... no part analysis gives a variance of trait(s) 3 \"y3\"\n",
                  " ... list part analyses of these traits in \"SubSetsList\""},
                 "PDMatrix.dat", false}),
    named_by([](const StopCase& c) { return c.label; }));

}  // namespace
}  // namespace tvn::test
