// The matrices among the records of one subject are sized by the subjects
// as they come, not by the square of the largest up front: they grow to a
// larger subject, and one beyond the memory of the machine stops naming it.
#include "common/records.h"
#include "recode/recode.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

class SubjectMatrices : public test::TvnTest {};

TEST_F(SubjectMatrices, GrowWithTheSubjectsAndStopBeyondTheMachine) {
  const struct {
    int32_t nobs;
    bool randreg;
    int64_t extent;  // of zig after the call
    bool rdrr;
  } steps[] = {{3, false, 3, false}, {2, false, 3, false}, {1200, false, 1200, false},
               {5, false, 1200, false}, {1200, true, 1200, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.nobs);
    options.randreg = s.randreg;
    size_zig(s.nobs, 17);
    EXPECT_EQ(ddvecs.zig.extent(1), s.extent);
    EXPECT_EQ(ddvecs.llzig.extent(2), s.extent);
    EXPECT_EQ(ddvecs.rdrr.allocated(), s.rdrr);
  }
  EXPECT_EQ(screen_text(), "");
  EXPECT_STOP(size_zig(1 << 30, 4711),
              " Matrices among the 1073741824 records of subject 4711: more bytes than 64 bits can count\n"
              " Matrices among the 1073741824 records of subject 4711: more memory needed than this machine has\n");
  clear_screen();
  options.randreg = false;
  EXPECT_STOP(size_zig(1 << 29, 99), " Matrices among the 536870912 records of subject 99: 2594073385365405696 bytes\n");
  EXPECT_EQ(ddvecs.zig.extent(1), 1200);  // nothing was given up
}

// How the matrices among a subject's records are held, by the model: by
// their diagonals, by their blocks of aligned records, or whole; the blocks
// take a column of at most one value per trait for each record.
TEST_F(SubjectMatrices, HeldByDiagonalsByBlocksOrWhole) {
  const struct {
    const char* layout;
    int32_t nq;
    bool diagonal, peq, randreg, timed;
    char form;  // 'd' diagonals, 'b' blocks, 'w' whole
  } cases[] = {{"XXXXXXX", 1, false, false, false, false, 'd'}, {"ALIGNED", 3, false, false, false, false, 'b'},
               {"ALIGNED", 3, true, false, false, false, 'd'},  {"ZEROALL", 3, false, false, false, false, 'd'},
               {"ALIGNED", 3, false, true, false, false, 'w'},  {"ALIGNED", 3, false, false, true, false, 'w'},
               {"XXXXXXX", 3, false, false, false, false, 'w'}, {"INDESCR", 3, false, false, false, false, 'w'},
               {"TSELECT", 3, false, false, false, true, 'w'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.layout << ", " << c.nq << " traits" << (c.diagonal ? ", diagonal" : "")
                                    << (c.peq ? ", PEQ" : "") << (c.randreg ? ", random regression" : "")
                                    << (c.timed ? ", record times" : ""));
    reset_records();
    numbers.nq = c.nq;
    model.diagonal.alloc_b(Bounds{0, 1});
    model.diagonal.fill(false);
    model.diagonal(0) = c.diagonal;
    residualvars.repeat_resids = c.layout;
    residualvars.peq_model = c.peq;
    options.randreg = c.randreg;
    options.carry_tvar = c.timed;
    EXPECT_EQ(diagonal_residuals(), c.form == 'd');
    EXPECT_EQ(block_residuals(), c.form == 'b');
  }
  reset_records();
  numbers.nq = 4;
  numbers.mobs = 21152;
  ddvecs.rblock = true;
  size_zig(1000, 0);
  EXPECT_FALSE(ddvecs.zig.allocated());
  EXPECT_EQ(ddvecs.zblk.extent(1), 4);
  EXPECT_EQ(ddvecs.zblk.extent(2), 21152);
  EXPECT_EQ(ddvecs.rdblk.extent(2), 21152);
  EXPECT_EQ(screen_text(), "");
}

}  // namespace
}  // namespace tvn
