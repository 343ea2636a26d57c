// The first data scan on small data files: subjects, level lists, means and
// standard deviations, the checks that stop a run, and the distinct
// covariable values.
#include <cmath>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/fformat.h"
#include "scan_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// Records "trait subject y herd x animal" of two traits.
constexpr const char* records =
    "1 1 10 1 2.0 5\n"
    "2 1 20 1 3.0 5\n"
    "1 2 12 2 4.0 6\n"
    "1 2 14 2 5.0 6\n"
    "1 3 11 3 7.0 7\n"
    "2 3 22 1 6.0 7\n";

// The records' model for traits() traits: herd, covariable x and animal.
class FirstScanTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    const int32_t nq = traits();
    model_of(nq, 6);
    for (int32_t t = 1; t <= nq; ++t) {
      fixed(t, "herd", 4);
      covariable(t, "x", 5);
      random(t, "animal", 6, 1);
    }
  }
  virtual int32_t traits() const { return 2; }
};

class OneTraitScan : public FirstScanTest {
  int32_t traits() const override { return 1; }
};

class ThreeTraitScan : public FirstScanTest {
  int32_t traits() const override { return 3; }
};

TEST_F(FirstScanTest, SubjectsListsAndMeans) {
  data(records);
  data_scan1st();
  EXPECT_EQ(numbers.nsubject, 3);
  EXPECT_EQ(numbers.mobs, 2);
  EXPECT_EQ(numbers.mobx, 2);
  EXPECT_EQ(numbers.mxobs(1), 2);
  EXPECT_EQ(numbers.mxobs(2), 1);
  EXPECT_EQ(fx_list(1, 1), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(fx_list(1, 2), (std::vector<int32_t>{1}));
  EXPECT_EQ(rn_list(1), (std::vector<int32_t>{5, 6, 7}));
  const auto& m = means;
  EXPECT_EQ(m.nrec(1), 4);
  EXPECT_EQ(m.nrec(2), 2);
  EXPECT_DOUBLE_EQ(m.tr_xbar(1), 11.75);
  EXPECT_NEAR(m.tr_var(1), std::sqrt(8.75 / 3), 1e-12);
  EXPECT_NEAR(m.tr_var(2), std::sqrt(2.0), 1e-12);
  EXPECT_EQ(m.tr_min(1), 10.0);
  EXPECT_EQ(m.tr_max(2), 22.0);
  EXPECT_DOUBLE_EQ(m.cv_xbar(1, 1), 4.5);
  EXPECT_DOUBLE_EQ(m.cv_xbar(1, 2), 4.5);
  EXPECT_EQ(m.cv_nrec(1, 2), 2);
  EXPECT_EQ(m.cv_min(1, 1), 2.0);
  EXPECT_EQ(m.cv_max(1, 1), 7.0);
  EXPECT_FALSE(options.countskip);
  // distinct covariable values of each trait
  EXPECT_EQ(covmeans.cv_nlev(1, 1), 4);
  EXPECT_EQ(codes(&covmeans.cv_codes(1, 1, 2), covmeans.cv_nlev(1, 2)), (std::vector<int32_t>{3, 6}));
}

TEST_F(FirstScanTest, VerboseCountsSubjectsAndRecordsPerIndividual) {
  options.verbose = true;
  data(records);
  data_scan1st();
  const std::string a = fformat("(1x,a,t52,'=',i13)", {"No. of \"subjects\" in data", 3});
  const std::string b =
      fformat("(1x,a,t52,'=',2i13)", {"Maximum no. of records/individual =", 2, 399});
  EXPECT_EQ(a, " No. of \"subjects\" in data                         =            3");
  EXPECT_NE(screen_text().find(a + "\n"), std::string::npos) << screen_text();
  EXPECT_NE(screen_text().find(b + "\n"), std::string::npos) << screen_text();
}

// A subject code that comes back after another subject starts a new
// subject; without a subject column every record is one of its own.
TEST_F(FirstScanTest, SkippedRecordsCountedOnce) {
  // the model has a covariable, so the scan makes a second pass for its values
  datafile.missvalue(1) = -9;
  data("1 1 -9 1 2.0 5\n1 2 12 2 4.0 6\n1 3 11 3 7.0 7\n");
  numbers.nq = 1;
  data_scan1st();
  EXPECT_EQ(means.nrecskip(1), 1);
}

// A random effect needs two levels with records in an estimating run: one
// stops the run naming it; a BLUP-only run predicts it from the given variance.
TEST_F(FirstScanTest, RandomEffectOfOneLevelStopsAnEstimatingRun) {
  const char* one_level = "1 1 10 1 2.0 5\n2 1 20 1 3.0 5\n1 2 12 2 4.0 5\n2 3 22 1 6.0 5\n";
  data(one_level);
  data_scan1st();
  EXPECT_STOP(check_random_levels(), " Random effect \"animal\" has one level with records only\n"
                              "  ... its covariances cannot be estimated from these data: take it out of the model\n");
  options.bluponly = true;
  check_random_levels();
  options.bluponly = false;
  data("1 1 10 1 2.0 5\n2 1 20 1 3.0 5\n1 2 12 2 4.0 5\n2 3 22 1 6.0 8\n");
  data_scan1st();
  check_random_levels();
  EXPECT_EQ(rn_list(1), (std::vector<int32_t>{5, 8}));
}

TEST_F(FirstScanTest, SubjectRuns) {
  data("1 4 10 1 2 5\n1 4 11 1 3 5\n1 5 12 2 4 6\n1 4 13 1 5 5\n");
  numbers.nq = 1;
  data_scan1st();
  EXPECT_EQ(numbers.nsubject, 3);
  EXPECT_EQ(numbers.mobs, 2);
}

// Identities 0 and below start subjects like any other (the first record
// with identity 0 included).
TEST_F(OneTraitScan, SubjectRunsOfIdentitiesZeroAndBelow) {
  data("1 0 10 1 2 5\n1 0 11 1 3 5\n1 0 12 1 3 5\n1 -3 12 2 4 6\n1 5 13 1 5 5\n");
  data_scan1st();
  EXPECT_EQ(numbers.nsubject, 3);
  EXPECT_EQ(numbers.mobs, 3);
}

TEST_F(OneTraitScan, NoSubjectColumn) {
  mudmap.subject(1) = -1;
  data("1 4 10 1 2 5\n1 4 11 1 3 5\n1 5 12 2 4 6\n");
  data_scan1st();
  EXPECT_EQ(numbers.nsubject, 0);
  EXPECT_EQ(numbers.mobs, 1);
}

TEST_F(OneTraitScan, DataInCoreNeedTheSubjects) {
  mudmap.subject(1) = -1;
  options.dat_incore = true;
  data("1 4 10 1 2 5\n1 4 11 1 3 5\n1 5 12 2 4 6\n");
  EXPECT_STOP(data_scan1st(), "Data storage in core set - but no. of subjects not determined");
  EXPECT_NE(screen_text().find(" -> to fix: try specifying SUBJ code explicitly"), std::string::npos);
}

TEST_F(FirstScanTest, MobxCappedAt399) {
  std::string d;
  for (int i = 0; i < 500; ++i) d += "1 8 " + std::to_string(i % 7) + " 1 " + std::to_string(i % 5 + 1) + " 3\n";
  data(d);
  numbers.nq = 1;
  data_scan1st();
  EXPECT_EQ(numbers.mobs, 500);
  EXPECT_EQ(numbers.mobx, 399);
}

// One record holds all traits: "subject y1 y2 y3 herd z".
TEST_F(ThreeTraitScan, AllTraitsLayout) {
  options.equal_model = true;
  options.bluponly = true;  // traits without variation only warn
  for (int32_t t = 1; t <= 3; ++t) {
    datafile.ndatcol(t) = 6;
    mudmap.subject(t) = 1;
    mudmap.tr_dcolno(t) = t + 1;
    mudmap.fx_dcolno(1, t) = 5;
    numbers.ncov(t) = 0;
    numbers.nrand(t) = 0;
  }
  covariable(2, "z", 6, "IGN");
  datafile.missvalue(3) = -9;
  data("1 10 20 -9 1 0\n2 11 21 30 2 4\n2 12 22 31 3 0\n");
  data_scan1st();
  EXPECT_EQ(means.nrec(1), 3);
  EXPECT_EQ(means.nrec(2), 1);  // the zero under "IGN" abandons the rest of its record
  EXPECT_EQ(means.nrec(3), 1);
  EXPECT_EQ(numbers.mobs, 4);   // subject 2: 11 21 30, then 12
  EXPECT_EQ(fx_list(1, 1), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(fx_list(1, 2), (std::vector<int32_t>{2}));
  EXPECT_EQ(fx_list(1, 3), (std::vector<int32_t>{2}));
  EXPECT_NE(screen_text().find("Warning: trait with large/small standard deviation"), std::string::npos);
}

class ScanStop;

struct ScanStopCase {
  const char* what;
  std::function<void(ScanStop&)> set;
  const char* records;
  const char* want;
  std::vector<std::string> shown;
};

class ScanStop : public FirstScanTest, public ::testing::WithParamInterface<ScanStopCase> {
 public:
  using ScanTest::pedigree;
};

const std::vector<ScanStopCase> kScanStopCases = {
    {"random-effect code 0", [](ScanStop&) {}, "1 1 10 1 2 5\n1 2 11 1 3 0\n",
     "Invalid effect code : animal   0.0000000000000000                0", {}},
    {"too many levels", [](ScanStop&) { levels.rn_maxlev = 2; }, records,
     "***** ERROR scanning data: too many levels ! *****", {}},
    {"genetic code not in the pruned pedigree",
     [](ScanStop& f) {
       for (int32_t t = 1; t <= 2; ++t) model.covrand(1, t) = "NRM";
       model.kovrnd(1) = "NRM";
       f.pedigree(1, {5, 6});
     },
     records, "Genetic effect code in data not found in pedigree list !", {}},
    {"zero covariable without COVZER", [](ScanStop&) {}, "1 1 10 1 2 5\n1 2 11 1 0 6\n",
     "TAVRIN encountered a value of zero for\"x\"", {}},
    {"single observation", [](ScanStop&) { numbers.nq = 1; }, "1 1 10 1 2 5\n",
     "NO variation at all - no analysis!", {}},
    {"trait without observations", [](ScanStop&) {}, "1 1 10 1 2 5\n1 2 12 1 3 5\n",
     "Warning: trait with large/small standard deviation           2", {}},
    // names trait 2 and its value
    {"covariable without variation", [](ScanStop&) {}, "1 1 10 1 2 5\n1 2 12 1 3 5\n2 3 20 1 7 5\n2 4 21 1 7 5\n",
     "No variation for covariable \"x\"",
     {" ... trait no.           2  value =   7.0000000000000000", "  -> need to omit this from model"}},
};


TEST_P(ScanStop, Stops) {
  const ScanStopCase& c = GetParam();
  c.set(*this);
  data(c.records);
  EXPECT_STOP(data_scan1st(), c.want);
  for (const auto& t : c.shown) EXPECT_NE(screen_text().find(t), std::string::npos) << screen_text();
}

INSTANTIATE_TEST_SUITE_P(FirstScan, ScanStop, ::testing::ValuesIn(kScanStopCases),
                         named_by([](const ScanStopCase& c) { return std::string(c.what); }));

TEST_F(FirstScanTest, UserBasisCovariableNameFitForAFileName) {
  mudmap.cv_type.alloc(numbers.mcov, 2);
  mudmap.cv_type(1, 2) = "USR";
  model.covar(1, 2) = "a/b(3,USR)";
  data(records);
  EXPECT_STOP(data_scan1st(), " Name of covariable must not contain \"/\" : \"a/b\"");
}

TEST_F(FirstScanTest, ZeroCovariableFittedOrIgnored) {
  model.covzer(1, 1) = "FIT";
  data("1 1 10 1 0 5\n1 2 12 1 3 5\n2 3 20 1 1 5\n2 4 21 1 7 5\n");
  data_scan1st();
  EXPECT_EQ(means.cv_nrec(1, 1), 2);
  EXPECT_EQ(means.cv_min(1, 1), 0.0);
  EXPECT_EQ(covmeans.cv_nlev(1, 1), 2);
  EXPECT_EQ(covmeans.cv_codes(1, 1, 1), 0);
}

// Genetic effects keep no list: their levels are the animals of the pruned pedigree.
TEST_F(FirstScanTest, GeneticEffectsTakeTheirLevelsFromThePedigree) {
  for (int32_t t = 1; t <= 2; ++t) model.covrand(1, t) = "NRM";
  model.kovrnd(1) = "NRM";
  pedigree(1, {1, 2, 5, 6, 7, 9});
  data(records);
  data_scan1st();
  EXPECT_EQ(levels.rn_nlev(1), 6);
}

// A penalised spline nested within herd: its coefficients have as many
// levels as herd in a univariate analysis; a multivariate one stops.
class NestedSplineScan : public FirstScanTest {
 protected:
  void SetUp() override {
    FirstScanTest::SetUp();
    numbers.krand = 2;
    model.kovrnd.alloc(2);
    model.kovrnd(1) = "IDE";
    model.kovrnd(2) = "DD2";
    model.krandom.alloc_b(Bounds{0, 2});
    model.krandom(2) = "herd*x";
    model.semiprnd.alloc(2);
    model.semiprnd(2) = true;
    model.kranno(2, 1) = -1;         // carries covariable 1
    mudmap.cv_nesteffno(1, 1) = 1;  // nested within fixed effect 1, herd
  }
};

TEST_F(NestedSplineScan, TakesTheLevelsOfItsNestingEffect) {
  numbers.nq = 1;
  data("1 1 10 1 2.0 5\n1 2 12 2 4.0 6\n1 3 14 7 5.0 6\n");
  data_scan1st();
  EXPECT_EQ(levels.rn_nlev(2), 3);
  EXPECT_EQ(levels.rn_nlev(1), 2);
}

TEST_F(NestedSplineScan, NotNestedHasASingleLevel) {
  model.krandom(2) = "x";
  data(records);
  data_scan1st();
  EXPECT_EQ(levels.rn_nlev(2), 1);
}

TEST_F(NestedSplineScan, MultivariateAnalysisStops) {
  data(records);
  EXPECT_STOP(data_scan1st(), " *** TAVRIN is work in progress !");
  EXPECT_NE(screen_text().find(" nested semiparamet. regress. multivariate analysis\n"), std::string::npos);
  EXPECT_NE(log_text().find(" nested semiparamet. regress. multivariate analysis"), std::string::npos);
}

TEST_F(OneTraitScan, WeightsAndControlVariables) {
  options.weighted = true;
  options.randreg = true;
  weightedanal.wt_dcolno(1) = 5;
  numbers.nmeta(1) = 1;
  model.rricontrol(1, 1) = "age";
  mudmap.mm_dcolno(1, 1) = 4;
  numbers.krand = 1;
  model.kkmeta.alloc_b(Bounds{0, 1});  // no random regression on the effect: no basis set
  model.rrtype.alloc(1);
  model.rrdegree.alloc(1);
  model.mrrfit.alloc(4);
  model.rrcontrol.alloc(4);
  model.rr_resvar = "HOM";
  model.kkmeta(0) = 1;
  data("1 1 10 30 1 5\n1 2 12 20 3 5\n1 3 17 30 2 6\n");
  data_scan1st();
  EXPECT_DOUBLE_EQ(weightedanal.wt_xbar(1), 2.0);
  EXPECT_NEAR(weightedanal.wt_var(1), 1.0, 1e-12);
  EXPECT_EQ(weightedanal.wt_min(1), 1.0);
  EXPECT_EQ(weightedanal.wt_max(1), 3.0);
  EXPECT_EQ(levels.mm_nlev(1), 2);
  EXPECT_EQ(levels.mm_codes(1, 1), 20);
  EXPECT_EQ(levels.mm_codes(2, 1), 30);
  EXPECT_NEAR(means.mm_xbar(1, 1), 80.0 / 3, 1e-12);
  EXPECT_EQ(means.mm_nrec(1, 1), 3);
  ASSERT_EQ(model.me_runno.extent(1), 2);
  EXPECT_EQ(model.me_runno(2), 1);
}

// ------------------------------------------------------------ means and checks

class MeansTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    model_of(1, 6);
    means.nrec.alloc(1);
    means.tr_xbar.alloc(1);
    means.tr_var.alloc(1);
    means.tr_dev.alloc(1);
    means.cv_nrec.alloc(numbers.mcov, 1);
  }
  // The sum, the sum of squares and the sum of squared deviations of n
  // values with the given mean and standard deviation (exact for two values
  // of mean 0: the standard deviation comes back unchanged).
  void sums(int32_t n, double mean, double sd) {
    means.nrec(1) = n;
    means.tr_xbar(1) = n * mean;
    means.tr_var(1) = (n - 1) * sd * sd + mean * n * mean;
    means.tr_dev(1) = (n - 1) * sd * sd;
  }
};

