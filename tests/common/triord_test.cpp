// The bracketing triplet of the line searches.
#include "common/triord.h"

#include <array>

#include "support/tvn_test.h"

namespace tvn {
namespace {

using test::TvnTest;
using A3 = std::array<double, 3>;

// One step of the update: the triplet x with its values f, the new point, and the triplet expected
// afterwards. Both x and xout are in ascending order.
struct Case {
  const char* what;
  A3 x, f;
  double xnew, fnew;
  A3 xout, fout;
};

TEST(Triord, InsertionTable) {
  const double bad = failed_fvalue;
  // A new value below the middle one becomes the new middle. Otherwise the worse end goes and the
  // point is slotted in by its x: with f 6, 3, 4 and 5 at 1.5, the 6 is dropped and f becomes 3,
  // 5, 4. The result therefore need not have its lowest value in the middle.
  const Case cases[] = {
      {"rule 1: new middle left", {0, 1, 2}, {5, 3, 4}, 0.5, 2, {0, 0.5, 1}, {5, 2, 3}},
      {"rule 2: new middle right", {0, 1, 2}, {5, 3, 4}, 1.5, 2.5, {1, 1.5, 2}, {3, 2.5, 4}},
      {"failed first point: drop 1, append", {0, 1, 2}, {bad, 3, 4}, 3, 3.5, {1, 2, 3}, {3, 4, 3.5}},
      {"drop 1, new between 2 and 3", {0, 1, 2}, {6, 3, 4}, 1.5, 5, {1, 1.5, 2}, {3, 5, 4}},
      {"drop 1, new replaces 1", {0, 1, 2}, {6, 3, 4}, 0.5, 5, {0.5, 1, 2}, {5, 3, 4}},
      {"drop 3, new replaces 3", {0, 1, 2}, {4, 3, 6}, 3, 5, {0, 1, 3}, {4, 3, 5}},
      {"drop 3, new between 1 and 2", {0, 1, 2}, {4, 3, 6}, 0.5, 5, {0, 0.5, 1}, {4, 5, 3}},
      {"drop 3, new first", {0, 1, 2}, {4, 3, 6}, -1, 5, {-1, 0, 1}, {5, 4, 3}},
      {"failed third point: no bracket rule", {0, 1, 2}, {4, 3, bad}, 1.5, 1, {0, 1, 1.5}, {4, 3, 1}},
  };
  for (const auto& c : cases) {
    // Copies, because triord updates the triplet in place.
    A3 x = c.x, f = c.f;
    double fnew = c.fnew;
    // Starts at 9 so that the 0 checked below must come from the call.
    int32_t iflag = 9;
    triord(f.data(), x.data(), fnew, c.xnew, 0, iflag);
    EXPECT_EQ(x, c.xout) << c.what;
    EXPECT_EQ(f, c.fout) << c.what;
    EXPECT_EQ(iflag, 0) << c.what;
    EXPECT_EQ(fnew, c.fnew) << c.what;
  }
}

TEST_F(TvnTest, EqualEndValuesStop) {
  // With 4 at both ends, neither end is the worse one to drop.
  A3 x{0, 1, 2}, f{4, 3, 4};
  double fnew = 2;
  int32_t iflag;
  EXPECT_STOP(triord(f.data(), x.data(), fnew, 3.0, 0, iflag), "Subroutine TRIORD: Invalid triplett");
  const std::string s = screen_text();
  EXPECT_NE(s.find("\n Z"), std::string::npos) << s;
  EXPECT_NE(s.find("\n F"), std::string::npos) << s;
  EXPECT_NE(s.find("\n Cannot fit:"), std::string::npos) << s;
  EXPECT_NE(log_text().find("Invalid triplett"), std::string::npos);
}

TEST_F(TvnTest, InvalidTripletInPenalisedRunFlagsAndGoesOn) {
  options.penalize = true;
  // Two failed ends are equal too, so this triplet is as invalid as one with equal ordinary
  // values.
  A3 x{0, 1, 2}, f{failed_fvalue, 3, failed_fvalue};
  double fnew = 2;
  int32_t iflag = 0;
  triord(f.data(), x.data(), fnew, 3.0, 0, iflag);
  EXPECT_EQ(iflag, -1);
  // The new value is replaced by the failure mark, while the triplet itself stays as it was.
  EXPECT_EQ(fnew, failed_fvalue);
  EXPECT_EQ(x, (A3{0, 1, 2}));
  EXPECT_EQ(f, (A3{failed_fvalue, 3, failed_fvalue}));
  const std::string s = screen_text();
  EXPECT_NE(s.find("Subroutine TRIORD: Invalid triplett"), std::string::npos) << s;
  EXPECT_NE(s.find("Proceed with CAUTION"), std::string::npos) << s;
  // If the first text were absent, find would return npos, the largest value, and this comparison
  // would fail as well.
  EXPECT_LT(s.find("Cannot fit:"), s.find("Proceed with CAUTION"));
}

TEST_F(TvnTest, InvalidTripletInPoolingRunIsSilent) {
  options.poolcovs = true;
  options.penalize = true;  // pooling takes precedence
  A3 x{0, 1, 2}, f{4, 3, 4};
  double fnew = 2;
  // A nonzero start shows that the flag is cleared here, unlike the penalised run, which sets it
  // to -1; fnew also keeps its value.
  int32_t iflag = 5;
  triord(f.data(), x.data(), fnew, 3.0, 0, iflag);
  EXPECT_EQ(iflag, 0);
  EXPECT_EQ(fnew, 2);
  EXPECT_EQ(x, (A3{0, 1, 2}));
  EXPECT_EQ(f, (A3{4, 3, 4}));
  EXPECT_EQ(screen_text(), "");
}

}  // namespace
}  // namespace tvn
