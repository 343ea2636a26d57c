// The full-rank numbering of principal-component models and the data
// recoded with it: the numbering in both block orders, "PEQ" and
// single-step effects, the "EquationNos:" lines; "recoded4.bin" read back
// against its copy in memory for the five header forms, subjects that are
// not contiguous, codes not found.
#include <filesystem>

#include "pxem/fullrank_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// Two traits "trait y id herd sex pen age litter dam"; herd and sex 2
// levels, pen 3, litter 3 (one principal component of its 2 x 2 matrix).
std::string three_fixed(const std::string& more = "") {
  return "ANALYSIS MUV PC 2\nDATA data.dat\n"
         " TR1 trait\n TR1 y1\n TR1 id\n TR1 herd 5\n TR1 sex 5\n TR1 pen 5\n TR1 age\n TR1 litter 10\n TR1 dam 10\n"
         " TR2 trait\n TR2 y2\n TR2 id\n TR2 herd 5\n TR2 sex 5\n TR2 pen 5\n TR2 age\n TR2 litter 10\n TR2 dam 10\n"
         "END\nMODEL\n FIX herd\n FIX sex\n FIX pen\n COV age(1)\n RAN litter IDE\n" +
         more + " SUBJ id\n MEAN 2\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
                "VAR residual 2\n 1.0 0.2\n 1.0\nVAR litter 2 1\n 1.0 0.4\n 1.0\n";
}
const std::string kThreeFixed =
    "1 12.0 10 1 1 1 3 7 1\n"
    "2 20.0 10 1 1 1 5 7 1\n"
    "1 14.0 11 2 2 2 5 8 2\n"
    "2 22.0 12 1 2 2 4 9 3\n"
    "1 10.0 13 2 1 3 1 9 1\n"
    "2 18.0 13 2 1 3 3 9 1\n";

TEST_F(FullRankTest, DefaultOrderMeansLast) {
  prepare(three_fixed(), kThreeFixed);
  number_and_recode();
  const int32_t n = numbering();
  const auto& px = pxempc;
  // covariables 1-2, fixed effects trait 1: 3-4, 5-6, 7-9; trait 2: 10-11,
  // 12-13, 14-16; litter 17-22 (2 per level, not 1); the mean 23
  EXPECT_EQ(px.cv_start2(1, 1), 0);
  EXPECT_EQ(px.cv_start2(1, 2), 1);
  const int32_t fx[3][2] = {{2, 9}, {4, 11}, {6, 13}};
  for (int32_t k = 1; k <= 3; ++k)
    for (int32_t t = 1; t <= 2; ++t) EXPECT_EQ(px.fx_start2(k, t), fx[k - 1][t - 1]) << k << "," << t;
  EXPECT_EQ(px.rn_start2(1), 16);
  EXPECT_EQ(px.neq_mean2(1), 0);
  EXPECT_EQ(px.neq_mean2(2), 23);
  EXPECT_EQ(n, 23);
  // the ordinary numbering has one equation per level of litter
  EXPECT_EQ(mmequations.neqns, 20);
  // constraints: first levels of sex and pen of trait 1; herd, sex, pen of trait 2
  ASSERT_EQ(px.nzero2, 5);
  const int32_t zero[5] = {5, 7, 10, 12, 14};
  for (int32_t i = 1; i <= 5; ++i) EXPECT_EQ(px.ieqzero2(i), zero[i - 1]);
}

