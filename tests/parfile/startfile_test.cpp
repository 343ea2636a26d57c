// Starting values from a file named on the "STA" line: covariance lines with
// their values, read as if they stood in the parameter file.
#include <filesystem>
#include <string>
#include <vector>

#include "parfile/parfile.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

// Reads the same four covariance matrices once from the parameter file and then through a separate
// starting-values file, and expects identical records. The head declares two traits and three
// random effects, and the blocks after it supply one matrix each, so a case is made by placing
// blocks in either text. Every read goes through run, with again before each one that follows
// another in the same test, because the records are global.
const std::string kHead =
    "ANALYSIS MUV 2\nDATA data.dat\nEND\nMODEL\n RAN animal\n RAN dam\n RAN pe\n TR a 1\n TR b 2\nEND\n";
// A full matrix of order 2 takes three values of its triangle; the "+" continues them on the next
// line.
const std::string kRes = "VAR residual 2\n 10 2 +\n 20\n";
const std::string kAnimal = "VAR animal 2\n 4 1 3\n";
// DIAG needs only the two variances.
const std::string kDam = "VAR dam 2 DIAG\n 0.5 0.7\n";
// IDE takes no values, so the line is complete by itself.
const std::string kPe = "VAR pe 2 IDE\n";

class StartFile : public TvnTest {
 protected:
  void run(const std::string& par, const std::string& start = "") {
    write_file(dir() / "tavrin.par", par);
    write_file(dir() / "data.dat", "1\n");
    // The directory is shared by all cases of a test. A file left from the case before would hide
    // that this one has none.
    std::filesystem::remove(dir() / "start.dat");
    if (!start.empty()) write_file(dir() / "start.dat", start);
    read_parfile();
  }
  // Clears what the previous read left, then sets batchrun again after the reset. Clearing the
  // screen keeps messages of one case from satisfying the next.
  void again() {
    reset_records();
    options.batchrun = true;
    clear_screen();
  }
  bool shown(const std::string& s) const { return screen_text().find(s) != std::string::npos; }
};

TEST_F(StartFile, SameMatricesAsTheLinesInTheParameterFile) {
  run(kHead + kRes + kAnimal + kDam + kPe);
  // Both vectors are copies, since the records they come from are reset and filled anew for each
  // case.
  const std::vector<double> want = model.cov.vec();
  const std::vector<int32_t> order(model.kkfit.begin(), model.kkfit.end());
  struct Case {
    const char* what;
    std::string par, start;
  };
  // The blocks may be split between the two files in several ways: declared without values, left
  // out altogether, or given in full before the STA line. The last row also shuffles the file,
  // which shows that matrices are matched by name and not by position.
  const std::vector<Case> cases = {
      {"declared in the parameter file, values in the file",
       kHead + "STA start.dat\nVAR residual 2\nVAR animal 2\nVAR dam 2 DIAG\nVAR pe 2 IDE\n",
       kRes + kAnimal + kDam + kPe},
      {"every line in the file", kHead + "STA start.dat\n", "# start\n" + kRes + kAnimal + kDam + kPe},
      {"lines before the STA line keep their values", kHead + kRes + kAnimal + "STA start.dat\nVAR dam 2 DIAG\n",
       kDam + kPe},
      {"the file in another order", kHead + "STA start.dat\nVAR residual 2\nVAR animal 2\nVAR dam 2 DIAG\n",
       kPe + kDam + kRes + kAnimal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    again();
    run(c.par, c.start);
    EXPECT_EQ(model.cov.vec(), want);
    EXPECT_EQ(std::vector<int32_t>(model.kkfit.begin(), model.kkfit.end()), order);
    EXPECT_EQ(numbers.krand, 3);
    // The effects are numbered as in the model, so dam is 2 and pe is 3 whatever the order of the
    // lines.
    EXPECT_TRUE(model.diagonal(2) && model.identity(3));
  }
}

TEST_F(StartFile, MatrixOrLineAmissStops) {
  struct Case {
    const char* what;
    std::string par, start;
    // The last entry is the text of the stop; those before it only have to appear on the screen.
    std::vector<const char*> shown;
  };
  // Dam is the matrix amiss in the first three rows: absent from the file, absent from both, or
  // full in one and DIAG in the other. The last row has an empty start, for which run writes no
  // file.
  const std::vector<Case> cases = {
      {"declared, not in the file", kHead + "STA start.dat\nVAR dam 2 DIAG\n", kRes + kAnimal + kPe,
       {"No starting values for covariance matrix \"dam\" in file \"start.dat\"", "Missing covariance matrix"}},
      {"in neither", kHead + "STA start.dat\n", kRes + kAnimal + kPe,
       {"MODEL: \"dam\" ??", "Missing covariance matrix"}},
      {"declared another way", kHead + "STA start.dat\nVAR dam 2\n", kRes + kAnimal + kDam + kPe,
       {"Covariance line of the starting-values file differs from the parameter file's"}},
      {"not a covariance line", kHead + "STA start.dat\n", kRes + "MODEL\n",
       {"only covariance lines (VAR) may stand here"}},
      {"no such file", kHead + "STA start.dat\nVAR residual 2\n", "", {"Looking for the STARTING VALUES file \"start.dat\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    again();
    EXPECT_STOP(run(c.par, c.start), c.shown.back());
    for (const char* s : c.shown) EXPECT_TRUE(shown(s)) << s;
  }
}

}  // namespace
}  // namespace tvn::test
