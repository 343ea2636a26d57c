// The recoding pass on small data sets: the recoded files decoded subject by
// subject against hand-derived equation numbers, combinations and values;
// the same blocks from the files and from memory; subject boundaries; the
// stops of the pass.
#include <filesystem>

#include "recode_fixture.h"
#include "support/cases.h"

namespace tvn {
namespace {

using test::Block;
using test::CaseTest;
using test::named_by;
using test::RecodeTest;

// Equations: age 1 (trait 1), 2 (trait 2); herd 3-4 (trait 1), 5-6 (trait
// 2); litter levels 7, 8, 9 with the coefficients of both traits at 7-8,
// 9-10, 11-12; the mean of trait 2 is 13. Positions in a record: trait 1
// herd, litter; trait 2 herd, mean, litter.
const std::vector<Block> kTwoTraitBlocks = {
    // id 10: trait 1 only, herd 1, age 3 (deviation 0), litter 7
    {1, 1, 1, 2, {1}, {1, 2, -9}, {1}, {1}, {3, 7}, {0.0}, {0.0}},
    // id 11: both traits, herd 2, age 5 (2 and 1), litter 7
    {2, 2, 2, 5, {1, 2}, {1, 3, -9, 2, 5, 4}, {1, 1}, {1, 2}, {4, 6, 7, 8, 13}, {2.0, 0.0}, {2.0, 1.0}},
    // id 12: trait 2 only, herd 1, age 4 (0), litter 8
    {3, 1, 1, 3, {2}, {1, 3, 2}, {2}, {2}, {5, 10, 13}, {2.0}, {0.0}},
    // id 13: both traits, herd 2, ages 1 and 3 (-2 and -1), litter 9
    {2, 2, 2, 5, {1, 2}, {1, 3, -9, 2, 5, 4}, {3, 3}, {1, 2}, {4, 6, 11, 12, 13}, {-2.0, -2.0}, {-2.0, -1.0}},
};

TEST_F(RecodeTest, TwoTraitsWithMissingTraitsDecodedSubjectBySubject) {
  prepare(test::two_traits(), test::kTwoTraitData);
  number_and_recode();
  EXPECT_EQ(mmequations.neqns, 13);
  EXPECT_EQ(mmequations.neq_cov, 2);
  EXPECT_EQ(mmequations.neq_fix, 4);
  EXPECT_EQ(mmequations.neq_rnd, 6);
  EXPECT_EQ(mmequations.neq_mean(2), 13);
  ASSERT_EQ(mmequations.nzero, 1);  // herd level 1 of trait 2, which fits the mean
  EXPECT_EQ(mmequations.ieqzero(1), 5);
  EXPECT_EQ(numbers.nsubject, 4);
  EXPECT_EQ(numbers.maxnr, 5);
  EXPECT_EQ(numbers.meff, 3);
  EXPECT_EQ(combinations.ncombi, 3);
  EXPECT_EQ(combinations.xcombi(1), "10");
  EXPECT_EQ(combinations.xcombi(2), "11");
  EXPECT_EQ(combinations.xcombi(3), "01");
  EXPECT_EQ(combinations.nncombi(2), 2);
  EXPECT_EQ(combinations.pairs(2, 1), 2);
  EXPECT_EQ(combinations.pairs(1, 2), 2);
  const auto blocks = decode_files();
  ASSERT_EQ(blocks.size(), kTwoTraitBlocks.size());
  for (size_t s = 0; s < blocks.size(); ++s) EXPECT_EQ(blocks[s], kTwoTraitBlocks[s]) << "subject " << s + 1;
  // the subject buffers are freed, the files closed
  EXPECT_FALSE(datavecs.ieqnr.allocated());
}

TEST_F(RecodeTest, FilesAndMemoryGiveTheSameBlocks) {
  prepare(test::two_traits(), test::kTwoTraitData);
  number_and_recode();
  const auto from_files = read_pass();
  // a later pass reads exactly what was written (xcov/icov rows: one value)
  ASSERT_EQ(from_files.size(), kTwoTraitBlocks.size());
  for (size_t s = 0; s < from_files.size(); ++s) EXPECT_EQ(from_files[s], kTwoTraitBlocks[s]);

  restart();  // the same data held in memory: the blocks are compared with the files'
  std::filesystem::remove("recoded1.bin");
  std::filesystem::remove("recoded2.bin");
  prepare(test::two_traits(), test::kTwoTraitData);
  options.dat_incore = true;
  number_and_recode();
  EXPECT_FALSE(std::filesystem::exists("recoded1.bin"));
  // the equation lists are laid out with the true maxnr, not the guess
  EXPECT_EQ(data_incore.cor_jvec.extent(1), 5);
  EXPECT_EQ(data_incore.cor_jvec.extent(2), 4);
  EXPECT_EQ(data_incore.cor1_jvec.extent(1), 5);
  EXPECT_EQ(data_incore.cor_ieqnr.extent(3), 4);
  EXPECT_EQ(read_pass(), from_files);
  // in memory a subject is taken by its number
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  get_recdata(3, 52, 53);
  EXPECT_EQ(datavecs.nr, 3);
  EXPECT_EQ(datavecs.jvec(2), 10);
  deall_recdata(52, 53);
}

TEST_F(RecodeTest, VerboseSetUpLines) {
  options.verbose = options.setup_only = true;
  prepare(test::two_traits(), test::kTwoTraitData);
  clear_screen();
  number_and_recode();
  const std::string s = screen_text();
  for (const char* line : {
           " EquationNos: 1 1  age(1)                  From         1  To         1\n",
           " EquationNos: 2 1  age(1)                  From         2  To         2\n",
           " EquationNos: 1 1  herd                    From         3  To         4\n",
           " EquationNos: 2 1  herd                    From         5  To         6\n",
           " EquationNos:   1  litter                  From         7  To        12\n",
           " EquationNos: 2    Mean                    From      13  To      13\n",
           "    Zero out: 1st level  2  herd             1   EqNo.        5\n",
           " No. of \"subjects\" in data                         =            4\n",
           " No. of combinations of records                    =            3\n",
           " No. of effect codes/ind. (maxnr)                  =            5\n"})
    EXPECT_NE(s.find(line), std::string::npos) << line << "\n" << s;
}

// Neither verbose alone nor set-up alone lists the equations.
class NoEquationLines : public CaseTest<RecodeTest, int> {};

TEST_P(NoEquationLines, WithoutVerboseSetUpOrDetails) {
  const int c = GetParam();
  options.verbose = c == 1;      // verbose alone
  options.setup_only = c == 2;   // set-up alone
  prepare(test::two_traits(), test::kTwoTraitData);
  clear_screen();
  number_and_recode();
  EXPECT_EQ(screen_text().find("EquationNos:"), std::string::npos) << c;
  EXPECT_NE(screen_text().find("No. of effect codes/ind. (maxnr)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Recode, NoEquationLines, ::testing::Values(0, 1, 2),
                         named_by([](int c) { return std::string(c == 0 ? "plain" : c == 1 ? "verbose" : "setup"); }));

// A single trait: records "y id herd".
std::string uni(const std::string& terms) {
  return "ANALYSIS UNI\nDATA data.dat\n y\n id\n herd 5\nEND\nMODEL\n FIX herd\n" + terms +
         " TR y -9\nEND\nVAR residual 1\n 1.0\n";
}

// Subjects as the pass delimits them: records and the levels of herd.
std::vector<std::vector<int32_t>> subjects(RecodeTest& t) {
  (void)t;
  std::vector<std::vector<int32_t>> out;
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  for (int32_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, 52, 53);
    std::vector<int32_t> herds;
    for (int32_t i = 1; i <= datavecs.kobs; ++i) herds.push_back(datavecs.jvec(datavecs.ieqnr(1, i)));
    out.push_back(herds);
  }
  deall_recdata(52, 53);
  return out;
}

TEST_F(RecodeTest, SubjectBoundaries) {
  // identities 0 and below keep their records; records of one individual
  // that are not consecutive are separate subjects
  prepare(uni(" SUBJ id\n"), "1.0 0 1\n2.0 0 2\n3.0 -3 3\n4.0 5 1\n5.0 5 2\n6.0 6 3\n7.0 5 1\n");
  number_and_recode();
  EXPECT_EQ(subjects(*this), (std::vector<std::vector<int32_t>>{{1, 2}, {3}, {1, 2}, {3}, {1}}));
  EXPECT_EQ(numbers.nsubject, 5);
  EXPECT_EQ(combinations.ncombi, 2);  // one record or two
}

// Without a subject column every record is a subject of its own.
TEST_F(RecodeTest, EveryRecordASubjectWithoutASubjectColumn) {
  prepare(uni(""), "1.0 7 1\n2.0 7 2\n3.0 7 3\n");
  EXPECT_LT(mudmap.subject(1), 1);
  number_and_recode();
  EXPECT_EQ(subjects(*this), (std::vector<std::vector<int32_t>>{{1}, {2}, {3}}));
}

TEST_F(RecodeTest, RecordWithoutSubjectColumnJoinsNoOtherSubject) {
  // trait 2 without a subject column between two records of trait 1: its
  // record is no continuation of identity 5 or 6
  prepare(test::two_traits(),
          "1 12.0 5 1 3 7\n2 20.0 5 1 3 7\n1 14.0 6 2 5 7\n2 22.0 6 2 5 8\n1 10.0 6 2 1 9\n");
  mudmap.subject(2) = -1;
  number_and_recode();
  EXPECT_EQ(numbers.nsubject, 5);
  const auto b = decode_files();
  ASSERT_EQ(b.size(), 5u);
  for (size_t s = 0; s < b.size(); ++s) EXPECT_EQ(b[s].ynq, (std::vector<int32_t>{s % 2 == 0 ? 1 : 2}));
}

TEST_F(RecodeTest, OneTraitOneRecordPerSubject) {
  // the header record holds the value only; the reader restores the counts
  prepare(uni(" SUBJ id\n"), "1.5 1 1\n2.5 2 2\n");
  options.ycenter = false;
  number_and_recode();
  EXPECT_EQ(numbers.mobs, 1);
  RecReader r("recoded1.bin");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.record().size(), 8u);
  EXPECT_EQ(r.get<double>(), 1.5);
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  get_recdata(1, 52, 53);
  get_recdata(2, 52, 53);
  EXPECT_EQ(datavecs.nobs, 1);
  EXPECT_EQ(datavecs.kobs, 1);
  EXPECT_EQ(datavecs.icombi, 1);
  EXPECT_EQ(datavecs.ynq(1), 1);
  EXPECT_EQ(datavecs.yvec(1), 2.5);
  EXPECT_EQ(datavecs.jvec(1), 2);
  deall_recdata(52, 53);
}

// No usable record: a message instead of an empty subject.
TEST_F(RecodeTest, NoUsableRecordStops) {
  prepare(uni(" SUBJ id\n"), "1.0 1 1\n2.0 2 2\n");
  test::write_file("data.dat", "-9 1 1\n-9 2 2\n");
  equation_nos();
  EXPECT_STOP(data_recode(), "RECODE DATA: no usable records in data file \"data.dat\"");
}

TEST_F(RecodeTest, SubjectWithMoreRecordsThanTheScanFoundStops) {
  prepare(uni(" SUBJ id\n"), "1.0 1 1\n2.0 1 2\n3.0 2 2\n");
  numbers.mobs = 1;
  equation_nos();
  EXPECT_STOP(data_recode(), "RECODE DATA: subject with more records than the data scan found!");
  EXPECT_NE(screen_text().find("... maximum per subject (mobs) =           1"), std::string::npos);
}

TEST_F(RecodeTest, EquationListBeyondTheGuessedCapacityStops) {
  prepare(uni(" SUBJ id\n"), "1.0 1 1\n2.0 1 2\n3.0 2 2\n");
  equation_nos();
  datavecs.jvec.alloc(1);
  int32_t nr = 0;
  add_code(5, nr);
  add_code(5, nr);  // already in the list
  EXPECT_EQ(nr, 1);
  EXPECT_STOP(add_code(3, nr), "RECODE DATA: vector \"jvec\" too small!");
  EXPECT_NE(screen_text().find("... required        =           2"), std::string::npos);
}

TEST_F(RecodeTest, RecodedFilesCheckedWhenOpened) {
  prepare(test::two_traits(), test::kTwoTraitData);
  number_and_recode();
  auto setup = [&](int32_t meff) { setup_recdata(52, 53, meff, numbers.maxnr, filenames.recdatfil2); };
  // another extent of the effect positions than was written
  EXPECT_STOP(setup(numbers.meff + 1), "Recoded data file \"recoded1.bin\" does not match this run");
  deall_recdata(52, 53);
  // a file cut short
  const auto size = std::filesystem::file_size("recoded2.bin");
  std::filesystem::resize_file("recoded2.bin", size - 4);
  clear_screen();
  EXPECT_STOP(setup(numbers.meff), "Recoded data file \"recoded2.bin\" does not match this run");
  EXPECT_NE(screen_text().find("bytes, " + std::to_string(size) + " were written"), std::string::npos);
  deall_recdata(52, 53);
  // a missing file
  std::filesystem::remove("recoded1.bin");
  clear_screen();
  EXPECT_STOP(setup(numbers.meff), "Recoded data file \"recoded1.bin\" not found");
  deall_recdata(52, 53);
}

TEST_F(RecodeTest, RecodedFilesOfAnotherRunAreRefused) {
  prepare(test::two_traits(), test::kTwoTraitData);
  number_and_recode();
  const int32_t meff = numbers.meff, maxnr = numbers.maxnr;
  recfiles = recfiles_t{};  // as in a run that did not write them
  EXPECT_STOP(setup_recdata(52, 53, meff, maxnr, filenames.recdatfil2),
              "Recoded data file \"recoded1.bin\" does not match this run");
  EXPECT_NE(screen_text().find("it was not written by this run"), std::string::npos);
}

TEST_F(RecodeTest, ZeroutBlockOfTheParameterFile) {
  // herd 2 of trait 1 is added; herd 1 of trait 2 (with the mean) is constrained already
  prepare(test::two_traits("", "ZEROUT\n herd 2 1\n herd 1 2\nEND\n"), test::kTwoTraitData);
  equation_nos();
  ASSERT_EQ(mmequations.nzero, 2);
  EXPECT_EQ(mmequations.ieqzero(1), 4);
  EXPECT_EQ(mmequations.ieqzero(2), 5);
}

TEST_F(RecodeTest, ZeroutOfACodeNotInTheDataStops) {
  prepare(test::two_traits("", "ZEROUT\n herd 9 1\nEND\n"), test::kTwoTraitData);
  EXPECT_STOP(equation_nos(), "      Could not find code for fixed effect \"herd\"           1");
  EXPECT_NE(screen_text().find(" ***** Error : Routine \"find_code\""), std::string::npos);
  EXPECT_NE(log_text().find("      Code in data file =           9"), std::string::npos);
}

TEST_F(RecodeTest, PolynomialAndLegendreCovariables) {
  // x of orders 0 to 2 centred on its mean 3; z of orders 1 and 2 on its
  // range 2..6 scaled to -1..1
  prepare("ANALYSIS UNI\nDATA data.dat\n y\n id\n herd 5\n x\n z\nEND\n"
          "MODEL\n FIX herd\n COV x(-2)\n COV z(2,LEG)\n SUBJ id\n TR y -9\nEND\nVAR residual 1\n 1.0\n",
          "1.0 1 1 1 2\n2.0 2 1 5 6\n3.0 3 2 3 4\n");
  number_and_recode();
  ASSERT_EQ(numbers.mreg, 5);
  const double p1 = 1.224744871391589, p20 = -0.7905694150420949, p2 = 1.5811388300841898;
  const std::vector<std::vector<double>> want = {
      {1, -2, 4, -p1, p2}, {1, 2, 4, p1, p2}, {1, 0, 0, 0, p20}};
  setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil2);
  for (int32_t s = 1; s <= 3; ++s) {
    get_recdata(s, 52, 53);
    for (int32_t i = 1; i <= 5; ++i) {
      EXPECT_NEAR(datavecs.xcov(i, 1), want[static_cast<size_t>(s - 1)][static_cast<size_t>(i - 1)], 1e-12)
          << s << " " << i;
      EXPECT_EQ(datavecs.icov(i, 1), i);  // the covariables take equations 1 to 5
    }
    // herd follows the covariables: equation 6 or 7
    EXPECT_EQ(datavecs.jvec(datavecs.ieqnr(1, 1)), s < 3 ? 6 : 7);
  }
  deall_recdata(52, 53);
}

TEST_F(RecodeTest, LegendreCovariableWithoutRangeStops) {
  // a run that lets a covariable without variation pass the first scan must
  // not divide by its empty range when scaling to -1..1
  options.daredevil = true;
  prepare("ANALYSIS UNI\nDATA data.dat\n y\n id\n herd 5\n z\nEND\n"
          "MODEL\n FIX herd\n COV z(2,LEG)\n SUBJ id\n TR y -9\nEND\nVAR residual 1\n 1.0\n",
          "1.0 1 1 4\n2.0 2 1 4\n3.0 3 2 4\n");
  EXPECT_STOP(number_and_recode(), "Legendre polynomials: covariable \"z(2,LEG)\" has no range");
}

TEST_F(RecodeTest, OneRecordHoldingAllTraits) {
  // one model for all traits, one data line per individual: each trait
  // present becomes a row with the equations of its own trait
  prepare("ANALYSIS MUV 2\nDATA data.dat\n y1\n y2\n id\n herd 5\n litter 10\nEND\n"
          "MODEL EQ\n FIX herd\n RAN litter IDE\n SUBJ id\n TR y1 1 -9\n TR y2 2 -9\nEND\n" +
              test::kTwoTraitVars,
          "12.0 20.0 1 1 7\n14.0 -9 2 2 8\n10.0 18.0 3 2 7\n-9 22.0 4 1 8\n");
  ASSERT_TRUE(all_traits_layout());
  options.ycenter = false;
  number_and_recode();
  // herd 1-2 (trait 1), 3-4 (trait 2); litter 7: 5-6, litter 8: 7-8
  const auto b = decode_files();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].ynq, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(b[0].yvec, (std::vector<double>{12.0, 20.0}));
  EXPECT_EQ(b[0].kobs, 2);
  EXPECT_EQ(b[0].jvec, (std::vector<int32_t>{1, 3, 5, 6}));
  EXPECT_EQ(b[0].ieqnr, (std::vector<int32_t>{1, 3, 2, 4}));
  EXPECT_EQ(b[1].ynq, (std::vector<int32_t>{1}));
  EXPECT_EQ(b[1].jvec, (std::vector<int32_t>{2, 7}));
  EXPECT_EQ(b[3].ynq, (std::vector<int32_t>{2}));
  EXPECT_EQ(b[3].jvec, (std::vector<int32_t>{3, 8}));
  EXPECT_EQ(combinations.ncombi, 3);
}

