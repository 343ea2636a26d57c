// Option lines of the SPECIAL block with handlers of their own: single-step
// solvers, H-inverse, SNP back-solving and SNP effects, markers, Gibbs
// settings, count files, social interactions, weights and kernels.
#include <functional>
#include <string>
#include <vector>

#include "parfile/parfix.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::CaseTest;
using test::kMuv;
using test::kUni;
using test::named_by;
using test::special;
using test::write_file;

// Feeds single SPECIAL block lines to the parameter file reader and checks what they leave in the
// global settings, what appears on the screen or in the log, or the message that ends the reading.
// Most cases are table rows: the functions returning Rows build them, OptionLine runs them one at
// a time, and each table is instantiated under a name of its own. Cases that need a file in the
// run directory, or that don't fit a row, are separate tests on the same fixture. Run flags and
// input files have to be in place before run_par, since the reader's answer to a line depends on
// them.
class Options : public test::ParRun {};

// A SPECIAL block read after base, with the run flags set by prep: what it
// sets (check) and shows (note), or the message it stops with.
struct OptionRow {
  // Held as strings, not pointers, because the rows outlive the function that builds them and the
  // lines may come from a local string there.
  std::string base, lines;
  // May be empty, in which case nothing is checked after the run; rows made by add_stops leave it
  // so.
  std::function<void()> check;
  // Null when no screen text is expected. Only the pointer is kept, so it must point to a literal
  // or to text that lives as long as the tests. The same holds for stop.
  const char* note;
  // Null means the block must be read to its end; otherwise the run has to stop with this text.
  const char* stop;
  // Must hold something callable, since the test calls it without asking; an empty std::function
  // would throw. Rows without flags therefore carry an empty lambda.
  std::function<void()> prep;
};
using Rows = std::vector<OptionRow>;

// A single-step run with a block preconditioner (run option --s1stepa).
void block_preconditioned() {
  // Both settings count for the deflation rows: the same kind of line is refused further down when
  // s1step is on but how_precond names the SSOR scheme.
  options.s1step = true;
  singlestep.how_precond = "diagonals";
}

// The short form in which the tables are written; add() widens it to an OptionRow by supplying
// base, prep and a null stop.
struct Case {
  const char* lines;
  std::function<void()> check;
  const char* note = nullptr;  // screen text expected
};

// Rows of cases each read after base, with the run flags set by prep.
void add(Rows& r, const std::string& base, std::initializer_list<Case> list,
         const std::function<void()>& prep = [] {}) {
  // The fields are filled by position, and note and stop have the same type. Swapping the last
  // text with the nullptr beside it would still compile but turn an expected screen text into an
  // expected stop.
  for (const auto& c : list) r.push_back({base, c.lines, c.check, c.note, nullptr, prep});
}
// The counterpart of add() for lines that must end the run: each pair is the block and the message
// expected.
void add_stops(Rows& r, const std::string& base, std::initializer_list<std::pair<const char*, const char*>> list,
               const std::function<void()>& prep = [] {}) {
  // The lines are copied into the row here but msg stays a pointer, so a caller may pass the
  // c_str() of a local string for the first and not for the second.
  for (const auto& [lines, msg] : list) r.push_back({base, lines, nullptr, nullptr, msg, prep});
}

// Ties the fixture to the row type, so that a single test body serves all the tables of this file.
class OptionLine : public CaseTest<Options, OptionRow> {};

// Runs one row: set the flags, read base plus the SPECIAL block, then look at the outcome. Check
// and note are evaluated after a stop as well, so a row can also state what was set or shown by
// the time the reading ended.
TEST_P(OptionLine, Reads) {
  const OptionRow& c = GetParam();
  // Has to come before run_par: the flags decide whether a line is accepted, ignored or refused.
  c.prep();
  if (c.stop) {
    EXPECT_STOP(run_par(c.base + special(c.lines)), c.stop);
  } else {
    run_par(c.base + special(c.lines));
  }
  if (c.check) c.check();
  if (c.note) {
    // Prints the whole screen text on failure, as the expected texts depend on exact column widths
    // and a bare "false" would not show the difference.
    EXPECT_TRUE(shown(c.note)) << screen_text();
  }
}

// Cases are named after their option lines. The same line can occur under different run flags,
// such as DEFLATEGG 0 in two groups of the single-step table, so look at the group's prep as well
// when one fails.
const auto kRowName = named_by([](const OptionRow& c) { return c.lines; });

