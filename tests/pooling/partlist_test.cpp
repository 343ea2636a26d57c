// The list of part analyses and the part estimates collected from their files.
#include <string>
#include <vector>

#include "common/recfile.h"
#include "pool_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

struct ListCase {
  const char* what;
  std::string list;
  std::vector<std::string> names;  // expected entries (empty with a stop)
  std::vector<double> weights;
  bool weighted;
  std::string screen;  // expected on the screen (with a stop: its message)
  bool stops;
};

std::vector<ListCase> list_cases() {
  const std::string longname(61, 'a');
  return {
      {"comments and blank lines", "# parts\n\n   a.dat\n#b.dat\n", {"a.dat"}, {1.0}, false, "", false},
      {"weight 2", "a.dat 2\nb.dat\n", {"a.dat", "b.dat"}, {2.0, 1.0}, true, "", false},
      {"the writer's own line", "a.dat          1.0000     \n", {"a.dat"}, {1.0}, false, "", false},
      // a part left out or counted twice would change the pooled estimates
      {"a missing file", "a.dat\nnothere.dat 3\nb.dat\n", {}, {}, false,
       "POOL/ITSUM: part file \"nothere.dat\" listed in \"SubSetsList\", line           2, does not exist", true},
      {"a part listed twice", "a.dat\nb.dat 2\n\na.dat\n", {}, {}, false,
       "POOL/ITSUM: part file \"a.dat\" is listed twice in \"SubSetsList\", on lines           1 and           4", true},
      {"a part listed twice under another name", "a.dat\n./a.dat\n", {}, {}, false,
       "POOL/ITSUM: part file \"./a.dat\" is listed twice in \"SubSetsList\", on lines           1 and           2",
       true},
      {"a name over 60 characters", "a.dat\n" + longname + "\n", {}, {}, false, "longer than          60 characters", true},
      {"weight 0", "a.dat 0\n", {}, {}, false, "Weight of a part analysis must be positive", true},
      {"a weight that is not a number", "a.dat\nb.dat two\n", {}, {}, false,
       "No. of lines read successfully :           1", true},
  };
}

class PartList : public CaseTest<PoolTest, ListCase> {};

TEST_P(PartList, Reads) {
  const ListCase& c = GetParam();
  write_file("a.dat", "x\n");
  write_file("b.dat", "x\n");
  write_file(std::string(61, 'a'), "x\n");
  write_file(std::string(60, 'a'), "x\n");  // what the cut name would open
  write_file("SubSetsList", c.list);
  if (c.stops) {
    EXPECT_STOP(get_filenames(), c.screen);
    return;
  }
  get_filenames();
  ASSERT_EQ(itsum.nfiles, static_cast<int32_t>(c.names.size()));
  for (int32_t f = 1; f <= itsum.nfiles; ++f) {
    EXPECT_EQ(itsum.fnames(f), c.names[f - 1]);
    EXPECT_EQ(itsum.weights(f), c.weights[f - 1]);
  }
  EXPECT_EQ(options.weighted, c.weighted);
  if (!c.screen.empty()) {
    EXPECT_NE(screen_text().find(c.screen), std::string::npos) << screen_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, PartList, ::testing::ValuesIn(list_cases()),
                         named_by([](const ListCase& c) { return std::string(c.what); }));

// A part file as the estimates output writes it: two traits, the residual
// and one random effect.
std::string part_file(const std::string& traits, const std::string& name0, const std::string& name1) {
  return "   2  weight  height\n" + traits +
         "\n   0   2    " + name0 +
         "\n  4.0  1.0\n  1.0  3.0\n"
         "   1   2    " + name1 +
         "\n  2.0  0.5\n  0.5\n  1.5\n"
         "\n  100  90    nrec\n  100  80  90   pairs\n  50   nlev\n";
}

class PartFiles : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    names();
  }
  void names() {
    numbers.nq = 3;
    numbers.krand = 1;
    model.krandom.alloc_b(Bounds{0, 1});
    model.krandom(0) = "residual";
    model.krandom(1) = "animal";
  }
  // The records of the scratch file: traits, then the upper triangle (the
  // weights are kept in weights_).
  std::vector<std::pair<std::vector<int32_t>, std::vector<double>>> collect(int32_t irand) {
    itsumwork_t w;
    w.irand = irand;
    {
      RecWriter out("partests.bin");
      itsumcovmat_detail::collect_estimates(w, out);
      out.close();
    }
    std::vector<std::pair<std::vector<int32_t>, std::vector<double>>> recs;
    RecReader in("partests.bin");
    while (in.next()) {
      const int32_t t = in.get<int32_t>();
      auto tr = in.get_vec<int32_t>(static_cast<size_t>(t));
      auto up = in.get_vec<double>(static_cast<size_t>(t * (t + 1) / 2));
      weights_.push_back(in.get<double>());
      EXPECT_EQ(in.left(), 0u);
      recs.emplace_back(tr, up);
    }
    return recs;
  }
  std::vector<double> weights_;
};

