// The data passes of an AI-REML iterate over subject tiles, their records
// read from the files by one thread and taken apart by each: the equations,
// the data part of each residual derivative matrix, the y'Py terms and the
// AI matrix are the same byte for byte with one, three and four threads and
// as the subject-by-subject passes give them, for one trait and for two
// with traits missing in several patterns; records kept from one pass for
// the next only while the files are unchanged.
#include <omp.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/combinations.h"
#include "common/derivs.h"
#include "common/filenames.h"
#include "common/runoptions.h"
#include "deriv_fixture.h"
#include "likelihood/avinf.h"
#include "mme/mme.h"
#include "recode/recode.h"

namespace tvn::test {
namespace {

bool same_bytes(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct equations_t {
  std::vector<double> dia, x, rhs;
  bool redo = false, invalid = false;
  bool operator==(const equations_t& o) const {
    return same_bytes(dia, o.dia) && same_bytes(x, o.x) && same_bytes(rhs, o.rhs) && redo == o.redo &&
           invalid == o.invalid;
  }
};

struct passes_t {
  std::vector<double> factor;        // the factor of the whole equations
  equations_t built;                 // the assembled equations
  std::vector<equations_t> derived;  // the data part of each residual derivative matrix
  std::vector<double> ypy, devl2;
};

class DataPassThreadsTest : public DerivTest {
 protected:
  // The data part at mode (0 the equations, k the derivative matrix of
  // residual parameter k) into the cleared storage: by the data pass of
  // the build (tiled), or subject by subject (serial).
  static equations_t data_part(int32_t mode, bool serial) {
    equations_t e;
    sparse.xspars.fill(0.0);
    sparse.dia.fill(0.0);
    sparse.xrhs.fill(0.0);
    alloc_qhq(numbers.maxnrgg);
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
    if (serial) {
      if (mode == 0) dvec_combs_muv(options.principal);
      mme::subject_pass(false, mode, sparse, randomvars, residualvars, ddvecs, e.invalid, [&] {
        qhq2mmm(true, e.redo);
        return !e.redo;
      });
    } else {
      mmm_data_muv(mode, e.redo, e.invalid);
    }
    deall_recdata(52, 53);
    e.dia = sparse.dia.vec();
    e.x = sparse.xspars.vec();
    e.rhs = sparse.xrhs.vec();
    return e;
  }

  passes_t run(int t) {
    passes_t r;
    const int omp = omp_get_max_threads();
    apply_threads(t);
    options.supernode2 = false;
    evaluate(false, true);
    r.factor = sparse.dia.vec();
    r.factor.insert(r.factor.end(), sparse.xspars.data(), sparse.xspars.data() + sparse.xspars.size());
    int32_t n = 0;
    average_info(n);
    r.devl2 = derivs.devl2.vec();
    likectx_t c = analysis_likectx();
    c.dr.devc.alloc(estimates.nparm);
    c.dr.devc.fill(0.0);
    alloc_qhq(numbers.maxnrgg, c.sp);
    setup_recdata(52, 53, numbers.meff, numbers.maxnr, filenames.recdatfil3);
    der1_ypy(c);
    deall_recdata(52, 53);
    r.ypy = c.dr.devc.vec();
    for (int32_t k = 1; k <= estimates.nrderivs; ++k) r.derived.push_back(data_part(k, false));
    evaluate(false, true);
    r.built = data_part(0, false);
    apply_threads(omp);
    return r;
  }
};

struct model_case {
  std::string name;
  int32_t nq, subjects, litters, miss1, miss2;
};

class DataPassModels : public DataPassThreadsTest, public ::testing::WithParamInterface<model_case> {};

TEST_P(DataPassModels, TiledPassesAreTheSerialOnesAtAnyThreadCount) {
  const model_case& m = GetParam();
  model_of(tiled_model(m.nq, m.subjects, m.litters, m.miss1, m.miss2));
  ASSERT_TRUE(mme::tiled_subjects());
  ASSERT_GT(numbers.nsubject, 4 * mme::subject_tile);
  const passes_t one = run(1);
  EXPECT_FALSE(one.built.redo || one.built.invalid);
  ASSERT_EQ(static_cast<int32_t>(one.derived.size()), m.nq * (m.nq + 1) / 2);
  const auto same = [&](const passes_t& o, const char* what) {
    EXPECT_TRUE(one.built == o.built) << what;
    ASSERT_EQ(one.derived.size(), o.derived.size());
    for (size_t k = 0; k < one.derived.size(); ++k) EXPECT_TRUE(one.derived[k] == o.derived[k]) << what << k + 1;
    EXPECT_TRUE(same_bytes(one.ypy, o.ypy)) << what;
    EXPECT_TRUE(same_bytes(one.devl2, o.devl2)) << what;
  };
  same(run(4), "four threads");
  same(run(3), "three threads");
  {
    const mme::subject_by_subject serial;
    ASSERT_FALSE(mme::tiled_subjects());
    same(run(4), "subject by subject");
  }
  {
    // the working variables added through the tiles' additions, as for
    // records too many to keep
    const average_info_detail::working_vars_added added;
    same(run(4), "working variables added");
    same(run(1), "working variables added, one thread");
  }

  // with four threads the tiles add every value as the serial pass does
  const int omp = omp_get_max_threads();
  apply_threads(4);
  evaluate(false, true);
  const equations_t serial0 = data_part(0, true), tiled0 = data_part(0, false);
  EXPECT_TRUE(serial0 == tiled0);
  for (int32_t k = 1; k <= estimates.nrderivs; ++k) {
    const equations_t serial = data_part(k, true), tiled = data_part(k, false);
    EXPECT_TRUE(serial == tiled) << k;
  }
  apply_threads(omp);
}

// A pass takes the records of the pass before it from memory only while
// the files hold what it read: after the files of another data set (the
// same subjects, other records) the tiled pass is the serial one on them.
TEST_F(DataPassThreadsTest, KeptRecordsFollowTheFiles) {
  const int omp = omp_get_max_threads();
  apply_threads(4);
  dspec_t a = tiled_model(2, 1100, 90, 5, 4), b = a;
  for (drec_t& r : b.recs) r.y = 2 * r.y + 1;
  model_of(a);
  evaluate(false, true);
  const equations_t first = data_part(0, false);
  EXPECT_TRUE(data_part(0, false) == first);
  EXPECT_TRUE(data_part(0, true) == first);
  restart();
  apply_threads(4);
  model_of(b);
  evaluate(false, true);
  const equations_t tiled = data_part(0, false), serial = data_part(0, true);
  EXPECT_TRUE(tiled == serial);
  EXPECT_FALSE(tiled == first);
  apply_threads(omp);
}

// Residual matrices held by their blocks (two correlated traits, repeats
// aligned by their rank): the tiled data passes of an iterate at 2, 4, 8 and
// 15 threads, several runs each, give what one thread gives byte for byte
// (the subjects' blocks copied from their combinations in the tiles; a
// subject formed for itself makes the passes run subject by subject).
class ResidualBlocksStress : public DataPassThreadsTest {};

TEST_F(ResidualBlocksStress, TiledPassesAreTheOneThreadPassesAtAnyThreadCount) {
  // the animal alone (a permanent environment of 1100 levels makes the
  // dense reference of the fixture slow)
  dspec_t design = aligned_model(1100, 6, 60);
  design.eff.pop_back();
  for (drec_t& r : design.recs) r.lev.pop_back();
  model_of(design);
  ASSERT_TRUE(ddvecs.rblock);
  ASSERT_TRUE(mme::tiled_subjects());
  ASSERT_GT(numbers.nsubject, 4 * mme::subject_tile);
  const auto all = [&](int threads) {
    passes_t r = run(threads);
    const int omp = omp_get_max_threads();
    apply_threads(threads);
    evaluate(false, true);
    derivatives_mmm();  // the residual traces in the tiled pass
    const std::vector<double> g = derivs.devl1.vec();
    r.ypy.insert(r.ypy.end(), g.begin(), g.end());
    apply_threads(omp);
    return r;
  };
  const passes_t one = all(1);
  EXPECT_FALSE(one.built.redo || one.built.invalid);
  for (const int threads : {2, 4, 8, 15})
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE(testing::Message() << threads << " threads, run " << run);
      const passes_t o = all(threads);
      EXPECT_TRUE(one.built == o.built);
      ASSERT_EQ(one.derived.size(), o.derived.size());
      for (size_t k = 0; k < one.derived.size(); ++k) EXPECT_TRUE(one.derived[k] == o.derived[k]) << k + 1;
      EXPECT_TRUE(same_bytes(one.ypy, o.ypy));
      EXPECT_TRUE(same_bytes(one.devl2, o.devl2));
      EXPECT_TRUE(same_bytes(one.factor, o.factor));
    }
}

// The passes of an iterate many times at 2, 4, 8 and 15 threads, two
// traits with traits missing: the factor of the whole equations (the
// relationship blocks' plans recorded at every build), the tiles' additions
// applied in groups on the team, the traces, y'Py terms and AI matrix (its
// working variables kept by tile and summed after the pass, and added
// through the tiles' additions). A missed wait shows only in some runs;
// every run must give the bytes of one thread.
using DataPassStress = DataPassThreadsTest;

TEST_F(DataPassStress, EveryRunGivesTheBytesOfOneThread) {
  const dspec_t design = tiled_model(2, 1100, 90, 5, 4);
  model_of(design);
  ASSERT_TRUE(mme::tiled_subjects());
  const passes_t one = run(1);
  EXPECT_FALSE(one.built.redo || one.built.invalid);
  int differ = 0;
  for (const int threads : {2, 4, 8, 15})
    for (int r = 0; r < 2; ++r) {
      const passes_t o = run(threads);
      bool same = same_bytes(one.factor, o.factor) && one.built == o.built && same_bytes(one.ypy, o.ypy) &&
                  same_bytes(one.devl2, o.devl2) && one.derived.size() == o.derived.size();
      for (size_t k = 0; same && k < one.derived.size(); ++k) same = one.derived[k] == o.derived[k];
      differ += !same;
    }
  EXPECT_EQ(differ, 0) << "runs unlike the one-thread passes";
  // the AI matrix with the working variables added through the tiles'
  // additions instead of kept and summed after the pass
  const average_info_detail::working_vars_added added;
  for (const int threads : {1, 2, 4, 8, 15}) {
    const passes_t o = run(threads);
    EXPECT_TRUE(same_bytes(one.devl2, o.devl2)) << threads << " threads, working variables added";
  }
}

// A worker that keeps the incidence values of the subject before it when
// the next has the same combination and number of records holds, subject
// after subject, what get_dvec_muv sets afresh: two traits, each missing in
// some subjects, their combinations met in runs and out of order, of one and
// of two records.
TEST_F(DataPassThreadsTest, AWorkerKeepsTheIncidencesOnlyOfTheSameCombination) {
  model_of(tiled_model(2, 1100, 90, 5, 4));
  evaluate(false, true);  // the tables of the combinations
  ASSERT_GE(combinations.ncombi, 40);
  // every combination's incidences made its own, so that one taken for
  // another shows (the model's are 1 alike)
  auto& t = ddvecs;
  const int64_t per = t.dd_all.extent(1) * t.dd_all.extent(2);
  for (int64_t k = 0; k < t.dd_all.size(); ++k)
    if (t.lldd_all.data()[k]) {
      t.dd_all.data()[k] = 1 + static_cast<double>(k / per + 1) / 64;
      t.l1dd_all.data()[k] = false;
    }
  auto kept = mme::subject_workers(ddvecs, residualvars, false);
  auto fresh = mme::subject_workers(ddvecs, residualvars, false);
  const auto same = [](const auto& a, const auto& b) {
    return a.allocated() == b.allocated() && a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(*a.data())) == 0);
  };
  const auto records = [](int32_t c) {
    int32_t n = 0;
    for (int32_t t = 1; t <= numbers.nq; ++t) n += combinations.nqcombi(t, c);
    return n;
  };
  datavecs_t d = datavecs;
  std::set<int32_t> counts;
  int32_t differ = 0;
  for (const int32_t c : {1, 1, 1, 4, 4, 5, 1, 1, 5, 5, 5, 8, 20, 20, 3, 1, 4, 4, 36, 36, 1}) {
    d.icombi = c;
    d.nobs = records(c);
    counts.insert(d.nobs);
    mme::worker_dvec(kept[0], randomvars, d);
    get_dvec_muv(0, c, fresh[0].dv, randomvars, d);
    const auto& k = kept[0].dv;
    const auto& f = fresh[0].dv;
    differ += !(same(k.dd, f.dd) && same(k.lldd, f.lldd) && same(k.l1dd, f.l1dd) && k.ndd == f.ndd);
  }
  EXPECT_EQ(counts, (std::set<int32_t>{0, 1, 2}));
  EXPECT_EQ(differ, 0);
}

INSTANTIATE_TEST_SUITE_P(Traits, DataPassModels,
                         ::testing::Values(model_case{"one_trait", 1, 1100, 90, 0, 0},
                                           model_case{"two_traits", 2, 1100, 90, 5, 4},
                                           model_case{"two_traits_mostly_one", 2, 1300, 60, 2, 3}),
                         [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace tvn::test
