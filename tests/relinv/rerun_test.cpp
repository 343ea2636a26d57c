// Runs in sequence in one process: what one run leaves behind (its files,
// its store of the inverse with the search index of long rows) does not
// reach the next, which gives what a run on its own gives.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "relinv/gin_fixture.h"
#include "relinv_fixture.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;

// Descriptors of this process open on file name of the working directory.
int open_descriptors(const std::string& name) {
  const fs::path want = fs::canonical(fs::current_path()) / name;
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == want && !ec) ++n;
  }
  return n;
}

class RerunTest : public TvnTest {
 protected:
  // a new run in an emptied working directory
  void new_run() {
    unit_close_all();
    for (const auto& e : fs::directory_iterator(fs::current_path())) fs::remove_all(e.path());
    reset_records();
    options.batchrun = true;
    clear_screen();
  }
  // The general-inverse phase with "SumPedigree.out" on unit 9; exit status.
  int gin_phase() {
    unit_open(9, filenames.sumpedfile, false);
    int status = 0;
    try {
      gen_ginverses();
    } catch (const tavrin_exit& e) {
      status = e.status;
    }
    unit_close(9);
    return status;
  }
};

// A phase that stops while a general-inverse file is being read, or ends
// with one still open, leaves none open; the next run reads its own file.
TEST_F(RerunTest, GeneralInverseFilesCloseWithTheirPhase) {
  const std::vector<gint::Elem> five = {{1, 1, 4.0}, {1, 2, -1.0}, {2, 2, 4.0},  {2, 3, -1.0},
                                        {3, 3, 4.0}, {1, 4, 0.5},  {3, 4, -1.0}, {4, 4, 4.0},
                                        {4, 5, -1.0}, {5, 5, 4.25}};
  struct Case {
    const char* what;
    std::function<void()> make;
    int status;
    const char* message;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"text file, bad line",
       [] {
         write_file("animal.gin", "0\n1 1 2.0\n1 2 0.5\n2 x 2.0\n3 3 1.0\n");
         gint::setup_effects({"animal"}, {"GIN"}, 3);
       },
       1, "Records processed so far :           2", {"animal.gin"}},
      {"dense block, row missing",
       [] {
         gint::write_gin_bin("animal", 0, {{1, 1, 4.0}, {1, 2, -1.0}, {2, 2, 4.0}});
         gint::write_gin_block("animal", "LOWER", {3, 4, 5}, {{4.0}, {-1.0, 4.0}});
         gint::setup_effects({"animal"}, {"GIN"}, 5);
       },
       1, "row record           3 of the dense block is missing", {"animal.BIN", "animal.BIN22"}},
      {"genomic inverse in iterative solving",
       [&five] {
         gint::write_gin_text("animal", "0", five);
         gint::write_full_grm(-0.75, 0.01, {{2.0, -0.5, 0.25}, {3.0, -0.125}, {4.0}});
         gint::setup_effects({"animal"}, {"GIN"}, 3);
         options.solvitonly = true;
       },
       0, "file used    : \"FullGRMInv.BIN\"", {"FullGRMInv.BIN", "animal.gin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    new_run();
    c.make();
    EXPECT_EQ(gin_phase(), c.status);
    EXPECT_NE(screen_text().find(c.message), std::string::npos) << screen_text();
    for (const std::string& f : c.files) EXPECT_EQ(open_descriptors(f), 0) << f;
    new_run();
    gint::setup_effects({"animal"}, {"GIN"}, 5);
    options.gin_incore = true;
    gint::write_gin_text("animal", "0", five);
    ASSERT_EQ(gin_phase(), 0) << screen_text();
    EXPECT_EQ(gint::incore_gin(1, 5), gint::from_elements(five, 5));
    EXPECT_EQ(open_descriptors("animal.gin"), 0);
  }
}

// Female founders 1..60, male founder 61 and 120 offspring of 61, two by
// each dam in turn: row 61 of the inverse grows long and is searched by its
// index.
Pedigree sire_of_many() {
  Pedigree p(61);
  p[60].sex = 1;
  for (int i = 0; i < 120; ++i) p.push_back({61, 1 + i % 60, 1 + i % 2});
  return p;
}

// Two inverses built in sequence, the first of another pedigree and a
// second run that stops with its store full, give what one build gives:
// the inverse of the tabular matrix, the same file, log determinant and
// inbreeding.
TEST_F(RerunTest, NrmInverseBuiltAfterOtherRunsAsAlone) {
  const Pedigree ped = sire_of_many();
  struct Result {
    Dense ainv;
    int32_t nn = 0;
    double det = 0;
    std::vector<double> inbreed;
  };
  auto build = [&](const Pedigree& p) {
    load_pedigree(p);
    EXPECT_EQ(run_gen_inverses(), 0) << screen_text();
    Result r;
    r.ainv = file_inverse(1, static_cast<int>(p.size()), &r.nn);
    r.det = geninverse.detginv(1);
    r.inbreed = nnrminverse.inbreed.vec();
    return r;
  };
  const Result alone = build(ped);
  EXPECT_TRUE(is_inverse(tabular_nrm(ped), alone.ainv));

  new_run();
  build(generated_pedigree(150, 23));
  new_run();
  load_pedigree(ped);
  parameters.maxzhz = alone.nn - 1;
  EXPECT_STOP(gen_inverses(), "Max. no. of elements in NRM exceeded !");
  new_run();
  const Result again = build(ped);
  EXPECT_EQ(again.ainv, alone.ainv);
  EXPECT_EQ(again.nn, alone.nn);
  EXPECT_EQ(again.det, alone.det);
  EXPECT_EQ(again.inbreed, alone.inbreed);
}

}  // namespace
}  // namespace tvn::test
