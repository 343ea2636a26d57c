// Stops for faulty inputs, on the inputs of the guides in examples/: each
// says in the user's terms what is wrong and what to change, ends the run
// with status 1 and leaves no result file; a refusal that depends only on
// the options comes before the markers are read. The forms the stops point
// to give the results of the forms they replace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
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
  std::vector<std::string> program = {};      // the run of another program (then no log)
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class Stops : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stops, SayWhatToChangeAndWriteNoResult) {
  const StopCase& c = GetParam();
  RunDir d(examples, c.example);
  c.change(d);
  std::vector<std::string> args = c.program;
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = c.program.empty() ? d.run(TAVRIN_EXE, c.args) : d.run(args[0], {args.begin() + 1, args.end()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  expect_in_order(r.out + r.err, c.message);
  if (c.program.empty()) {
    // the log holds the lines too (in its own layout)
    const size_t b = c.message[0].find_first_not_of(' ');
    const std::string first = c.message[0].substr(b, c.message[0].find_last_not_of('\n') + 1 - b);
    EXPECT_NE(r.log().find(first), std::string::npos) << first << "\n" << r.log();
  }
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

// A line of a file of d replaced: line n (from 1) of name becomes text.
std::function<void(const RunDir&)> line_of(const std::string& name, int n, const std::string& text) {
  return [=](const RunDir& d) {
    std::istringstream in(file_text(d.path() / name));
    std::string out, l;
    for (int k = 1; std::getline(in, l); ++k) out += (k == n ? text : l) + "\n";
    d.write(name, out);
  };
}

// A text of a file of d replaced.
std::function<void(const RunDir&)> text_of(const std::string& name, const std::string& from, const std::string& to) {
  return [=](const RunDir& d) {
    std::string t = file_text(d.path() / name);
    t.replace(t.find(from), from.size(), to);
    d.write(name, t);
  };
}

const std::vector<std::string> blup = {"--blup", "tavrin.par"};
const std::string sampling_animal = "VAR animal 2\n  2.0 0.5\n  1.0\n";

INSTANTIATE_TEST_SUITE_P(
    Inputs, Stops,
    ::testing::Values(
        StopCase{"DataLineShortOfAValue", "sampling", blup, line_of("data.dat", 100, "2 5.51 70"),
                 {" Data file \"data.dat\", lines 100 to 101: a record of trait 2 takes 4 values,\n",
                  " ... line 100 holds 3 and line 101 holds 4: 3 of them are left over\n",
                  " ... give every record its values in full: a record may go on over the next line,\n",
                  " ***** ERROR : reading data file *****\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"DecimalComma", "sampling", blup, line_of("data.dat", 100, "2 5,51 70 3"),
                 {" Data file \"data.dat\", line 100: a record of trait 2 takes 4 values, the line holds 5\n",
                  "(a decimal comma, as in \"131,76\", makes two)\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"MatrixWithMoreValuesThanItsTriangle", "sampling", blup,
                 text_of("tavrin.par", sampling_animal, "VAR animal 2\n  2.0 0.5\n  0.4 1.0\n"),
                 {" ***** ERROR reading parameter file \"tavrin.par\", lines 24 to 25:\n",
                  " VAR \"animal\" of order 2 holds more values than its upper triangle\n",
                  " ... a matrix of order 2 takes the 3 values of its upper triangle, row by row\n",
                  "     (2 on the first row, 1 on the last), or the 4 values of the full symmetric matrix\n",
                  " ... the 4 values given are not symmetric: element 1,2 is 0.5, element 2,1 is 0.4\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"MisspeltRunOption", "sampling", {"--blpu", "tavrin.par"}, [](const RunDir&) {},
                 {" Run option \"--blpu\" (command line, argument 1) is not recognised\n",
                  " ... the nearest known options: \"--blup\"", " ... \"tavrin --help\" lists them all\n"},
                 "Iterates", true},
        StopCase{"NumberOfThreadsApartFromItsOption", "sampling", {"--threads", "4", "tavrin.par"},
                 [](const RunDir&) {},
                 {" Run option \"--threads\" (command line): no number of threads after \"--threads\"\n",
                  " ... write the number right after the option, as in --threads4\n"},
                 "Iterates", true},
        StopCase{"MisspeltSpecialWord", "backsolve", blup, text_of("tavrin.par", "BSOLVE-SNP", "BSOLVE-SPN"),
                 {" ***** ERROR reading parameter file \"tavrin.par\", line 19: SPECIAL option \"BSOLVE-SPN\" not"
                  " recognised\n",
                  " ... the nearest known words: \"BSOLVE-SNP\"", " Current line : \"BSOLVE-SPN animal\"\n"},
                 "BackSoln_SNPeffects.dat", true},
        StopCase{"CopiedExampleWithoutATavrin", "invert", {"run.sh", "."}, [](const RunDir&) {},
                 {"No tavrin found: set TAVRIN to the one a checkout built (scripts/example.sh builds "
                  "build-release/src/app/tavrin) or put it on PATH\n"},
                 "matrix.dat.inv", true, {"/usr/bin/env", "-u", "TAVRIN", "PATH=/usr/bin:/bin", "bash"}},
        StopCase{"ParentNumberedAboveItsOffspring", "sampling", blup, line_of("ped.dat", 20, "20 1 60"),
                 {" ***** ERROR(S) in pedigree file \"ped.dat\", line 20\n",
                  " Animal ID smaller than parent ID          20           1          60\n",
                  " ... animal IDs are whole numbers, every parent's ID smaller than its offspring's:\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"LoopInThePedigree", "sampling", blup, line_of("ped.dat", 20, "20 1 38"),
                 {" ***** ERROR(S) in pedigree file \"ped.dat\", line 20\n",
                  " ... a loop in the pedigree: 20 -> 38 -> 20 (each ID followed by one of its parents)\n"},
                 "RnSoln_animal.dat", true}),
    named_by([](const StopCase& c) { return c.label; }));

// The run with the full symmetric matrices gives the solutions of the run
// with their upper triangles, and says how it read them.
TEST(Inputs, FullSymmetricMatricesGiveTheSolutionsOfTheirTriangles) {
  RunDir tri(examples, "sampling"), full(examples, "sampling");
  text_of("tavrin.par", "VAR residual 2\n  3.0 0.5\n  1.5\n" + sampling_animal,
          "VAR residual 2\n  3.0 0.5\n  0.5 1.5\nVAR animal 2\n  2.0 0.5 0.5 1.0\n")(full);
  const RunResult a = tri.run(TAVRIN_EXE, blup), b = full.run(TAVRIN_EXE, blup);
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  expect_in_order(b.out, {" VAR \"residual\" of order 2: its 4 values read as the full symmetric matrix, row by row"
                          " (\"tavrin.par\", lines 21 to 22)\n",
                          " VAR \"animal\" of order 2: its 4 values read as the full symmetric matrix, row by row"
                          " (\"tavrin.par\", line 24)\n"});
  EXPECT_NE(b.log().find("VAR \"animal\" of order 2: its 4 values read as the full symmetric matrix"),
            std::string::npos);
  EXPECT_EQ(a.file("RnSoln_animal.dat"), b.file("RnSoln_animal.dat"));
}

// The animals of the data that the pedigree file does not hold are noted
// and taken as base animals: the run goes on.
TEST(Inputs, AnimalsOfTheDataNotInThePedigreeAreNoted) {
  RunDir d(examples, "sampling");
  line_of("data.dat", 1, "1 14.39 9001 4")(d);
  line_of("data.dat", 2, "2 5.91 9001 4")(d);
  const RunResult r = d.run(TAVRIN_EXE, blup);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string note =
      " Note: 1 animal ID of the data is not in the pedigree file \"ped.dat\": each is taken as a base animal\n"
      " ... it is 9001\n";
  EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
  EXPECT_NE(r.log().find(" ... it is 9001"), std::string::npos);
  EXPECT_NE(r.file("RnSoln_animal.dat").find(" 9001 "), std::string::npos);
}

// A copy of a guide's directory runs with the tavrin that TAVRIN names.
TEST(Inputs, CopiedExampleRunsWithTheTavrinOfTAVRIN) {
  RunDir d(examples, "invert");
  const RunResult r = d.run("/usr/bin/env", {"TAVRIN=" + std::string(TAVRIN_EXE), "bash", "run.sh", "."});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.has("matrix.dat.inv"));
  EXPECT_NE(r.out.find("Written: matrix.dat.inv"), std::string::npos) << r.out;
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
        StopCase{"PartTraitOutOfRange", "pool", {"--pool", "tavrin.par"},
                 line_of("EstimSubSet01+03.dat", 2, "   1   9"),
                 {" Error: *trait no.* out of range in file \"EstimSubSet01+03.dat\"\n",
                  "  ... value found =           9  allowed are 1 to           3\n",
                  "  ... part no.           2\n"},
                 "PoolEstimates.out", false},
        StopCase{"TraitWithoutAPartEstimate", "pool", {"--itsum", "tavrin.par"},
                 [](const RunDir& d) { d.write("SubSetsList", "EstimSubSet01+02.dat 1.0\n"); },
                 {" ITSUMCOV: matrix           0 \"residual\" is fitted for           3 traits, the parts give"
                  " variances for           2\n",
                  " ... no part analysis gives a variance of trait(s) 3 \"y3\"\n",
                  " ... list part analyses of these traits in \"SubSetsList\""},
                 "PDMatrix.dat", false}),
    named_by([](const StopCase& c) { return c.label; }));

// ---- inputs that are not regular files, files kept for later runs that do
// not hold what their layout allows, an order beyond a matrix file's
// elements

// A file of d turned into a named pipe, or into a link to target.
std::function<void(const RunDir&)> named_pipe(const std::string& name) {
  return [=](const RunDir& d) {
    std::filesystem::remove(d.path() / name);
    ASSERT_EQ(mkfifo((d.path() / name).c_str(), 0600), 0);
  };
}
std::function<void(const RunDir&)> link_to(const std::string& name, const std::string& target) {
  return [=](const RunDir& d) {
    std::filesystem::remove(d.path() / name);
    std::filesystem::create_symlink(target, d.path() / name);
  };
}

// The bytes of a file of d changed by f.
void edit_bytes(const RunDir& d, const std::string& name, const std::function<void(std::string&)>& f) {
  std::string b = file_text(d.path() / name);
  f(b);
  d.write(name, b);
}

// The offset of the contents of record k (from 1) of a record file.
size_t record_at(const std::string& b, int k) {
  size_t at = 0;
  for (int r = 1; r < k; ++r) {
    int32_t len = 0;
    std::memcpy(&len, b.data() + at, 4);
    at += static_cast<size_t>(len) + 8;
  }
  return at + 4;
}
void put_double(std::string& b, size_t at, double v) { std::memcpy(b.data() + at, &v, 8); }

// The H-inverse run of the guide with its parameter file hinv changed by
// from -> to (nothing when from is empty), then the change f of its files.
std::function<void(const RunDir&)> after_hinv(const std::string& hinv, const std::string& from, const std::string& to,
                                             const std::function<void(const RunDir&)>& f) {
  return [=](const RunDir& d) {
    if (!from.empty()) text_of(hinv, from, to)(d);
    const RunResult h = d.run(TAVRIN_EXE, {"--hinv", hinv});
    ASSERT_EQ(h.status, 0) << h.out;
    f(d);
  };
}

// "FullGRMInv.BIN" of the identity of order 12 (record 1: log determinant,
// order, epsilon), its rows (the bytes of each record) changed by rows.
void write_full_g_inverse(const RunDir& d, const std::function<void(std::vector<std::string>&)>& change) {
  const auto record = [](const std::string& bytes) {
    const int32_t len = static_cast<int32_t>(bytes.size());
    return std::string(reinterpret_cast<const char*>(&len), 4) + bytes + std::string(reinterpret_cast<const char*>(&len), 4);
  };
  const auto num = [](double v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  std::vector<std::string> rows;
  for (int i = 1; i <= 12; ++i) {
    std::string r;
    for (int k = i; k <= 12; ++k) r += num(k == i ? 1.0 : 0.0);
    rows.push_back(r);
  }
  change(rows);
  const int32_t n = 12;
  std::string f = record(num(0.0) + std::string(reinterpret_cast<const char*>(&n), 4) + num(0.01));
  for (const std::string& r : rows) f += record(r);
  d.write("FullGRMInv.BIN", f);
}

// The H-inverse run of the single-step guide, then that file written after
// its files (so newer than they are), its rows changed by change.
std::function<void(const RunDir&)> full_g_inverse(const std::function<void(std::vector<std::string>&)>& change) {
  return after_hinv("hinv.par", "", "", [=](const RunDir& d) { write_full_g_inverse(d, change); });
}

const std::vector<std::string> s1step = {"--s1step", "tavrin.par"};
const std::vector<std::string> s2step = {"--s2step", "s2step.par"};
const std::string damaged = "       the file is damaged: its contents do not give the checksum it was written with\n";
// the add-on file in full rather than in APY parts
const std::string apy_lines = "  HINV APY3 PEDFI\n  HINV A22 INDIREC\n";

INSTANTIATE_TEST_SUITE_P(
    KeptFilesAndStreams, Stops,
    ::testing::Values(
        StopCase{"ParameterFileANamedPipe", "sampling", blup, named_pipe("tavrin.par"),
                 {" Parameter file \"tavrin.par\" is a named pipe, not a regular file\n",
                  " ... an input is read from a regular file: copy its contents into one\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"ParameterFileALinkToADevice", "sampling", blup, link_to("tavrin.par", "/dev/urandom"),
                 {" Parameter file \"tavrin.par\" (a link to \"/dev/urandom\") is a character device, not a regular file\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"RunOptionsANamedPipe", "sampling", blup, named_pipe("RunOptions"),
                 {" Run options file \"RunOptions\" is a named pipe, not a regular file\n"}, "RnSoln_animal.dat", true},
        StopCase{"CodesFileOfTheFullGInverseALinkToADevice", "singlestep", blup,
                 after_hinv("hinv.par", "", "",
                            [](const RunDir& d) {
                              write_full_g_inverse(d, [](std::vector<std::string>&) {});
                              link_to("animal.codes", "/dev/urandom")(d);
                            }),
                 {" Codes file \"animal.codes\" (a link to \"/dev/urandom\") is a character device, not a regular file\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"BinaryHInverseWithAnElementChanged", "singlestep", s1step,
                 after_hinv("hinv.par", "HINV OUT GIN", "HINV OUT BIN",
                            [](const RunDir& d) {
                              edit_bytes(d, "animal.BIN", [](std::string& b) { put_double(b, record_at(b, 5) + 8, 25.0); });
                            }),
                 {" ***** ERROR : Reading file \"animal.BIN\"\n", damaged,
                  " ... write it again (the H-inverse run, \"--hinv\"), or remove it\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"FullGInverseWithANaN", "singlestep", blup,
                 full_g_inverse([](std::vector<std::string>& rows) { put_double(rows[2], 16, std::nan("")); }),
                 {" ***** ERROR : Reading file \"FullGRMInv.BIN\"\n",
                  "       row record 3 of 12: the value in column 5 is nan, not a finite number\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"FullGInverseWithAnInfinity", "singlestep", {"--solvit", "tavrin.par"},
                 full_g_inverse([](std::vector<std::string>& rows) { put_double(rows[11], 0, HUGE_VAL); }),
                 {" ***** ERROR : Reading file \"FullGRMInv.BIN\"\n",
                  "       row record 12 of 12: the value in column 12 is inf, not a finite number\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"FullGInverseWithARowWrittenTwice", "singlestep", s1step,
                 full_g_inverse([](std::vector<std::string>& rows) { rows.insert(rows.begin() + 3, rows[3]); }),
                 {" ***** ERROR : Reading file \"FullGRMInv.BIN\"\n",
                  "       row record 5 of 12 holds 72 bytes, not the 8 values from its diagonal on\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"AddOnFileInAPYPartsWithABitFlipped", "apy", s2step,
                 after_hinv("hinv_delta.par", "", "",
                            [](const RunDir& d) {
                              edit_bytes(d, "Hinverse-Delta.BIN", [](std::string& b) { b[record_at(b, 40) + 13] ^= 0x10; });
                            }),
                 {" ***** ERROR : Reading file \"Hinverse-Delta.BIN\"\n", damaged},
                 "RnSoln_animal.dat", true},
        StopCase{"AddOnFileInAPYPartsWithACoefficientMoved", "apy", s2step,
                 after_hinv("hinv_delta.par", "", "",
                            [](const RunDir& d) {
                              // the coefficient of record 41 given to the pair of record 40
                              edit_bytes(d, "Hinverse-Delta.BIN", [](std::string& b) {
                                b.replace(record_at(b, 41), 8, b.substr(record_at(b, 40), 8));
                              });
                            }),
                 {" \"S2STEP\": coefficient 40 of \"Hinverse-Delta.BIN\", animals 451 and 462: the pair is given a"
                  " second time\n",
                  " ... the add-on file holds each pair of genotyped animals once, its coefficient a number:\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"AddOnFileWithANaN", "apy", s2step,
                 after_hinv("hinv_delta.par", apy_lines, "",
                            [](const RunDir& d) {
                              edit_bytes(d, "Hinverse-Delta.BIN", [](std::string& b) { put_double(b, record_at(b, 7) + 8, std::nan("")); });
                            }),
                 {" \"S2STEP\": coefficient 6 of \"Hinverse-Delta.BIN\", animals 451 and 456: its value nan is not a"
                  " finite number\n"},
                 "RnSoln_animal.dat", true},
        StopCase{"AddOnFileWithACoefficientRemoved", "apy", s2step,
                 after_hinv("hinv_delta.par", apy_lines, "",
                            [](const RunDir& d) {
                              edit_bytes(d, "Hinverse-Delta.BIN", [](std::string& b) { b.erase(record_at(b, 9) - 4, 24); });
                            }),
                 {" ***** ERROR : Reading file \"Hinverse-Delta.BIN\"\n", damaged},
                 "RnSoln_animal.dat", true},
        StopCase{"InvertIndexFarBeyondTheElements", "invert", {"--invspa", "matrix.dat"},
                 line_of("matrix.dat", 1, "2147483647 1 4.0"),
                 {" INVERSION: line 1 of file \"matrix.dat\" gives row 2147483647, column 1: a matrix of order 2147483647\n",
                  " ... the 9 element lines of the file fill at most 18 of its rows: the others would have no element\n"},
                 "matrix.dat.inv", true}),
    named_by([](const StopCase& c) { return c.label; }));

}  // namespace
}  // namespace tvn::test
