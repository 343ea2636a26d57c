// Pooling by iterative summation: the generalised inverse and the raising of
// small eigenvalues, the start matrix, the iterates (the worked example and
// the recovery of known matrices) and the run with its result files.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "common/eigen.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/recfile.h"
#include "pooling/pooling.h"
#include "support/builders.h"
#include "support/cases.h"
#include "support/dense.h"
#include "support/tvn_test.h"
#include "part_files.h"
#include "pool_fixture.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;
using itsumcovmat_detail::alloc_work;
using itsumcovmat_detail::get_startmatrix;
using itsumcovmat_detail::write_pdmatrix;
using iter_sumpart_detail::gen_inv;

double max_diff(const Dense& a, const Dense& b) {
  double d = 0.0;
  for (int i = 1; i <= a.rows(); ++i)
    for (int j = 1; j <= a.cols(); ++j) d = std::max(d, std::abs(a(i, j) - b(i, j)));
  return d;
}

Dense inverted(const Dense& a) {
  std::vector<double> m = a.colmajor(a.rows());
  gen_inv(a.rows(), m.data(), a.rows());
  return Dense::from_colmajor(m.data(), a.rows(), a.rows(), a.rows());
}

struct GenInvCase {
  const char* what;
  Dense in, out;
};

std::vector<GenInvCase> gen_inv_cases() {
  const Dense lead = {{4, 1, 0.5}, {1, 3, 0.2}, {0.5, 0.2, 2}};
  Dense in4(4), out4(4);
  const Dense li = spd_inverse(lead);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      in4(i, j) = lead(i, j);
      out4(i, j) = li(i, j);
    }
  return {
      {"order 1", {{4}}, {{0.25}}},
      // the pivot limit holds on the scale of the diagonal: a small variance
      // is pivoted, a remaining pivot below 1e-10 of its variance is not
      {"order 1 of a small variance", {{std::ldexp(1.0, -40)}}, {{std::ldexp(1.0, 40)}}},
      {"remaining pivot below the limit", {{1, 1}, {1, 1 + 5e-11}}, {{1, 0}, {0, 0}}},
      {"remaining pivot below the limit in small units", {{1e-12, 1e-12}, {1e-12, 1e-12 * (1 + 5e-11)}},
       {{1e12, 0}, {0, 0}}},
      {"order 1 negative", {{-3}}, {{0}}},
      {"zero matrix", Dense(3), Dense(3)},
      {"tie: the first row wins", {{1, 1}, {1, 1}}, {{1, 0}, {0, 0}}},
      {"largest diagonal first", {{1, 1, 0}, {1, 1, 0}, {0, 0, 2}}, {{1, 0, 0}, {0, 0, 0}, {0, 0, 0.5}}},
      {"negative pivot", {{-2, 0.3}, {0.3, 1}}, {{-0.478469, 0.143541}, {0.143541, 0.956938}}},
      {"zero last row and column", in4, out4},
  };
}

class GenInv : public CaseTest<TvnTest, GenInvCase> {};

TEST_P(GenInv, InverseOfThePivotedBlock) {
  const GenInvCase& c = GetParam();
  double scale = 1.0;
  for (int i = 1; i <= c.out.rows(); ++i) scale = std::max(scale, std::abs(c.out(i, i)));
  EXPECT_LT(max_diff(inverted(c.in), c.out), 5e-7 * scale);
}

INSTANTIATE_TEST_SUITE_P(Table, GenInv, ::testing::ValuesIn(gen_inv_cases()),
                         named_by([](const GenInvCase& c) { return std::string(c.what); }));

Dense tweaked(const Dense& a, double target, bool unit, int32_t& count) {
  std::vector<double> m = a.colmajor(a.rows() + 1);  // a leading dimension beyond the order
  tweak_matrix(m.data(), target, a.rows(), a.rows() + 1, count, unit);
  return Dense::from_colmajor(m.data(), a.rows(), a.rows(), a.rows() + 1);
}