// Random effects first; with orderfix the fixed effects by decreasing level
// counts, herd before sex at equal counts; the covariables stay 1..lim1.
TEST_F(FullRankTest, RandomFirstOrderWithOrderfix) {
  prepare(three_fixed(), kThreeFixed);
  number_and_recode();
  mmequations.original = false;
  mmequations.orderfix = true;
  const int32_t n = numbering();
  const auto& px = pxempc;
  EXPECT_EQ(px.cv_start2(1, 1), 0);
  EXPECT_EQ(px.cv_start2(1, 2), 1);
  EXPECT_EQ(px.rn_start2(1), 2);
  // trait 1: pen 9-11, herd 12-13, sex 14-15; trait 2: pen 16-18, herd 19-20, sex 21-22
  const int32_t fx[3][2] = {{11, 18}, {13, 20}, {8, 15}};
  for (int32_t k = 1; k <= 3; ++k)
    for (int32_t t = 1; t <= 2; ++t) EXPECT_EQ(px.fx_start2(k, t), fx[k - 1][t - 1]) << k << "," << t;
  EXPECT_EQ(px.neq_mean2(2), 23);
  EXPECT_EQ(n, 23);
  // without orderfix: effect order
  mmequations.orderfix = false;
  numbering();
  EXPECT_EQ(px.fx_start2(1, 1), 8);
  EXPECT_EQ(px.fx_start2(2, 1), 10);
  EXPECT_EQ(px.fx_start2(3, 1), 12);
}

// A "PEQ" effect has no equations and its records none; single-step
// effects keep their place in effect order.
TEST_F(FullRankTest, PeqAndSingleStepEffects) {
  prepare(three_fixed(" RAN dam IDE\n") + "VAR dam 2 1\n 1.0 0.1\n 1.0\n", kThreeFixed);
  number_and_recode();
  model.kovrnd(1) = "PEQ";
  for (int32_t t = 1; t <= 2; ++t) model.covrand(1, t) = "PEQ";
  int32_t n = numbering();
  EXPECT_EQ(pxempc.rn_start2(1), no_equations);
  EXPECT_EQ(pxempc.rn_start2(2), 16);
  EXPECT_EQ(n, 16 + 3 * 2 + 1);
  data_recode_full();
  setup_recdata(55, 55, pxempc.meff2, pxempc.maxnr2, filenames.recdatfil4);
  get_recdata(1, 55, 55);
  // record 1: herd, sex, pen, litter (no equation), dam
  EXPECT_EQ(datavecs.ieqnr(4, 1), -9);
  EXPECT_EQ(datavecs.jvec(datavecs.ieqnr(5, 1)), 17);
  deall_recdata(55, 55);

  // markers and polygenic effects of single-step models are not moved last
  model.kovrnd(1) = "GIN";
  model.kovrnd(2) = "GIN";
  singlestep.krndmark = 1;
  singlestep.krndpoly = 2;
  n = numbering();
  EXPECT_EQ(pxempc.rn_start2(1), 16);
  EXPECT_EQ(pxempc.rn_start2(2), 22);
}

TEST_F(FullRankTest, EquationNosLines) {
  prepare(three_fixed(), kThreeFixed);
  number_and_recode();
  options.verbose = options.setup_only = true;
  clear_screen();
  numbering();
  const std::string s = screen_text();
  for (const char* line : {" EquationNos: 1 1  age(1)                  From         1  To         1\n",
                           " EquationNos: 2 3  pen                     From        14  To        16\n",
                           " EquationNos:   1  litter                  From        17  To        22\n",
                           " EquationNos: 2    Mean          From      23  To      23\n"})
    EXPECT_NE(s.find(line), std::string::npos) << line << "\n" << s;
  restart();
  prepare(three_fixed(), kThreeFixed);
  number_and_recode();
  clear_screen();
  numbering();
  EXPECT_EQ(screen_text().find("EquationNos:"), std::string::npos);
}

// ------------------------------------------------------------ recoded4.bin

struct Form {
  std::string name, par, data;
  bool force_pc;  // one trait without random regression: the flag alone
  int64_t head_bytes;  // bytes of the first subject's header record
};

