// Outlier statistics against the explicit inverse of the coefficient
// matrix: T_ii and G^-1 u-hat of every level, P_ii of every record, for the
// factor in compressed, full, packed and rectangular full packed storage;
// the relationship inverse read once per effect; faulty relationship files.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "outlier_fixture.h"
#include "output/randsoln.h"
#include "recode/recode.h"
#include "relinv/relinv.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;

struct Stat {
  const char* label;
  int32_t nq;
  std::string code, source;
};

void PrintTo(const Stat& s, std::ostream* os) { *os << s.label; }

const std::vector<std::string> storages = {"sparse", "dpotrf", "dpptrf", "dpftrf"};

class KnownAnswers : public CaseTest<OutlierCase, Stat> {};

TEST_P(KnownAnswers, EqualTheExplicitInverse) {
  const Stat& c = GetParam();
  build(c.nq, c.code);
  source(c.source);
  const aom_relation_t rel = aom_relation(1);
  // everything below works from what was read: the file is not needed again
  if (c.source == "NRM file") fs::remove(nrm_filename(1));

  Mat<double> uv(nq_, nanim);
  aom_numerator(1, rel, solutions.solsave, randomvars, uv);
  for (int32_t l = 1; l <= nanim; ++l)
    for (int32_t i = 1; i <= nq_; ++i)
      EXPECT_NEAR(uv(i, l), brute_gu(l, i), 1e-12 * (1 + std::fabs(brute_gu(l, i)))) << "level " << l << " " << i;

  for (const std::string& how : storages)
    for (bool full : {false, true}) {
      SCOPED_TRACE(how + (full ? " whole solve" : " trailing solve"));
      const cfactor_t L = storage(how);
      Vec<double> T(nq_);
      for (int32_t l = 1; l <= nanim; ++l) {
        calc_tdiag(L, full, 1, l, nq_, rel, randomvars, T);
        for (int32_t i = 1; i <= nq_; ++i) {
          // T_ii lies between 0 (a level without information) and (G^-1)_ii
          EXPECT_NEAR(T(i), brute_t(l, i), 1e-11 * ginv(l, i, l, i)) << "T level " << l << " coefficient " << i;
        }
      }
      setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
      dvec_combs_muv(false);
      for (int32_t s = 1; s <= numbers.nsubject; ++s) {
        get_recdata(s, 52, 53);
        int32_t status = 9;
        get_rinv_muv(0, datavecs.icombi, datavecs.nobs, status);
        ASSERT_EQ(status, 0);
        get_dvec_muv(0, datavecs.icombi);
        Vec<double> P(datavecs.nobs);
        calc_pdiag(L, full, P);
        const std::vector<double> want = brute_p(static_cast<size_t>(s - 1));
        ASSERT_EQ(static_cast<size_t>(datavecs.nobs), want.size());
        for (int32_t i = 1; i <= datavecs.nobs; ++i)
          EXPECT_NEAR(P(i), want[i - 1], 1e-11 * std::fabs(want[i - 1])) << "P subject " << s << " record " << i;
      }
      deall_recdata(52, 53);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KnownAnswers,
                         ::testing::ValuesIn(std::vector<Stat>{
                             {"identity, one trait", 1, "IDE", ""},
                             {"NRM in core, two traits", 2, "NRM", "NRM in core"},
                             {"NRM from its file, one trait", 1, "NRM", "NRM file"},
                             {"NRM from its file, two traits", 2, "SEX", "NRM file"},
                             {"general inverse dense in core, two traits", 2, "GIN", "GIN dense"},
                             {"general inverse sparse in core, one trait", 1, "GIN", "GIN sparse"},
                         }),
                         named_by([](const Stat& s) { return s.label; }));

class Quadform : public OutlierCase {};

// x'M^-1x of single vectors: a zero vector, a unit vector late in the
// order, the right-hand-side row of compressed storage left out.
TEST_F(Quadform, SingleVectors) {
  build(1, "NRM");
  for (const std::string& how : storages) {
    SCOPED_TRACE(how);
    const cfactor_t L = storage(how);
    Vec<double> x(L.n);
    EXPECT_EQ(mul_cholxvec(L, false, 1, x), 0.0);
    for (int32_t e : {neq_, neq_ - 3, 1}) {
      x.fill(0.0);
      x(e) = 2.0;
      if (e < neq_) x(neq_) = -1.0;
      const double want = 4 * minv(e, e) + (e < neq_ ? -4 * minv(e, neq_) + minv(neq_, neq_) : 0.0);
      EXPECT_NEAR(mul_cholxvec(L, false, e, x), want, 1e-12 * want) << e;
    }
    if (how == "sparse") {
      // the last row of the storage is the right-hand side
      x.fill(0.0);
      x(neq_ + 1) = 5.0;
      EXPECT_EQ(mul_cholxvec(L, true, neq_ + 1, x), 0.0);
    }
  }
}

// The random-effect writer forms the three columns of the outlier
// statistics from the factor given.
TEST_F(Quadform, WriterShowsTheStatisticsOfEveryLevel) {
  build(2, "NRM");
  write_nrm_file(1, Ainv_);
  options.aomran = true;
  levels.rn_codes.alloc(nanim, 1);
  pedigreelist.idwec.alloc(nanim, 1);
  for (int32_t a = 1; a <= nanim; ++a) levels.rn_codes(a, 1) = pedigreelist.idwec(a, 1) = 100 + a;
  const cfactor_t L = storage("sparse");
  write_randsolns(L);
  std::istringstream in(read_file("RnSoln_animal.dat"));
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("    T_ii"), std::string::npos);
  int32_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::istringstream f(line);
    int32_t level, id, trait;
    double sol, inb, t, gu, aom;
    f >> level >> id >> trait >> sol >> inb >> t >> gu >> aom;
    ASSERT_TRUE(f) << line;
    const double T = brute_t(level, trait), G = brute_gu(level, trait);
    EXPECT_EQ(id, 100 + level);
    EXPECT_NEAR(t, T, 1e-7 * ginv(level, trait, level, trait)) << line;
    EXPECT_NEAR(gu, G, 1e-7 * std::fabs(G)) << line;
    // a coefficient without records has T_ii = 0 and the statistic 0
    EXPECT_NEAR(aom, T > 1e-8 ? G / std::sqrt(T) : 0.0, 1e-5) << line;
  }
  EXPECT_EQ(n, 2 * nanim);
}