double smallest_eigenvalue(const Dense& a) { return eigenvalues_of(a).back(); }

TEST_F(TvnTest, TweakRaisesTheDiagonalOnlyBelowTheLimit) {
  const Dense tri = {{1, 0.9, 0}, {0.9, 1, 0.9}, {0, 0.9, 1}};
  int32_t count = -1;
  Dense r = tweaked(tri, 0.005, false, count);
  EXPECT_EQ(count, 1);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(r(i, i), 1.277792, 5e-7);
  EXPECT_EQ(r(1, 2), 0.9);
  EXPECT_NEAR(smallest_eigenvalue(r), 0.005, 1e-12);
  r = tweaked(tri, 0.005, true, count);
  EXPECT_NEAR(r(1, 2), 0.704340, 5e-7);
  EXPECT_NEAR(r(2, 1), 0.704340, 5e-7);
  EXPECT_EQ(r(1, 3), 0.0);
  EXPECT_EQ(r(2, 2), 1.0);

  // smallest eigenvalue 0.001: above the limit, below the target
  const Dense close = {{1, 0.999}, {0.999, 1}};
  for (bool unit : {false, true}) {
    EXPECT_EQ(tweaked(close, 0.005, unit, count), close);
    EXPECT_EQ(count, 0);
  }
  r = tweaked(Dense{{1, 1}, {1, 1}}, 0.005, false, count);
  EXPECT_EQ(count, 1);
  EXPECT_LT(max_diff(r, Dense{{1.005, 1}, {1, 1.005}}), 1e-15);
  // the limit (100 x numbers.zero) holds on the scale of the variances: a
  // small variance alone is no small eigenvalue, a correlation of 1 - 0.99
  // x limit gives one below the limit, 1 - 1.01 x limit one above it
  const double lim = 100 * numbers.zero;
  EXPECT_EQ(tweaked(Dense{{0.99 * lim, 0}, {0, 1}}, 1e-4, false, count), (Dense{{0.99 * lim, 0}, {0, 1}}));
  EXPECT_EQ(count, 0);
  for (const double f : {0.99, 1.01}) {
    const double r = 1 - f * lim;
    tweaked(Dense{{1, r}, {r, 1}}, 1e-4, false, count);
    EXPECT_EQ(count, f < 1 ? 1 : 0) << f;
  }
}

// The raising in another unit of a trait is the raising transformed: for
// D = diag(c, 1, 1), a matrix D A D gives D (A raised) D, whether A has a
// small eigenvalue or not, at scales far below and above the limits.
TEST_F(TvnTest, TweakInAnotherUnitOfATraitIsTheTweakTransformed) {
  const Dense near_singular = {{1.0, 0.9, 0.0}, {0.9, 1.0, 0.9}, {0.0, 0.9, 1.0}};
  const Dense sound = {{3.0, 0.6, 0.4}, {0.6, 2.0, 0.5}, {0.4, 0.5, 1.5}};
  for (const Dense* a : {&near_singular, &sound})
    for (const double target : {1e-4, 0.005}) {
      int32_t count0 = -1;
      const Dense r0 = tweaked(*a, target, false, count0);
      for (const double c : {1e-6, 1e-3, 1e3, 1e6}) {
        Dense s = *a;
        for (int i = 1; i <= 3; ++i) {
          s(1, i) *= c;
          s(i, 1) *= c;
        }
        int32_t count = -1;
        const Dense r = tweaked(s, target, false, count);
        EXPECT_EQ(count, count0) << c;
        for (int i = 1; i <= 3; ++i)
          for (int j = 1; j <= 3; ++j) {
            const double f = (i == 1 ? c : 1.0) * (j == 1 ? c : 1.0);
            EXPECT_NEAR(r(i, j), f * r0(i, j), 1e-13 * f * std::sqrt(r0(i, i) * r0(j, j))) << c << " " << i << j;
          }
        // raised with unit diagonal: the same correlation matrix at every scale
        if (count0 == 0) continue;
        const Dense u0 = tweaked(*a, target, true, count0), u = tweaked(s, target, true, count);
        EXPECT_LT(max_diff(u, u0), 1e-13) << c;
      }
    }
}

