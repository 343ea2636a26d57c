// The relationship part alone, for each covariance structure, in compressed
// and dense storage: the Kronecker product of the inverse structure with the
// inverse covariance matrix of the effect, formed by hand; the sources in
// memory and in their files, and the files' faults.
#include <omp.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>

#include "recode/recode.h"
#include "support/mme_build_fixture.h"

namespace tvn::test {
namespace {

// A random effect: covariance option, equations per level, levels and the
// inverse of its covariance matrix.
struct Eff {
  std::string code;
  int32_t q, nlev;
  Dense sinv;
};

const Dense Ainv = {{2.0, -1.0, 0.0, 0.5}, {-1.0, 3.0, -1.0, 0.0}, {0.0, -1.0, 2.5, -0.5}, {0.5, 0.0, -0.5, 1.5}};
const Dense S2 = {{2.0, 0.5}, {0.5, 3.0}};

class RelPartTest : public MmeBuildTest {
 protected:
  // The effects, their equations one after the other in level order.
  void effects(const std::vector<Eff>& e) {
    const int32_t K = static_cast<int32_t>(e.size());
    int32_t mfit = 1;
    for (const auto& x : e) mfit = std::max(mfit, x.q);
    numbers.krand = K;
    numbers.mfit = mfit;
    auto& m = model;
    m.krfit.alloc_b(Bounds{0, K});
    m.kovrnd.alloc(K);
    m.diagonal.alloc_b(Bounds{0, K});
    m.krandom.alloc_b(Bounds{0, K});
    m.semiprnd.alloc(K);
    m.semipno.alloc(K);
    effect_arrays(K);
    randomvars.sigs.alloc(mfit, mfit, K);
    int32_t n = 0;
    for (int32_t k = 1; k <= K; ++k) {
      const Eff& x = e[static_cast<size_t>(k - 1)];
      m.kovrnd(k) = x.code;
      m.krfit(k) = x.q;
      m.krandom(k) = "eff" + std::to_string(k);
      effect_levels(k, x.nlev, n);
      for (int32_t t = 1; t <= x.q; ++t)
        for (int32_t s = 1; s <= x.q; ++s) randomvars.sigs(s, t, k) = x.sinv(t, s);
      n += x.q * x.nlev;
    }
    std::vector<int32_t> ids(static_cast<size_t>(n));
    std::iota(ids.begin(), ids.end(), 1);
    equations(ids);
    effs_ = e;
  }
  int32_t eq(int32_t k, int32_t l, int32_t t) const { return mudmap.rn_start(k) + effs_[k - 1].q * (l - 1) + t; }
  // A (x) Sigma^-1 of effect k into the hand matrix.
  void add_hand(int32_t k, const Dense& A) { hand_kron(A, effs_[k - 1].sinv, mudmap.rn_start(k), effs_[k - 1].q); }

  // The relationship part into the storage ("compressed" on a full lower
  // triangle unless a pattern is given, "dpotrf", "dpptrf") from zero.
  void run(const std::string& storage, bool own_pattern = false) {
    options.dense_mme = storage != "compressed";
    if (!options.dense_mme) {
      if (!own_pattern) full_pattern(sparse, numbers.nsrow);
      sparse.dia.fill(0.0);
      sparse.xspars.fill(0.0);
      mmm_peds_muv();
    } else {
      dense_storage(storage);
      mmm_dense_peds();
    }
  }
  double got(int32_t i, int32_t j) const {
    return options.dense_mme ? get4_densemme(i, j, numbers.nsrow) : stored(sparse, i, j);
  }
  void expect_hand() const {
    EXPECT_TRUE(same_elements(
        neqns_, neqns_, [&](int i, int j) { return got(i, j); }, [&](int i, int j) { return hand(i, j); }, true));
  }