TEST_F(MeansTest, MeanAndStandardDeviation) {
  int32_t n = 0;
  double s = 0, q = 0, dv = 0, lo = 1e12, hi = -1e12;
  for (double x : {1.0, 2.0, 3.0}) scan1st::accum_stat(&n, s, q, dv, lo, hi, x);
  scan1st::finalise_stat(n, s, q, dv);
  EXPECT_EQ(s, 2.0);
  EXPECT_EQ(q, 1.0);
  EXPECT_EQ(lo, 1.0);
  EXPECT_EQ(hi, 3.0);
  n = 0, s = 0, q = 0, dv = 0;
  scan1st::accum_stat(&n, s, q, dv, lo, hi, 4.5);
  scan1st::finalise_stat(n, s, q, dv);
  EXPECT_EQ(s, 4.5);
  EXPECT_EQ(q, 0.0);
  // equal values never give a negative standard deviation
  n = 0, s = 0, q = 0, dv = 0;
  for (int i = 0; i < 3; ++i) scan1st::accum_stat(&n, s, q, dv, lo, hi, 0.1);
  scan1st::finalise_stat(n, s, q, dv);
  EXPECT_GE(q, 0.0);
  n = 0, s = 7, q = 9;
  scan1st::finalise_stat(n, s, q, 0.0);  // no observations: nothing changes
  EXPECT_EQ(s, 7.0);
  // values far from 0 keep the digits of their spread: 1, 2, 3 moved by
  // -2e6 and by 1e9 (each exact) have the standard deviation 1 to rounding,
  // and by 500, where the sums of squares (of integers, exact) give it
  for (const double o : {-2e6, 1e9, 500.0}) {
    n = 0, s = 0, q = 0, dv = 0, lo = 1e12, hi = -1e12;
    for (int r = 0; r < 1000; ++r)
      for (double x : {1.0, 2.0, 3.0}) scan1st::accum_stat(&n, s, q, dv, lo, hi, x + o);
    scan1st::finalise_stat(n, s, q, dv);
    EXPECT_NEAR(s, 2.0 + o, 1e-16 * std::fabs(o)) << o;
    // 3000 values of variance 2/3 about their mean: sd sqrt(2000/2999)
    EXPECT_NEAR(q, std::sqrt(2000.0 / 2999.0), 1e-9) << o;
  }
}