// ---------------------------------------------------------------- fixture

struct Rec {
  std::vector<int32_t> traits;
  Dense est;
  double weight = 1.0;
};

class ItSum : public TvnTest {
 protected:
  // nq traits; matrix k of order orders[k] (0 the residual), diagonal when diag[k].
  void set_model(int32_t nq, const std::vector<int32_t>& orders, const std::vector<bool>& diag = {}) {
    const int32_t kr = static_cast<int32_t>(orders.size()) - 1;
    covariance_model(kr, nq, nq);
    model.krandom.alloc_b(Bounds{0, kr});
    model.trait.alloc(nq);
    for (int32_t k = 0; k <= kr; ++k) {
      matrix_order(k, orders[static_cast<size_t>(k)]);
      model.diagonal(k) = !diag.empty() && diag[static_cast<size_t>(k)];
      model.krandom(k) = k == 0 ? "residual" : "animal";
    }
    for (int32_t t = 1; t <= nq; ++t) model.trait(t) = "y" + std::to_string(t);
    alloc_work(w_);
  }
  // The part records of the scratch file of the matrix being pooled.
  void scratch(const std::vector<Rec>& recs) {
    reader_.close();
    {
      RecWriter out(itsum_scratch);
      for (const Rec& r : recs) {
        std::vector<double> up;
        for (int i = 1; i <= r.est.rows(); ++i)
          for (int j = i; j <= r.est.rows(); ++j) up.push_back(r.est(i, j));
        out.put(static_cast<int32_t>(r.traits.size()), r.traits, up, r.weight);
      }
      out.close();
    }
    itsum.nsubsets = static_cast<int32_t>(recs.size());
    reader_.open(itsum_scratch);
  }
  // Pooled matrix of order n from the start matrix, keeppos the identity
  // unless given.
  Dense pool(const Dense& start, int32_t maxit, itersum_t* res = nullptr, std::vector<int32_t> keep = {}) {
    const int32_t n = start.rows(), nq = numbers.nq;
    for (int32_t t = 1; t <= nq; ++t) w_.keeppos(t) = keep.empty() ? t : keep[static_cast<size_t>(t - 1)];
    w_.poolmat.fill(0.0);
    for (int32_t i = 1; i <= n; ++i)
      for (int32_t j = 1; j <= n; ++j) w_.poolmat(i, j) = start(i, j);
    const itersum_t r = iter_sumpart(n, nq, reader_, itsum.nsubsets, maxit, w_.keeppos, 1e-16, w_.poolmat,
                                     w_.zeropair, "residual");
    if (res) *res = r;
    return Dense::from_colmajor(w_.poolmat.data(), n, n, nq);
  }
  Dense start_matrix(int32_t irand = 0) {
    w_.irand = irand;
    get_startmatrix(w_, reader_);
    return Dense::from_colmajor(w_.poolmat.data(), w_.neff, w_.neff, numbers.nq);
  }

  itsumwork_t w_;
  RecReader reader_;
};

// ---------------------------------------------------------------- iterates

const Dense ex_start = {{1, 0.2, 0.1}, {0.2, 1, 0.3}, {0.1, 0.3, 1}};
const Rec ex_part1{{1, 2}, {{2, 0.5}, {0.5, 1.5}}};
const Rec ex_part2{{2, 3}, {{1.2, 0.3}, {0.3, 0.9}}};

