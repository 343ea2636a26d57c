// Variants of the summary of estimates: penalised runs, the best-point mode,
// many traits, parameters held fixed or not estimated, the searches'
// convergence criteria, and the lines that particular models add to the
// block of a covariance matrix.
#include <functional>

#include "estsum_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

// One variant of the summary: a small model, two optional hooks that alter the global records, and
// the lines the written file must and must not hold. A null hook is skipped.
struct VariantCase {
  const char* label;
  // Order of every matrix of the model, the residual one and that of each effect alike.
  int32_t nq;
  std::vector<std::string> effects;  // names of the random effects
  std::function<void()> before;      // records changed before the parameter vector is made
  std::function<void()> after;       // ... after it
  const char* file;
  std::vector<std::string> present, absent;  // whole lines; a line ending in '*' is a prefix
};

// Builds the input matrices and matches the lines; the model, best point and information matrices
// come from the EstSum fixture.
class Variants : public CaseTest<EstSum, VariantCase> {
 protected:
  // Upper triangle by rows with diagonal diag, 2*diag, ...: matrix(2, 4, 1) gives {4, 1, 8}. Keep
  // off small against diag, so that the matrix stays positive definite and has a Cholesky factor.
  static std::vector<double> matrix(int32_t n, double diag, double off) {
    std::vector<double> u;
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = i; j <= n; ++j) u.push_back(i == j ? diag * i : off);
    return u;
  }
  // A final '*' is dropped and the rest compared with the start of each line; a line shorter than
  // that prefix does not match. An empty want is not allowed, since back() needs a character.
  static bool has(const std::vector<std::string>& lines, const std::string& want) {
    for (const std::string& l : lines)
      if (want.back() == '*' ? l.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0 : l == want) return true;
    return false;
  }
};

