// The matrices among the records of one subject are sized by the subjects
// as they come, not by the square of the largest up front: they grow to a
// larger subject, and one beyond the memory of the machine stops naming it.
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

}  // namespace
}  // namespace tvn