// The groups differ in their run flags: first none, then a hybrid-marker run, a single-step run
// with block preconditioner, one with details on and one with SSOR. A new row belongs in the group
// whose flags its option needs, otherwise it tests the "ignored" path.
Rows single_step_rows() {
  Rows r;
  // Without run flags most of these lines still set their value, but MARKER leaves nsnp at -1 and
  // DEFLATE reports an invalid instruction. Extra, too short or unknown words are reported and
  // skipped here, not fatal: in "NTHRE 8 9" the 8 is taken and the 9 has no effect.
  add(r, kUni, {
      {" S1STEP NTHREADS 8\n", [] { EXPECT_EQ(singlestep.nthread, 8); },
       " S1STEP: Set no. of OMP threads to           8\n"},
      {" s2step nthre 8 9\n", [] { EXPECT_EQ(singlestep.nthread, 8); },
       " S2STEP: Set no. of OMP threads to           8\n"},
      {" S1STEP NRM\n", [] {}, " S1STEP: option too short - ignored\nS1STEP NRM"},
      {" S1STEP POLYGENIC animal ADDIN A22ONLY xyz\n",
       [] {
         // The number of the random effect in the model, found by its name: animal is 1, while
         // GENOMIC pe below gives 2.
         EXPECT_EQ(singlestep.krndpoly, 1);
         EXPECT_EQ(singlestep.rr_polyg, "animal");
         EXPECT_EQ(mems.how_mmeaa, "addin");
         // Stays at this value although the line says A22ONLY; in the hybrid-marker group the
         // corresponding line yields "a22only".
         EXPECT_EQ(mems.how_poly, "allanis");
       },
       " poly: invalid opt - ignored\n S1STEP POLYGENIC animal ADDIN A22ONLY xyz\n"},
      {" S1STEP GENOMIC pe\n", [] { EXPECT_EQ(singlestep.krndgin, 2); }},
      {" S1STEP IMPUTE cholesky\n", [] { EXPECT_EQ(mems.how_impute, "choles"); }, " how_impute = choles\n"},
      {" S1STEP IMPUTE pcgx\n", [] { EXPECT_EQ(mems.how_impute, "imppcg"); }},
      {" S1STEP MULTA21 other\n", [] { EXPECT_EQ(mems.how_multa21, "mklcs"); }, " how_multa21mklcs\n"},
      {" S1STEP OFFSET 5\n S1STEP MVLAMBDA\n",
       [] {
         // An offset of 5 ends as 0, while the next row shows that -3 is kept as given.
         EXPECT_EQ(px_lnklst.ij8zer, 0);
         EXPECT_TRUE(canon_lambda.mvlambda);
       }},
      {" S1STEP OFFSET -3\n", [] { EXPECT_EQ(px_lnklst.ij8zer, -3); }},
      {" S1STEP INCORE h22add\n S1STEP INCORE genos\n",
       [] { EXPECT_TRUE(singlestep.h22_incore && singlestep.geno_incore && !singlestep.ghg_incore); }},
      {" S1STEP CENTER half\n", [] { EXPECT_EQ(hhinverse.how_center, "HALF"); }},
      {" S1STEP MAXITER 300\n S1STEP GHGBLOCK\n S1STEP NOGENOS\n S1STEP GHG22\n",
       [] {
         EXPECT_EQ(solveits.maxiter, 300);
         // One flag for each of the last three lines; only two of them also announce themselves in
         // the note.
         EXPECT_TRUE(mems.ghgblock && mems.ignore_genos && mems.no_ghg22);
       },
       " S1STEP: Set maximum no. of PCG iterates to         300\n"
       " S1STEP: Blockwise preconditioner for genetic groups\n S1STEP: no gen groups for genos\n"},
      {" S1STEP FOOBAR 1\n", [] {}, " S1STEP - unknown specifier found - ignored\n"},
      {" S1STEP MARKER animal 10\n", [] { EXPECT_EQ(mems.nsnp, -1); },
       " Option only valid for \"single step\" analysis - ignored\n"},
      {" S1STEP DEFLATE 10\n", [] { EXPECT_TRUE(deflated.deflate); },
       " invalid instruction for runoption given -ignored\n"},
  });
  // in a hybrid-marker run
  add(r, kUni,
        {
            {" S1STEP POLYG animal a22only\n", [] { EXPECT_EQ(mems.how_poly, "a22only"); }},
            {" S1STEP DEFLATEGEN 500\n",
             [] {
               // In this kind of run the size goes into the common nchunk and deflate_gen stays
               // off, unlike in the single-step group below, where DEFLATEGEN sets deflate_gen and
               // nchunk_gen.
               EXPECT_EQ(deflated.nchunk, 500);
               EXPECT_FALSE(deflated.deflate_gen);
             }},
            {" S1STEP MARKER animal 40000 45000\n",
             [] {
               EXPECT_EQ(singlestep.krndmark, 1);
               // Of two numbers the first is the count of markers used and the second the markers
               // per record, which may be larger but not smaller.
               EXPECT_EQ(mems.nsnp, 40000);
               EXPECT_EQ(mems.msnp, 45000);
             },
             " nsnp, msnp       40000       45000\n"},
        },
        [] { options.s5step = true; });
  // in a single-step run
  add(r, kUni,
        {
            {" S1STEP DEFLATE\n",
             [] {
               EXPECT_TRUE(deflated.deflate);
               // DEFLATE may come without a size, and -99 then marks that none was given. It
               // differs from -9, which is a value the user may write. DEFLATEGG has no such
               // default and stops when its size is missing.
               EXPECT_EQ(deflated.nchunk, -99);
             }},
            {" S1STEP deflategg 200\n",
             [] {
               EXPECT_TRUE(deflated.deflate_gg);
               // Each deflation word with its own target has its own size: 200 lands in nchunk_gg,
               // not in the nchunk used by plain DEFLATE.
               EXPECT_EQ(deflated.nchunk_gg, 200);
             }},
        },
        [] { block_preconditioned(); });
  // A name that matches no random effect, a missing value and an unreadable number all stop the
  // run. In the first row the POLYG line for animal passes and the one for bull stops, so the name
  // shown is that of the failing line.
  add_stops(r, kUni, {
      {" S1STEP POLYG animal\n S1STEP POLYG bull\n",
       " \"Polygenic\" effect specified but no match among RE in model\n bull\n"},
      {" S1STEP GENOMIC bull\n", " \"Genomic\" effect specified but no match among RE in model\n"},
      {" S1STEP IMPUTE lu\n", " unknown how_impute\n"},
      {" S1STEP IMPUTE\n", "Reading \"method of imputation\""},
      {" S1STEP OFFSET\n", "Error *.par file: no value for \"ij8zer\" - line too short"},
      {" S1STEP CENTER\n", "no value for \"how_center\""},
      {" S1STEP MAXIT x\n", "Error reading max. no. of PCG iterates"},
  });
  // The same line is merely reported and ignored in the first group; with details switched on it
  // stops the run.
  add_stops(r, kUni, {{" S1STEP NRM\n", " S1STEP: option too short - ignored"}},
        [] { options.details = true; });
  add_stops(r, kUni, {{" S1STEP DEFLATEGG\n", "no value for \"nchunk\""}}, [] { block_preconditioned(); });
  // a chunk size is -9 or a positive count: 0 would divide by zero
  add_stops(r, kUni,
            {{" S1STEP DEFLATEGG 0\n", "chunk size of \"DEFLATEGG\" must be -9 or a positive count, not           0"},
             {" S1STEP DEFLATENRM -1\n", "chunk size of \"DEFLATENRM\" must be -9 or a positive count, not          -1"},
             {" S1STEP DEFLATEGEN -8\n", "\"DEFLATEGEN\" must be -9 or a positive count"}},
            [] { block_preconditioned(); });
  // The accepted side of the size rule: -9 is stored unchanged, whereas -8 in the group above is
  // refused.
  add(r, kUni,
      {{" S1STEP DEFLATEGEN -9\n", [] { EXPECT_TRUE(deflated.deflate_gen && deflated.nchunk_gen == -9); }}},
      [] { block_preconditioned(); });
  // deflation projects the block-preconditioned iteration: with the SSOR
  // scheme of --s1step the line stops
  add_stops(r, kUni,
            {{" S1STEP DEFLATEGEN 3\n", "deflation is not available with the SSOR preconditioner of run option --s1step"}},
            [] {
              options.s1step = true;
              // Padded with a blank to nine characters, the length of "diagonals".
              singlestep.how_precond = "imprssor ";
            });
  // and so in hybrid-marker runs
  add_stops(r, kUni,
            {{" S1STEP DEFLATEGG 0\n", "chunk size of \"DEFLATEGG\" must be -9 or a positive count, not           0"},
             {" S1STEP DEFLATENRM -5\n", "chunk size of \"DEFLATENRM\" must be -9 or a positive count, not          -5"},
             {" S1STEP DEFLATE 0\n", "chunk size of \"DEFLATE\" must be -9 or a positive count, not           0"}},
            [] { options.s5step = true; });
  // Here the size has a field of its own even in a hybrid-marker run, in contrast to DEFLATEGEN,
  // whose size goes to nchunk.
  add(r, kUni, {{" S1STEP DEFLATENRM -9\n", [] { EXPECT_EQ(deflated.nchunk_nrm, -9); }}},
      [] { options.s5step = true; });
  return r;
}