TEST_F(MeansTest, TraitCheckByStandardDeviation) {
  struct Case {
    double sd;
    bool message, stop;
  };
  const std::vector<Case> cases = {{1.0, false, false},  {2e5, true, false},  {2e7, true, true},
                                   {5e-4, true, false},  {5e-5, true, true},  {1e-3, true, false},
                                   {1e5, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sd);
    clear_screen();
    sums(2, 0.0, c.sd);
    bool stopped = false;
    try {
      scan1st::calculate_means();
    } catch (const tavrin_exit&) {
      stopped = true;
    }
    EXPECT_EQ(stopped, c.stop);
    const std::string s = screen_text();
    EXPECT_EQ(s.find("Warning: trait with large/small standard deviation           1") != std::string::npos,
              c.message);
    EXPECT_EQ(s.find("    suggest you scale records by dividing by a suitable no.") != std::string::npos,
              c.message);
  }
}

TEST_F(MeansTest, PauseAfterAWarningOutsideBatchMode) {
  options.batchrun = false;
  std::istringstream in("\n");
  auto* old = std::cin.rdbuf(in.rdbuf());
  sums(2, 0.0, 2e5);
  scan1st::calculate_means();
  std::cin.rdbuf(old);
  EXPECT_NE(screen_text().find("*** Programmed \"pause\" *** (ENTER to continue)"), std::string::npos);
}

