// Whole driver runs with general inverses and metafounders.
#include <filesystem>
#include <fstream>
#include <string>

#include "relinv/ginverse.h"
#include "relinv_fixture.h"

namespace tvn::test {
namespace {

class GinDriverTest : public TvnTest {};

// The numbers of an NRM effect and of a GIN effect must land in their own slots of the shared
// vectors: effect 1 is built from the pedigree, effect 2 is read from the files written below.
TEST_F(GinDriverTest, NrmAndGeneralInverseInOneRun) {
  load_pedigree(six_animals(), "NRM", 2);
  model.kovrnd(2) = "GIN";
  pedigreelist.iranno(2) = 0;
  levels.rn_nlev(2) = 3;
  levels.rn_maxlev = 100;
  {
    // The inner block closes the stream, so that its text is on disk before the driver opens the
    // file.
    std::ofstream o("maternal.gin");
    o << " 1.25\n1 1 2.0\n1 2 -0.5\n2 2 2.0\n3 3 1.5\n";
  }
  {
    std::ofstream o("maternal.codes");
    o << "1 1014\n2 1021\n3 1028\n";
  }
  ASSERT_EQ(run_gen_inverses(), 0);
  // The two log determinants reach the same scale by different ways: the NRM build gives that of A
  // itself, while the header value 1.25 belongs to the inverse and changes sign.
  EXPECT_NEAR(geninverse.detginv(1), std::log(45.0 / 512.0), 1e-14);  // log |A|
  EXPECT_EQ(geninverse.detginv(2), -1.25);                            // the file gives log |G^-1|
  EXPECT_EQ(geninverse.nnginv(2), 4);
  EXPECT_EQ(levels.rn_codes(2, 2), 1021);
  const std::string s = read_file("SumPedigree.out");
  EXPECT_NE(s.find(" Random effect no.              =   2  \"maternal\"  GIN"), std::string::npos)
      << s;
  EXPECT_NE(s.find(" Log determinant                =      -1.250"), std::string::npos);
  EXPECT_NE(s.find(" end of file "), std::string::npos);
}

TEST_F(GinDriverTest, MetafounderRunWritesTheInverseAndEnds) {
  // animal 1 is the metafounder, parent of the base animals 2 and 3
  load_pedigree({{0, 0, 1}, {1, 1, 1}, {1, 1, 2}, {2, 3, 1}, {4, 3, 2}, {2, 5, 2}});
  pedigreelist.sexpredef = false;
  options.metafounder = options.meuwissen = options.noprune = true;
  pedigreelist.nmfou = 1;
  pedigreelist.mf_gamma1 = 0.4;
  EXPECT_EQ(run_gen_inverses(), 0);  // a normal end after the files
  ASSERT_TRUE(std::filesystem::exists("animal.gin"));
  ASSERT_TRUE(std::filesystem::exists("animal.codes"));
  const std::string gin = read_file("animal.gin");
  // The search is confined to the header line, where a reader of the file looks for its keywords.
  EXPECT_NE(gin.substr(0, gin.find('\n')).find("METAF"), std::string::npos);
  EXPECT_NE(screen_text().find("Fitting meta-founder(s) - forcing re-build of NRM Inverse"),
            std::string::npos);
  // F of a base animal: half the self-relationship of its metafounder parent
  EXPECT_NEAR(nnrminverse.inbreed(2, 1), 0.2, 1e-15);
  // The metafounder's own coefficient is its self-relationship less one, 0.4 - 1 = -0.6, so a
  // negative value is right here.
  EXPECT_NEAR(nnrminverse.inbreed(1, 1), -0.6, 1e-15);
}

TEST_F(GinDriverTest, MetafoundersOnASexLinkedEffectAreRefused) {
  load_pedigree({{0, 0, 1}, {1, 1, 1}, {1, 1, 2}}, "SEX");
  options.metafounder = options.meuwissen = options.noprune = true;
  pedigreelist.nmfou = 1;
  pedigreelist.mf_gamma1 = 0.4;
  // The refusal comes back as the return value 1, with its reason on the screen.
  EXPECT_EQ(run_gen_inverses(), 1);
  EXPECT_NE(screen_text().find("Metafounders cannot be fitted with a sex-linked"),
            std::string::npos)
      << screen_text();
}

}  // namespace
}  // namespace tvn::test