// The table is built when the tests are registered, before a test body runs. The lambdas must
// therefore read the global settings when they are called and not capture values while the table
// is built.
INSTANTIATE_TEST_SUITE_P(SingleStep, OptionLine, ::testing::ValuesIn(single_step_rows()), kRowName);

// The HINV lines do not need a model, so the blocks are read without a section in front. Later
// groups cover a lambda already set by a run option and the lines that stop.
Rows hinverse_rows() {
  Rows r;
  const std::string none;
  // EPSILON takes 0.05, but EP is too short to be recognised and leaves hepsil at 0.01. For
  // need_gmeans the value matters and not just the word: BETA 1.0 leaves it off, BETA 0.95 or
  // ALPHA 0.1 turns it on.
  add(r, none, {
      {" HINV EPSILON 0.05\n", [] { EXPECT_DOUBLE_EQ(hhinverse.hepsil, 0.05); }},
      {" HINV EP 0.05\n", [] { EXPECT_DOUBLE_EQ(hhinverse.hepsil, 0.01); }},
      {" HINV LAMBDA 0.9\n HINV omega 0.8\n HINV TAU 1.2\n HINV FMIN 0.01\n",
       [] {
         EXPECT_DOUBLE_EQ(hhinverse.hlambda, 0.9);
         EXPECT_DOUBLE_EQ(hhinverse.homega, 0.8);
         EXPECT_DOUBLE_EQ(hhinverse.htau, 1.2);
         EXPECT_DOUBLE_EQ(hhinverse.freqmf, 0.01);
       }},
      {" HINV BETA 1.0\n", [] { EXPECT_FALSE(hhinverse.need_gmeans); }},
      {" HINV BETA 0.95\n", [] { EXPECT_TRUE(hhinverse.need_gmeans); }},
      {" HINV ALPHA 0.1\n", [] { EXPECT_TRUE(hhinverse.need_gmeans); }},
      {" HINV OUT BIN\n",
       [] {
         EXPECT_EQ(hhinverse.how_houtput, "BIN");
         // Without a name on the line a default is used, and the form supplies the ending. A name
         // that is given gets the ending appended: "myhinv" with GIN becomes "myhinv.gin".
         EXPECT_EQ(filenames.hinvfile2, "Hinverse.BIN");
       }},
      {" HINV OUT GIN myhinv\n", [] { EXPECT_EQ(filenames.hinvfile2, "myhinv.gin"); }},
      {" HINV OUT BIN2\n", [] { EXPECT_EQ(hhinverse.how_houtput, "BIN2"); }},
      {" HINV OUT DELTA myfile\n",
       [] {
         EXPECT_EQ(hhinverse.how_houtput, "DELTA");
         // DELTA writes to a .BIN name too, so the ending alone does not tell the two forms apart;
         // how_houtput does.
         EXPECT_EQ(filenames.hinvfile2, "myfile.BIN");
       }},
      // a long name is kept whole
      {" HINV OUT GIN results/run_2024/hinverse_of_all_genotyped_animals\n",
       [] { EXPECT_EQ(filenames.hinvfile2, "results/run_2024/hinverse_of_all_genotyped_animals.gin"); }},
      {" HINV OUT GRMINV BIN\n",
       [] {
         EXPECT_TRUE(hhinverse.g22inv_out);
         // BIN is the one format word accepted here: TXT in the next row is reported and ignored,
         // leaving the flag off.
         EXPECT_TRUE(hhinverse.binfile_g22inv);
       }},
      {" HINV OUT GRMINV TXT\n", [] { EXPECT_FALSE(hhinverse.binfile_g22inv); },
       " option not recognised & ignoredTXT expect: BIN\n"},
      {" HINV OUT ALL BIN\n",
       [] {
         EXPECT_TRUE(hhinverse.g22_out && hhinverse.g22inv_out && hhinverse.a22_out && hhinverse.a22inv_out && hhinverse.agamma_out);
         // A single BIN after ALL applies to the separate matrix files together, not just to one
         // of them.
         EXPECT_TRUE(hhinverse.binfile_a22 && hhinverse.binfile_a22inv && hhinverse.binfile_g22inv && hhinverse.binfile_evecs);
       }},
      {" HINV GRMIN\n",
       [] {
         // GRMIN without the final V is taken as the request for the matrix alone, hence g22_out
         // is on and g22inv_out off.
         EXPECT_TRUE(hhinverse.grm_only);
         EXPECT_TRUE(hhinverse.g22_out);
         EXPECT_FALSE(hhinverse.g22inv_out);
       }},
      {" HINV GRMINV APY FIRST 5000 BIN\n",
       [] {
         EXPECT_EQ(hhinverse.apy_form, "MISZTAL");
         EXPECT_EQ(hhinverse.apy_core, "FIRST");
         // The number after FIRST has two meanings. 5000 is a count of core animals and goes to
         // nanim33; 0.2 in the next row is a proportion, goes to apy_prop and leaves nanim33 at 0.
         EXPECT_EQ(singlestep.nanim33, 5000);
         EXPECT_TRUE(hhinverse.binfile_g22inv);
       }},
      {" HINV GRMINV APY FIRST 0.2\n",
       [] {
         EXPECT_DOUBLE_EQ(hhinverse.apy_prop, 0.2);
         EXPECT_EQ(singlestep.nanim33, 0);
       }},
      {" HINV GRMEIG VECS\n", [] { EXPECT_EQ(hhinverse.how_eigs, "EIGVECS"); }},
      {" HINV APY3 RANDOM 0.3\n",
       [] {
         EXPECT_EQ(hhinverse.apy_form, "MISZTA3");
         EXPECT_EQ(hhinverse.apy_core, "RANDM");
         EXPECT_DOUBLE_EQ(hhinverse.apy_prop, 0.3);
       }},
      {" HINV APY PEDFI 1000 BIN\n",
       [] {
         EXPECT_EQ(hhinverse.apy_core, "PEDFI");
         // With PEDFI no core size is taken over: the 1000 leaves nanim33 at 0, yet the BIN behind
         // it is still recognised.
         EXPECT_EQ(singlestep.nanim33, 0);
         EXPECT_TRUE(hhinverse.binfile_g22inv);
       }},
      {" HINV APY PEDFI bin\n", [] { EXPECT_TRUE(hhinverse.binfile_g22inv); }},
      {" HINV METAFOUNDERS 3\n",
       [] {
         // The first number after METAFOUNDERS carries three meanings. 3 is a count whose GAMMA
         // matrix is read from file, -3 is the same count with GAMMA to be estimated, and 0.8 in
         // the row after is the gamma value of a single metafounder.
         EXPECT_EQ(pedigreelist.nmfou, 3);
         EXPECT_TRUE(options.metafounder);
       },
       " Expect to read UPPER triangle of GAMMA matrix from \"MFGamma.dat\"\n"},
      {" HINV METAFOUNDERS -3\n", [] { EXPECT_EQ(pedigreelist.nmfou, 3); },
       " trying to estimate matrix GAMMA\n"},
      {" HINV MET 0.8 gls ema only scale its150\n",
       [] {
         EXPECT_EQ(pedigreelist.nmfou, 1);
         EXPECT_DOUBLE_EQ(pedigreelist.mf_gamma1, 0.8);
         // The line has both gls and ema, and emalg is what remains.
         EXPECT_EQ(hhinverse.how_mfgamma, "emalg");
         EXPECT_TRUE(hhinverse.metaest_only && hhinverse.scale_agamma);
         // The number of iterates is written directly onto the word, its150 giving 150; "ITSx"
         // among the stops below shows that something unreadable there ends the run.
         EXPECT_EQ(metafounds.mf_itsem, 150);
       },
       " ONE meta founder"},
      {" HINV SNPS 0\n",
       [] {
         EXPECT_EQ(mems.nsnp, 0);
         // A count of 0 is a valid request to leave the genotypes out, not an error.
         EXPECT_TRUE(mems.ignore_genos);
       }},
      {" HINV SNPS 50000 60000\n",
       [] {
         EXPECT_EQ(mems.nsnp, 50000);
         EXPECT_EQ(mems.msnp, 60000);
       },
       " HACK_NUMBER NSNPS\n"},
      {" HINV SNPS 50000 x\n", [] { EXPECT_EQ(mems.msnp, 50000); },
       " Warning: HINV SNPS: \"x\" is not a count of markers per record - ignored\n Current line : \""},
      {" HINV SNPS 50000 60000 70000\n",
       [] {
         EXPECT_EQ(mems.nsnp, 50000);
         // The third number is dropped with a warning and the two before it stand. An unreadable
         // second word is treated alike: msnp then equals nsnp, 50000 in the row above.
         EXPECT_EQ(mems.msnp, 60000);
       },
       " Warning: HINV SNPS: \"70000\" follows the two counts (markers used, markers per record) - ignored\n"},
      {" HINV CENTER base 0.1\n",
       [] {
         EXPECT_EQ(hhinverse.how_center, "BASE");
         // The limit is optional; without it 0.05 is used, as the next row shows.
         EXPECT_DOUBLE_EQ(hhinverse.base_limit, 0.1);
       }},
      {" HINV CENTER base\n", [] { EXPECT_DOUBLE_EQ(hhinverse.base_limit, 0.05); }},
      {" HINV A22 indirect 50\n",
       [] {
         EXPECT_EQ(hhinverse.how_a22, "INDIREC");
         // The number after "indirect" is optional too, with -9 standing for none given.
         EXPECT_EQ(hhinverse.mrhs_par, 50);
       }},
      {" HINV A22 indirect\n", [] { EXPECT_EQ(hhinverse.mrhs_par, -9); }},
      {" HINV A22 only\n", [] { EXPECT_TRUE(hhinverse.a22_only && hhinverse.a22_out); }},
      {" HINV A22ONLY\n", [] { EXPECT_TRUE(hhinverse.a22_only && hhinverse.a22_out); }},
      {" HINV HOW yang\n HINV DIAG only\n HINV CHECK eig\n HINV DETH 100\n HINV GEN 3\n HINV EIG22\n"
       " HINV ALIGN\n HINV WOODBURY 90\n",
       [] {
         // From here on each value belongs to one of eight lines read in one block, which also
         // shows that they do not disturb each other.
         EXPECT_EQ(hhinverse.how_grm, "YANG");
         EXPECT_EQ(hhinverse.how_hdiag, "TLIKE");
         EXPECT_EQ(hhinverse.nhdiag, -9);
         EXPECT_TRUE(hhinverse.check_h22 && hhinverse.h22eig && hhinverse.need_deth && hhinverse.g22eig_out && hhinverse.scalegtoa22);
         EXPECT_EQ(hhinverse.nrhs_pardiso, 100);
         EXPECT_EQ(geneticgroups.kggzer0, 3);
         EXPECT_EQ(hhinverse.how_eigs, "EIGONLY");
         EXPECT_EQ(hhinverse.apy_form, "WOODBUR");
         // Kept as a percentage: 90 stays 90.0 and is not turned into 0.9. The upper bound is 100,
         // so 100.5 stops.
         EXPECT_DOUBLE_EQ(hhinverse.wood_eigpc, 90.0);
       }},
      {" HINV AGAMMA\n", [] { EXPECT_TRUE(hhinverse.agamma_only && hhinverse.agamma_out); }},
  });
  // lambda given as a run option wins
  add(r, none, {{" HINV LAMBDA 0.9\n", [] { EXPECT_DOUBLE_EQ(hhinverse.hlambda, 0.5); }}}, [] {
    // This flag is what protects the value: with it set, the 0.9 on the line leaves hlambda at
    // 0.5.
    hhinverse.hlamb_set = true;
    hhinverse.hlambda = 0.5;
  });
  // Some stops depend on two lines together. MET -2 asks for gamma to be estimated, so AGAMMA has
  // no fixed value to work with; DELTA is valid by itself but not along with phantom genetic
  // groups.
  add_stops(r, none, {
      {" HINV XYZ 1\n", " hinv opt unknown\n"},
      {" HINV XYZW\n", " hinv opt unknown\n ... the word \"XYZW\" after HINV is no option of the H-inverse\n"
                        " Current line : \"HINV XYZW\"\n Programmed (error) stop"},
      {" HINV SNPS 50000 40000\n", " MSNP must be at least as big as NSNP\n"},
      {" HINV SNPS\n", "no value for \"nsnp\" - line too short"},
      {" HINV EPSILON x\n", "Error reading *.par file: value for \"hepsilon\""},
      {" HINV MET -2\n HINV AGAMMA\n", " Need to specify fixed \"gamma\"  for this option"},
      {" HINV GRMINV APY FIRST many\n", "Error reading size of APY core"},
      {" HINV MET 3 ITSx\n", "Error reading no. of iterates for Gamma (ITS)"},
      {" HINV WOODBURY 100.5\n", "Woodbury inverse: percentage of the trace to keep above 100"},
      // forms the writer has no file for, and words that are neither a form nor a matrix
      {" HINV OUT BINXY\n", " HINV OUTPUT: form of the H-inverse file \"BINXY\" not known\n"},
      {" HINV OUT APY\n", " HINV OUTPUT: form of the H-inverse file \"APY\" not known\n"},
      {" HINV OUT GRAM\n", " HINV OUTPUT: \"GRAM\" is neither a form of the H-inverse file nor a matrix to write\n"},
      {" HINV OUT DELTA\n GENGROUPS animal 5 PHANTOM\n",
       "\"Phantom\" genetic groups with the H-inverse add-on form \"DELTA\": not available"},
  });
  return r;
}