// Blocks are matched by name, trailing blanks ignored; a name of no matrix
// of the model (here in another case) stops the run naming it, where it
// would leave the part's block out of the pooling unseen.
TEST_F(PartFiles, MatchingBlocksByNameTrailingBlanksIgnoredOtherNamesStop) {
  write_file("p1.dat", part_file("   1   3", "residual            ", "animal              "));
  write_file("p2.dat", part_file("   2   3", "residual", "animal"));
  write_file("SubSetsList", "p1.dat 3\np2.dat 2\n");
  get_filenames();
  auto r = collect(1);
  EXPECT_EQ(itsum.nsubsets, 2);
  ASSERT_EQ(r.size(), 2u);
  // each record carries its own part's weight
  EXPECT_EQ(weights_, (std::vector<double>{3.0, 2.0}));
  EXPECT_EQ(r[0].first, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(r[0].second, (std::vector<double>{2.0, 0.5, 1.5}));
  weights_.clear();
  r = collect(0);
  EXPECT_EQ(weights_, (std::vector<double>{3.0, 2.0}));
  EXPECT_EQ(itsum.nsubsets, 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].first, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(r[1].second, (std::vector<double>{4.0, 1.0, 3.0}));
  write_file("p2.dat", part_file("   2   3", "residual", "Animal              "));
  EXPECT_STOP(collect(0), " ITSUMCOV: part file \"p2.dat\"\n"
                          " ... matrix no.           2: name \"Animal\" is not a matrix of the model\n"
                          " ... the matrices of the parameter file are \"residual\" \"animal\"\n");
}

// text with the first from replaced by to.
std::string without(std::string text, const std::string& from, const std::string& to = "") {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST_F(PartFiles, BadFilesStopNamingTheFile) {
  const struct {
    const char* what;
    std::string text, message;
  } cases[] = {
      {"a trait number out of range", part_file("   1   4", "residual", "animal"),
       "Error: *trait no.* out of range in file \"p.dat\""},
      {"more traits than the model", "   4  a b c d\n", "Error: *no. of traits* out of range in file \"p.dat\""},
      {"a block missing", part_file("   1   2", "residual", "animal").substr(0, 73),
       "Error reading *random effect name* from file \"p.dat\"            1"},
      {"no pair counts", part_file("   1   2", "residual", "animal").substr(0, 134),
       "Error reading *no.s per pair* from file \"p.dat\""},
      // a row deleted: the line after the matrix read as its row
      {"a row deleted", without(part_file("   1   2", "residual", "animal"), "  2.0  0.5\n"),
       " Error: Reading covariance matrix for \"animal\"\n File: \"p.dat\"           1\n No. of traits =           2\n"
       " ... line 10: 1 value after the last of row 2 of 2, \"nrec\"\n"},
      {"a residual matrix that is not symmetric",
       without(part_file("   1   2", "residual", "animal"), "  4.0  1.0\n  1.0  3.0\n", "  4.0  1.0\n  0.0  3.0\n"),
       " Error: Covariance matrix for \"residual\" is not symmetric\n File: \"p.dat\"           1\n"
       " ... element 1,2 is 1, element 2,1 is 0\n"},
      {"a part matrix that is not positive semi-definite",
       without(part_file("   1   2", "residual", "animal"), "  4.0  1.0\n  1.0  3.0\n", "  4.0  5.0\n  5.0  3.0\n"),
       " Error: Covariance matrix for \"residual\" is not positive semi-definite\n"},
  };
  for (const auto& c : cases) {
    restart();
    names();
    write_file("p.dat", c.text);
    write_file("SubSetsList", "p.dat\n");
    get_filenames();
    EXPECT_STOP(collect(1), c.message);
  }
}

}  // namespace
}  // namespace tvn::test