TEST_F(ItSum, WorkedExampleFirstIterateExpansionsAndConvergence) {
  set_model(3, {3});
  // each part alone: its expansion around the start matrix
  scratch({ex_part1});
  Dense e = pool(ex_start, 1);
  EXPECT_LT(max_diff(Dense{{e(3, 1), e(3, 2), e(3, 3)}}, Dense{{0.229167, 0.458333, 1.051562}}), 5e-7);
  EXPECT_LT(max_diff(Dense{{e(1, 1), e(1, 2)}, {e(2, 1), e(2, 2)}}, ex_part1.est), 1e-12);
  scratch({ex_part2});
  e = pool(ex_start, 1);
  EXPECT_LT(max_diff(Dense{{e(1, 1), e(1, 2), e(1, 3)}}, Dense{{1.006787, 0.237363, 0.095604}}), 5e-7);

  scratch({ex_part1, ex_part2});
  const Dense first = {{1.503393, 0.368681, 0.162386}, {0.368681, 1.35, 0.379167}, {0.162386, 0.379167, 0.975781}};
  EXPECT_LT(max_diff(pool(ex_start, 1), first), 5e-7);

  clear_screen();
  itersum_t r;
  const Dense pooled = pool(ex_start, 100000, &r);
  EXPECT_EQ(r.iterates, 27);
  EXPECT_NEAR(r.ss, 2.611748e-16, 5e-22);
  // the fixed point, to 1e-8 of the variances
  EXPECT_LT(max_diff(pooled, Dense{{119.0 / 60.0, 0.45, 0.18668149}, {0.45, 1.35, 0.3375},
                                   {0.18668149, 0.3375, 0.909375}}),
            5e-8);
  EXPECT_EQ(screen_text(), " Iterate no.    27  SS deviations=    0.261175E-15\n");
}

// Trait 1 in another unit: the same iterates, the stopping test met at the
// same iterate and the pooled matrix transformed as D S D.
TEST_F(ItSum, ATraitInAnotherUnitPoolsToTheSameMatrixTransformed) {
  set_model(3, {3});
  scratch({ex_part1, ex_part2});
  itersum_t base;
  const Dense pooled = pool(ex_start, 100000, &base);
  // m with the rows and columns of trait 1 times f
  const auto unit = [](Dense m, const std::vector<int32_t>& traits, double f) {
    for (int i = 1; i <= m.rows(); ++i)
      for (int j = 1; j <= m.rows(); ++j)
        m(i, j) *= (traits[static_cast<size_t>(i - 1)] == 1 ? f : 1.0) * (traits[static_cast<size_t>(j - 1)] == 1 ? f : 1.0);
    return m;
  };
  for (const double c : {1e-3, 1e3}) {
    scratch({Rec{ex_part1.traits, unit(ex_part1.est, ex_part1.traits, c)}, ex_part2});
    itersum_t r;
    const Dense p = pool(unit(ex_start, {1, 2, 3}, c), 100000, &r);
    EXPECT_EQ(r.iterates, base.iterates) << c;
    EXPECT_NEAR(r.ss, base.ss, 1e-6 * base.ss) << c;
    EXPECT_LT(max_diff(unit(p, {1, 2, 3}, 1.0 / c), pooled), 1e-12) << c;
  }
}

TEST_F(ItSum, VerboseProgressAndNonConvergenceWarnedInTheLog) {
  set_model(3, {3});
  scratch({ex_part1, ex_part2});
  options.verbose = true;
  itersum_t r;
  pool(ex_start, 2, &r);
  EXPECT_EQ(r.iterates, 3);
  EXPECT_NE(screen_text().find("  Iterations complete\n Iterate no.     3  SS deviations="), std::string::npos)
      << screen_text();
  EXPECT_NE(log_text().find("no convergence for \"residual\" within           2 iterates"), std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find(" ... last mean squared change ="), std::string::npos);
  // at the default limit the worked example ends quietly
  options.verbose = false;
  clear_screen();
  pool(ex_start, 100000);
  EXPECT_EQ(screen_text().find("no convergence"), std::string::npos);
}