// The order of the calls matters: the model first, then the before hook, the best point with its
// parameter vector, the information matrices, the after hook, and last the writer.
TEST_P(Variants, LinesOfTheSummary) {
  const VariantCase& c = GetParam();
  // The residual matrix comes first, the effects follow in the order of their names; for two
  // traits these are {4, 1, 8} and {1, 0.2, 2}.
  std::vector<std::vector<double>> mats{matrix(c.nq, 4, 1)};
  std::vector<int32_t> orders{c.nq};
  for (size_t k = 0; k < c.effects.size(); ++k) {
    mats.push_back(matrix(c.nq, 1, 0.2));
    orders.push_back(c.nq);
  }
  model_of(c.nq, mats, orders, c.effects);
  // Calling an empty std::function throws, hence the test for cases that give nullptr.
  if (c.before) c.before();
  best_point(-100.0);
  // Needs estimates.nparm, so it has to follow best_point().
  const Dense V = Dense::of(estimates.nparm, estimates.nparm, [](int i, int j) { return i == j ? 0.01 : 0.0; });
  ai(Dense::identity(estimates.nparm), V);
  // Comes after best_point() and ai(), so that neither can overwrite what the hook sets.
  if (c.after) c.after();
  write_estimates();
  const auto lines = lines_of(read_file(dir() / c.file));
  // Without this an empty file would pass each check for absent lines.
  ASSERT_FALSE(lines.empty());
  for (const std::string& p : c.present) EXPECT_TRUE(has(lines, p)) << "missing: " << p;
  for (const std::string& a : c.absent) EXPECT_FALSE(has(lines, a)) << "present: " << a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Variants,
    ::testing::Values(
        VariantCase{"penalised", 2, {"animal"}, nullptr,
                    [] {
                      // The unpenalised value is the maximum plus the penalty: -100 + 1.5 = -98.5.
                      options.penalize = true;
                      estimates.bestpen = 1.5;
                      penalties.ptune = 0.25;
                    },
                    "SumEstimates.out",
                    {" Maximum penalised log L=          -100.000", " ...  unpenalised log L =           -98.500",
                     " DevMu*", " Variance(eigenvalues) =*", " Penalty tuning factor =        0.250"},
                    {" -1/2 AIC*", " -1/2 BIC*"}},
        // a weighted penalty: the unpenalised log L is the one evaluated
        VariantCase{"penalised, evaluated best point", 2, {"animal"}, nullptr,
                    [] {
                      options.penalize = true;
                      estimates.bestpen = 1.5;
                      // Takes precedence over the sum of maximum and penalty, so -98.500 must not
                      // appear although bestpen is again 1.5.
                      estimates.xbest00 = -99.875;
                      penalties.ptune = 0.25;
                    },
                    "SumEstimates.out",
                    {" Maximum penalised log L=          -100.000", " ...  unpenalised log L =           -99.875"},
                    {" ...  unpenalised log L =           -98.500"}},
        VariantCase{"best-point mode", 1, {"animal"}, nullptr, [] { options.bestonly = true; }, "BestSoFar.out",
                    {" Maximum log L so far   =          -100.000"},
                    {" No. of traits*", "      No. of levels*", " Parameter estimates*",
                     " Convergence criteria for last 3 iterates"}},
        VariantCase{"four traits", 4, {"animal"}, nullptr, nullptr, "SumEstimates.out",
                    {" No. of traits          =      4",
                     " No. of records         =    400      100  trait1",
                     std::string(34, ' ') + "    100  trait4"},
                    {}},
        VariantCase{"a parameter not estimated, one held", 1, {"animal"}, nullptr,
                    [] {
                      derivs.nparm2 = 1;
                      // With one trait parameter 1 is the residual variance and parameter 2 the
                      // variance of "animal", whose line then ends in "constant" in place of an
                      // error.
                      fixparameters.fixcovparm(2) = true;
                    },
                    "SumEstimates.out",
                    {"   ... not estimated    =      1",
                     "   2   CHOL A 1 1" + std::string(14, ' ') + "1.00000" + std::string(11, ' ') + "1.00000" +
                         std::string(6, ' ') + "constant"},
                    {}},
        // a residual parameter held at zero is left out of the plain list
        VariantCase{"plain list", 2, {"animal"}, nullptr,
                    [] {
                      options.serrors = false;
                      // Parameters 1 to 3 are the residual elements 1 1, 1 2 and 2 2. Leaving out
                      // number 2 does not renumber the next: 2 2 is still listed as 3.
                      residualvars.fixres(2) = true;
                    },
                    "SumEstimates.out", {" Parameter estimates", "   3   CHOL Z 2 2*"}, {"   2   CHOL Z 1 2*"}},
        VariantCase{"no random effects", 1, {}, nullptr, nullptr, "SumEstimates.out", {"***** Estimates of residual*"},
                    {"***** Estimates of phenotypic covariances*"}},
        VariantCase{"paired genetic effects", 1, {"gdirect", "ndirect"},
                    [] {
                      // The two names share the ending "direct", which the joint heading gives
                      // once: "g+ndirect". The last star of that expected line is read as the
                      // prefix mark, so 36 of the 37 are compared.
                      model.kovrnd(1) = "GIN";
                      model.kovrnd(2) = "NRM";
                    },
                    nullptr, "SumEstimates.out",
                    {"***** Estimates for RE      \"g+ndirect\"  " + std::string(37, '*')}, {}},
        VariantCase{"simplex", 1, {"animal"}, nullptr, [] { maximise.search_type = 2; }, "SumEstimates.out",
                    {" Change in log likelihood    =*"},
                    {" Change in parameter vector*", " Norm of gradient vector*", " Newton decrement*"}},
        VariantCase{"sire model with two NRM effects", 1, {"sire", "msire"}, nullptr,
                    [] { options.siremodel = true; }, "SumEstimates.out",
                    {"      Sire model: more than one RE with NRM fitted??"}, {}},
        VariantCase{"dosage compensation", 1, {"xlinked"},
                    [] {
                      model.kovrnd(1) = "SEX";
                      pedigreelist.dosage = true;
                      // Printed with four decimals, as 0.5000.
                      pedigreelist.dc_gamma = 0.5;
                    },
                    nullptr, "SumEstimates.out",
                    {"      Covariance structure   = SEX", "      Dosage comp. factor  =      0.5000"}, {}},
        VariantCase{"covariances of repeated records", 1, {"animal"},
                    [] {
                      residualvars.repeat_set = true;
                      residualvars.repeat_resids = "ALIGNED";
                    },
                    nullptr, "SumEstimates.out", {"      Repeated records: Option RPTCOV set to \"ALIGNED\""}, {}},
        VariantCase{"reduced rank", 2, {"animal"},
                    [] {
                      options.principal = true;
                      // Rank 1 for a matrix of order 2; the summary shows both numbers. Set in the
                      // before hook because the rank has to be known when the parameter vector is
                      // made.
                      model.krfit(1) = 1;
                    },
                    [] { options.serrors = false; }, "SumEstimates.out",
                    {"      Order & rank of fit    =       2       1", " Eigenvectors of covariance matrix"}, {}},
        VariantCase{"matrix held constant", 1, {"animal"},
                    [] {
                      // Bounds start at 0, so element 1 is the first random effect, here "animal".
                      fixparameters.fixedrand.alloc_b(Bounds{0, 1});
                      fixparameters.fixedrand(1) = true;
                      fixparameters.fix_ivarno.alloc_b(Bounds{0, 1}, Bounds{0, 1});
                      fixparameters.fix_ivarno(0, 1) = -99;
                    },
                    nullptr, "SumEstimates.out", {"      Covariance matrix held constant !"}, {}}),
    named_by([](const VariantCase& c) { return c.label; }));

}  // namespace
}  // namespace tvn::test