INSTANTIATE_TEST_SUITE_P(Hinverse, OptionLine, ::testing::ValuesIn(hinverse_rows()), kRowName);

// The file has to exist in the run directory before run_par, as its two numbers replace what the
// line gives: 100 becomes 60000, and msnp becomes 62000. The replacement is checked in the log,
// not on the screen.
TEST_F(Options, SnpCountFileOverridesAndTheLogSaysSo) {
  write_file(dir() / "NumberOfSNPs", "60000 62000\n");
  run_par(special(" HINV SNPS 100\n"));
  EXPECT_EQ(mems.nsnp, 60000);
  EXPECT_EQ(mems.msnp, 62000);
  EXPECT_NE(log_text().find(" overwritten NSNP with        60000 MSNP with       62000"), std::string::npos)
      << log_text();
}

// With a single number in the file, msnp follows nsnp. The 200 from the line must not survive, or
// the two counts would come from different sources.
TEST_F(Options, SnpCountFileOfOneNumberSetsBoth) {
  write_file(dir() / "NumberOfSNPs", "60000\n");
  run_par(special(" HINV SNPS 100 200\n"));
  EXPECT_EQ(mems.nsnp, 60000);
  EXPECT_EQ(mems.msnp, 60000);
  EXPECT_NE(log_text().find("overwritten NSNP with        60000 and set MSNP = NSNP"), std::string::npos);
}