  // The source of the planned blocks: the inverse A of an effect of two
  // coefficients per level in core; with repeats, every element of row 1 of
  // its lower triangle given twice, halved (entries that share targets).
  void planned_source(const Dense& A, const Dense& sinv, bool diagonal, bool repeats) {
    const int32_t nlev = A.rows();
    effects({{"NRM", 2, nlev, sinv}});
    model.diagonal(1) = diagonal;
    geninverse.nrmcore(1) = true;
    nrm_incore(1, A);
    if (!repeats) return;
    auto& a = nnrminverse;
    const int32_t e = a.cor_ifirst(2, 1) - 1, n = static_cast<int32_t>(a.cor_zhz.extent(1));
    Mat<int32_t> first(nlev + 1, 1), col(n + e, 1);
    Mat<double> val(n + e, 1);
    for (int32_t p = 1; p <= e; ++p) {
      col(2 * p - 1, 1) = col(2 * p, 1) = a.cor_ivcol(p, 1);
      val(2 * p - 1, 1) = val(2 * p, 1) = 0.5 * a.cor_zhz(p, 1);
    }
    for (int32_t p = e + 1; p <= n; ++p) {
      col(p + e, 1) = a.cor_ivcol(p, 1);
      val(p + e, 1) = a.cor_zhz(p, 1);
    }
    first(1, 1) = 1;
    for (int32_t l = 2; l <= nlev + 1; ++l) first(l, 1) = a.cor_ifirst(l, 1) + e;
    a.cor_ifirst = std::move(first);
    a.cor_ivcol = std::move(col);
    a.cor_zhz = std::move(val);
  }
  // A random partner Z of the storage for the traces.
  static void random_partner() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    sparse.fdia.alloc(numbers.nsrow);
    sparse.foff.alloc(sparse.maxlnz);
    for (double& z : sparse.fdia) z = u(rng);
    for (double& z : sparse.foff) z = u(rng);
  }
  static std::pair<std::vector<double>, std::vector<double>> stored_values() {
    return std::make_pair(std::vector<double>(sparse.dia.begin(), sparse.dia.end()),
                          std::vector<double>(sparse.xspars.begin(), sparse.xspars.end()));
  }

  std::vector<Eff> effs_;
};

const std::vector<std::string> storages = {"compressed", "dpotrf", "dpptrf"};

// A symmetric inverse of order n with about tenths/10 of its pairs non-zero.
Dense random_inverse(int32_t n, uint64_t seed, uint64_t tenths) {
  Dense A(n);
  uint64_t x = seed;
  const auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull, x >> 33; };
  for (int32_t i = 1; i <= n; ++i) {
    A(i, i) = 4.0 + static_cast<double>(next() % 100) / 7.0;
    for (int32_t j = 1; j < i; ++j)
      if (next() % 10 < tenths) A.sym(i, j, -static_cast<double>(next() % 1000) / 997.0);
  }
  return A;
}

TEST_F(RelPartTest, IdentityAndProportionalEffects) {
  for (const auto& storage : storages) {
    SCOPED_TRACE(storage);
    effects({{"IDE", 2, 2, S2}, {"PEQ", 1, 2, {{4.0}}}});
    randomvars.detl.alloc(2);
    randomvars.detl.fill(7.0);
    run(storage);
    add_hand(1, Dense::identity(2));
    expect_hand();  // per level 2 and 3 on the diagonals and 0.5 between; nothing for "PEQ"
    EXPECT_EQ(randomvars.detl(1), 0.0);
    EXPECT_EQ(randomvars.detl(2), 0.0);
    // the identity block takes no coefficient
    Mat<double> S(2, 2);
    Mat<logical> L(2, 2);
    for (int32_t t = 1; t <= 2; ++t)
      for (int32_t s = 1; s <= 2; ++s) {
        S(s, t) = S2(s, t);
        L(s, t) = true;
      }
    add_block(1, 2, 1, 99.0, S, L, true);
    EXPECT_EQ(got(eq(1, 1, 1), eq(1, 1, 1)), 4.0);
    EXPECT_EQ(got(eq(1, 1, 2), eq(1, 1, 1)), 1.0);
    EXPECT_EQ(got(eq(1, 2, 1), eq(1, 1, 1)), 0.0);
  }
}

