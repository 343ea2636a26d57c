// Relationship inverses from imperfect input: sex codes of a sex-linked
// effect, and the warnings of a general inverse that is dense or holds many
// zero elements.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "relinv/gin_fixture.h"
#include "relinv_fixture.h"

namespace tvn::test {
namespace {

// Feeds damaged or awkward input to the inverse builders and checks which messages appear and
// whether the run stops. The sex-code test loads one small pedigree, spoils a single code and
// calls build_incore; the other test writes an "animal.gin" file and passes it to check_ginverse.
// Both work through global records such as options, pedigreelist and geninverse, so each case
// resets them and clears the screen before it sets up its own input. The text searches cover the
// whole screen, which makes that clearing necessary for any check that a message is absent.
class ImperfectInput : public TvnTest {
 protected:
  bool shown(const std::string& s) const { return screen_text().find(s) != std::string::npos; }
};

// 1 male and 2 female founders; 3 = 1 x 2 female; 4 = 1 x 2 male;
// 5 = 4 x 3 female, without offspring.
TEST_F(ImperfectInput, SexCodesOfASexLinkedEffect) {
  // Each row is sire, dam and sex code (1 male, 2 female). Animals 1 and 2 can have a lost code
  // inferred from their offspring 3 and 4; animal 5 cannot.
  const Pedigree ped = {{0, 0, 1}, {0, 0, 2}, {1, 2, 2}, {1, 2, 1}, {4, 3, 2}};
  struct Case {
    const char* what;
    int32_t animal, code;  // the code given to one animal (0: no sex column)
    bool dare, stops;
    std::vector<const char*> shown;
  };
  const std::vector<Case> cases = {
      {"missing", 1, -9, false, true,
       {"Pedigree file incomplete: no. of missing sex codes =", "For a sex-limited model ALL animals must be "
        "included in the pedigree file!"}},
      {"missing, found from the offspring", 1, -9, true, false,
       {" --> will attempt to find codes from pedigrees given", "Automatic fix: set sex code for"}},
      {"missing, no offspring", 5, -9, true, true,
       {" Can not  assign sex code from pedigree for animal", " ... not found or occurs as both sire & dam"}},
      {"invalid", 2, 3, false, true,
       {"Invalid \"sex\" code found! Valid: male,female", "Code found is                                          3"}},
      {"dam coded male", 2, 1, false, true,
       {"XLINK: Pedigree/sex mismatch ??", "Dam original ID", " XLINK: Fix pedigree errors! Number found ="}},
      {"no sex column", 0, 0, false, true, {"the pedigree file gives no sex codes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_records();
    options.batchrun = true;
    options.verbose = true;
    clear_screen();
    load_pedigree(ped, "SEX");
    // The override must follow load_pedigree, as it changes the loaded codes. Clearing the array
    // instead stands for a file without a sex column.
    if (c.animal > 0) pedigreelist.jwsex(c.animal, 1) = c.code;
    else pedigreelist.jwsex.clear();
    options.daredevil = c.dare;
    bool stopped = false;
    // A stop arrives as a tavrin_exit exception. Catching it here lets the stop be compared with
    // the expected outcome and the remaining cases run.
    try {
      build_incore();
    } catch (const tavrin_exit&) {
      stopped = true;
    }
    EXPECT_EQ(stopped, c.stops);
    for (const char* s : c.shown) EXPECT_TRUE(shown(s)) << s << "\n" << screen_text();
    // Just one case continues: animal 1 with code -9 under daredevil. As sire of 3 and 4 it must
    // have regained code 1.
    if (!c.stops) {
      EXPECT_EQ(pedigreelist.jwsex(1, 1), 1);
    }
  }
}

class GinWarnings : public ImperfectInput {
 protected:
  // "animal.gin" of n levels: the diagonal, and off-diagonal (i, j) where
  // keep(i, j) holds, with value zero where zero(i, j) holds.
  template <class K, class Z>
  void gin(int n, K keep, Z zero) {
    // Elements go out with the smaller index first, each level's off-diagonals before its
    // diagonal. A diagonal of n outweighs the off-diagonals of -0.001: at 130 levels they sum to
    // at most 0.129 in size per row. An element with zero(i, j) is still written, unlike one that
    // keep rejects.
    std::vector<gint::Elem> el;
    for (int i = 1; i <= n; ++i) {
      for (int j = 1; j < i; ++j)
        if (keep(i, j)) el.emplace_back(j, i, zero(i, j) ? 0.0 : -0.001);
      el.emplace_back(i, i, static_cast<double>(n));
    }
    gint::write_gin_text("animal", "0", el);
  }
  void check(int32_t& nmax, double& dense) {
    // Unit 9 must be open on the summary file while check_ginverse runs; nmax and dense bring its
    // results back.
    unit_open(9, filenames.sumpedfile, false);
    GinFiles files;
    check_ginverse(files, 1, nmax, dense);
    unit_close(9);
  }
};

TEST_F(GinWarnings, DensityAndZeroElements) {
  const auto all = [](int, int) { return true; };
  const auto none = [](int, int) { return false; };
  // At 130 levels this keeps 130 + 129 + 128 = 387 of 8515 possible elements, about 4.5%.
  const auto band = [](int i, int j) { return i - j <= 2; };
  struct Case {
    const char* what;
    int n;
    std::function<bool(int, int)> keep, zero;
    bool dense, full_warning, zero_warning;
  };
  // 4 levels: 4 diagonals and 4 off-diagonals (80% dense, not above), 2 of
  // them zero; or all 6 off-diagonals, 3 of them zero
  const auto four = [](int i, int j) { return j == 1 || (i == 3 && j == 2); };
  // Zeros at (2, 1) and (3, 1) are 2 of the 8 stored elements, exactly 25%, which must not warn.
  const auto two = [](int i, int j) { return j == 1 && i <= 3; };
  // Zeros at (2, 1), (3, 1) and (4, 1) are 3 of 10 elements, or 30%.
  const auto three = [](int, int j) { return j == 1; };
  // A matrix can be flagged dense without the fullness warning: both full matrices of 100 and 4
  // levels are, while the one of 130 levels also warns.
  const std::vector<Case> cases = {
      {"full, 130 levels", 130, all, none, true, true, false},
      {"full, 100 levels", 100, all, none, true, false, false},
      {"banded, 130 levels", 130, band, none, false, false, false},
      {"exactly 25% zero", 4, four, two, false, false, false},
      {"30% zero", 4, all, three, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_records();
    options.batchrun = true;
    clear_screen();
    gint::setup_effects({"animal"}, {"GIN"}, c.n);
    gin(c.n, c.keep, c.zero);
    int32_t nmax = 0;
    double dense = 0;
    check(nmax, dense);
    EXPECT_EQ(nmax, c.n);
    EXPECT_EQ(geninverse.is_dense, c.dense);
    EXPECT_TRUE(shown("Denseness of matrix"));
    // Equality with the expected flag also fails when a warning appears that should not.
    EXPECT_EQ(shown("Warning: GIN matrix >75% full - sparse mode"), c.full_warning);
    EXPECT_EQ(shown("Warning: Proportion of zero elements exceeds 25%"), c.zero_warning);
    if (c.zero_warning) {
      EXPECT_NE(log_text().find("Delete zero elements for efficient computation?"), std::string::npos);
    }
  }
  // outside batch runs each warning pauses for ENTER
  reset_records();
  clear_screen();
  options.batchrun = false;
  // One newline answers each of the two expected pauses.
  std::istringstream enter("\n\n");
  std::streambuf* keep = std::cin.rdbuf(enter.rdbuf());
  gint::setup_effects({"animal"}, {"GIN"}, 130);
  // Zeros in the first 40 columns make 4380 of 8515 elements, about 51%, so this full matrix
  // triggers both warnings.
  gin(130, all, [](int, int j) { return j <= 40; });
  int32_t nmax = 0;
  double dense = 0;
  check(nmax, dense);
  // The old buffer goes back before the assertions, since a failing ASSERT returns at once and
  // would leave std::cin pointing at the destroyed local stream.
  std::cin.rdbuf(keep);
  const std::string pause = "*** Programmed \"pause\" *** (ENTER to continue)";
  const size_t first = screen_text().find(pause);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(screen_text().find(pause, first + 1), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
