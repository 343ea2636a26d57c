// The files of the AI matrix: layouts, the cases that leave a file out, and
// whole files only.
#include <filesystem>
#include <string>
#include <vector>

#include "common/records.h"
#include "estimation/aireml.h"
#include "estimation/avinfo.h"
#include "support/tvn_test.h"

namespace tvn {
namespace {

// Checks write_avinfo by filling the global records by hand, calling it with a chosen value, and
// comparing the text of AvInfoParms and AvInfoCovs with the expected lines. Each test calls
// model() first, since the writer takes its parameters, matrices and options from those shared
// records. Later calls in one test run over the files of earlier ones, which is how replacement,
// omission and failure are told apart.
class AvInfoTest : public test::TvnTest {
 protected:
  // p parameters with der2 = 1, 2, ... and devl2 = its negative; matrices
  // 0..krand with index entries 1..n each
  void model(int32_t p, int32_t krand, int32_t n) {
    estimates.nparm = p;
    alloc_aireml(p);
    // Distinct values reveal a misplaced element: for p = 2, (1,1), (1,2), (2,2) hold 1, 2, 3.
    // Both files are expected to show them positive, so a wrong sign on either array fails too.
    for (int64_t i = 1; i <= derivs.der2.size(); ++i) {
      derivs.der2(i) = static_cast<double>(i);
      derivs.devl2(i) = -static_cast<double>(i);
    }
    numbers.krand = krand;
    estimates.para_form.alloc_b(Bounds{0, krand});
    estimates.logdiagonals.alloc_b(Bounds{0, krand});
    estimates.para_form.fill("Variance");
    estimates.logdiagonals(krand) = true;
    estimates.index.alloc_b(Bounds{1, n}, Bounds{0, krand});
    // Entries descend, n = 2 giving 2, 1, so writing the loop counter instead of the stored entry
    // would fail.
    for (int32_t k = 0; k <= krand; ++k)
      for (int32_t i = 1; i <= n; ++i) estimates.index(i, k) = n + 1 - i;
    options.aireml = true;
  }
};

TEST_F(AvInfoTest, LayoutsOfBothFiles) {
  model(2, 1, 2);
  estimates.para_form(1) = "Cholesky";
  write_avinfo(-123.5);
  EXPECT_EQ(test::read_file("AvInfoParms"), ff(-123.5, 2) + "\n" + ff(1, 1, 1.0) + "\n" + ff(1, 2, 2.0) + "\n" +
                                                ff(2, 2, 3.0) + "\n" + "  \n" + "Variance F  2  1\n" +
                                                "Cholesky T  2  1\n");
  EXPECT_EQ(test::read_file("AvInfoCovs"),
            ff(-123.5) + "\n" + ff(1, 1, 1.0) + "\n" + ff(1, 2, 2.0) + "\n" + ff(2, 2, 3.0) + "\n");
  // the next call replaces both files; no temporary file stays behind
  model(1, 0, 41);
  write_avinfo(-100.0);
  const std::string parms = test::read_file("AvInfoParms");
  EXPECT_EQ(parms.substr(0, parms.find('\n')), ff(-100.0, 1));
  // 41 index entries: 40 on the first line, one on the next
  std::string first = "Variance T";
  for (int i = 41; i >= 2; --i) first += fmt_i(i, 3);
  EXPECT_NE(parms.find("  \n" + first + "\n  1\n"), std::string::npos) << parms;
  EXPECT_EQ(test::read_file("AvInfoCovs"), ff(-100.0) + "\n" + ff(1, 1, 1.0) + "\n");
  EXPECT_FALSE(std::filesystem::exists("AvInfoParms.part"));
  EXPECT_FALSE(std::filesystem::exists("AvInfoCovs.part"));
}

TEST_F(AvInfoTest, FilesLeftOut) {
  struct Row {
    bool aireml, principal;
    int32_t p;
    std::string parms;
    bool covs;
  } rows[] = {
      {false, false, 2, ff(-5.0, 2) + "\nVariance T  1\n", false},   // no element lines, no blank line
      {true, true, 1, ff(-5.0, 1) + "\n" + ff(1, 1, 1.0) + "\n  \nVariance T  1\n", false},
      {true, false, 0, ff(-5.0, 0) + "\n  \nVariance T  1\n", true},
  };
  for (const Row& r : rows) {
    // The marker is rewritten for each row, because a row that writes AvInfoCovs destroys it.
    test::write_file("AvInfoCovs", "from an earlier run\n");
    model(r.p, 0, 1);
    // Must follow model(), which switches aireml on.
    options.aireml = r.aireml;
    options.principal = r.principal;
    write_avinfo(-5.0);
    EXPECT_EQ(test::read_file("AvInfoParms"), r.parms);
    // Marker intact means the file was left alone; with p = 0 it is still replaced.
    EXPECT_EQ(test::read_file("AvInfoCovs") == "from an earlier run\n", !r.covs);
  }
}

TEST_F(AvInfoTest, AFileThatCannotBeWrittenLeavesTheOldOneWhole) {
  model(1, 0, 1);
  write_avinfo(-1.0);
  const std::string old = test::read_file("AvInfoParms");
  // A directory under the temporary name makes opening it fail before AvInfoParms is touched.
  std::filesystem::create_directory("AvInfoParms.part");
  EXPECT_STOP(write_avinfo(-2.0), " File \"AvInfoParms.part\" cannot be opened for writing\n"
                                  "   -> Is a directory\n");
  EXPECT_EQ(test::read_file("AvInfoParms"), old);
}

}  // namespace
}  // namespace tvn