TEST_F(RelPartTest, DiagonalCovarianceAddsOneElementPerCoefficient) {
  // Sigma^-1 diagonal with a zero element: with the option each level pair
  // needs exactly the q elements of equal coefficients
  const Dense Sd = {{2.0, 0.0}, {0.0, 0.0}};
  for (bool diagonal : {true, false}) {
    SCOPED_TRACE(diagonal ? "diagonal" : "not diagonal");
    effects({{"NRM", 2, 4, diagonal ? Sd : S2}});
    model.diagonal(1) = diagonal;
    geninverse.nrmcore(1) = true;
    nrm_incore(1, Ainv);
    std::set<entry> pat;
    for (int32_t l1 = 1; l1 <= 4; ++l1)
      for (int32_t l2 = 1; l2 < l1; ++l2)
        if (Ainv(l1, l2) != 0.0)
          for (int32_t t = 1; t <= 2; ++t) pat.insert({eq(1, l1, t), eq(1, l2, t)});
    pattern_of(sparse, numbers.nsrow, pat);
    if (!diagonal) {
      EXPECT_STOP(run("compressed", true), "***** ERROR : cannot locate element in compressed array");
      continue;
    }
    run("compressed", true);
    add_hand(1, Ainv);
    expect_hand();
  }
}

TEST_F(RelPartTest, ElementOfAnEquationOutsideTheSystem) {
  for (const auto& storage : storages) {
    SCOPED_TRACE(storage);
    clear_screen();
    effects({{"NRM", 2, 4, S2}});
    orders.ieqnew(eq(1, 3, 2)) = 0;  // level 3, coefficient 2 out
    geninverse.nrmcore(1) = true;
    nrm_incore(1, Ainv);
    if (storage == "compressed") {
      EXPECT_STOP(run(storage), "      Recoded row and column no. =");
      EXPECT_NE(screen_text().find("this should not happen"), std::string::npos);
      continue;
    }
    run(storage);
    EXPECT_NE(screen_text().find("add2_denseme"), std::string::npos);
    add_hand(1, Ainv);
    const int32_t out = eq(1, 3, 2);
    const auto but_out = [&](auto f) {
      return [&, f](int i, int j) { return i == out || j == out ? 0.0 : f(i, j); };
    };
    EXPECT_TRUE(same_elements(
        neqns_, neqns_, but_out([&](int i, int j) { return got(i, j); }),
        but_out([&](int i, int j) { return hand(i, j); }), true));
  }
}

TEST_F(RelPartTest, OptionsEachBuildDoesNotServe) {
  struct Case {
    std::string code, storage, msg;
    bool mendel;
  };
  const std::vector<Case> cases = {
      {"XYZ", "compressed", "MMMPEDS: invalid covariance structure option XYZ", false},
      {"XYZ", "dpotrf", "DensePEDS: invalid covariance structure option XYZ", false},
      {"HIN", "dpptrf", "DensePEDS: invalid covariance structure option HIN", false},
      {"NRM", "dpotrf", "", true},      // the dense build leaves the NRM part out
      {"NRM", "compressed", "", true},  // the sparse build does not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.storage);
    clear_screen();
    effects({{c.code, 2, 4, S2}});
    options.mendel = c.mendel;
    geninverse.nrmcore(1) = true;
    nrm_incore(1, Ainv);
    if (!c.msg.empty()) {
      EXPECT_STOP(run(c.storage), c.msg);
      continue;
    }
    run(c.storage);
    if (c.storage == "compressed") add_hand(1, Ainv);
    expect_hand();
  }
}