// A file that can't be read as numbers is no reason to stop: the count from the line stays and the
// screen tells of the skipped file.
TEST_F(Options, SnpCountFileUnreadableIsIgnored) {
  write_file(dir() / "NumberOfSNPs", "many\n");
  run_par(special(" HINV SNPS 100\n"));
  EXPECT_EQ(mems.nsnp, 100);
  EXPECT_TRUE(shown(" read error file \"NumberOfSNPs\" - ignored\n"));
}

// The file holds a bare count, while the minus sign on the line means "estimate". Replacing the 2
// by 3 has to keep that sign, so mf_gamma1 becomes -3.0 and nmfou 3; +3 would ask for reading
// GAMMA from file instead.
TEST_F(Options, MetafounderCountFileKeepsTheRequestToEstimate) {
  write_file(dir() / "NumberOfMetaFous", "3\n");
  run_par(special(" HINV MET -2\n"));
  EXPECT_DOUBLE_EQ(pedigreelist.mf_gamma1, -3.0);
  EXPECT_EQ(pedigreelist.nmfou, 3);
  EXPECT_NE(log_text().find(" overwritten MF_GAMMA1 with   -3.0000000000000000"), std::string::npos)
      << log_text();
}

// Here the value on the line is a gamma, not a count, and it stays at 0.7 when the file is
// unusable.
TEST_F(Options, MetafounderCountFileUnreadableIsIgnored) {
  write_file(dir() / "NumberOfMetaFous", "x\n");
  run_par(special(" HINV MET 0.7\n"));
  EXPECT_DOUBLE_EQ(pedigreelist.mf_gamma1, 0.7);
  EXPECT_TRUE(shown(" read error file \"NumberOfMetaFous\" - ignored\n"));
}

// Calls the override routine directly, without reading a block, since the name it is given here
// does not come from an option line.
TEST_F(Options, UnknownCountStops) {
  EXPECT_STOP(hack_number("OTHER"), " HACK_NUMBER: Option not recognised OTHER\n");
}