struct BadFile {
  const char* label;
  std::string msg;
};
void PrintTo(const BadFile& b, std::ostream* os) { *os << b.label; }

class FaultyRelationship : public CaseTest<OutlierCase, BadFile> {};

// A relationship file that cannot be read whole stops the run with a
// message; nothing is formed from part of it.
TEST_P(FaultyRelationship, StopsWithAMessage) {
  build(1, "NRM");
  const std::string label = GetParam().label;
  if (label == std::string("element missing")) write_nrm_file(1, Ainv_, 0, 1);
  if (label == std::string("element too many")) write_nrm_file(1, Ainv_, 1, 0);
  if (label == std::string("record cut short")) {
    write_nrm_file(1, Ainv_);
    fs::resize_file(nrm_filename(1), fs::file_size(nrm_filename(1)) - 5);
  }
  if (label == std::string("file missing")) fs::remove(nrm_filename(1));
  if (label == std::string("level outside the effect")) {
    const Dense a = ten_animals();
    Dense big = Dense::of(11, 11, [&](int i, int j) { return i <= 10 && j <= 10 ? a(i, j) : 0.0; });
    big(11, 11) = 1.0;
    big.sym(11, 3, -0.5);
    geninverse.nrmcore(1) = true;
    pedigreelist.nannew(1) = 11;
    levels.rn_nlev(1) = 11;
    nrm_incore(1, big);
    levels.rn_nlev(1) = 10;
  }
  EXPECT_STOP(aom_relation(1), GetParam().msg);
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultyRelationship,
                         ::testing::ValuesIn(std::vector<BadFile>{
                             {"element missing", "elements; its header gives"},
                             {"element too many", "the file holds more elements than the"},
                             {"record cut short", "nrminvers"},
                             {"file missing", "file does not seem to exist!"},
                             {"level outside the effect", "exceeds the levels of the effect"},
                         }),
                         named_by([](const BadFile& b) { return b.label; }));

}  // namespace
}  // namespace tvn::test
