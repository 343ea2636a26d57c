// The model summary files of small analyses against their line layouts, the
// pairs table and its sign, the LaTeX tables, and the checks of traits
// without records.
#include <regex>
#include <set>
#include <string>

#include "recode/modelsum.h"
#include "recode_fixture.h"

namespace tvn {
namespace {

using test::read_file;
using test::RecodeTest;

// Two traits: herd, age, age nested within herd (trait 1), litter as a
// random effect and as an extra effect of trait 2.
const std::string kPar =
    "ANALYSIS MUV 2\n" + test::kTwoTraitCols +
    "MODEL\n FIX herd\n COV age(1)\n COV herd*age(1) 1\n EXT litter 2\n RAN litter IDE\n SUBJ id\n"
    " TR y1 1 -9\n TR y2 2 -9\nEND\n" + test::kTwoTraitVars;

// The lines of a summary file from its first line beginning with `from`
// up to the closing line (not included).
std::string body(const std::string& text, const std::string& from) {
  const size_t a = text.find(from);
  const size_t b = text.find("======== end of file");
  if (a == std::string::npos || b == std::string::npos || b < a) return "<no body>\n" + text;
  return text.substr(a, b - a);
}

class ModelSum : public RecodeTest {
 protected:
  void set_up(const std::string& par = kPar, const std::string& data = test::kTwoTraitData) {
    prepare(par, data);
    number_and_recode();
    clear_screen();
  }
};

// A two-trait analysis: every block of "SumModel.out" and "ShortModel.dat"
// in its layout, the nested covariable with its per-level lines.
TEST_F(ModelSum, TwoTraitSummaryFiles) {
  set_up();
  means.nrecskip(1) = 0;
  means.nrecskip(2) = 1;  // the record of subject 10 without trait 2
  write_modelsum();
  const std::string sum = read_file("SumModel.out");
  EXPECT_NE(sum.find("        Program TAVRIN: Summary of information from Set-up step\n"), std::string::npos);
  EXPECT_NE(sum.find(" Data file              :   \"data.dat\"\n"), std::string::npos);
  EXPECT_EQ(body(sum, " No. of traits"),
            " No. of traits          =   2\n"
            "                      nrec       mean         sdev          min.         max.\n"
            "   1  \"y1\"                3    12.0000      2.00000       10.0000      14.0000    \n"
            "   2  \"y2\"                3    20.0000      2.00000       18.0000      22.0000    \n"
            "                          1   records ignored \n"
            "\n"
            " Numbers of individuals/records for pairs of traits \n"
            "                          1       2\n"
            "   1  \"y1\"                3       2\n"
            "   2  \"y2\"                2       3\n"
            "\n"
            " Covariables\n"
            " 1\"y1\"                 nrec       mean         sdev          min.         max.\n"
            "   1  \"age(1)\"            3    3.00000      2.00000       1.00000      5.00000    \n"
            "   2  \"herd*age(1)\"       3    3.00000      2.00000       1.00000      5.00000    \n"
            "      1          1        1    3.00000         y-bar=  12.0000    \n"
            "      2          2        2    3.00000         y-bar=  12.0000    \n"
            " 2\"y2\"                 nrec       mean         sdev          min.         max.\n"
            "   1  \"age(1)\"            3    4.00000      1.00000       3.00000      5.00000    \n"
            "\n"
            " Fixed effects\n"
            " 1 \"y1\"                nlev\n"
            "   1  \"herd\"              2\n"
            " 2 \"y2\"                nlev\n"
            "   1  \"herd\"              2\n"
            "\n"
            " Random effects        nlev\n"
            "   1  \"litter\"            3    IDE\n"
            "\n"
            " Extra effects\n"
            " 2 \"y2\"                nlev\n"
            "   1  \"litter\"            3\n"
            "  \n");
  EXPECT_EQ(read_file("ShortModel.dat"),
            "            2! trait, nrec, nskip, mean, sdev, min, max\n"
            "y1                    1       3       0  12.0000      2.00000      10.0000      14.0000    \n"
            "y2                    2       3       1  20.0000      2.00000      18.0000      22.0000    \n"
            "            2 !covariables\n"
            "            1           2 !trait no., no. of covariables \n"
            "age(1)                     3  3.00000      2.00000      1.00000      5.00000    \n"
            "herd*age(1)                3  3.00000      2.00000      1.00000      5.00000    \n"
            "            2           1 !trait no., no. of covariables \n"
            "age(1)                     3  4.00000      1.00000      3.00000      5.00000    \n"
            "            1 !fixed effects\n"
            "            1           1 !trait no., no. of fixed effects \n"
            "herd                       2\n"
            "            2           1 !trait no., no. of fixed effects \n"
            "herd                       2\n"
            "            1 !random effects\n"
            "litter                     3    IDE\n");
  EXPECT_FALSE(std::filesystem::exists("model.tex"));
  EXPECT_EQ(combinations.pairs(1, 1), 3);
}

// The same model for all traits lists trait 1 only, without the trait head
// of the covariable block; a social effect is marked; the pairs table is
// printed as it is and negated afterwards with "MECOVS0".
TEST_F(ModelSum, EqualModelSocialMarkAndNegatedPairs) {
  const std::string par =
      "ANALYSIS MUV 2\nDATA data.dat\n y1\n y2\n herd 5\n age\nEND\n"
      "MODEL EQUAL\n FIX herd\n COV age(1)\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
      "VAR residual 2\n 1.0 0.1\n 1.0\n";
  set_up(par, "10 20 1 3\n12 -9 1 5\n-9 22 2 4\n14 18 2 6\n");
  options.weighted = true;
  weightedanal.weightname = "wt";
  weightedanal.wt_xbar.alloc(2);
  weightedanal.wt_var.alloc(2);
  weightedanal.wt_min.alloc(2);
  weightedanal.wt_max.alloc(2);
  weightedanal.wt_xbar.fill(1.5);
  combinations.rrmecovs0 = true;
  write_modelsum();
  const std::string sum = read_file("SumModel.out");
  EXPECT_EQ(body(sum, " Weighted analysis"),
            " Weighted analysis: weight = \"wt\"\n"
            "   1  \"y1\"                3    1.50000      0.00000       0.00000      0.00000    \n"
            "   2  \"y2\"                3    1.50000      0.00000       0.00000      0.00000    \n"
            " Same model for all traits\n"
            "\n"
            " Numbers of individuals/records for pairs of traits \n"
            "                          1       2\n"
            "   1  \"y1\"                3       2\n"
            "   2  \"y2\"                2       3\n"
            "\n"
            " Covariables\n"
            "   1  \"age(1)\"            3    4.66667      1.52753       3.00000      6.00000    \n"
            "\n"
            " Fixed effects\n"
            " 1 \"y1\"                nlev\n"
            "   1  \"herd\"              2\n"
            "  \n");
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_EQ(combinations.pairs(i, j), i == j ? -3 : -2);
}

// A social-interaction model marks exactly the social effect.
TEST_F(ModelSum, SocialEffectMarked) {
  const std::string par = "ANALYSIS MUV 2\n" + test::kTwoTraitCols +
                          "MODEL\n RAN herd IDE\n RAN litter IDE\n SUBJ id\n TR y1 1 -9\n TR y2 2 -9\nEND\n" +
                          test::kTwoTraitVars + "VAR herd 2\n 1.0 0.1\n 1.0\n";
  try {
    set_up(par);
  } catch (const tavrin_exit&) {
    FAIL() << screen_text();
  }
  options.socialint = true;
  socialeffects.kksocial = 2;
  write_modelsum();
  const std::string sum = read_file("SumModel.out");
  EXPECT_NE(sum.find("   1  \"litter\"            3    IDE\n   2  \"herd\"              2    IDE    \"social\" effect\n"),
            std::string::npos)
      << sum;
}

// A trait without records stops the run; in a prediction run it is a
// caution, and its covariables and fixed effects give warnings.
TEST_F(ModelSum, TraitWithoutRecords) {
  set_up();
  means.nrec(2) = 0;
  EXPECT_STOP(write_modelsum(), " No records found for trait            2 y2\n Programmed (error) stop");
  EXPECT_NE(log_text().find(" No records found for trait            2 y2"), std::string::npos);
  clear_screen();
  options.bluponly = true;
  write_modelsum();
  const std::string s = screen_text();
  const size_t a = s.find(" No records found for trait            2 y2\n"
                          " Prediction run specified - Proceed with caution!\n");
  const size_t b = s.find(" No records for trait            2 but COV in model ??\n"
                          " Plz correct *.par file or data file\n");
  const size_t c = s.find(" No records for trait            2 but FIX in model ??\n");
  const size_t d = s.find(" No records for trait            2 but EXT in model ??\n");
  EXPECT_NE(a, std::string::npos) << s;
  EXPECT_NE(b, std::string::npos) << s;
  EXPECT_NE(c, std::string::npos) << s;
  EXPECT_NE(d, std::string::npos) << s;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

// "model.tex": the trait macros are LaTeX names (letters only), names are
// LaTeX text, and the pairs table holds the counts as printed.
TEST_F(ModelSum, LatexTables) {
  set_up();
  model.trait(2) = "y_2";
  combinations.rrmecovs0 = true;
  options.texfile = true;
  write_modelsum();
  const std::string tex = read_file("model.tex");
  EXPECT_EQ(tex.substr(0, tex.find("\\begin{table}")), "\\newcommand{\\trra}{y1}\n\\newcommand{\\trrb}{y\\_2}\n");
  EXPECT_NE(tex.find("\\midrule\n"
                     " \\trra&       3&   12.0000    &   2.00000    &   10.0000    &   14.0000    \\\\\n"
                     " \\trrb&       3&   20.0000    &   2.00000    &   18.0000    &   22.0000    \\\\\n"
                     "\\bottomrule\n\\end{tabular}\n\\end{table}\n"),
            std::string::npos)
      << tex;
  EXPECT_NE(tex.find("\\begin{table}\n\\caption{No. of individuals with pairs of traits}\n"
                     "\\begin{tabular}{@{}l rr@{} }\n\\toprule\n&\\trra&\\trrb \\\\\n\\midrule\n"
                     "\\trra&       3&       2\\\\\n\\trrb&       2&       3\\\\\n"
                     "\\bottomrule\n\\end{tabular}\n\\end{table}\n"),
            std::string::npos)
      << tex;
  // every control word is a backslash and letters, followed by no digit
  const std::regex word(R"(\\[A-Za-z]+[0-9])");
  EXPECT_FALSE(std::regex_search(tex, word)) << tex;
  // macros of many traits: letters only, all distinct
  const std::regex name(R"(\\trr[a-z]+)");
  std::set<std::string> seen;
  for (int32_t i = 1; i <= 800; ++i) {
    const std::string m = trait_macro(i);
    EXPECT_TRUE(std::regex_match(m, name)) << m;
    EXPECT_TRUE(seen.insert(m).second) << m;
  }
  EXPECT_EQ(trait_macro(3), "\\trrc");
  EXPECT_EQ(trait_macro(12), "\\trrl");
  EXPECT_EQ(trait_macro(26), "\\trrz");
  EXPECT_EQ(trait_macro(27), "\\trraa");
}

}  // namespace
}  // namespace tvn
