// The recoding pass on small data sets: the recoded files decoded subject by
// subject against hand-derived equation numbers, combinations and values;
// the same blocks from the files and from memory; subject boundaries; the
// stops of the pass.
#include <filesystem>

#include "recode_fixture.h"

namespace tvn {
namespace {

using test::Block;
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

  reset_records();
  options.batchrun = true;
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

TEST_F(RecodeTest, NoEquationLinesWithoutVerboseSetUpOrDetails) {
  for (int c = 0; c < 3; ++c) {
    reset_records();
    options.batchrun = true;
    options.verbose = c == 1;      // verbose alone
    options.setup_only = c == 2;   // set-up alone
    prepare(test::two_traits(), test::kTwoTraitData);
    clear_screen();
    number_and_recode();
    EXPECT_EQ(screen_text().find("EquationNos:"), std::string::npos) << c;
    EXPECT_NE(screen_text().find("No. of effect codes/ind. (maxnr)"), std::string::npos);
  }
}

}  // namespace
}  // namespace tvn