TEST_F(MeansTest, NoVariation) {
  sums(1, 4.5, 0);
  EXPECT_STOP(scan1st::calculate_means(), "NO variation at all - no analysis!");
  EXPECT_NE(screen_text().find("  Mean =   4.5000000000000000"), std::string::npos);
  for (int opt = 0; opt < 2; ++opt) {
    clear_screen();
    options.bluponly = opt == 0;
    options.daredevil = opt == 1;
    sums(1, 4.5, 0);
    scan1st::calculate_means();
    EXPECT_NE(screen_text().find("Warning: trait with large/small standard deviation"), std::string::npos);
    EXPECT_EQ(screen_text().find("NO variation"), std::string::npos);
  }
}

TEST_F(MeansTest, EqualModelFinalisesCovariablesOfTraitOneOnly) {
  model_of(2, 6);
  covariable(1, "x", 5);
  covariable(2, "x", 5);
  options.equal_model = true;
  options.bluponly = true;
  means.nrec.alloc(2);
  means.tr_xbar.alloc(2);
  means.tr_var.alloc(2);
  means.tr_dev.alloc(2);
  means.cv_nrec.alloc(numbers.mcov, 2);
  means.cv_xbar.alloc(numbers.mcov, 2);
  means.cv_var.alloc(numbers.mcov, 2);
  means.cv_dev.alloc(numbers.mcov, 2);
  for (int32_t t = 1; t <= 2; ++t) {
    means.cv_nrec(1, t) = 2;
    means.cv_xbar(1, t) = 6;  // values 2 and 4: their sum, squares and squared deviations
    means.cv_var(1, t) = 20;
    means.cv_dev(1, t) = 2;
  }
  scan1st::calculate_means();
  EXPECT_EQ(means.cv_xbar(1, 1), 3.0);
  EXPECT_NEAR(means.cv_var(1, 1), std::sqrt(2.0), 1e-12);
  EXPECT_EQ(means.cv_xbar(1, 2), 6.0);
  EXPECT_EQ(means.cv_var(1, 2), 20.0);
}