TEST_F(RelPartTest, NrmFileElementCountsAreChecked) {
  struct Case {
    const char* name;
    int32_t extra, fewer;
    const char* msg;
  };
  const std::vector<Case> cases = {{"complete", 0, 0, nullptr},
                                   {"one element missing", 0, 1, "elements; its header gives"},
                                   {"one element too many", 1, 0, "the file holds more elements than the"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_screen();
    effects({{"NRM", 2, 4, S2}});
    write_nrm_file(1, Ainv, c.extra, c.fewer);
    if (c.msg) {
      EXPECT_STOP(run("compressed"), c.msg);
      continue;
    }
    run("compressed");
    add_hand(1, Ainv);
    expect_hand();
  }
  // a record cut short by the end of the file
  effects({{"NRM", 2, 4, S2}});
  write_nrm_file(1, Ainv);
  const auto size = std::filesystem::file_size(nrm_filename(1));
  std::filesystem::resize_file(nrm_filename(1), size - 5);
  EXPECT_STOP(run("compressed"), nrm_filename(1));
}

// The NRM-inverse file of matrix 1 with the lower-triangle elements el of
// an inverse of order n: a header giving count elements, the diagonal, one
// record (column, row, value) per element, with four more bytes (a longer
// record) in those of index longer.
template <class E>
void nrm_file(int32_t n, const std::vector<E>& el, int32_t count, int64_t longer = -1) {
  RecWriter w(nrm_filename(1));
  w.put(n, int32_t{1}, n, false, int64_t{0});
  w.put(count, 0.0, 0.0);
  w.put(std::vector<double>(static_cast<size_t>(n), 1.0));
  for (size_t k = 0; k < el.size(); ++k) {
    if (static_cast<int64_t>(k) == longer) w.put(el[k].col, el[k].row, el[k].v, int32_t{7});
    else w.put(el[k].col, el[k].row, el[k].v);
  }
  w.close();
}

// The planned blocks read from the file: A (x) Sigma^-1 for a sound file (a
// longer record read as the shorter one), and each fault stopping the run
// with the message of the reader of one element at a time.
TEST_F(RelPartTest, PlannedBlocksFromTheNrmFileAndItsFaults) {
  const auto el = lower(Ainv);
  const int32_t ne = static_cast<int32_t>(el.size());
  auto outside = el;
  outside.push_back({5, 1, 0.25});
  auto cut = el;
  cut.pop_back();
  struct Case {
    const char* name;
    std::vector<elem> elements;
    int32_t count;
    int64_t longer;
    bool truncate;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"sound", el, ne, -1, false, nullptr},
      {"a longer record", el, ne, 2, false, nullptr},
      {"a level outside the effect", outside, ne + 1, -1, false, " outside 1 .."},
      {"one element missing", cut, ne, -1, false, "elements; its header gives"},
      {"one element too many", el, ne - 1, -1, false, "the file holds more elements than the"},
      {"a record cut short", el, ne, -1, true, "runs past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_screen();
    effects({{"NRM", 2, 4, S2}});
    nrm_file(4, c.elements, c.count, c.longer);
    if (c.truncate) std::filesystem::resize_file(nrm_filename(1), std::filesystem::file_size(nrm_filename(1)) - 5);
    full_pattern(sparse, numbers.nsrow);
    sparse.keep_plans = true;
    if (c.msg) {
      EXPECT_STOP(run("compressed", true), c.msg);
      EXPECT_TRUE(sparse.plans.empty());
      continue;
    }
    run("compressed", true);
    EXPECT_EQ(sparse.plans.size(), 1u);
    add_hand(1, Ainv);
    expect_hand();
  }
}

TEST_F(RelPartTest, GeneralInverseWithADenseBlock) {
  // levels 2 and 4 in the dense block beside the binary file
  const Dense G = {{2.0, 0.0, -0.5, 0.0}, {0.0, 3.0, 0.0, 0.8}, {-0.5, 0.0, 2.0, 0.0}, {0.0, 0.8, 0.0, 4.0}};
  for (const std::string how : {"LOWER", "UPPER"})
    for (const auto& storage : storages) {
      SCOPED_TRACE(how + " " + storage);
      effects({{"GIN", 2, 4, S2}});
      {
        RecWriter w("eff1.BIN");
        w.put(0.5);
        w.put(int32_t{1}, int32_t{1}, G(1, 1));
        w.put(int32_t{1}, int32_t{3}, G(3, 1));
        w.put(int32_t{3}, int32_t{3}, G(3, 3));
        w.close();
        RecWriter b("eff1.BIN22");
        b.put(Chars{how, 5}, int32_t{1});
        b.put(int32_t{2});
        b.put(std::vector<int32_t>{2, 4});
        if (how == "LOWER") {
          b.put(std::vector<double>{G(2, 2)});
          b.put(std::vector<double>{G(4, 2), G(4, 4)});
        } else {
          b.put(std::vector<double>{G(2, 2), G(2, 4)});
          b.put(std::vector<double>{G(4, 4)});
        }
        b.close();
      }
      geninverse.nnginv.alloc(1);
      geninverse.nnginv(1) = 6;
      run(storage);
      add_hand(1, G);
      expect_hand();
    }
  // a count that differs from the one found when the inverse was checked
  geninverse.nnginv(1) = 7;
  EXPECT_STOP(run("compressed"), "when it was checked it held");
}

TEST_F(RelPartTest, GeneralInverseLevelOutsideTheEffectStops) {
  effects({{"GIN", 1, 3, {{1.0}}}});
  std::ofstream("eff1.gin") << "0.0\n1 1 2.0\n2 4 0.5\n";
  EXPECT_STOP(run("compressed"), ff(": levels", 4, 2, " outside 1 ..", 3).substr(1));
}

TEST_F(RelPartTest, HInverseAddOnInCoreAndFromItsFile) {
  // animals 1..4: 1 not genotyped, 2 and 3 genotyped, 4 a phantom group
  const Dense H22 = {{0.7, 0.0, 0.0}, {-0.2, 0.9, 0.0}, {0.1, 0.3, 0.6}};  // by block position
  for (bool incore : {true, false})
    for (const auto& storage : {"compressed"}) {
      SCOPED_TRACE(incore ? "in core" : "from file");
      effects({{"HIN", 2, 4, S2}});
      geninverse.nrmcore(1) = true;
      nrm_incore(1, Ainv);
      auto& ss = singlestep;
      ss.nanim22 = 3;
      ss.itvec.alloc(4);
      ss.ieqkk.alloc(4);
      ss.jeqkk.alloc(3);
      const int32_t type[] = {1, 2, 2, 9};
      for (int32_t a = 1; a <= 4; ++a) {
        ss.itvec(a) = type[a - 1];
        ss.ieqkk(a) = a - 1;
      }
      ss.jeqkk(1) = 2;
      ss.jeqkk(2) = 3;  // position 3 is the group's: no animal number of its own
      ss.h22_incore = incore;
      if (incore) {
        ss.h22add.alloc(3, 3);
        for (int32_t g = 1; g <= 3; ++g)
          for (int32_t h = 1; h <= g; ++h) ss.h22add(g, h) = H22(g, h);
      } else {
        RecWriter w(rtrim(filenames.h22addfile));
        for (int32_t g = 1; g <= 3; ++g)
          for (int32_t h = 1; h <= g; ++h) w.put(g + 1, h + 1, H22(g, h));
        w.close();
      }
      run(storage);
      Dense H = Ainv;
      for (int g = 1; g <= 3; ++g)
        for (int h = 1; h <= g; ++h) {
          H(g + 1, h + 1) += H22(g, h);
          if (g != h) H(h + 1, g + 1) += H22(g, h);
        }
      add_hand(1, H);
      expect_hand();
    }
  // a record cut to 12 bytes
  effects({{"HIN", 2, 4, S2}});
  geninverse.nrmcore(1) = true;
  nrm_incore(1, Ainv);
  {
    RecWriter w(rtrim(filenames.h22addfile));
    w.put(int32_t{2}, int32_t{2}, 0.5);
    w.put(int32_t{3}, int32_t{2}, 0.5f);
    w.close();
  }
  EXPECT_STOP(run("compressed"), "12 bytes - an element takes 16");
}

TEST_F(RelPartTest, PenalisedSplineCoefficients) {
  // spline 3 ("DD2") of covariable 1, fitted for traits 1 and 2: their
  // coefficients 1..3 at equations 2.. and 6..
  const Dense K = {{1.0, -2.0, 1.0}, {-2.0, 4.0, -2.0}, {1.0, -2.0, 1.0}};
  effects({{"XXX", 2, 1, S2}});
  spline_three(K);
  equations({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_TRUE(std::filesystem::exists("bsplcovarDD203.bin"));
  run("compressed");
  for (int l1 = 1; l1 <= 3; ++l1)
    for (int l2 = 1; l2 <= 3; ++l2)
      for (int n = 1; n <= 2; ++n)
        for (int p = 1; p <= 2; ++p) hand(4 * n - 3 + l1, 4 * p - 3 + l2) += K(l1, l2) * S2(n, p);
  expect_hand();
  EXPECT_EQ(randomvars.detl(1), 1.75);
  // not in dense storage; a short record stops
  EXPECT_STOP(run("dpotrf"), "DensePEDS: invalid covariance structure option XXX");
  blockstore_t st = dense_store(densemme, numbers.nsrow);
  Mat<double> S(2, 2);
  Mat<logical> L(2, 2);
  EXPECT_STOP(add_block_cov(1, 1, 3, 1.0, S, L, st), "work in progress");
  {
    RecWriter w;
    open_semip88(w, 3);
    w.put(1.75);
    w.put(int32_t{1}, int32_t{1}, 1.0);
    w.put(int32_t{1}, int32_t{2});
    w.close();
  }
  EXPECT_STOP(run("compressed"), " 8 bytes - an element takes 16");
}

TEST_F(RelPartTest, ColumnCacheFindsWhatTheSearchFinds) {
  // a pattern of about a third of the lower triangle, looked up in runs
  // along columns and rows and at random
  const int32_t n = 60;
  std::set<entry> pat;
  uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int32_t c = 1; c <= n; ++c)
    for (int32_t r = c + 1; r <= n; ++r)
      if (next() % 3 == 0) pat.insert({r, c});
  factor_t f;
  pattern_of(f, n, pat);
  blockstore_t st = compressed_store(f);
  for (int32_t k = 0; k < 20000; ++k) {
    // runs of 20 look-ups in one column, either order of the two numbers,
    // then 20 anywhere
    const int32_t col = 1 + (k / 40) % (n - 1);
    int32_t i = 1 + static_cast<int32_t>(next() % n), j = 1 + static_cast<int32_t>(next() % n);
    if (k % 40 < 20) {
      i = col + 1 + static_cast<int32_t>(next() % (n - col));
      j = col;
      if (k % 2) std::swap(i, j);
    }
    if (i == j) continue;
    const int64_t want = factor_pos(f, i, j);
    ASSERT_EQ(store_pos(st, i, j), want) << i << "," << j;
    ASSERT_EQ(want != 0, pat.count({std::max(i, j), std::min(i, j)}) == 1);
  }
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

TEST_F(RelPartTest, TeamOfThreadsAddsAsOneThreadDoes) {
  // an inverse of more elements than one batch holds, two coefficients per
  // level: the same values at 1, 3 and 4 threads, and those formed by hand
  const int32_t nlev = 480;
  const Dense A = random_inverse(nlev, 12345, 7);
  std::vector<std::vector<double>> dia, off;
  for (const int threads : {1, 3, 4}) {
    SCOPED_TRACE(threads);
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    effects({{"NRM", 2, nlev, S2}});
    geninverse.nrmcore(1) = true;
    nrm_incore(1, A);
    run("compressed");
    omp_set_num_threads(before);
    dia.emplace_back(sparse.dia.begin(), sparse.dia.end());
    off.emplace_back(sparse.xspars.begin(), sparse.xspars.end());
    if (threads == 1) {
      add_hand(1, A);
      expect_hand();
    }
  }
  EXPECT_EQ(dia[0], dia[1]);
  EXPECT_EQ(dia[0], dia[2]);
  EXPECT_EQ(off[0], off[1]);
  EXPECT_EQ(off[0], off[2]);
}

TEST_F(RelPartTest, PlannedBlocksAddAsTheTeamDoes) {
  // the blocks from a plan kept on the pattern: its first call and a later
  // one, with the plan recorded at 1, 2, 3 and 8 threads, equal the team's
  // sums bit for bit, and the traces from the plan are the same bytes at
  // every thread count and those of the blocks the team adds per
  // coefficient; a diagonal model with a zero coefficient, and a source
  // that repeats elements (its entries share targets: added in the order
  // of the source)
  const int32_t nlev = 300;
  const Dense A = random_inverse(nlev, 4711, 3);
  struct Case {
    const char* name;
    Dense sinv;
    bool diagonal, repeats;
  };
  const Dense Sd = {{2.0, 0.0}, {0.0, 0.0}};
  const std::vector<Case> cases = {
      {"two coefficients", S2, false, false}, {"diagonal", Sd, true, false}, {"repeated elements", S2, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = [&] { planned_source(A, c.sinv, c.diagonal, c.repeats); };
    const auto values = [] { return stored_values(); };
    source();
    sparse.keep_plans = false;
    run("compressed");
    const auto team = values();
    if (!c.repeats) {
      add_hand(1, A);
      expect_hand();
    }
    // the traces against a partner Z of the blocks of each coefficient
    // alone, as the team adds them: sum Z_ii a_ii + 2 sum Z_ij a_ij
    const auto partner = [] { random_partner(); };
    partner();
    Dense by_team(2);
    for (int32_t t = 1; t <= 2 && !c.diagonal; ++t)
      for (int32_t r = 1; r <= 2; ++r) {
        Mat<double> M(2, 2);
        Mat<logical> L(2, 2);
        M(r, t) = 1.0;
        L(r, t) = true;
        sparse.dia.fill(0.0);
        sparse.xspars.fill(0.0);
        blockstore_t st = compressed_store(sparse);
        add_nrm_blocks(1, analysis_relsources(), M, L, st);
        for (int32_t i = 1; i <= numbers.nsrow; ++i) by_team(r, t) += sparse.fdia(i) * sparse.dia(i);
        for (int64_t p = 1; p <= sparse.maxlnz; ++p) by_team(r, t) += 2 * sparse.foff(p) * sparse.xspars(p);
      }
    std::vector<double> traces;
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(threads);
      source();
      full_pattern(sparse, numbers.nsrow);  // a new pattern: no plan
      sparse.keep_plans = true;
      const int before = omp_get_max_threads();
      omp_set_num_threads(threads);
      for (int call = 1; call <= 2; ++call) {
        run("compressed", true);
        EXPECT_TRUE(values() == team) << "call " << call;
      }
      Mat<double> S(2, 2);
      partner();
      ASSERT_TRUE(nrm_block_traces(1, analysis_relsources(), sparse, S));
      omp_set_num_threads(before);
      ASSERT_EQ(sparse.plans.size(), 1u);
      EXPECT_EQ(sparse.plans[0].disjoint, !c.repeats);
      if (traces.empty()) traces.assign(S.begin(), S.end());
      EXPECT_EQ(std::memcmp(traces.data(), S.data(), traces.size() * sizeof(double)), 0);
      for (int32_t t = 1; t <= 2 && !c.diagonal; ++t)
        for (int32_t r = 1; r <= 2; ++r)
          EXPECT_NEAR(S(r, t), by_team(r, t), 1e-12 * (1 + std::fabs(by_team(r, t)))) << r << "," << t;
    }
  }
  // an element outside the pattern still stops the run, naming it
  effects({{"NRM", 2, 4, S2}});
  geninverse.nrmcore(1) = true;
  nrm_incore(1, Ainv);
  full_pattern(sparse, numbers.nsrow, {{eq(1, 4, 1), eq(1, 1, 1)}});
  sparse.keep_plans = true;
  EXPECT_STOP(run("compressed", true), "***** ERROR : cannot locate element in compressed array");
  EXPECT_TRUE(sparse.plans.empty());
}


// The relationship blocks many times at 2, 4, 8 and 15 threads: the team's
// batches (each thread adding into the columns of its share), the plan
// recorded by the threads in ranges and bucketed, the plan itself, its
// entries added and its traces, for an inverse of 13000 elements with and
// without elements that share targets. A missed wait shows only in some runs; every run
// must give the bytes of one thread.
using RelPartStress = RelPartTest;

TEST_F(RelPartStress, EveryRunGivesTheBlocksAndTracesOfOneThread) {
  const Dense A = random_inverse(300, 4711, 3);
  for (const bool repeats : {false, true}) {
    SCOPED_TRACE(repeats ? "repeated elements" : "distinct elements");
    const int before = omp_get_max_threads();
    const auto blocks = [&](int threads, bool planned) {
      planned_source(A, S2, false, repeats);
      full_pattern(sparse, numbers.nsrow);  // a new pattern: no plan
      sparse.keep_plans = planned;
      omp_set_num_threads(threads);
      std::vector<double> out;
      for (int call = 1; call <= (planned ? 2 : 1); ++call) {
        run("compressed", true);
        const auto v = stored_values();
        out.insert(out.end(), v.first.begin(), v.first.end());
        out.insert(out.end(), v.second.begin(), v.second.end());
      }
      if (planned) {
        Mat<double> S(2, 2);
        random_partner();
        EXPECT_TRUE(nrm_block_traces(1, analysis_relsources(), sparse, S));
        out.insert(out.end(), S.begin(), S.end());
        // the plan itself: its entries in their order
        const scatter_plan_t& plan = sparse.plans.at(0);
        for (const int64_t x : plan.target) out.push_back(static_cast<double>(x));
        out.insert(out.end(), plan.value.begin(), plan.value.end());
        for (const uint16_t x : plan.coef) out.push_back(x);
      }
      omp_set_num_threads(before);
      return out;
    };
    for (const bool planned : {false, true}) {
      const std::vector<double> one = blocks(1, planned);
      int differ = 0;
      for (const int threads : {2, 4, 8, 15})
        for (int r = 0; r < 3; ++r) {
          const std::vector<double> x = blocks(threads, planned);
          differ += x.size() != one.size() || std::memcmp(x.data(), one.data(), one.size() * sizeof(double)) != 0;
        }
      EXPECT_EQ(differ, 0) << (planned ? "planned" : "team") << ": runs unlike one thread";
    }
  }
}

// The elements of an NRM-inverse file of 74000 elements read by teams of 2,
// 4, 8 and 15 threads, three times each: those of the reader of one element
// at a time, in its order, byte for byte; and the planned blocks from the
// file those of one thread.
TEST_F(RelPartStress, NrmFileReadByTheTeamGivesTheElementsInTheirOrder) {
  const Dense A = random_inverse(700, 99, 3);
  const auto el = lower(A);
  effects({{"NRM", 2, 700, S2}});
  nrm_file(700, el, static_cast<int32_t>(el.size()));
  std::vector<level_element> one;
  nrm44(1, analysis_relsources(), [&](int32_t l1, int32_t l2, double v) { one.push_back({l1, l2, v}); });
  ASSERT_EQ(one.size(), el.size());
  EXPECT_EQ(one[1].l1, el[1].row);
  EXPECT_EQ(one[1].l2, el[1].col);
  const int before = omp_get_max_threads();
  const auto blocks = [&](int threads) {
    full_pattern(sparse, numbers.nsrow);
    sparse.keep_plans = true;
    omp_set_num_threads(threads);
    run("compressed", true);
    omp_set_num_threads(before);
    const auto v = stored_values();
    std::vector<double> out(v.first);
    out.insert(out.end(), v.second.begin(), v.second.end());
    return out;
  };
  const std::vector<double> blocks1 = blocks(1);
  int differ = 0, blocks_differ = 0;
  for (const int threads : {1, 2, 4, 8, 15})
    for (int r = 0; r < 3; ++r) {
      omp_set_num_threads(threads);
      const level_elements got = nrm44_elements(1, analysis_relsources());
      omp_set_num_threads(before);
      differ += got.size() != static_cast<int64_t>(one.size()) ||
                std::memcmp(got.data(), one.data(), one.size() * sizeof(level_element)) != 0;
      if (threads == 1) continue;
      const std::vector<double> x = blocks(threads);
      blocks_differ += x.size() != blocks1.size() ||
                       std::memcmp(x.data(), blocks1.data(), blocks1.size() * sizeof(double)) != 0;
    }
  EXPECT_EQ(differ, 0) << "reads unlike the reader of one element at a time";
  EXPECT_EQ(blocks_differ, 0) << "planned blocks unlike one thread";
}

}  // namespace
}  // namespace tvn::test