TEST_F(ItSum, ExpansionsOfWholeAndEmptyPartsAndWeights) {
  set_model(3, {3});
  const Dense a = {{2, 0.5, 0.2}, {0.5, 1.5, 0.3}, {0.2, 0.3, 1.2}};
  const Dense b = {{1, 0.1, 0.4}, {0.1, 2, 0.6}, {0.4, 0.6, 3}};
  // a part covering every trait gives its estimate
  scratch({{{1, 2, 3}, a}});
  EXPECT_LT(max_diff(pool(ex_start, 1), a), 1e-12);
  // the trait order of the part does not matter
  scratch({{{3, 1, 2}, Dense{{1.2, 0.2, 0.3}, {0.2, 2, 0.5}, {0.3, 0.5, 1.5}}}});
  EXPECT_LT(max_diff(pool(ex_start, 1), a), 1e-12);
  // a part none of whose traits has a place gives the current matrix
  set_model(4, {3});
  scratch({{{4}, Dense{{7}}}});
  EXPECT_LT(max_diff(pool(ex_start, 1, nullptr, {1, 2, 3, 0}), ex_start), 1e-12);
  // weights (2, 1): the first part counts twice
  set_model(3, {3});
  scratch({{{1, 2, 3}, a, 2.0}, {{1, 2, 3}, b, 1.0}});
  const Dense w = pool(ex_start, 1);
  scratch({{{1, 2, 3}, a}, {{1, 2, 3}, a}, {{1, 2, 3}, b}});
  EXPECT_LT(max_diff(w, pool(ex_start, 1)), 1e-12);
  EXPECT_NEAR(w(1, 3), (2 * 0.2 + 0.4) / 3, 1e-12);
}

TEST_F(ItSum, NoPartRecordsStopNamingTheMatrix) {
  set_model(3, {3});
  scratch({});
  EXPECT_STOP(pool(ex_start, 10), "ITSUMCOV: no part estimates to pool for \"residual\"");
  clear_screen();
  scratch({{{1, 2}, ex_part1.est, 0.0}});
  EXPECT_STOP(pool(ex_start, 10), " ... the weights of its           1 part analyses add up to");
}

// ---------------------------------------------------------------- start matrix

TEST_F(ItSum, StartMatrixAveragesVariancesAndCorrelations) {
  set_model(2, {2});
  scratch({{{1}, Dense{{1}}}, {{1, 2}, Dense{{3, 0.6}, {0.6, 3}}}});
  const Dense s = start_matrix();
  EXPECT_EQ(w_.nests(1, 1), 2);
  EXPECT_EQ(w_.avgcov(1, 1), 2.0);
  EXPECT_EQ(w_.varmin(1), 1.0);
  EXPECT_EQ(w_.varmax(1), 3.0);
  EXPECT_NE(screen_text().find(" y1                     2     2.00000         1.00000         3.00000    \n"),
            std::string::npos)
      << screen_text();
  // one correlation 0.2, at the average standard deviations
  EXPECT_NEAR(s(1, 2), 0.2 * std::sqrt(2.0 * 3.0), 1e-12);
  EXPECT_EQ(w_.neff, 2);
}

TEST_F(ItSum, PairWithoutAnEstimateWarnedAndHeldAtZero) {
  set_model(3, {3, 3});
  scratch({{{1, 2}, Dense{{2, 0.5}, {0.5, 1.5}}}, {{2, 3}, Dense{{1.2, 0.3}, {0.3, 0.9}}}});
  for (int32_t k : {0, 1}) {
    clear_screen();
    const Dense s = start_matrix(k);
    EXPECT_NE(screen_text().find(" No estimate for covariance between traits  1 and  3 available !\n"
                                 "    WARNING : treating covariance as zero\n"),
              std::string::npos)
        << screen_text();
    EXPECT_EQ(s(1, 3), 0.0);
    // the residual holds it at zero; a random effect does not
    EXPECT_EQ(bool(w_.zeropair(1, 3)), k == 0);
    EXPECT_FALSE(w_.zeropair(1, 2));
  }
  // held at zero through the iterates of the residual
  start_matrix(0);
  EXPECT_EQ(pool(Dense::from_colmajor(w_.poolmat.data(), 3, 3, 3), 100000)(1, 3), 0.0);
}

