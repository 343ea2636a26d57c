// The H-inverse run driver: the override file line by line with its log,
// the checks of the option combination, the single-matrix modes, the forms
// of the H-inverse file, the minimal model, markers ignored, and the same
// Delta whatever the in-core setting the run starts with.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/geneticgroups.h"
#include "common/model.h"
#include "common/recfile.h"
#include "common/runoptions.h"
#include "genomic/h22_fixture.h"
#include "parfile/parfile.h"

namespace tvn::test {
namespace {

// Runs the driver on files written into the working directory and looks at the return code, the
// screen, the log and the global state it leaves.
class HinvDriver : public H22Test {
 protected:
  // The fixture pedigree with its types, the markers of its genotyped
  // animals and a parameter file with the HINV lines given.
  void files(const std::string& hinv_lines, const std::vector<int32_t>& types = fixture_types()) {
    const Pedigree ped = fixture_pedigree();
    std::string p = "# animal sire dam type\n";
    for (size_t k = 0; k < ped.size(); ++k)
      p += std::to_string(k + 1) + " " + std::to_string(ped[k].sire) + " " + std::to_string(ped[k].dam) + " " +
           std::to_string(types[k]) + "\n";
    write_file("ped.dat", p);
    int ng = 0;
    // Only type 2 counts as genotyped here, and the same test picks the animals that get markers
    // below. A test with core animals of type 3 has to write its own files, as the APY tests
    // further down do.
    for (int32_t t : types) ng += t == 2 ? 1 : 0;
    const Counts c = random_counts(ng, 100, 7u);
    std::vector<MarkerRecord> recs;
    // k runs over the pedigree and g over the genotyped animals only, so the first row of counts
    // goes to the first animal of type 2, whatever its ID.
    for (size_t k = 0, g = 0; k < types.size(); ++k)
      if (types[k] == 2) recs.push_back({static_cast<int32_t>(k + 1), c[g++]});
    write_marker_text("MarkerCounts.dat", recs);
    // END follows the given lines directly, so hinv_lines must be empty or finish with a line
    // break.
    write_file("tavrin.par", "PEDS ped.dat\nSPECIAL\n  HINV SNPS 100\n" + hinv_lines + "END\n");
  }
  // The run with these command-line arguments; adjust runs before the driver.
  int run(std::vector<std::string> args, const std::function<void()>& adjust = {}) {
    return run_hinv(std::move(args), adjust);  // animal 12 is selfed
  }
  bool shown(const std::string& s) const { return screen_text().find(s) != std::string::npos; }
  // in the log, its lines without their trailing blanks
  bool logged(const std::string& s) const {
    // Copies the log and drops the blanks before each line break, so "lambda = 0.5   " followed by
    // a break matches a search for "lambda = 0.5\n". The expected texts can then span several
    // lines without knowing how far a line was padded.
    std::string t;
    for (const char c : log_text()) {
      if (c == '\n')
        while (!t.empty() && t.back() == ' ') t.pop_back();
      t += c;
    }
    return t.find(s) != std::string::npos;
  }
};

TEST_F(HinvDriver, OverrideLinesAreAppliedAndEachReachesTheLog) {
  // before changes the state ahead of hinv_override() and check looks at it afterwards; an empty
  // function is skipped. Each text in screen and log must occur somewhere in the output, in no set
  // order.
  struct Case {
    const char* lines;
    std::function<void()> before, check;
    std::vector<std::string> screen, log;
  };
  const std::vector<Case> cases = {
      {"# comment\n\n   LAMBDA 0.5\n", [] { hhinverse.hlambda = 0.8, hhinverse.hlamb_set = true; },
       [] { EXPECT_EQ(hhinverse.hlambda, 0.5); }, {},
       {" HinvOverride line 3: \"LAMBDA 0.5\"\n ... lambda = 0.5 (command line gave 0.8)\n"}},
      {"CENTER FIXX\n", {},
       [] {
         // FIXX is held as FIXP with keep_alpha set, so code that asks how_center sees only FIXP
         // and needs the flag to tell the two apart.
         EXPECT_EQ(hhinverse.how_center, "FIXP");
         EXPECT_TRUE(hhinverse.keep_alpha);
       },
       {" HINV Override: CENTER - how_center =FIXP"}, {"\"CENTER FIXX\"\n ... how_center = FIXP keep_alpha = T\n"}},
      {"center base 0.1\n", {}, [] {
         // The line is in lower case, so this also shows that keywords are read without regard to
         // case.
         EXPECT_EQ(hhinverse.how_center, "BASE");
         EXPECT_EQ(hhinverse.base_limit, 0.1);
       },
       {}, {"how_center = BASE base_limit = 0.1\n"}},
      {"POSTLAMBDA\n", {}, [] { EXPECT_FALSE(hhinverse.prelambda); }, {"Calculate alpha after blending\n"},
       {"alpha calculated after blending"}},
      {"POSITIVE\n", {}, [] { EXPECT_TRUE(hhinverse.prelambda); }, {"Calculate alpha after blending\n"},
       {"\"POSITIVE\"\n ... no change\n"}},
      {"ALPHA -9\nEPSILON 0.2\nepsilon 0.3\n", {},
       [] {
         // The value -9 calls for alpha to be worked out from means, which is why need_gmeans must
         // come on with it.
         EXPECT_EQ(hhinverse.halpha, -9);
         EXPECT_TRUE(hhinverse.need_gmeans);
         EXPECT_EQ(hhinverse.hepsil, 0.3);
       },
       {}, {"line 1: \"ALPHA -9\"\n ... alpha = -9\n", "line 2: \"EPSILON 0.2\"\n ... epsilon = 0.2\n", "line 3: \"epsilon 0.3\"\n ... epsilon = 0.3\n"}},
      {"X 3\n", {}, [] { EXPECT_EQ(hhinverse.hepsil, 0.01); }, {}, {}},
      {"ZZ 1\n", {}, {}, {"HinvOverride ZZ 1 NO ACTION\n"}, {"\"ZZ 1\"\n ... NO ACTION\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    restart();
    write_file("HinvOverride", c.lines);
    if (c.before) c.before();
    hinv_override();
    if (c.check) c.check();
    for (const std::string& s : c.screen) EXPECT_TRUE(shown(s)) << screen_text();
    for (const std::string& s : c.log) EXPECT_TRUE(logged(s)) << log_text();
    // The list of screen texts for this line is empty and would check nothing; silence has to be
    // asked for outright.
    if (std::string(c.lines) == "X 3\n") {
      EXPECT_EQ(screen_text(), "");
    }
  }
  // no file: nothing at all; an unreadable value or a negative lambda stops
  restart();
  // The cases above leave their file behind, so it must be removed before the run without one.
  std::filesystem::remove("HinvOverride");
  hinv_override();
  EXPECT_EQ(screen_text(), "");
  write_file("HinvOverride", "EPSILON 0.2\nEPSILON abc\n");
  EXPECT_STOP(hinv_override(), " File \"HinvOverride\": line 2 cannot be read\n Line    : \"EPSILON abc\"\n");
  EXPECT_TRUE(shown("Cannot read a number for EPSILON from \"abc\""));
  write_file("HinvOverride", "LAMBDA -0.1\n");
  EXPECT_STOP(hinv_override(), "lambda must not be negative");
  write_file("HinvOverride", "ALPHA\n");
  EXPECT_STOP(hinv_override(), "No value given for ALPHA");
}

TEST_F(HinvDriver, TheChecksOfTheOptionCombination) {
  // set changes one combination on top of a common start, stop tells whether hinv_consistent()
  // must end the run, and lines are the messages wanted. A case with stop false and no lines
  // proves only that the combination is let through.
  struct Case {
    const char* what;
    std::function<void()> set;
    bool stop;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"1 no pedigrees", [] { options.pedigrees = false; }, true,
       {" No pedigrees specified - needed to set up \"H-inverse\"!\n"}},
      {"2 hdf5", [] { options.hdf5 = true; }, true, {" use of hdf5 files not yet implemented for this option\n"}},
      {"3 metafounders and scaling", [] { options.metafounder = hhinverse.scalegtoa22 = true; }, true,
       {" Conflicting options: Metafounders AND Scale G to A22 = TRUE\n"}},
      {"4 YANG", [] {
         hhinverse.how_grm = "YANG";
         hhinverse.how_center = "HALF";
       },
       true, {" Conflicting options: method YANG needs centering by obs. frequencies HALF\n"}},
      {"5 group to zero out", [] {
         // Group 3 of 2 does not exist. The request is dropped with a message and the run goes on.
         geneticgroups.ggphantoms = true;
         geneticgroups.nggroups = 2;
         geneticgroups.kggzer0 = 3;
       },
       false,
       {" \"Phantom\" genetic groups: group to be zero-ed out invalid - ignored\n",
        "    no. specified is           3 maximum is           2\n"}},
      {"6 GRM only in APY", [] {
         hhinverse.grm_only = true;
         hhinverse.apy_form = "MISZTAL";
       },
       false, {" Calculate GRM-Inverse only using APY: expect first n\n", " size of core given ="}},
      {"7 Woodbury and YANG", [] {
         hhinverse.apy_form = "WOODBUR";
         hhinverse.how_grm = "YANG";
       },
       true, {" Woodbury formula for G-inv -> only implemented for Van Raden 1\n"}},
      {"8 Woodbury and lambda", [] {
         hhinverse.apy_form = "WOODBUR";
         hhinverse.hlambda = 0.5;
       },
       false, {" how a22 woodbury COLLEAU"}},
      {"9 Woodbury and metafounders", [] {
         hhinverse.apy_form = "WOODBUR";
         options.metafounder = true;
       },
       false, {" Woodbury formula for G-Inv with metafounders for A - anything could happen\n"}},
      {"10 Colleau not needed", [] {}, false, {" Colleau's method specified for calculation of A22 - but not needed\n"}},
      {"11 fewer markers than genotypes", [] {
         // 200 genotyped animals against 100 markers. The count replaces the -99 of the common
         // start, since the comparison needs a real number of animals.
         singlestep.nanim22 = 200;
         mems.nsnp = 100;
       },
       false, {" Full GRM inverse specied but no. of SNPs less than no. of genotypes\n",
               " No. of genotyped individuals found =         200\n",
               " Using WOODBURY form of inverse might be advantageous??\n"}},
      {"INDIREC in APY parts", [] {
         hhinverse.how_a22 = "INDIREC";
         hhinverse.apy_form = "MISZTA3";
       },
       true, {" Conflicting options: A22 \"INDIREC\" with APY form MISZTA3\n"}},
      {"GRMmod in APY", [] {
         hhinverse.apy_form = "MISZTA4";
         hhinverse.g22_out = true;
       },
       true, {"output of the modified GRM or its eigenvalues with APY form MISZTA4"}},
      // the add-on file then holds Delta's parts
      {"add-on form with Delta in APY parts", [] {
         hhinverse.how_houtput = "DELTA";
         hhinverse.apy_form = "MISZTA2";
       },
       false, {}},
      // the A22-inverse left to the reader of the add-on file
      {"INDIREC in APY parts with the add-on form", [] {
         // The same A22 and APY choice as in the refused "INDIREC in APY parts" case, but with the
         // add-on file as output, which makes it acceptable as long as lambda is 1.
         hhinverse.how_a22 = "INDIREC";
         hhinverse.apy_form = "MISZTA3";
         hhinverse.how_houtput = "DELTA";
       },
       false, {}},
      {"INDIREC in APY parts with the add-on form and lambda below 1", [] {
         hhinverse.how_a22 = "INDIREC";
         hhinverse.apy_form = "MISZTA2";
         hhinverse.how_houtput = "DELTA";
         // Lambda is the only setting that turns the accepted case into a refused one: with 0.9
         // the blend G* needs A22 itself, besides the inverse left to the reader.
         hhinverse.hlambda = 0.9;
       },
       true, {" Conflicting options: the A22-inverse left to the reader of the add-on file (A22 \"INDIREC\", MISZTA2, \"DELTA\")\n"}},
      // the log determinant is that of the H-inverse as written, in every form
      {"log det with A22 in APY form", [] {
         hhinverse.need_deth = true;
         hhinverse.apy_form = "MISZTA4";
       },
       false, {}},
      {"log det with the blended Woodbury form", [] {
         hhinverse.need_deth = true;
         hhinverse.apy_form = "WOODBUR";
         hhinverse.hlambda = 0.8;
       },
       false, {}},
      {"log det with phantom groups", [] {
         hhinverse.need_deth = true;
         geneticgroups.ggphantoms = true;
       },
       false, {}},
      // the GRM-only run writes G in APY form as its approximation
      {"G with APY in the GRM-only run", [] {
         // Writing G with an APY form is accepted in a GRM-only run but refused for a full
         // H-inverse run; the eigenvalues in the next case are refused here as well.
         hhinverse.grm_only = true;
         hhinverse.apy_form = "MISZTAL";
         hhinverse.g22_out = true;
       },
       false, {}},
      {"eigenvalues with APY in the GRM-only run", [] {
         hhinverse.grm_only = true;
         hhinverse.apy_form = "MISZTAL";
         hhinverse.g22eig_out = true;
       },
       true, {" Conflicting options: eigenvalues of the GRM with APY form MISZTAL\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    // Without pedigrees every case would run into the first check, so they are switched on and
    // only case 1 takes them away again. The -99 stands for a number of genotyped animals not yet
    // known, as in the first of the two calls.
    options.pedigrees = true;
    hhinverse.hlambda = 1;
    singlestep.nanim22 = -99;
    c.set();
    bool stopped = false;
    try {
      hinv_consistent();
    } catch (const tavrin_exit&) {
      stopped = true;
    }
    EXPECT_EQ(stopped, c.stop);
    for (const std::string& l : c.lines) {
      EXPECT_TRUE(shown(l)) << screen_text();
      // The log is searched for the first 30 characters of the text only, while the screen must
      // hold all of it.
      EXPECT_TRUE(logged(l.substr(0, 30))) << log_text();
    }
  }
  // check 5 in both calls, check 10 in the first only
  restart();
  options.pedigrees = true;
  hhinverse.hlambda = 1;
  geneticgroups.ggphantoms = true;
  geneticgroups.nggroups = 2;
  geneticgroups.kggzer0 = 3;
  singlestep.nanim22 = -99;
  hinv_consistent();
  // The second call has a known count, and 12 animals against 100 markers keep the advice on the
  // Woodbury form out of the output.
  singlestep.nanim22 = 12;
  mems.nsnp = 100;
  hinv_consistent();
  const std::string s = screen_text(), w = "group to be zero-ed out invalid";
  // The inner search finds the first occurrence and the outer one starts just behind it, so a hit
  // means the message came at least twice. For check 10 no second hit may follow; that the message
  // does come once is shown by case 10 of the table.
  EXPECT_NE(s.find(w, s.find(w) + 1), std::string::npos) << s;
  const std::string c10 = "Colleau's method specified";
  EXPECT_EQ(s.find(c10, s.find(c10) + 1), std::string::npos);
}

// The return code is 1, and the missing count of animal types shows that the stop came before the
// pedigree was dealt with.
TEST_F(HinvDriver, TwoSingleMatrixModesStopBeforeAnyPedigreeWork) {
  files("");
  EXPECT_EQ(run({"--hinv"}, [] { hhinverse.a22_only = hhinverse.grm_only = true; }), 1);
  EXPECT_TRUE(shown(" HINV: calculation of single matrix GRM/A22/AGAMMA chosen\n"
                    " Conflicting options given: only one can be specified - edit *.par file\n"));
  EXPECT_FALSE(shown("Count of \"animal\" types"));
  EXPECT_TRUE(logged("Conflicting options given: only one can be specified"));
}

// Either condition alone is enough to change the form, and for phantom groups the switch counts
// even with nggroups at 0. The last run, with neither, keeps BIN2 and shows that the change is not
// made in general.
TEST_F(HinvDriver, Bin2BecomesBinWithAnAPYFormOrPhantomGroups) {
  for (const bool apy : {true, false}) {
    restart();
    files(apy ? "  HINV APY FIRST 4\n" : "");
    run({"--hinv"}, [&] {
      hhinverse.how_houtput = "BIN2 ";
      if (!apy) {
        geneticgroups.ggphantoms = true;
        geneticgroups.nggroups = 0;
      }
    });
    // The name is padded with blanks, so five characters are compared: "BIN  " cannot be mistaken
    // for "BIN2 ".
    EXPECT_EQ(hhinverse.how_houtput.substr(0, 5), "BIN  ") << apy;
  }
  restart();
  files("");
  run({"--hinv"}, [] { hhinverse.how_houtput = "BIN2 "; });
  EXPECT_EQ(hhinverse.how_houtput.substr(0, 4), "BIN2");
}

// The parameter file names no random effect, so the driver has to supply one: a single effect X
// with the covariance type NRM. Its label is compared at the full width of 20 characters.
TEST_F(HinvDriver, ARunWithoutRandomEffectsGetsTheEffectXWithNrm) {
  files("");
  EXPECT_EQ(run({"--hinv"}), 0);
  EXPECT_TRUE(std::filesystem::exists("Hinverse.gin"));
  EXPECT_EQ(numbers.krand, 1);
  EXPECT_EQ(model.kovrnd(1), "NRM");
  EXPECT_EQ(model.krandom(1), padto("X", 20));
  EXPECT_TRUE(hhinverse.g22.allocated());  // Delta formed, H22 written
}

TEST_F(HinvDriver, IgnoredMarkersReportBothLinesAndLeaveDeltaEmpty) {
  files("");
  run({"--hinv"}, [] { mems.ignore_genos = true; });
  EXPECT_TRUE(shown(" Option set: Ignoring all marker information -> BV model\n"));
  EXPECT_TRUE(shown(" No genotyped animals: H^{-1} is equal to A^{-1}\n")) << screen_text();
  EXPECT_FALSE(hhinverse.g22.allocated());
  EXPECT_EQ(singlestep.nanim22, 0);
  // jtvec still holds type 2 for animal 1 although the number of genotyped animals is 0, so the
  // type given in the pedigree file outlasts the decision to ignore markers.
  EXPECT_EQ(singlestep.jtvec(1), 2);
}

TEST_F(HinvDriver, TheSameDeltaWhetherTheNrmInverseStartsInCoreOrNot) {
  for (const char* how : {"COLLEAU", "INDIREC"}) {
    // Declared inside the loop over the methods, so each method is compared with its own first run
    // and never with the other method.
    Mat<double> first;
    for (const bool start : {false, true}) {
      restart();
      files(std::string("  HINV A22 ") + how + "\n");
      // With lambda 0.7 both G and A22 enter the blend, so the comparison covers both matrices.
      EXPECT_EQ(run({"--hinvl0.7"}, [&] { options.nrm_incore = start; }), 0);
      const bool incore = std::string(how) == "COLLEAU";
      EXPECT_EQ(options.nrm_incore, incore);
      // The driver settles the storage itself, on for COLLEAU and off for INDIREC, and must say so
      // when the start value was the other one.
      if (start != incore) {
        EXPECT_TRUE(shown(incore ? "\"In core\" storage for NRM Inverse switched on"
                                 : "\"In core\" storage for NRM Inverse switched OFF"));
      }
      ASSERT_TRUE(hhinverse.g22.allocated());
      if (!start) {
        // Has to be a copy, since restart() and the next run replace the matrix.
        first = hhinverse.g22;
      } else {
        for (int64_t k = 0; k < first.size(); ++k) ASSERT_EQ(first.data()[k], hhinverse.g22.data()[k]);
      }
    }
  }
}

// The add-on form of APY ("HINV APY3", A22 "INDIREC", "DELTA") from the
// marker file in each form: whole-number counts are held as bytes (the
// allocation of "XCNT2" in the log), a fractional count keeps the matrix of
// doubles (its frequency from the count as read, its centred value from the
// count rounded); either way the file holds tau times the APY inverse of
// G + epsilon I built densely here from the counts.
TEST_F(HinvDriver, TheAddOnApyPartsFromEveryMarkerFormEqualTheDenseInverse) {
  struct Case {
    const char* file;
    bool fractional, bytes;
  };
  for (const Case& c : {Case{"MarkerCounts.BIN", false, true}, Case{"MarkerCounts.BR4", false, true},
                        Case{"MarkerCounts.dat", false, true}, Case{"MarkerCounts.dat", true, false}}) {
    SCOPED_TRACE(std::string(c.file) + (c.fractional ? " fractional" : ""));
    restart();
    std::vector<int32_t> types = fixture_types();
    // These four are genotyped already, so turning them into core animals leaves the number of
    // genotyped animals at 11.
    for (const int k : {1, 9, 12, 20}) types[static_cast<size_t>(k - 1)] = 3;
    const Pedigree ped = fixture_pedigree();
    std::string pf;
    for (size_t k = 0; k < ped.size(); ++k)
      pf += std::to_string(k + 1) + " " + std::to_string(ped[k].sire) + " " + std::to_string(ped[k].dam) + " " +
            std::to_string(types[k]) + "\n";
    write_file("ped.dat", pf);
    Counts counts = random_counts(11, 100, 5u);  // the genotyped animals of the fixture
    // The one fractional count: it enters the allele frequency as 1.4, but the centred value uses
    // round(1.4) = 1.
    if (c.fractional) counts[3][17] = 1.4;
    std::vector<MarkerRecord> recs;
    std::map<int32_t, std::vector<double>> of;  // the counts of an ID
    // Takes types 2 and 3 alike, for core animals need markers too. The map keeps the counts by
    // ID, because the run orders the animals differently from the pedigree file.
    for (size_t k = 0, g = 0; k < types.size(); ++k)
      if (types[k] != 1) {
        recs.push_back({static_cast<int32_t>(k + 1), counts[g]});
        of[static_cast<int32_t>(k + 1)] = counts[g++];
      }
    const std::string file = c.file;
    if (file.ends_with(".BIN")) write_marker_bi1(file, recs);
    else if (file.ends_with(".BR4")) write_marker_br4(file, recs);
    else if (!c.fractional) write_marker_text(file, recs);
    else {
      // The counts go out as plain numbers, so that the reader meets the 1.4 itself.
      std::ostringstream t;  // the counts as they are, 1.4 among them
      for (const MarkerRecord& m : recs) {
        t << m.id;
        for (const double x : m.counts) t << ' ' << x;
        t << '\n';
      }
      write_file(file, t.str());
    }
    write_file("tavrin.par", "PEDS ped.dat\nMRK " + file +
                                 "\nSPECIAL\n  HINV SNPS 100\n  HINV APY3 PEDFI\n  HINV A22 INDIREC\n  HINV OUT DELTA\nEND\n");
    // The log also holds the runs before this one, so only the part written from here on is
    // searched. Otherwise an allocation of an earlier case could satisfy, or spoil, the two checks
    // on the arrays.
    const size_t from = log_text().size();
    ASSERT_EQ(run({"--hinv"}, [] { options.details = true; }), 0) << screen_text();
    const std::string log = log_text().substr(from);
    EXPECT_EQ(log.find("Success - allocated array  : \"XCNT2\"") != std::string::npos, c.bytes);
    EXPECT_EQ(log.find("Success - allocated array  : \"XMM2\"") != std::string::npos, !c.bytes);
    EXPECT_FALSE(mems.xcnt2.allocated());
    // G from the counts of the genotyped animals in their running order
    const int n = singlestep.nanim22, nc = singlestep.nanim33, p = 100;
    ASSERT_EQ(n, 11);
    ASSERT_EQ(nc, 4);
    // Leads from the genotyped running number to the ID in the files, with element 0 unused. Both
    // the rows of the dense G and the records read back depend on it.
    std::vector<int32_t> id(static_cast<size_t>(n) + 1);  // the ID of genotyped running number k
    for (int32_t i = 1; i <= singlestep.itvec.ubound(); ++i)
      if (singlestep.itvec(i) != 1) id[static_cast<size_t>(singlestep.ieqkk(i))] = pedigreelist.idvec(i);
    // The core must take positions 1 to 4, because apy_inverse() is given only the size of the
    // core and not its members.
    for (int k = 1; k <= n; ++k)
      EXPECT_EQ(types[static_cast<size_t>(id[static_cast<size_t>(k)] - 1)] == 3, k <= nc);  // the core first
    Dense z(n, p);
    double d = 0;
    for (int j = 1; j <= p; ++j) {
      double q = 0;
      for (int k = 1; k <= n; ++k) q += of[id[static_cast<size_t>(k)]][static_cast<size_t>(j - 1)];
      // Each of the 11 animals carries two alleles, so the frequency is the sum of the counts
      // divided by 22. The sum of 2q(1 - q) over the markers becomes the divisor of ZZ'.
      q /= 2.0 * n;
      d += 2 * q * (1 - q);
      for (int k = 1; k <= n; ++k) z(k, j) = std::round(of[id[static_cast<size_t>(k)]][static_cast<size_t>(j - 1)]) - 2 * q;
    }
    Dense g = z * transpose(z);
    // Epsilon is added after the division by d; adding it before would shrink it by that factor.
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) g(i, j) = g(i, j) / d + (i == j ? hhinverse.hepsil : 0.0);
    const Dense want = apy_inverse(g, nc);
    // the records of the file by ID, the smaller first
    RecReader r("Hinverse-Delta.BIN");
    // The first record is a header of two doubles. The first is read only to reach the second,
    // which must be omega.
    ASSERT_TRUE(r.next());
    r.get<double>();
    EXPECT_EQ(r.get<double>(), hhinverse.homega);
    std::map<int32_t, int> row;
    for (int k = 1; k <= n; ++k) row[id[static_cast<size_t>(k)]] = k;
    double big = 0, diff = 0;
    int count = 0;
    while (r.next()) {
      const int32_t a = r.get<int32_t>(), b = r.get<int32_t>();
      const double x = r.get<double>();
      EXPECT_LE(a, b);
      const int ra = row[a], rb = row[b];
      // An ID without a genotyped animal gets row 0 from the map and stops the test here, before
      // it is used as an index.
      ASSERT_TRUE(ra >= 1 && rb >= 1);
      // In the APY inverse two different non-core animals have no element in common, so a stored
      // pair must be a diagonal one or include a core animal.
      EXPECT_TRUE(ra == rb || ra <= nc || rb <= nc) << a << " " << b;
      diff = std::max(diff, std::abs(x - hhinverse.htau * want(ra, rb)));
      big = std::max(big, std::abs(want(ra, rb)));
      ++count;
    }
    // With 4 core and 7 other animals this is 10 core elements, 28 between core and others and 7
    // diagonals: 45 records, against 66 for a full triangle.
    EXPECT_EQ(count, nc * (nc + 1) / 2 + nc * (n - nc) + (n - nc));
    // The largest difference is measured against the largest element, since a relative limit on
    // each element would be too strict for those near zero.
    EXPECT_LE(diff, 1e-12 * big);
  }
}

// The binary H-inverse with Delta in APY parts ("HINV APY3", A22 by
// Colleau's method) of a generated pedigree (unknown parents, inbreeding):
// the counts held as bytes and A22's parts straight from its columns give
// the file, the codes and the A22 lines of the summary of the run that
// forms the full A22 for its file ("HINV OUT A22") and takes its parts from
// it, byte for byte.
TEST_F(HinvDriver, TheApyPartsOfA22FromTheColumnsGiveTheHInverseOfTheFullA22) {
  const Pedigree ped = generated_pedigree(600, 37u);
  std::string pf;
  std::vector<MarkerRecord> recs;
  const Counts counts = random_counts(600, 300, 11u);
  for (size_t k = 0, g = 0; k < ped.size(); ++k) {
    // Three of every five animals are genotyped, 360 of 600, and every sixth of these is in the
    // core, 60 in all. g moves on only for genotyped animals, as the other branch does not
    // evaluate it.
    const int type = k % 5 < 3 ? (g++ % 6 == 0 ? 3 : 2) : 1;
    pf += std::to_string(k + 1) + " " + std::to_string(ped[k].sire) + " " + std::to_string(ped[k].dam) + " " +
          std::to_string(type) + "\n";
    // Counts are taken by pedigree position k and not by g; the rows of animals without a genotype
    // are left unused.
    if (type != 1) recs.push_back({static_cast<int32_t>(k + 1), counts[k]});
  }
  write_file("ped.dat", pf);
  write_marker_bi1("MarkerCounts.BIN", recs);
  struct Run {
    std::string hinv, codes, a22_lines, log;
  };
  const auto hinv = [&](const std::string& more) {
    restart();
    // Removes the results of the run before, so that a run that fails to write a file cannot pass
    // with the other one's.
    for (const char* f : {"animal.BIN", "animal.codes", "SumPedigree.out", "HinvMeta"}) std::filesystem::remove(f);
    write_file("tavrin.par", "PEDS ped.dat\nMRK MarkerCounts.BIN\nSPECIAL\n  HINV SNPS 300\n  HINV APY3 PEDFI\n"
                             "  HINV OUT BIN animal\n" + more + "END\n");
    const size_t from = log_text().size();
    EXPECT_EQ(run({"--hinv"}, [] { options.details = true; }), 0) << screen_text();
    Run r{read_file("animal.BIN"), read_file("animal.codes"), "", log_text().substr(from)};
    std::istringstream sum(read_file("SumPedigree.out"));
    // Collects the summary lines on A22 but not those that speak of output, since the two runs ask
    // for different output files.
    for (std::string l; std::getline(sum, l);)
      if (l.find("A22") != std::string::npos && l.find("Output") == std::string::npos) r.a22_lines += l + "\n";
    return r;
  };
  // The run with A22's parts from the columns comes first, then the one that forms the full
  // matrix; the extra output line is the only difference between their parameter files.
  const Run parts = hinv(""), full = hinv("  HINV OUT A22\n");
  EXPECT_NE(parts.log.find("Success - allocated array  : \"XCNT2\""), std::string::npos);
  // Without this check the test could compare two runs that both formed the full matrix.
  EXPECT_EQ(parts.log.find("\"A22\""), std::string::npos) << "the full A22 allocated";
  // G's parts first, so that the counts are gone before A22's parts take their room
  EXPECT_LT(parts.log.find("End: calculating GRM"), parts.log.find("End: calculating A22 (Colleau)")) << parts.log;
  EXPECT_NE(full.log.find("Success - allocated array  : \"A22\""), std::string::npos);
  // Guards the comparison below, which two empty files would pass. That one uses a plain truth
  // check, so a difference does not print the binary contents.
  ASSERT_GT(parts.hinv.size(), 1000u);
  EXPECT_TRUE(parts.hinv == full.hinv) << "the H-inverse files differ";
  EXPECT_EQ(parts.codes, full.codes);
  // Makes sure that lines on A22 were collected at all, as two empty strings would be equal as
  // well.
  EXPECT_NE(parts.a22_lines.find("Mean of off-diagonal elements in A22"), std::string::npos) << parts.a22_lines;
  EXPECT_EQ(parts.a22_lines, full.a22_lines);
}

TEST_F(HinvDriver, LambdaZeroReportsAndStillFormsDelta) {
  files("");
  EXPECT_EQ(run({"--hinvl0"}), 0);
  EXPECT_TRUE(shown(" \"lambda = 0\" -> H^{-1} is equal to A^{-1}\n")) << screen_text();
  ASSERT_TRUE(hhinverse.g22.allocated());
  // the block written: Delta 0 plus the genotyped block of A-inverse
  Mat<double> h22 = hhinverse.g22;
  // After the run g22 holds the block as written, so taking away the elements of A-inverse between
  // genotyped animals must leave Delta, which is 0 when G* is A22 itself.
  for_nrm_elements(1, -1, numbers.nanim, [&](int32_t r, int32_t c, double v) {
    if (singlestep.itvec(r) == 1 || singlestep.itvec(c) == 1) return;
    const int32_t p = singlestep.ieqkk(r), q = singlestep.ieqkk(c);
    h22(p, q) -= v;
    // Each pair comes once, so its mirror element is treated here as well; on the diagonal that
    // would subtract the value twice.
    if (p != q) h22(q, p) -= v;
  });
  EXPECT_LT(max_abs(dense(h22)), 1e-9);
  restart();
  files("");
  // Zero is the lowest lambda accepted: -0.5 from the command line ends the run with code 1, under
  // the same message as a negative value in the override file.
  EXPECT_EQ(run({"--hinvl-0.5"}), 1);
  EXPECT_TRUE(shown("lambda must not be negative")) << screen_text();
}

}  // namespace
}  // namespace tvn::test