Rows marker_rows() {
  Rows r;
  // Both flags are set for the MARKER rows; the last row instead uses S1STEP MARKER in a
  // hybrid-marker run.
  auto blup = [] { options.snpblup = options.bluponly = true; };
  add(r, kUni, {
      {" MARKER animal 50000\n",
       [] {
         EXPECT_EQ(singlestep.krndmark, 1);
         EXPECT_EQ(mems.nsnp, 50000);
         EXPECT_EQ(mems.msnp, 50000);
         // Two alleles are assumed when the line has no third value; "pe 50000 3" below raises it
         // to 3. With one count given, msnp is set equal to nsnp.
         EXPECT_EQ(haploblup.mxallel, 2);
       }},
      {" MARKER pe 50000 3\n",
       [] {
         EXPECT_EQ(singlestep.krndmark, 2);
         EXPECT_EQ(haploblup.mxallel, 3);
       }},
  }, blup);
  // A count of 0 is not "no markers" here, as it is for HINV SNPS: it needs the file NumberOfSNPs
  // and stops without it.
  add_stops(r, kUni, {
      {" MARKER animal 0\n", " NumberOfSNPs\n"},
      {" MARKER animal 10\n MARKER bull 10\n",
       " \"Marker\" effect specified but no match among RE in model\n bull\n"},
      {" MARKER animal\n", "no value for \"No. marker/SNP\" - line too short"},
      {" MARKER animal 10 x\n", "Reading max. no. of alleles"},
  }, blup);
  add_stops(r, kUni, {{" S1STEP MARKER animal 400 300\n", " MSNP must be at least as big as NSNP\n"}},
        [] { options.s5step = true; });
  return r;
}

INSTANTIATE_TEST_SUITE_P(Markers, OptionLine, ::testing::ValuesIn(marker_rows()), kRowName);

// The working side of a zero count: with the file present, 0 on the line is replaced by 42000 for
// both counts.
TEST_F(Options, MarkerCountFromTheSnpCountFile) {
  options.snpblup = options.bluponly = true;
  write_file(dir() / "NumberOfSNPs", "42000\n");
  run_par(kUni + special(" MARKER animal 0\n"));
  EXPECT_EQ(mems.nsnp, 42000);
  EXPECT_EQ(mems.msnp, 42000);
  EXPECT_NE(log_text().find(" overwritten NSNP with        42000"), std::string::npos);
}

Rows gibbs_rows() {
  Rows r;
  // The literals join into one text that must appear on the screen without a break, so line order
  // and column widths are part of the check.
  const char* report =
      " Parameters set for Gibbs Sampler\n"
      " No. of samples         =        20000\n"
      " \"Burn-in\"              =         5000\n"
      " \"Thinning\" interval    =           10\n";
  // Settings may come as numbers in fixed order or as a word with a value. The fourth number is
  // optional: without it ndump is 20 for this chain, with it 100. An unknown word such as abc does
  // not stop the reading, as "thin 7" on the next line still takes effect.
  add(r, kUni, {
      {" GIBBS 20000 5000 10\n", [] { EXPECT_EQ(ggibbs.ndump, 20); }, report},
      {" GIBBS 20000 5000 10 100\n", [] { EXPECT_EQ(ggibbs.ndump, 100); },
       " Interval to dump chain =          100\n"},
      {" GIBBS burnin 1000\n",
       [] {
         EXPECT_EQ(ggibbs.nburn, 1000);
         // Not on the line: naming just the burn-in leaves the number of samples at 12500.
         EXPECT_EQ(ggibbs.nrgibbs, 12500);
       }},
      {" GIBBS abc\n GIBBS thin 7\n", [] { EXPECT_EQ(ggibbs.nthin, 7); }},
  });
  // In contrast to an unknown word, a value that is missing or can't be read does stop the run.
  add_stops(r, kUni, {{" GIBBS 1 x\n", " Failed to read parameters for Gibbs Sampler\n"},
               {" GIBBS SAMPLES\n", "Error reading Gibbs Sampler setting SAMP"}});
  return r;
}

INSTANTIATE_TEST_SUITE_P(Gibbs, OptionLine, ::testing::ValuesIn(gibbs_rows()), kRowName);

Rows snp_backsolving_rows() {
  Rows r;
  add(r, kUni, {
      {" BSOLVE-SNP animal\n",
       [] {
         EXPECT_EQ(s1stepbacksol.krndback, 1);
         // The file name used when the line gives none; it is read as text, so the binary flag
         // stays off.
         EXPECT_EQ(hhinverse.ff_g22inv, "GRMInv.dat");
         EXPECT_FALSE(hhinverse.binfile_g22inv);
         EXPECT_FALSE(s1stepbacksol.reconst_uhat || s1stepbacksol.compound_ebv);
         EXPECT_TRUE(options.s1step_gwas && options.force_solerrs);
         EXPECT_EQ(hhinverse.how_grm, "x      ");
       }},
      {" bsolve-snprc animal GRMinv.BIN\n",
       [] {
         // The ending of the option word selects the extras: RC turns on both, C just
         // compound_ebv, and the plain word neither. The word itself may be in lower case.
         EXPECT_TRUE(s1stepbacksol.reconst_uhat && s1stepbacksol.compound_ebv);
         EXPECT_EQ(hhinverse.ff_g22inv, "GRMinv.BIN");
         EXPECT_TRUE(hhinverse.binfile_g22inv);
       }},
      {" BSOLVE-SNPC animal GRMinv.bin\n",
       [] {
         EXPECT_FALSE(s1stepbacksol.reconst_uhat);
         EXPECT_TRUE(s1stepbacksol.compound_ebv);
         // The file ending is case-sensitive: "GRMinv.BIN" above sets the binary flag,
         // "GRMinv.bin" does not.
         EXPECT_FALSE(hhinverse.binfile_g22inv);
       }},
      // a file name is kept whole
      {" BSOLVE-SNP animal genomic/GRMinverse_2024.dat\n",
       [] { EXPECT_EQ(hhinverse.ff_g22inv, "genomic/GRMinverse_2024.dat"); }},
  });
  // The heading is looked for as a note and the reason as the stop message, so that the row using
  // it checks both.
  const char* head = " Backsolving for SNP effects specified but not available for\n";
  add_stops(r, kUni, {
      {" BSOLVE-SNP animal+dam\n", " correlated genetic effects effects\n"},
      {" BSOLVE-SNP bull\n", " random effect called \"bull\"\n"},
      {" BSOLVE-SNP\n", " BSOLVE-SNP: name of random effect missing\n"},
  });
  // The line is valid with the univariate base, so only the type of analysis can cause this stop.
  add_stops(r, kMuv, {{" BSOLVE-SNP animal\n", " current analysis: univariate only\n"}});
  // The effect exists and is named correctly but has a pedigree structure (NRM) in place of GIN,
  // which separates this stop from the one for an unknown name.
  const std::string nrm = "ANALYSIS UNI\nPEDS ped.dat\nMODEL\n RAN animal NRM\n TR y\nEND\n"
                          "VAR residual 1\n 1\nVAR animal 1\n 1\n";
  // Pushed by hand because add_stops leaves the note empty and this row needs a note and a stop.
  r.push_back({nrm, " BSOLVE-SNP animal\n", nullptr, head, " this analysis: no RE with GIN rel. structure found\n",
               [] {}});
  // Two effects with GIN structure: naming one of them on the line does not resolve it, since the
  // analysis may have just one.
  const std::string two = "ANALYSIS UNI\nMODEL\n RAN a GIN\n RAN b GIN\n TR y\nEND\n"
                          "VAR residual 1\n 1\nVAR a 1\n 1\nVAR b 1\n 1\n";
  add_stops(r, two, {{" BSOLVE-SNP a\n", " this analysis: only one RE with GIN rel. structure allowed\n"}});
  return r;
}