TEST_F(ItSum, ResidualCovariancesThatCancelAreNotHeldAtZero) {
  set_model(2, {2});
  // +0.3 and -0.3 add up to zero; with weights 2 and 1 they pool to 0.1
  scratch({{{1, 2}, Dense{{1, 0.3}, {0.3, 1}}, 2.0}, {{1, 2}, Dense{{1, -0.3}, {-0.3, 1}}, 1.0}});
  const Dense s = start_matrix(0);
  EXPECT_FALSE(w_.zeropair(1, 2));
  EXPECT_NEAR(pool(s, 100000)(1, 2), 0.1, 1e-12);
  // the verbose line shows each record with its own weight
  options.verbose = true;
  clear_screen();
  start_matrix(0);
  EXPECT_NE(screen_text().find("Input: Analysis No.    2  Weight   1.0000        Traits   1   2\n"),
            std::string::npos)
      << screen_text();
}

TEST_F(ItSum, TraitsWithoutEstimatesCompressedOrTheOrderMismatchStops) {
  set_model(3, {3, 2});
  scratch({{{1, 3}, Dense{{2, 0.5}, {0.5, 1.5}}}, {{3, 2}, Dense{{1.5, 0.4}, {0.4, 0.0}}}});
  // matrix 1 fitted for two traits: trait 2 (zero variance) is left out
  const Dense s = start_matrix(1);
  EXPECT_EQ(w_.neff, 2);
  EXPECT_EQ(w_.keepitr(1), 1);
  EXPECT_EQ(w_.keepitr(2), 3);
  EXPECT_EQ(w_.keeppos(2), 0);
  EXPECT_EQ(w_.keeppos(3), 2);
  EXPECT_NEAR(s(2, 2), 1.5, 1e-12);
  EXPECT_NEAR(s(1, 2), 0.5, 1e-12);
  // the residual has order 3
  EXPECT_STOP(start_matrix(0), " ITSUMCOV: matrix           0 \"residual\" is fitted for           3"
                               " traits, the parts give variances for           2\n"
                               " ... no part analysis gives a variance of trait(s) 2 \"");
  // no part records at all
  clear_screen();
  scratch({});
  EXPECT_STOP(start_matrix(1), " traits, the parts give variances for           0\n");
}

TEST_F(ItSum, CorrelationsThatAreNotPositiveDefiniteAreBent) {
  set_model(3, {3});
  // correlations 0.9 of pairs (1,2) and (2,3), -0.9 of (1,3): not positive definite
  scratch({{{1, 2}, Dense{{1, 0.9}, {0.9, 1}}}, {{2, 3}, Dense{{1, 0.9}, {0.9, 1}}}, {{1, 3}, Dense{{1, -0.9}, {-0.9, 1}}}});
  const Dense s = start_matrix();
  EXPECT_NE(screen_text().find(" Regression coeff. required   ="), std::string::npos);
  // bent so that the smallest eigenvalue is 10 x the limit, 1e-5
  EXPECT_NEAR(smallest_eigenvalue(s), 1e-5, 1e-12);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(s(i, i), 1.0, 1e-12);
}

// ---------------------------------------------------------------- whole runs

const Dense tr_res = {{3.0, 0.6, 0.4}, {0.6, 2.0, 0.5}, {0.4, 0.5, 1.5}};
const Dense tr_gen = {{1.0, 0.3, 0.2}, {0.3, 0.8, 0.25}, {0.2, 0.25, 0.6}};

