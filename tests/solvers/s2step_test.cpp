// Single-step BLUP by iteration on data: the settings check, the thread
// count and the equation map; the pedigree sweeps against A^-1 built
// explicitly; the matrix-free product and the PCG solutions against the
// dense coefficient matrix of the iterative BLUP run of the same model
// plus the genomic block (H^-1 = A^-1 + [0 0; 0 Delta], or with
// trait-specific lambda Cov(u2)^-1 = (Sg (x) G22 + Sp (x) A22)^-1); the
// readers of "VarGenRPG.dat", the dense files and the add-on file.
#include <omp.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <vector>

#include "common/canon_lambda.h"
#include "common/hhinverse.h"
#include "common/levels.h"
#include "common/model.h"
#include "common/mudmap.h"
#include "common/parallels.h"
#include "common/pedigreelist.h"
#include "common/px_lnklst.h"
#include "common/randomvars.h"
#include "common/recfile.h"
#include "common/records.h"
#include "common/runoptions.h"
#include "common/sparse.h"
#include "common/units.h"
#include "solvers/solvit_fixture.h"

namespace tvn::test {
namespace {

// ------------------------------------------------------------ the models

struct s2_case {
  const char* what;
  int nq = 1;
  bool cov = false;       // a covariable
  bool mvlambda = false;  // trait-specific lambda
  bool missing = false;   // traits missing on some animals
};

constexpr int kAnimals = 40, kId0 = 100;
const std::vector<int> kGeno = {3, 6, 14, 17, 22, 25, 31, 33, 36, 39};  // running numbers

struct pedigree {
  std::vector<int> sire, dam;  // running numbers, 0 unknown
};

pedigree make_pedigree() {
  std::mt19937 g(21u);
  pedigree p;
  p.sire.assign(kAnimals + 1, 0);
  p.dam.assign(kAnimals + 1, 0);
  for (int a = 9; a <= kAnimals; ++a) {
    // sires odd, dams even, both born before
    const int m = a > 20 ? 9 : 4;
    p.sire[a] = 1 + 2 * static_cast<int>(g() % m);
    p.dam[a] = a % 5 == 0 ? 0 : 2 + 2 * static_cast<int>(g() % m);
    if (p.sire[a] >= a) p.sire[a] = 0;
    if (p.dam[a] >= a) p.dam[a] = 0;
  }
  return p;
}

// The numerator relationship matrix by the tabular method.
Dense tabular(const pedigree& p) {
  Dense A(kAnimals);
  for (int i = 1; i <= kAnimals; ++i) {
    const int s = p.sire[i], d = p.dam[i];
    for (int j = 1; j < i; ++j) {
      const double v = 0.5 * ((s ? A(j, s) : 0.0) + (d ? A(j, d) : 0.0));
      A(i, j) = A(j, i) = v;
    }
    A(i, i) = 1.0 + (s && d ? 0.5 * A(s, d) : 0.0);
  }
  return A;
}

int geno_no(int a) {
  for (size_t i = 0; i < kGeno.size(); ++i)
    if (kGeno[i] == a) return static_cast<int>(i) + 1;
  return 0;
}

// Delta among the genotyped animals: positive definite, full.
Dense make_delta() {
  const int n = static_cast<int>(kGeno.size());
  std::mt19937 g(4u);
  std::normal_distribution<double> e(0, 1);
  std::vector<double> u(n), v(n);
  for (auto& x : u) x = e(g);
  for (auto& x : v) x = e(g);
  Dense D(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) D(i, j) = 0.15 * u[i - 1] * u[j - 1] + 0.1 * v[i - 1] * v[j - 1] + (i == j ? 0.3 : 0.0);
  return D;
}

// The genomic and polygenic matrices among traits (their sum the
// parameter-file matrix of the animal effect) and G22.
Dense sg_of(int nq) {
  Dense s(nq);
  for (int i = 1; i <= nq; ++i)
    for (int j = 1; j <= nq; ++j) s(i, j) = i == j ? 6.0 + i : 1.5;
  return s;
}
Dense sp_of(int nq) {
  Dense s(nq);
  for (int i = 1; i <= nq; ++i)
    for (int j = 1; j <= nq; ++j) s(i, j) = i == j ? 2.0 + 3.0 * i : 0.5;
  return s;
}
Dense g22_of(const Dense& A) {
  const int n = static_cast<int>(kGeno.size());
  const Dense D = make_delta();
  Dense G(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) G(i, j) = 0.8 * A(kGeno[i - 1], kGeno[j - 1]) + 0.2 * D(i, j);
  return G;
}

std::string half_text(const Dense& m) {
  std::ostringstream s;
  s.precision(17);
  for (int i = 1; i <= m.rows(); ++i) {
    for (int j = i; j <= m.rows(); ++j) s << " " << m(i, j);
    s << "\n";
  }
  return s.str();
}

// Text lines (i, j, value, code, code) of the lower triangle of m.
std::string x22_text(const Dense& m, bool upper) {
  std::ostringstream s;
  s.precision(17);
  for (int i = 1; i <= m.rows(); ++i)
    for (int j = 1; j <= i; ++j)
      if (upper) s << j << " " << i << " " << m(i, j) << " " << kId0 + kGeno[j - 1] << " " << kId0 + kGeno[i - 1] << "\n";
      else s << i << " " << j << " " << m(i, j) << " " << kId0 + kGeno[i - 1] << " " << kId0 + kGeno[j - 1] << "\n";
  return s.str();
}

model_files s2_model(const s2_case& c) {
  const pedigree p = make_pedigree();
  std::ostringstream ped, d;
  for (int a = 1; a <= kAnimals; ++a)
    ped << kId0 + a << " " << (p.sire[a] ? kId0 + p.sire[a] : 0) << " " << (p.dam[a] ? kId0 + p.dam[a] : 0) << " "
        << (geno_no(a) ? 2 : 1) << "\n";
  std::mt19937 g(9u);
  std::normal_distribution<double> e(0, 3);
  d.precision(6);
  for (int a = 5; a <= kAnimals; ++a) {
    const int herd = 1 + a % 4, age = 20 + static_cast<int>(g() % 11);
    for (int t = 1; t <= c.nq; ++t) {
      if (c.missing && t > 1 && (a + t) % 4 == 0) continue;
      const double y = 10.0 * t + e(g) + (c.cov ? 0.2 * age : 0.0) + herd;
      if (c.nq > 1) d << t << " ";
      d << std::fixed << y << " " << kId0 + a << " " << herd << " " << age << "\n";
    }
  }
  std::ostringstream par;
  if (c.nq == 1) par << "ANALYSIS UNI\n";
  else par << "ANALYSIS MUV " << c.nq << "\n";
  par << "PEDS ped.dat\nDATA data.dat\n";
  if (c.nq == 1) par << "  y1\n  animal\n  herd 4\n  age\n";
  for (int t = 1; c.nq > 1 && t <= c.nq; ++t)
    par << "  TR" << t << " trait\n  TR" << t << " y" << t << "\n  TR" << t << " animal\n  TR" << t << " herd 4\n  TR" << t
        << " age\n";
  par << "END\nMODEL\n  FIX herd\n";
  if (c.cov) par << "  COV age(1,POL)\n";
  par << "  RAN animal NRM\n";
  if (c.nq == 1) par << "  TR y1\n";
  for (int t = 1; c.nq > 1 && t <= c.nq; ++t) par << "  TR y" << t << " " << t << " -9\n";
  par << "END\nVAR residual " << c.nq << "\n";
  Dense R(c.nq);
  for (int i = 1; i <= c.nq; ++i)
    for (int j = 1; j <= c.nq; ++j) R(i, j) = i == j ? 20.0 + 2 * i : 4.0;
  par << half_text(R) << "VAR animal " << c.nq << "\n" << half_text(sg_of(c.nq) + sp_of(c.nq));
  par << "SPECIAL\n  S2STEP GENOMIC animal\n";
  if (c.mvlambda) par << "  S2STEP MVLAMBDA\n";
  par << "END\n";
  model_files f{{"tavrin.par", par.str()}, {"data.dat", d.str()}, {"ped.dat", ped.str()}};
  if (c.mvlambda) {
    const Dense A = tabular(p);
    const int n = static_cast<int>(kGeno.size());
    Dense A22(n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) A22(i, j) = A(kGeno[i - 1], kGeno[j - 1]);
    f["A22.dat"] = x22_text(A22, false);
    f["A22Inv.dat"] = x22_text(spd_inverse(A22), true);
    f["GRMmod.dat"] = x22_text(g22_of(A), false);
    f["VarGenRPG.dat"] = "# genomic, then polygenic\nVAR GENO " + std::to_string(c.nq) + "\n" + half_text(sg_of(c.nq)) +
                         "VAR POLY " + std::to_string(c.nq) + "\n" + half_text(sp_of(c.nq));
  }
  return f;
}

// The add-on file: the log determinant, then (ID, ID, value) of the upper
// triangle of Delta; swapped: every other pair larger-first.
void write_delta(const std::filesystem::path& dir, const Dense& D, bool swapped = false, int extra_id = 0) {
  RecWriter w((dir / "Hinverse-Delta.BIN").string(), RecWriter::Mode::whole);
  w.put(0.0);
  int k = 0;
  for (int i = 1; i <= D.rows(); ++i)
    for (int j = i; j <= D.rows(); ++j) {
      int32_t a = kId0 + kGeno[i - 1], b = kId0 + kGeno[j - 1];
      if (swapped && (k++ % 2 == 1)) std::swap(a, b);
      w.put(a, b, D(i, j));
    }
  if (extra_id) w.put(int32_t{extra_id}, int32_t{kId0 + kGeno[0]}, 0.5);
  w.close();
}

// ------------------------------------------------------------ the fixture

class S2Step : public SolvitTest {
 protected:
  // The coefficient matrix and right-hand side of the iterative BLUP run of
  // the model (animal effect "NRM" alone), plus the genomic block, in the
  // numbering before the map of the genotyped animals.
  void reference(const s2_case& c) {
    reset_records();
    unit_close_all();
    prepare(s2_model(c), {"--solvit12", "--threads1"});
    assemble();
    n = n_;
    W = dense_of(store_, n);
    b.assign(static_cast<size_t>(n) + 1, 0.0);
    for (int i = 1; i <= n; ++i) b[static_cast<size_t>(i)] = store_.zrhs(i);
    const int k = 1, q = model.krfit(k), rs = mudmap.rn_start(k), ng = static_cast<int>(kGeno.size());
    Dense S(q);
    for (int i = 1; i <= q; ++i)
      for (int j = 1; j <= q; ++j) S(i, j) = randomvars.sigs(i, j, k);
    const auto eq = [&](int a, int t) { return rs + q * (a - 1) + t; };
    if (!c.mvlambda) {
      const Dense D = make_delta();
      for (int g = 1; g <= ng; ++g)
        for (int h = 1; h <= ng; ++h)
          for (int t = 1; t <= q; ++t)
            for (int u = 1; u <= q; ++u) W(eq(kGeno[g - 1], t), eq(kGeno[h - 1], u)) += S(t, u) * D(g, h);
      return;
    }
    const Dense A = tabular(make_pedigree());
    Dense A22(ng);
    for (int i = 1; i <= ng; ++i)
      for (int j = 1; j <= ng; ++j) A22(i, j) = A(kGeno[i - 1], kGeno[j - 1]);
    const Dense G = g22_of(A), Sg = sg_of(q), Sp = sp_of(q), A22i = spd_inverse(A22);
    Dense C(ng * q);
    for (int g = 1; g <= ng; ++g)
      for (int h = 1; h <= ng; ++h)
        for (int t = 1; t <= q; ++t)
          for (int u = 1; u <= q; ++u) C((g - 1) * q + t, (h - 1) * q + u) = Sg(t, u) * G(g, h) + Sp(t, u) * A22(g, h);
    const Dense Ci = spd_inverse(C);
    for (int g = 1; g <= ng; ++g)
      for (int h = 1; h <= ng; ++h)
        for (int t = 1; t <= q; ++t)
          for (int u = 1; u <= q; ++u)
            W(eq(kGeno[g - 1], t), eq(kGeno[h - 1], u)) += Ci((g - 1) * q + t, (h - 1) * q + u) - S(t, u) * A22i(g, h);
  }
  // The run of "--s2step" on the same files up to the stored pieces.
  void s2_prepare(const s2_case& c, bool swapped = false) {
    reset_records();
    unit_close_all();
    s2step_product_reset();
    for (const auto& [name, text] : s2_model(c)) write_file(dir() / name, text);
    if (!c.mvlambda) write_delta(dir(), make_delta(), swapped);
    command_args = {"--s2step", "--threads1"};
    start_clocks();
    runoptions();
    command_args.clear();
    options.batchrun = true;
    set_up_to_inverses();
    s2step_prepare();
    ASSERT_EQ(mmequations.neqns, n);
  }
  // The dense solution of the reference equations.
  std::vector<double> dense_solution() const {
    const Dense Wi = spd_inverse(W);
    std::vector<double> x(static_cast<size_t>(n) + 1, 0.0);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) x[static_cast<size_t>(i)] += Wi(i, j) * b[static_cast<size_t>(j)];
    return x;
  }
  // Runs f; a stop fails the test with the screen.
  template <class F>
  bool guarded(F&& f) {
    try {
      f();
      return true;
    } catch (const tavrin_exit&) {
      ADD_FAILURE() << screen_text();
      return false;
    }
  }
  int n = 0;
  Dense W;
  std::vector<double> b;
};

const std::vector<s2_case> kCases = {
    {"one trait", 1, false, false, false},
    {"one trait with a covariable", 1, true, false, false},
    {"two traits, missing traits, a covariable", 2, true, false, true},
    {"three traits with missing traits", 3, false, false, true},
    {"trait-specific lambda, one trait", 1, false, true, false},
    {"trait-specific lambda, two traits with a covariable", 2, true, true, true},
};

TEST_F(S2Step, ProductEqualsTheDenseMatrixTimesX) {
  for (const s2_case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (!guarded([&] {
          reference(c);
          s2_prepare(c);
        }))
      continue;
    const auto& m = orders.ieqnew;
    // the stored diagonals are those of W
    for (int i = 1; i <= n; ++i) {
      const int e = m(i);
      if (e <= numbers.lim1) EXPECT_NEAR(sparse.xhx(e, e), W(i, i), 1e-9 * std::fabs(W(i, i))) << i;
      else EXPECT_NEAR(px_lnklst.zdia(e) + singlestep.ztemp(e), W(i, i), 1e-9 * std::fabs(W(i, i))) << i;
    }
    EXPECT_NEAR(sparse.xrhs(m(n)), b[static_cast<size_t>(n)], 1e-9 * (1 + std::fabs(b[static_cast<size_t>(n)])));
    solveits.diainv.alloc(n);
    get_s2precond(n);
    std::vector<double> fac(sparse.xhx.begin(), sparse.xhx.end());
    std::mt19937 g(5u);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    for (auto& v : x) v = u(g);
    s2mult_zhz(n, x.data(), y.data());
    double err = 0, big = 0;
    for (int i = 1; i <= n; ++i) {
      double want = 0;
      for (int j = 1; j <= n; ++j) want += W(i, j) * x[static_cast<size_t>(m(j) - 1)];
      err = std::max(err, std::fabs(y[static_cast<size_t>(m(i) - 1)] - want));
      big = std::max(big, std::fabs(want));
    }
    EXPECT_LT(err / big, 1e-12);
    // the factors are left as they were; 8 threads give the same bits
    EXPECT_EQ(fac, std::vector<double>(sparse.xhx.begin(), sparse.xhx.end()));
    std::vector<double> y8(static_cast<size_t>(n));
    apply_threads(8);
    s2mult_zhz(n, x.data(), y8.data());
    apply_threads(1);
    EXPECT_EQ(0, std::memcmp(y.data(), y8.data(), y.size() * sizeof(double)));
  }
}

TEST_F(S2Step, SolutionsEqualADenseSolve) {
  for (const s2_case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<double> want;
    if (!guarded([&] {
          reference(c);
          want = dense_solution();
          s2_prepare(c);
        }))
      continue;
    solveits.c_conver = 1e-14;
    solveits.d_conver = 1e-30;
    try {
      s2step_pcg(n);
    } catch (const tavrin_exit&) {
      FAIL() << screen_text();
    }
    EXPECT_TRUE(solveits.converged);
    std::vector<double> x(static_cast<size_t>(n) + 1, 0.0);
    for (int i = 1; i <= n; ++i) x[static_cast<size_t>(i)] = solutions.solns(orders.ieqnew(i));
    EXPECT_LT(relative_error(x, want), 1e-8);
  }
}

}  // namespace
}  // namespace tvn::test