INSTANTIATE_TEST_SUITE_P(SnpBackSolving, OptionLine, ::testing::ValuesIn(snp_backsolving_rows()), kRowName);

Rows snp_effect_rows() {
  Rows r;
  // SNPEFF is valid only with this flag; the last row of the table leaves it out to get the stop.
  auto snap = [] { options.snipit = true; };
  add(r, kUni, {
      {" SNPEFF snp1(1,POL) names covout\n",
       [] {
         EXPECT_EQ(snp_analyses.nqtl, 1);
         EXPECT_EQ(snp_analyses.qtleff(1, 1), 1);
         EXPECT_TRUE(snp_analyses.qtlname && snp_analyses.snapcovs);
       }},
      {" SNPEFF snp1(1,POL) names covout\n QTLEFF snp2(1,POL)\n",
       [] {
         EXPECT_EQ(snp_analyses.nqtl, 2);
         // The second index is the running number of the line and the value the covariable's place
         // in the model: the second line names snp2, which is covariable 2.
         EXPECT_EQ(snp_analyses.qtleff(1, 2), 2);
         EXPECT_FALSE(snp_analyses.qtlname || snp_analyses.snapcovs);  // the last line decides
       }},
  }, snap);
  std::string many;
  // Thirty lines, one more than the limit of 29, so the last one triggers the stop.
  for (int k = 0; k < 30; ++k) many += " SNPEFF snp1(1,POL)\n";
  // SNP covariables must be the first ones in the model, in order: age is no. 3 where no. 1 is
  // expected. The text in many only has to live until this call returns, because add_stops copies
  // the lines.
  add_stops(r, kUni, {
      {" SNPEFF age(1,POL)\n",
       " Covariable \"age(1,POL)\" for SNP effect           1\n"
       "  ... this is cov. no.           3-- it should be no.           1\n"
       "  ... SNPs should be fitted as the FIRST covariable(s) in the model!\n"},
      {" SNPEFF snp9\n",
       " Covariable \"snp9\" for SNP effect not found in model\n"
       "  ... valid names for trait no.           1\n"
       "  snp1(1,POL) snp2(1,POL) age(1,POL)\n"},
      {many.c_str(), " Maximum no. of \"SNPEFF\" exceeded\n Current (hard-coded) limit =          29\n"},
  }, snap);
  add_stops(r, kUni, {{" SNPEFF snp1(1,POL)\n", " option \"SNPEFF\" is only valid with run time option --snap\n"}});
  return r;
}

INSTANTIATE_TEST_SUITE_P(SnpEffects, OptionLine, ::testing::ValuesIn(snp_effect_rows()), kRowName);

// Random regression on dim: group effects grp (fixed) and pen (extra),
// genetic effect animal, permanent environment pe.
const std::string kRR =
    "ANALYSIS RR\nPEDS ped.dat\nMODEL\n FIX grp\n EXT pen\n RRC dim\n RAN animal(2,LEG) NRM\n"
    " RAN pe(2,LEG) IDE\n TR y\nEND\nVAR residual 1 HOM\n 1.0\nVAR animal 2\n 1 0 1\n"
    "VAR pe 2\n 1 0 1\n";

Rows social_rows() {
  Rows r;
  add(r, kRR, {
      {" SOCIAL animal grp 5\n",
       [] {
         EXPECT_TRUE(options.socialint);
         // Tells "no dilution given" from a given value; dilution itself is 0 in this case and
         // could not show the difference.
         EXPECT_FALSE(socialeffects.dilset);
         EXPECT_DOUBLE_EQ(socialeffects.dilution, 0.0);
         EXPECT_EQ(socialeffects.dilmode, "    ");
         EXPECT_EQ(socialeffects.mxsgsize, 5);
         EXPECT_EQ(socialeffects.kksocial, 1);
         EXPECT_EQ(socialeffects.ksocial(1), 1);
         // The sign tells where the group effect was found: 1 is the first FIX effect (grp), -1 in
         // the next row the first EXT effect (pen).
         EXPECT_EQ(socialeffects.lsocial(1), 1);
         EXPECT_EQ(socialeffects.i2soc, 19);
       }},
      {" SOCIAL animal pen 5 0.5\n",
       [] {
         EXPECT_TRUE(socialeffects.dilset);
         EXPECT_DOUBLE_EQ(socialeffects.dilution, 0.5);
         // The mode used when a factor is given without a mode word; "nbar" below replaces it and
         // may be in lower case.
         EXPECT_EQ(socialeffects.dilmode, "NTWO");
         EXPECT_EQ(socialeffects.lsocial(1), -1);
       }},
      {" SOCIAL animal grp 5 0.5 nbar\n", [] { EXPECT_EQ(socialeffects.dilmode, "NBAR"); }},
      {" SOCIAL animal grp 5 1 NUSR 2\n 2 0.7\n 3 0.6\n",
       [] {
         // With NUSR the factor on the line, 1, is not used and -99 takes its place. The two lines
         // after it are read as pairs of group size and factor, not as options.
         EXPECT_DOUBLE_EQ(socialeffects.dilution, -99);
         ASSERT_EQ(socialeffects.ndilusr, 2);
         // The first index picks size (1) or factor (2), the second the pair. The second pair is
         // "3 0.6", so dilfactor(1, 2) is 3 and dilfactor(2, 2) is 0.6.
         EXPECT_DOUBLE_EQ(socialeffects.dilfactor(1, 2), 3);
         EXPECT_DOUBLE_EQ(socialeffects.dilfactor(2, 2), 0.6);
       },
       "    2 group size =     3 dilution =   0.59999999999999998"},
      {" SOCIAL pe grp 5\n", [] { EXPECT_EQ(socialeffects.kksocial, 2); },
       " Social effect *not* a genetic effect?\n Covariance option given is \"IDE\"!\n"},
  });
  // NUSR 1 stops at the count itself, before a pair is read, while NUSR 2 with an incomplete
  // second pair names factor 2. Unknown names list the candidates from the model, FIX and EXT
  // separately for the group.
  add_stops(r, kRR, {
      {" SOCIAL animal grp 5 1 NUSR 1\n",
       " Trying to read no. of special dilution factors to be read\n Read error or invalid code\n"},
      {" SOCIAL animal grp 5 1 NUSR 2\n 2 0.7\n 3\n",
       " Error reading special dilution factors - factor no.           2\n"},
      {" SOCIAL animal grp 5 1 XXXX\n", "Invalid code for dilution target"},
      {" SOCIAL animal grp 5 x\n", "Social \"dilution\" factor!"},
      {" SOCIAL animal grp\n", "Max. size of \"social\" group !"},
      {" SOCIAL bull grp 5\n",
       " No match found among RE for \"social\" effect\n    Name given: \"bull\"\n"
       "    RE in model:  \"animal\"\n    RE in model:  \"pe\"\n"},
      {" SOCIAL animal herd 5\n",
       " No match found among FIX/EXT effects for \"social\" group\n    Name given: \"herd\"\n"
       "    FIX in model:       1  \"grp\"\n    EXT in model:       1  \"pen\"\n"},
  });
  return r;
}