// Every value of a "PDBestPoint" or "PDMatrix.dat" text after its headers.
std::vector<double> values_of(const std::string& text, bool skip_headers) {
  std::vector<double> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (skip_headers && (line.rfind("VAR", 0) == 0 || line.rfind("#", 0) == 0)) continue;
    std::istringstream l(line);
    double x;
    while (l >> x) v.push_back(x);
  }
  return v;
}

class ItSumRun : public ItSum {
 protected:
  void parts(const std::vector<std::vector<int>>& sets, std::vector<bool> diag = {}) {
    std::string list;
    int p = 0;
    for (const auto& s : sets) {
      const std::string name = "part" + std::to_string(++p) + ".dat";
      write_file(name, part_file(s, {tr_res, tr_gen}, {"residual", "animal"}));
      list += name + "\n";
    }
    write_file("SubSetsList", list);
    set_model(3, {3, 3}, diag);
  }
  // The whole run: its normal end, or the text of its stop.
  void run(const char* stop = nullptr) {
    bool ended = false;
    try {
      itsumcovmat();
    } catch (const tavrin_exit& e) {
      ended = true;
      EXPECT_EQ(e.status, stop ? 1 : 0);
    }
    EXPECT_TRUE(ended);
    if (stop) {
      EXPECT_NE(screen_text().find(stop), std::string::npos) << screen_text();
    }
  }
};

TEST_F(ItSumRun, ConsistentBivariatePartsGiveBackTheMatrices) {
  parts({{1, 2}, {1, 3}, {2, 3}});
  itsum.itsum_diafact = 1.05;
  run();
  // start matrix already the fixed point: one iterate per matrix
  EXPECT_EQ(screen_text().find("Iterate no.     2"), std::string::npos);
  EXPECT_NE(screen_text().find(" Iterate no.     1  SS deviations="), std::string::npos) << screen_text();
  const std::string pd = read_file("PDMatrix.dat"), best = read_file("PDBestPoint");
  EXPECT_EQ(pd.rfind("VAR  residual               3   3\n", 0), 0u) << pd;
  EXPECT_NE(pd.find("\nVAR  animal                 3   3\n"), std::string::npos);
  EXPECT_NE(pd.find("\n# Random effects variances have been multiplied by   1.0500\n"), std::string::npos) << pd;
  const std::vector<double> v = values_of(pd, true), b = values_of(best, false);
  ASSERT_EQ(v.size(), 12u);
  ASSERT_EQ(b.size(), 14u);
  EXPECT_EQ(b[0], 0.0);
  EXPECT_EQ(b[1], 0.0);
  size_t e = 0;
  for (const Dense* m : {&tr_res, &tr_gen})
    for (int i = 1; i <= 3; ++i)
      for (int j = i; j <= 3; ++j, ++e) {
        // the residual as pooled, random-effect variances multiplied; the
        // best point without the multiplier
        const double f = m == &tr_gen && i == j ? 1.05 : 1.0;
        EXPECT_NEAR(v[e], f * (*m)(i, j), 1e-7) << e;
        EXPECT_NEAR(b[e + 2], (*m)(i, j), 1e-7) << e;
      }
  // the best point in its layout: line i holds (i, i..3)
  EXPECT_EQ(std::count(best.begin(), best.end(), '\n'), 7);
  EXPECT_NE(screen_text().find(" End of \"ItSumCov\"\n"
                               " Output files are \"PDMatrix.dat\" and  \"PDBestPoint\"\n"
                               " Copy/rename \"PDBestPoint\" to \"BestPoint\" and use run option\n"
                               " --best to generate summary file for genetic parameters\n"),
            std::string::npos)
      << screen_text();
  EXPECT_FALSE(fs::exists(itsum_scratch));
  EXPECT_FALSE(fs::exists("itsum.tex"));
}