TEST_F(RecodeTest, UnequalRepeatedRecordsWithinACombination) {
  // subject 11 has two records of trait 1 and one of trait 2
  const std::string data = std::string(test::kTwoTraitData) + "1 13.0 14 1 3 7\n1 11.0 14 2 3 7\n2 19.0 14 1 5 8\n";
  prepare(test::two_traits(), data);
  residualvars.repeat_set = true;
  residualvars.repeat_resids = "INDESCR";
  number_and_recode();
  const std::string warn =
      " WARNING: \n"
      " Unequal no. of repeated records for combination           4 n=           1\n"
      " Trait =            1 No. of observations =           2\n"
      " Trait =            2 No. of observations =           1\n";
  EXPECT_NE(screen_text().find(warn), std::string::npos) << screen_text();
  EXPECT_NE(log_text().find(warn), std::string::npos);
  EXPECT_NE(screen_text().find(
                " Option set: residual covariances among repeated records for different traits: \"INDESCR\"\n"),
            std::string::npos);
}

// Equal counts: the option line only.
TEST_F(RecodeTest, EqualRepeatedRecordsShowTheOptionOnly) {
  prepare(test::two_traits(), test::kTwoTraitData);
  residualvars.repeat_set = true;
  residualvars.repeat_resids = "INDESCR";
  number_and_recode();
  EXPECT_EQ(screen_text().find("WARNING"), std::string::npos);
  EXPECT_NE(screen_text().find(" Option set: residual covariances"), std::string::npos);
}

// The covariable bases built for the recoding: a spline and a nested
// covariable are recoded (their values: gather_bases_test.cpp).
class SplineAndNestedCovariable : public CaseTest<RecodeTest, const char*> {};

TEST_P(SplineAndNestedCovariable, IsRecoded) {
  const char* cov = GetParam();
  prepare("ANALYSIS UNI\nDATA data.dat\n y\n id\n herd 5\n x\nEND\nMODEL\n FIX herd\n" +
              std::string(cov) + " SUBJ id\n TR y -9\nEND\nVAR residual 1\n 1.0\n",
          "1.0 1 1 2\n2.0 2 1 4\n3.0 3 2 3\n4.0 4 2 5\n");
  equation_nos();
  data_recode();
  EXPECT_TRUE(std::filesystem::exists("recoded1.bin")) << cov;
  EXPECT_EQ(numbers.nsubject, 4) << cov;
}

INSTANTIATE_TEST_SUITE_P(Recode, SplineAndNestedCovariable, ::testing::Values(" COV x(2,BSPL)\n", " COV herd*x(2)\n"),
                         named_by([](const char* c) { return std::string(c); }));

}  // namespace
}  // namespace tvn