// The blocks of every subject through the reader of the full-rank data.
std::vector<Block> full_blocks() {
  std::vector<Block> out;
  const auto& d = datavecs;
  setup_recdata(55, 55, pxempc.meff2, pxempc.maxnr2, filenames.recdatfil4);
  for (int32_t s = 1; s <= numbers.nsubject; ++s) {
    get_recdata(s, 55, 55);
    Block b;
    b.icombi = numbers.nq > 1 || numbers.mobs > 1 ? d.icombi : 0;
    b.nobs = d.nobs;
    b.kobs = d.kobs;
    b.nr = d.nr;
    b.ynq.assign(d.ynq.data(), d.ynq.data() + d.nobs);
    b.yvec.assign(d.yvec.data(), d.yvec.data() + d.nobs);
    b.ieqnr.assign(d.ieqnr.data(), d.ieqnr.data() + d.ieqnr.extent(1) * d.kobs);
    if (options.randreg) b.iraand.assign(d.imeta.data(), d.imeta.data() + d.imeta.extent(1) * d.nobs);
    if (numbers.mreg > 0) {
      b.xcov.assign(d.xcov.data(), d.xcov.data() + d.xcov.extent(1) * d.kobs);
      b.icov.assign(d.icov.data(), d.icov.data() + d.icov.extent(1) * d.kobs);
    }
    b.jvec.assign(d.jvec.data(), d.jvec.data() + d.nr);
    out.push_back(b);
  }
  deall_recdata(55, 55);
  return out;
}

const std::string kUniCols = "DATA data.dat\n y\n id\n herd 5\n litter 10\nEND\n";
const std::string kUniModel = "MODEL\n FIX herd\n RAN litter IDE\n SUBJ id\n TR y -9\nEND\n"
                              "VAR residual 1\n 1.0\nVAR litter 1\n 0.5\n";
const std::string kRrPar =
    "ANALYSIS RRPC\nDATA data.dat\n y\n id 10\n age 10\n herd 5\nEND\n"
    "MODEL\n FIX herd\n RAN id(3,LEG,age) IDE\n RRC age\n SUBJ id\n TR y -9\nEND\n"
    "VAR residual 1 HOM age\n 2.0\nVAR id 3 2\n 4.0 0.5 0.1\n 1.0 0.2\n 0.5\n";
const std::string kRrData =
    "12.1 4 10 1\n13.5 4 20 1\n15.0 4 30 1\n11.2 5 10 2\n14.1 5 30 2\n10.0 6 20 1\n";

const std::string kMrrPar =
    "ANALYSIS MRR PC 2\nDATA data.dat\n"
    " TR1 trait\n TR1 y1\n TR1 id 10\n TR1 age 10\n TR1 herd 5\n"
    " TR2 trait\n TR2 y2\n TR2 id 10\n TR2 age 10\n TR2 herd 5\nEND\n"
    "MODEL\n FIX herd\n RAN id(2,LEG,age) IDE\n RRC age\n SUBJ id\n TR y1 1 -9\n TR y2 2 -9\nEND\n"
    "VAR residual 2 HOM age\n 1.0 0.1\n 1.0\nVAR id 4 2\n 2.0 0.1 0.2 0.0\n 1.0 0.0 0.1\n 2.0 0.1\n 1.0\n";
const std::string kMrrData =
    "1 12.1 4 10 1\n2 13.5 4 10 1\n1 15.0 5 30 2\n2 11.2 5 30 2\n1 14.1 5 20 2\n2 10.0 6 20 1\n";

const std::vector<Form> kForms = {
    {"one_trait_one_record", "ANALYSIS UNI\n" + kUniCols + kUniModel, "10 1 1 7\n12 2 2 8\n11 3 1 8\n", true, 8},
    {"one_trait_repeated", "ANALYSIS UNI\n" + kUniCols + kUniModel, "10 1 1 7\n12 1 2 7\n11 3 1 8\n", true,
     12 + 2 * 8},
    {"one_trait_random_regression", kRrPar, kRrData, false, 4 + 3 * 8 + 3 * 4},
    {"several_traits", three_fixed(), kThreeFixed, false, 12 + 2 * 4 + 2 * 8},
    {"several_traits_random_regression", kMrrPar, kMrrData, false, 8 + 2 * 4 + 2 * 8 + 2 * 4},
};

class RecodedFullForms : public CaseTest<FullRankTest, Form> {};