INSTANTIATE_TEST_SUITE_P(Social, OptionLine, ::testing::ValuesIn(social_rows()), kRowName);

Rows weight_rows() {
  Rows r;
  add(r, kUni, {
      {" WEIGHT wgt\n",
       [] {
         EXPECT_TRUE(weightedanal.useweights && weightedanal.prescale);
         EXPECT_EQ(weightedanal.weigh_type, "presca");
         // Stays off for prescaling, where the observations are multiplied beforehand; the
         // "design" row below turns it on.
         EXPECT_FALSE(options.weighted);
       },
       " read weights from data column:  wgt\n"
       " Weighted: observations multiplied with weights prior to analysis\n"},
      {" WEIGHT wgt des\n", [] { EXPECT_EQ(weightedanal.weigh_type, "presca"); }},
      {" WEIGHTS wgt designed\n",
       [] {
         // The mode word must be long enough: "designed" is taken, but "des" in the row above
         // falls back to prescaling without a stop.
         EXPECT_EQ(weightedanal.weigh_type, "design");
         EXPECT_TRUE(options.weighted);
       }},
      {" WEIGHT wgt mace animal\n",
       [] {
         EXPECT_EQ(weightedanal.weigh_type, "macewt");
         // MACE weights need the name of the random effect they belong to; the line without it is
         // among the stops.
         EXPECT_EQ(weightedanal.macevar, "animal");
         EXPECT_TRUE(weightedanal.mace);
       }},
      {" WEIGHT f_sire SD-M sire f_dam dam\n",
       [] {
         EXPECT_EQ(weightedanal.weigh_type, "sirdam");
         // The line holds two pairs, weight column and effect: f_sire with sire, then f_dam with
         // dam. The second pair goes to weightname2 and damvar.
         EXPECT_EQ(weightedanal.weightname2, "f_dam");
         EXPECT_EQ(weightedanal.damvar, "dam");
         EXPECT_TRUE(weightedanal.sirdam);
       }},
      {" WEIGHT wgt resid\n", [] { EXPECT_EQ(weightedanal.weigh_type, "covres"); }},
  });
  add_stops(r, kUni, {
      {" WEIGHT wgt MACE\n", " MACE style weights: associated RE \n missing ?\n"},
      {" WEIGHT f SD-M sire\n", " Error reading name for inbreeding(dam)\n"},
      {" WEIGHT wgt other\n", " invalid option for mode of weighing\n"},
  });
  // A complete SD-M line, so the stop comes from the multivariate base and not from a missing
  // name.
  add_stops(r, kMuv, {{" WEIGHT f SD-M s fd d\n", " Sire+dam model; unvariate analysis only\n *** TAVRIN is work"}});
  return r;
}

INSTANTIATE_TEST_SUITE_P(Weights, OptionLine, ::testing::ValuesIn(weight_rows()), kRowName);

// Bandwidths are stored by the number of the random effect and not by the order of the lines: pe
// comes first in the block but fills entry 2. A repeated effect overwrites its entry, so animal
// ends with 0.7 and not 0.5.
TEST_F(Options, KernelBandwidths) {
  auto& g = geninverse;
  run_par(kUni + special(" KERNEL pe 2\n KERNEL animal 0.5\n KERNEL animal 0.7\n"));
  EXPECT_TRUE(g.ggkernel);
  EXPECT_TRUE(g.gkernel(1) && g.gkernel(2));
  EXPECT_DOUBLE_EQ(g.gkband(1), 0.7);
  EXPECT_DOUBLE_EQ(g.gkband(2), 2.0);
  // Three KERNEL lines but two effects: the repeated line for animal does not add to the number.
  EXPECT_EQ(g.krndgk, 2);
}

Rows kernel_rows() {
  Rows r;
  // a bandwidth below the operational zero is refused, not used
  add_stops(r, kUni, {
      {" KERNEL animal 0\n", " Invalid bandwidth parameter found   0.0000000000000000"},
      {" KERNEL animal -1\n", " Invalid bandwidth parameter found"},
      {" KERNEL animal\n", " No bandwidth parameter found\n KERNEL animal\n"},
      {" KERNEL animal wide\n", " Failed to read bandwidth parameter\n"},
  });
  // Pushed by hand because it has both a stop and a check: after the stop for an unknown effect,
  // ggkernel must still be off.
  r.push_back({kUni, " KERNEL bull 1\n", [] { EXPECT_FALSE(geninverse.ggkernel); }, nullptr,
               " No match found among RE for kernel matrix\n    Name given: \"bull\"\n", [] {}});
  return r;
}

INSTANTIATE_TEST_SUITE_P(Kernels, OptionLine, ::testing::ValuesIn(kernel_rows()), kRowName);

}  // namespace
}  // namespace tvn