// ------------------------------------------------------------ distinct covariable values

class CovaluesTest : public ScanTest {
 protected:
  // One trait, covariable x in column 4 of "trait subject y x".
  void run(const std::string& values, const char* covzer = "FIT") {
    model_of(1, 4);
    covariable(1, "x", 4, covzer);
    std::string d;
    int s = 0;
    for (std::istringstream in(values); in;) {
      std::string v;
      if (!(in >> v)) break;
      ++s;
      d += "1 " + std::to_string(s) + " " + std::to_string(s % 3) + " " + v + "\n";
    }
    data(d);
    data_scan1st();
  }
  std::vector<int32_t> list() const { return codes(&covmeans.cv_codes(1, 1, 1), covmeans.cv_nlev(1, 1)); }
};

TEST_F(CovaluesTest, NearestIntegersSorted) {
  run("3.4 2.6 3.0 7.5 -0.5 0.49");
  EXPECT_EQ(list(), (std::vector<int32_t>{-1, 0, 3, 8}));
  EXPECT_EQ(covmeans.cv_codes.extent(1), 8);  // range 8 + 2, at most 6 records + 2
  EXPECT_EQ(covmeans.cv_codes(5, 1, 1), 0);
}

TEST_F(CovaluesTest, DescendingValues) {
  run("5 4 3");
  EXPECT_EQ(list(), (std::vector<int32_t>{3, 4, 5}));
}

TEST_F(CovaluesTest, ZeroIgnored) {
  run("2 0 5 6", "IGN");
  EXPECT_EQ(list(), (std::vector<int32_t>{2, 5, 6}));
}

TEST_F(CovaluesTest, ZeroFitted) {
  run("2 0 5 6", "FIT");
  EXPECT_EQ(list(), (std::vector<int32_t>{0, 2, 5, 6}));
}

// The table is sized from the records, not from a wide range of values.
TEST_F(CovaluesTest, WideRangeSizedByRecords) {
  run("0 1000000000 500000000");
  EXPECT_EQ(list(), (std::vector<int32_t>{0, 500000000, 1000000000}));
  EXPECT_EQ(covmeans.cv_codes.extent(1), 5);
}

TEST_F(CovaluesTest, RecordLimit) {
  options.nreconly = true;
  datafile.nr_only = 2;
  run("4 9 12 15");
  EXPECT_EQ(list(), (std::vector<int32_t>{4, 9}));
}

TEST_F(CovaluesTest, ValuesBeyondCodesStop) {
  EXPECT_STOP(run("1 3e10"), "Covariable values beyond the range of 4-byte integers");
}

}  // namespace
}  // namespace tvn::test