TEST_P(RecodedFullForms, FileReadBackEqualsMemory) {
  const auto& f = GetParam();
  const auto run = [&](bool incore) {
    prepare(f.par, f.data);
    if (f.force_pc) options.principal = true;
    options.dat_incore = incore;
    number_and_recode();
    numbering();
    data_recode_full();
    return full_blocks();
  };
  const auto from_file = run(false);
  ASSERT_TRUE(std::filesystem::exists("recoded4.bin"));
  RecReader r("recoded4.bin");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(static_cast<int64_t>(r.left()), f.head_bytes);
  const int32_t nsubject = numbers.nsubject, maxnr2 = pxempc.maxnr2;
  EXPECT_GT(nsubject, 1);
  restart();
  std::filesystem::remove("recoded4.bin");
  const auto in_core = run(true);
  EXPECT_FALSE(std::filesystem::exists("recoded4.bin"));
  EXPECT_EQ(numbers.nsubject, nsubject);
  EXPECT_EQ(pxempc.maxnr2, maxnr2);
  ASSERT_EQ(in_core.size(), from_file.size());
  for (size_t s = 0; s < in_core.size(); ++s) EXPECT_EQ(in_core[s], from_file[s]) << "subject " << s + 1;
  // the in-core codes take what the subjects hold, not a capacity guess
  int64_t total = 0;
  for (const auto& b : from_file) total += b.nr;
  EXPECT_EQ(data_incore.cor2_jvec.size(), std::max<int64_t>(total, 1));
  release_fullrank_incore();
  EXPECT_FALSE(data_incore.cor2_jvec.allocated());
}

INSTANTIATE_TEST_SUITE_P(PxRecode, RecodedFullForms, ::testing::ValuesIn(kForms),
                         named_by([](const Form& f) { return f.name; }));

// A multivariate principal-component record carries one equation per
// random effect, its trait's coefficient; subjects that come back later in
// the file are subjects of their own.
TEST_F(FullRankTest, SeveralTraitsOneEquationPerTraitTerm) {
  prepare(three_fixed(), kThreeFixed + "1 11.0 10 1 1 1 3 7 1\n");
  number_and_recode();
  numbering();
  data_recode_full();
  EXPECT_EQ(numbers.nsubject, 5);
  const auto b = full_blocks();
  ASSERT_EQ(b.size(), 5u);
  // id 10: herd 1, sex 1, pen 1, litter 7 (level 1) for both traits
  EXPECT_EQ(b[0].jvec, (std::vector<int32_t>{3, 5, 7, 10, 12, 14, 17, 18, 23}));
  EXPECT_EQ(b[0].ieqnr, (std::vector<int32_t>{1, 2, 3, 7, -9, 4, 5, 6, 9, 8}));
  EXPECT_EQ(b[0].icov, (std::vector<int32_t>{1, 2}));
  // the later record of id 10 is a subject alone
  EXPECT_EQ(b[4].jvec, (std::vector<int32_t>{3, 5, 7, 17}));
  EXPECT_EQ(pxempc.neff2(1), 4);
  EXPECT_EQ(pxempc.neff2(2), 5);
  EXPECT_EQ(pxempc.maxnr2, 9);
}

// The full-rank pass meets a code the first pass did not find: the data
// changed in between.
TEST_F(FullRankTest, CodeNotFoundStops) {
  prepare(three_fixed(), kThreeFixed);
  number_and_recode();
  numbering();
  write_file(dir() / "data.dat", kThreeFixed + "1 11.0 14 9 1 1 3 7 1\n");
  EXPECT_STOP(data_recode_full(), "Code in data file =");
}

TEST_F(FullRankTest, ModelsWithoutFullRankFormStop) {
  prepare(three_fixed(), kThreeFixed);
  number_and_recode();
  numbering();
  options.socialint = true;
  EXPECT_STOP(data_recode_full(), "social-interaction effects");
}

}  // namespace
}  // namespace tvn::test