TEST_F(ItSumRun, DiagonalMatrixOneValuePerLineNeverMultiplied) {
  parts({{1, 2, 3}}, {false, true});
  itsum.itsum_diafact = 1.05;
  options.pexil = true;
  run();
  const std::string pd = read_file("PDMatrix.dat");
  const size_t at = pd.find("VAR  animal");
  ASSERT_NE(at, std::string::npos);
  const std::vector<double> v = values_of(pd.substr(at), true);
  ASSERT_EQ(v.size(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(v[static_cast<size_t>(i - 1)], tr_gen(i, i), 1e-12);
  // the best point: the three variances on one line
  const std::string best = read_file("PDBestPoint");
  EXPECT_EQ(std::count(best.begin(), best.end(), '\n'), 5);
  // the developer's LaTeX file: the list, the variances, the table of pairs
  const std::string tex = read_file("itsum.tex");
  EXPECT_EQ(tex.rfind("   1   1.0000       part1.dat\nAverage input variances and ranges: residual\n", 0), 0u)
      << tex;
  EXPECT_NE(tex.find("\n   1&   1&     1 &   3.00000     &   3.00000     &   0.00000     &   0.00000    \\\\\n"),
            std::string::npos)
      << tex;
}

TEST_F(ItSumRun, StopInALaterMatrixLeavesNoResultFiles) {
  write_file("PDMatrix.dat", "earlier\n");
  // the animal block gives trait 3 no variance: matrix 1 stops after matrix 0 was pooled
  Dense gen = tr_gen;
  for (int i = 1; i <= 3; ++i) gen(i, 3) = gen(3, i) = 0;
  write_file("part1.dat", part_file({1, 2, 3}, {tr_res, gen}, {"residual", "animal"}));
  write_file("SubSetsList", "part1.dat\n");
  set_model(3, {3, 3});
  run(" ITSUMCOV: matrix           1 \"animal\" is fitted for           3 traits,"
      " the parts give variances for           2\n");
  EXPECT_NE(screen_text().find(" Begin: Random effect no.            1\n"), std::string::npos) << screen_text();
  EXPECT_EQ(read_file("PDMatrix.dat"), "earlier\n");
  EXPECT_FALSE(fs::exists("PDBestPoint"));
  EXPECT_FALSE(fs::exists(itsum_scratch));
}

// A block whose name is no matrix of the model stops at once, naming the
// part file, the block and the names the model has.
TEST_F(ItSumRun, ABlockNameOfNoMatrixStopsNamingIt) {
  write_file("part1.dat", part_file({1, 2, 3}, {tr_res, tr_gen}, {"residual", "dam"}));
  write_file("SubSetsList", "part1.dat\n");
  set_model(3, {3, 3});
  run(" ITSUMCOV: part file \"part1.dat\"\n"
      " ... matrix no.           2: name \"dam\" is not a matrix of the model\n"
      " ... the matrices of the parameter file are \"residual\" \"animal\"\n");
  EXPECT_FALSE(fs::exists("PDMatrix.dat"));
}

TEST_F(ItSumRun, ModelsTheMethodDoesNotCoverAreRefused) {
  const struct {
    bool randreg, sigam, peq;
    const char* message;
  } cases[] = {
      {true, true, true, " Random regression: \"ItSumCov\" not implemented for this type of analysis\n"},
      {false, true, true, " Direct-maternal Cov.: \"ItSumCov\" not implemented for this type of model\n"},
      {false, false, true, " Implicit PE effect: \"ItSumCov\" not implemented for this type of model\n"},
  };
  for (const auto& c : cases) {
    restart();
    parts({{1, 2, 3}});
    options.randreg = c.randreg;
    options.sigam = c.sigam;
    residualvars.peq_model = c.peq;
    run(c.message);
    // one message only
    EXPECT_EQ(screen_text().find("not implemented"), screen_text().rfind("not implemented"));
  }
}

}  // namespace
}  // namespace tvn::test
