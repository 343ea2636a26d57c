// Single-step BLUP by iteration on data: the settings check, the thread
// count and the equation map; the pedigree sweeps against A^-1 built
// explicitly; the matrix-free product and the PCG solutions against the
// dense coefficient matrix of the iterative BLUP run of the same model
// plus the genomic block (H^-1 = A^-1 + [0 0; 0 Delta], or with
// trait-specific lambda Cov(u2)^-1 = (Sg (x) G22 + Sp (x) A22)^-1); the
// readers of "VarGenRPG.dat", the dense files and the add-on file.
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <vector>

#include "common/canon_lambda.h"
#include "common/geneticgroups.h"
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
#include "relinv/relinv.h"
#include "s2step/s2step.h"
#include "support/solvit_fixture.h"

namespace tvn::test {
namespace {

// ------------------------------------------------------------ the models

struct s2_case {
  // The case tables fill this struct by position, so a new field belongs at the end: one put in
  // the middle would shift the values of the rows already written. Rows that stop early take the
  // defaults below.
  const char* what;
  // One trait writes an "ANALYSIS UNI" parameter file, and two or more write "ANALYSIS MUV" with a
  // trait number in front of each data record.
  int nq = 1;
  bool cov = false;       // a covariable
  bool mvlambda = false;  // trait-specific lambda
  bool missing = false;   // traits missing on some animals
  // A positive value also drops the residual covariances, so the residual matrix is diagonal. At 0
  // the variances are 20 + 2i with covariances of 4.
  double resvar = 0;      // residual variances (0: about 20)
  bool nogeno = false;    // no animal typed as genotyped
  bool groups = false;    // explicit genetic groups (three)
  int pcrank = 0;         // principal components of the animal effect
  // When positive, Sp is proportional to Sg, so trait-specific lambda reduces to one common lambda
  // and the plain path can reproduce the solutions.
  double spc = 0;         // Sp = spc Sg (0: sp_of)
  bool apy = false;       // APY core animals (type 3), Delta in APY parts
  // Omega counts only together with apy in delta_of(), while s2_prepare() looks at omega alone, so
  // a case that sets omega has to set apy too.
  double omega = 0;       // with apy: the file holds G's APY inverse, omega A22^-1 left to the run
};

// Running numbers go from 1 to 40 and the files carry kId0 + number, that is 101 to 140. Arrays
// over animals have kAnimals + 1 elements, with slot 0 standing for an unknown parent.
constexpr int kAnimals = 40, kId0 = 100;
// The position in this list, counted from 1, is the row of the animal in Delta, G22 and A22.
// Animal 14 is row 3, for example. The log check of the whole run expects exactly ten genotyped
// animals.
const std::vector<int> kGeno = {3, 6, 14, 17, 22, 25, 31, 33, 36, 39};  // running numbers

// Both vectors are indexed by running number with element 0 unused, so sire[a] can be looked up
// without an offset.
struct pedigree {
  std::vector<int> sire, dam;  // running numbers, 0 unknown
};

// The fixed seed gives the same pedigree at each call. The reference matrices and the written
// files call this separately and agree for that reason alone.
pedigree make_pedigree() {
  std::mt19937 g(21u);
  pedigree p;
  p.sire.assign(kAnimals + 1, 0);
  p.dam.assign(kAnimals + 1, 0);
  for (int a = 9; a <= kAnimals; ++a) {
    // sires odd, dams even, both born before
    const int m = a > 20 ? 9 : 4;
    // Animals 1 to 8 stay founders. Up to animal 20 the sires come from 1, 3, 5, 7 and the dams
    // from 2, 4, 6, 8; later animals draw sires up to 17 and dams up to 18, which brings in
    // further generations and inbreeding.
    p.sire[a] = 1 + 2 * static_cast<int>(g() % m);
    // Each animal whose number divides by five has an unknown dam and uses no random draw for it,
    // so changing this condition changes the parents of the animals after it as well.
    p.dam[a] = a % 5 == 0 ? 0 : 2 + 2 * static_cast<int>(g() % m);
    // A parent must have a smaller number than its progeny: tabular() and the group proportions in
    // s2_model() fill their rows in ascending order and read the parents' rows as finished.
    if (p.sire[a] >= a) p.sire[a] = 0;
    if (p.dam[a] >= a) p.dam[a] = 0;
  }
  return p;
}

// The numerator relationship matrix by the tabular method.
Dense tabular(const pedigree& p) {
  // Rows are filled in ascending order. When row i is reached, the rows of both parents are
  // complete, because a parent's number is below i.
  Dense A(kAnimals);
  for (int i = 1; i <= kAnimals; ++i) {
    const int s = p.sire[i], d = p.dam[i];
    for (int j = 1; j < i; ++j) {
      // The relationship with an older animal j is the mean of j's relationships with the two
      // parents, and an unknown parent counts as zero. With one known parent s it is half of A(j,
      // s).
      const double v = 0.5 * ((s ? A(j, s) : 0.0) + (d ? A(j, d) : 0.0));
      A(i, j) = A(j, i) = v;
    }
    // The diagonal is one plus the inbreeding coefficient, half the relationship between the
    // parents. Parents that are full sibs from unrelated founders have A(s, d) = 0.5, giving 1.25.
    A(i, i) = 1.0 + (s && d ? 0.5 * A(s, d) : 0.0);
  }
  return A;
}

// The APY core animals of the APY cases (running numbers, among kGeno).
const std::vector<int> kCore = {6, 17, 31};
// Takes a running number, not a position among the genotyped animals, so callers go through kGeno
// first.
bool is_core(int a) { return std::find(kCore.begin(), kCore.end(), a) != kCore.end(); }

// Gives the row of animal a among the genotyped animals, counted from 1, or 0 when it is not
// genotyped, so the result also serves as a yes or no. geno_no(14) is 3 and geno_no(15) is 0.
int geno_no(int a) {
  for (size_t i = 0; i < kGeno.size(); ++i)
    if (kGeno[i] == a) return static_cast<int>(i) + 1;
  return 0;
}

// Delta among the genotyped animals: positive definite, full.
Dense make_delta() {
  // Two outer products with positive weights cannot lower an eigenvalue, and 0.3 on the diagonal
  // lifts them all to at least 0.3, hence positive definite. The seed is fixed, so the copy in the
  // file and the copy in the reference equations are the same numbers.
  const int n = static_cast<int>(kGeno.size());
  std::mt19937 g(4u);
  std::normal_distribution<double> e(0, 1);
  std::vector<double> u(n), v(n);
  for (auto& x : u) x = e(g);
  for (auto& x : v) x = e(g);
  Dense D(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j)
      D(i, j) = D(j, i) = 0.15 * u[i - 1] * u[j - 1] + 0.1 * v[i - 1] * v[j - 1] + (i == j ? 0.3 : 0.0);
  return D;
}

// The genomic and polygenic matrices among traits (their sum the
// parameter-file matrix of the animal effect) and G22.
Dense sg_of(int nq) {
  // The variances are 7, 8, 9 and the covariances 1.5.
  Dense s(nq);
  for (int i = 1; i <= nq; ++i)
    for (int j = 1; j <= nq; ++j) s(i, j) = i == j ? 6.0 + i : 1.5;
  return s;
}
Dense sp_of(int nq) {
  // The variances are 5, 8, 11 and the covariances 0.5. The ratios to sg_of() differ between
  // traits (5/7 against 8/8), so the canonical transformation has distinct eigenvalues to find.
  Dense s(nq);
  for (int i = 1; i <= nq; ++i)
    for (int j = 1; j <= nq; ++j) s(i, j) = i == j ? 2.0 + 3.0 * i : 0.5;
  return s;
}
Dense g22_of(const Dense& A) {
  // A mixture of 0.8 A22 and 0.2 Delta is positive definite because both parts are. A is indexed
  // by running number and D by genotyped position, hence the lookup through kGeno for A alone.
  const int n = static_cast<int>(kGeno.size());
  const Dense D = make_delta();
  Dense G(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) G(i, j) = G(j, i) = 0.8 * A(kGeno[i - 1], kGeno[j - 1]) + 0.2 * D(i, j);
  return G;
}

// The APY inverse of G22 (core kCore): Gcc^-1 + W M^-1 W', -W M^-1 and the
// diagonal M^-1, W = Gcc^-1 Gcn, m_j = g_jj - g_jc W_j.
Dense g_apy_inverse() {
  // Builds the inverse blockwise from the core animals and writes it back in the order of kGeno,
  // so it can be compared or combined element by element with A22 and Delta.
  const Dense G = g22_of(tabular(make_pedigree()));
  const int n = G.rows();
  std::vector<int> core, rest;
  // Splits positions, not running numbers. With kCore = 6, 17, 31 the core positions are 2, 4, 7
  // and the rest are 1, 3, 5, 6, 8, 9, 10.
  for (int g = 1; g <= n; ++g) (is_core(kGeno[g - 1]) ? core : rest).push_back(g);
  const int nc = static_cast<int>(core.size()), nn = static_cast<int>(rest.size());
  const Dense Gcc = Dense::of(nc, nc, [&](int i, int j) { return G(core[i - 1], core[j - 1]); });
  const Dense Gcn = Dense::of(nc, nn, [&](int i, int j) { return G(core[i - 1], rest[j - 1]); });
  const Dense Ci = spd_inverse(Gcc), W = Ci * Gcn;
  std::vector<double> mi(static_cast<size_t>(nn));
  for (int j = 1; j <= nn; ++j) {
    // m is what remains of the animal's own element after its regression on the core animals. It
    // is a Schur complement of a positive definite matrix, so it is positive and the division
    // below is defined.
    double m = G(rest[j - 1], rest[j - 1]);
    for (int i = 1; i <= nc; ++i) m -= Gcn(i, j) * W(i, j);
    mi[static_cast<size_t>(j - 1)] = 1 / m;
  }
  Dense R(n);
  for (int a = 1; a <= nc; ++a)
    for (int b = 1; b <= nc; ++b) {
      // The core block is the inverse of Gcc plus one rank-one term for each non-core animal,
      // weighted by that animal's 1/m.
      double v = Ci(a, b);
      for (int j = 1; j <= nn; ++j) v += W(a, j) * mi[static_cast<size_t>(j - 1)] * W(b, j);
      R(core[a - 1], core[b - 1]) = v;
    }
  for (int a = 1; a <= nc; ++a)
    for (int j = 1; j <= nn; ++j)
      R(core[a - 1], rest[j - 1]) = R(rest[j - 1], core[a - 1]) = -W(a, j) * mi[static_cast<size_t>(j - 1)];
  // Non-core animals get their diagonal alone. The elements between two different non-core animals
  // are never set and keep the zero of a new Dense, which is the sparsity that the APY parts rely
  // on.
  for (int j = 1; j <= nn; ++j) R(rest[j - 1], rest[j - 1]) = mi[static_cast<size_t>(j - 1)];
  return R;
}

// A22 of the fixture pedigree.
Dense a22_of() {
  // Rows and columns follow kGeno, the same order as Delta and the APY inverse, so the three can
  // be subtracted directly.
  const Dense A = tabular(make_pedigree());
  const int n = static_cast<int>(kGeno.size());
  return Dense::of(n, n, [&](int i, int j) { return A(kGeno[i - 1], kGeno[j - 1]); });
}

// Delta of the case: with APY core animals the parts alone (no element
// between two non-core animals off the diagonal); with omega, G's APY
// inverse minus omega A22^-1.
Dense delta_of(const s2_case& c) {
  // This is the Delta of the equations, not of the file: s2_prepare() writes g_apy_inverse() with
  // omega in the header, and the run has to supply the -omega A22^-1 part itself. Here both are
  // put together for the dense reference.
  if (c.apy && c.omega > 0) {
    const Dense R = g_apy_inverse(), A22i = spd_inverse(a22_of());
    return Dense::of(R.rows(), R.cols(), [&](int i, int j) { return R(i, j) - c.omega * A22i(i, j); });
  }
  Dense D = make_delta();
  if (!c.apy) return D;
  // Pairs with at least one core animal keep their value, and so does the diagonal. What is
  // cleared are the pairs of two different non-core animals, for instance positions 1 and 3
  // (animals 3 and 14).
  for (int i = 1; i <= D.rows(); ++i)
    for (int j = 1; j <= D.rows(); ++j)
      if (i != j && !is_core(kGeno[i - 1]) && !is_core(kGeno[j - 1])) D(i, j) = 0.0;
  return D;
}

// Writes the upper triangle row by row, so a 2 x 2 matrix becomes "m11 m12" and then "m22".
// Seventeen digits bring a double back unchanged when it is read.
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
  // With upper set, the two indices and the two codes change places together while the value
  // stays. The second row of the matrix starts "2 1 v 106 103" in one form and "1 2 v 103 106" in
  // the other.
  std::ostringstream s;
  s.precision(17);
  for (int i = 1; i <= m.rows(); ++i)
    for (int j = 1; j <= i; ++j)
      if (upper) s << j << " " << i << " " << m(i, j) << " " << kId0 + kGeno[j - 1] << " " << kId0 + kGeno[i - 1] << "\n";
      else s << i << " " << j << " " << m(i, j) << " " << kId0 + kGeno[i - 1] << " " << kId0 + kGeno[j - 1] << "\n";
  return s.str();
}

model_files s2_model(const s2_case& c) {
  // Builds the parameter file, data and pedigree of a case as text. The reference run and the
  // "--s2step" run both start from this text, so a difference between their results comes from the
  // solvers and not from the input.
  const pedigree p = make_pedigree();
  std::ostringstream ped, d;
  std::vector<std::array<double, 3>> q(kAnimals + 1);
  for (int a = 1; a <= kAnimals; ++a) {
    // The last column is the animal's type: 1 without genotype, 2 genotyped, 3 genotyped and an
    // APY core animal. With nogeno set, each animal is type 1 although kGeno is unchanged.
    ped << kId0 + a << " " << (p.sire[a] ? kId0 + p.sire[a] : 0) << " " << (p.dam[a] ? kId0 + p.dam[a] : 0) << " "
        << (geno_no(a) && !c.nogeno ? (c.apy && is_core(a) ? 3 : 2) : 1);
    if (c.groups) {
      // an unknown parent belongs to the group of the animal's number
      for (int g = 0; g < 3; ++g) {
        const double own = (a % 3) == g ? 1.0 : 0.0;
        // Each parent passes on half of its group proportions, and an unknown parent contributes
        // half of the animal's own group. The three proportions therefore add to 1: founder 1 gets
        // 0 1 0, and its progeny inherit from that row, which is already filled.
        q[a][g] = 0.5 * (p.sire[a] ? q[p.sire[a]][g] : own) + 0.5 * (p.dam[a] ? q[p.dam[a]][g] : own);
        ped << " " << q[a][g];
      }
    }
    ped << "\n";
  }
  std::mt19937 g(9u);
  std::normal_distribution<double> e(0, 3);
  d.precision(6);
  // Animals 1 to 4 have no record, so their solutions come entirely through the relationships.
  for (int a = 5; a <= kAnimals; ++a) {
    // Herd runs from 1 to 4, matching the "herd 4" levels declared in the parameter file, and age
    // from 20 to 30.
    const int herd = 1 + a % 4, age = 20 + static_cast<int>(g() % 11);
    for (int t = 1; t <= c.nq; ++t) {
      // Trait 1 is never missing, so each animal from 5 on keeps at least one record. Trait 2 is
      // missing for animals 6, 10, 14 and so on, where (a + 2) divides by 4.
      if (c.missing && t > 1 && (a + t) % 4 == 0) continue;
      const double y = 10.0 * t + e(g) + (c.cov ? 0.2 * age : 0.0) + herd;
      // The trait number leads the record in a multi-trait analysis alone, in step with the
      // parameter file below. Records come sorted by animal and by trait within animal.
      if (c.nq > 1) d << t << " ";
      d << std::fixed << y << " " << kId0 + a << " " << herd << " " << age << "\n";
    }
  }
  std::ostringstream par;
  if (c.nq == 1) par << "ANALYSIS UNI\n";
  else par << "ANALYSIS MUV " << (c.pcrank ? "PC " : "") << c.nq << "\n";
  par << "PEDS ped.dat\nDATA data.dat\n";
  if (c.nq == 1) par << "  y1\n  animal\n  herd 4\n  age\n";
  // The test on c.nq sits in the loop condition, so the block is skipped as a whole for one trait,
  // whose plain column names were written just above.
  for (int t = 1; c.nq > 1 && t <= c.nq; ++t)
    par << "  TR" << t << " trait\n  TR" << t << " y" << t << "\n  TR" << t << " animal\n  TR" << t << " herd 4\n  TR" << t
        << " age\n";
  par << "END\nMODEL\n  FIX herd\n";
  if (c.cov) par << "  COV age(1,POL)\n";
  // The animal effect has to stay the first random effect: reference() takes its equations and
  // covariance matrix from random effect number 1.
  par << "  RAN animal NRM\n";
  if (c.groups) par << "  RAN ggroup IDE\n";
  if (c.nq == 1) par << "  TR y1\n";
  for (int t = 1; c.nq > 1 && t <= c.nq; ++t) par << "  TR y" << t << " " << t << " -9\n";
  par << "END\nVAR residual " << c.nq << "\n";
  Dense R(c.nq);
  for (int i = 1; i <= c.nq; ++i)
    for (int j = 1; j <= c.nq; ++j) R(i, j) = c.resvar > 0 ? (i == j ? c.resvar : 0.0) : i == j ? 20.0 + 2 * i : 4.0;
  const Dense Sg = sg_of(c.nq);
  Dense Sp = sp_of(c.nq);
  // The loop runs for a positive spc alone and then replaces the Sp of sp_of() by a multiple of
  // Sg. With spc = 0.6 the animal matrix written below becomes 1.6 Sg.
  for (int i = 1; c.spc > 0 && i <= c.nq; ++i)
    for (int j = 1; j <= c.nq; ++j) Sp(i, j) = c.spc * Sg(i, j);
  par << half_text(R) << "VAR animal " << c.nq;
  // A second number after the order asks for that many principal components, so the animal effect
  // is then fitted with fewer equations per animal than there are traits.
  if (c.pcrank) par << " " << c.pcrank;
  // The parameter file holds the sum of both parts, 7 + 5 = 12 for the first trait.
  // "VarGenRPG.dat" below splits the same sum, so reading it gives no reason to replace the
  // matrix.
  par << "\n" << half_text(Sg + Sp);
  if (c.groups) {
    Dense Q(c.nq);
    for (int i = 1; i <= c.nq; ++i)
      for (int j = 1; j <= c.nq; ++j) Q(i, j) = i == j ? 3.0 : 0.5;
    par << "VAR ggroup " << c.nq << "\n" << half_text(Q);
  }
  // This is the last block of the file. The comparison with the explicit solver cuts the text at
  // the word SPECIAL and would lose whatever was placed after it.
  par << "SPECIAL\n  S2STEP GENOMIC animal\n";
  if (c.groups) par << "  GENGROUPS ggroup 3 1.0 animal\n";
  if (c.mvlambda) par << "  S2STEP MVLAMBDA\n";
  par << "END\n";
  model_files f{{"tavrin.par", par.str()}, {"data.dat", d.str()}, {"ped.dat", ped.str()}};
  // These files take the place of the add-on file for trait-specific lambda. The inverse is
  // written in the upper triangle and the other two in the lower, so the readers meet both forms
  // within one run.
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
                         "VAR POLY " + std::to_string(c.nq) + "\n" + half_text(Sp);
  }
  return f;
}

// The add-on file: the log determinant (and omega when omega > 0), then
// (ID, ID, value) of the upper triangle of D, exact zeros left out as the
// H-inverse run leaves them out; swapped: every other pair larger-first.
void write_delta(const std::filesystem::path& dir, const Dense& D, bool swapped = false, int extra_id = 0,
                 double omega = 0) {
  // Pairs are written as identities from the pedigree file, not as running numbers or positions:
  // the first record of Delta names animal 103 twice.
  RecWriter w((dir / "Hinverse-Delta.BIN").string(), RecWriter::Mode::whole);
  // The header has one value or two, and omega is written only when positive. That is how a file
  // holding G's inverse differs from one holding a finished Delta.
  if (omega > 0) w.put(0.0, omega);
  else w.put(0.0);
  int k = 0;
  for (int i = 1; i <= D.rows(); ++i)
    for (int j = i; j <= D.rows(); ++j) {
      int32_t a = kId0 + kGeno[i - 1], b = kId0 + kGeno[j - 1];
      // Zeros are dropped before the swap counter moves, so with swapped set it is every second
      // written record that changes its order, whatever the sparsity of D.
      if (D(i, j) == 0.0) continue;
      if (swapped && (k++ % 2 == 1)) std::swap(a, b);
      w.put(a, b, D(i, j));
    }
  // extra_id is an identity as it stands in the file, paired with genotyped animal 103. 999 lies
  // outside the pedigree, while 101 is in it without being genotyped.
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
    // The program keeps its state in globals, so records and open units of the previous run are
    // cleared first. The call must come before s2_prepare(), which compares its own number of
    // equations with the n set here.
    reset_records();
    unit_close_all();
    prepare(s2_model(c), {"--solvit12", "--threads1"});
    assemble();
    n = n_;
    // W and b are copied out of the store because the following "--s2step" run starts from cleared
    // records. Both are indexed from 1, with b[0] unused.
    W = dense_of(store_, n);
    b.assign(static_cast<size_t>(n) + 1, 0.0);
    for (int i = 1; i <= n; ++i) b[static_cast<size_t>(i)] = store_.zrhs(i);
    // q is the number of equations per animal, which under principal components is the rank and
    // not the number of traits. rs is the number of the last equation ahead of the animal effect.
    const int k = 1, q = model.krfit(k), rs = mudmap.rn_start(k), ng = static_cast<int>(kGeno.size());
    Dense S(q);
    // principal components have unit variances
    for (int i = 1; i <= q; ++i)
      for (int j = 1; j <= q; ++j) S(i, j) = options.principal ? (i == j) : randomvars.sigs(i, j, k);
    // Equations run by trait within animal. With q = 2, trait 1 of animal 3 is equation rs + 5.
    const auto eq = [&](int a, int t) { return rs + q * (a - 1) + t; };
    // Without genotyped animals H^-1 is A^-1, which the assembled equations already contain.
    if (c.nogeno) return;
    if (!c.mvlambda) {
      // Adds S (x) Delta to the block of the genotyped animals. The rest of the animal block is
      // the plain pedigree part and stays as assembled.
      const Dense D = delta_of(c);
      for (int g = 1; g <= ng; ++g)
        for (int h = 1; h <= ng; ++h)
          for (int t = 1; t <= q; ++t)
            for (int u = 1; u <= q; ++u) W(eq(kGeno[g - 1], t), eq(kGeno[h - 1], u)) += S(t, u) * D(g, h);
      return;
    }
    // With trait-specific lambda the genomic block has no Kronecker form, so the covariance of all
    // genotyped animals and traits is set up in full and inverted as one matrix of order ng q.
    const Dense A = tabular(make_pedigree());
    Dense A22(ng);
    for (int i = 1; i <= ng; ++i)
      for (int j = 1; j <= ng; ++j) A22(i, j) = A(kGeno[i - 1], kGeno[j - 1]);
    // The assembled equations carry S (x) A^-1, whose genotyped part includes S (x) A22^-1. That
    // share has to come off when the inverse of C goes in, or the pedigree information among
    // genotyped animals would count twice.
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
    // Which file the run finds depends on the case: G's APY inverse with omega in the header, a
    // finished Delta, or no add-on file under trait-specific lambda, where s2_model() has supplied
    // the dense files.
    start_run(s2_model(c), [&] {
      if (c.omega > 0) write_delta(dir(), g_apy_inverse(), swapped, 0, c.omega);
      else if (!c.mvlambda) write_delta(dir(), delta_of(c), swapped);
    });
    s2step_prepare();
    // n comes from reference(), so that call must have been made for the same case. The failing
    // assertion leaves this function alone, not the test that called it.
    ASSERT_EQ(mmequations.neqns, n);
  }
  // A fresh run of "--s2step" on these files (and what write adds) up to
  // the relationship inverses.
  template <class F>
  void start_run(const model_files& files, F&& write) {
    // Several runs share one process, and the matrix-free product keeps data between calls, so it
    // is reset along with the records and units.
    reset_records();
    unit_close_all();
    s2step_product_reset();
    for (const auto& [name, text] : files) write_file(dir() / name, text);
    // Called after the model files are written and before the options are read, so the callback
    // can add files or write over those of the model.
    write();
    // The arguments are set just for runoptions() and cleared again, which keeps them from
    // reaching a later run in the same process.
    command_args = {"--s2step", "--threads1"};
    start_clocks();
    runoptions();
    command_args.clear();
    options.batchrun = true;
    set_up_to_inverses();
  }
  // The dense solution of the reference equations.
  std::vector<double> dense_solution() const {
    // Goes through an explicit inverse, which needs W positive definite. The result is in the
    // numbering of the reference run with element 0 unused, the layout that the tests pass to
    // relative_error().
    const Dense Wi = spd_inverse(W);
    std::vector<double> x(static_cast<size_t>(n) + 1, 0.0);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) x[static_cast<size_t>(i)] += Wi(i, j) * b[static_cast<size_t>(j)];
    return x;
  }
  // Runs f; a stop fails the test with the screen.
  template <class F>
  bool guarded(F&& f) {
    // The failure is recorded without ending the test, so the caller decides from the result
    // whether to go on to the next case or give up. Exceptions other than tavrin_exit pass
    // through.
    try {
      f();
      return true;
    } catch (const tavrin_exit&) {
      ADD_FAILURE() << screen_text();
      return false;
    }
  }
  // n, W and b hold the equations of the last reference() call and stay in place over later runs,
  // so one reference can serve several solves.
  int n = 0;
  Dense W;
  std::vector<double> b;
};

// The values after the name follow the field order of s2_case: traits, covariable, lambda,
// missing, residual variance, no genotypes, groups, rank, spc, apy, omega. Both the product test
// and the solution test go through this list.
const std::vector<s2_case> kCases = {
    {"one trait", 1, false, false, false},
    {"one trait with a covariable", 1, true, false, false},
    {"two traits, missing traits, a covariable", 2, true, false, true},
    {"three traits with missing traits", 3, false, false, true},
    {"trait-specific lambda, one trait", 1, false, true, false},
    {"trait-specific lambda, two traits with a covariable", 2, true, true, true},
    {"explicit genetic groups", 1, true, false, false, 0, false, true},
    {"explicit genetic groups, two traits", 2, false, false, true, 0, false, true},
    {"principal components: three traits, two components", 3, true, false, true, 0, false, false, 2},
    {"APY parts, one trait", 1, false, false, false, 0, false, false, 0, 0, true},
    {"APY parts, two traits, missing traits, a covariable", 2, true, false, true, 0, false, false, 0, 0, true},
    {"APY parts, principal components", 3, true, false, true, 0, false, false, 2, 0, true},
    {"APY G-inverse, A22-inverse by sparse solves", 1, false, false, false, 0, false, false, 0, 0, true, 1.0},
    {"APY G-inverse, A22-inverse by sparse solves, two traits, omega 0.9", 2, true, false, true, 0, false, false, 0, 0,
     true, 0.9},
    {"APY G-inverse, A22-inverse by sparse solves, principal components", 3, true, false, true, 0, false, false, 2, 0,
     true, 0.95},
};

// Solved alone: diagonals below 1e-6 (a residual variance of 1e7) and a
// model without genotyped animals (pedigree BLUP).
const std::vector<s2_case> kSolveCases = {
    {"diagonals of the data part below 1e-6", 1, false, false, false, 1e7},
    {"no genotyped animal: pedigree BLUP", 2, true, false, true, 0, true},
};

// Checks the pieces in the order the solver builds them: stored diagonals, right-hand side,
// preconditioner, then the product. The product is taken last because the preconditioner is set up
// in the same storage that it reads.
TEST_F(S2Step, ProductEqualsTheDenseMatrixTimesX) {
  for (const s2_case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (!guarded([&] {
          reference(c);
          s2_prepare(c);
        }))
      continue;
    // m(i) is the place of reference equation i in the numbering of the run, where genotyped
    // animals are moved. W and b are read with i, and whatever belongs to the run with m(i).
    const auto& m = orders.ieqnew;
    // the stored diagonals are those of W; with A22^-1 by sparse solves,
    // those of the preconditioner leave out its diagonal
    std::vector<double> dw(static_cast<size_t>(n) + 1);
    // W contains -omega S(t, t) A22^-1(g, g) through delta_of(). Adding the same amount back gives
    // the diagonal that the run stores when that part is applied by sparse solves.
    for (int i = 1; i <= n; ++i) dw[static_cast<size_t>(i)] = W(i, i);
    if (c.omega > 0) {
      const Dense A22i = spd_inverse(a22_of());
      const int q = model.krfit(1);
      for (int g = 1; g <= A22i.rows(); ++g)
        for (int t = 1; t <= q; ++t)
          dw[static_cast<size_t>(mudmap.rn_start(1) + q * (kGeno[g - 1] - 1) + t)] +=
              c.omega * (options.principal ? 1.0 : randomvars.sigs(t, t, 1)) * A22i(g, g);
    }
    for (int i = 1; i <= n; ++i) {
      // A diagonal sits in one of three places, according to the equation: the sparse matrix up to
      // lim1, the dense group block for row type 2, and otherwise the sum of two vectors.
      const int e = m(i);
      const double d = dw[static_cast<size_t>(i)];
      if (e <= numbers.lim1) EXPECT_NEAR(sparse.xhx(e, e), d, 1e-9 * std::fabs(d)) << i;
      else if (singlestep.dense_row(e) == 2) EXPECT_NEAR(geneticgroups.ghg(e, e), d, 1e-9 * std::fabs(d));
      else EXPECT_NEAR(px_lnklst.zdia(e) + singlestep.ztemp(e), d, 1e-9 * std::fabs(d)) << i;
    }
    EXPECT_NEAR(sparse.xrhs(m(n)), b[static_cast<size_t>(n)], 1e-9 * (1 + std::fabs(b[static_cast<size_t>(n)])));
    // get_s2precond() fills the inverse diagonal, so the vector has to be allocated before the
    // call.
    solveits.diainv.alloc(n);
    get_s2precond(n);
    // The copy is taken after the preconditioner is ready, because the product is what must leave
    // these values alone, not the set-up before it.
    std::vector<double> fac(sparse.xhx.begin(), sparse.xhx.end());
    std::mt19937 g(5u);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    // x is in the numbering of the run and counted from 0, which explains the m(j) - 1 when the
    // dense product is formed.
    for (auto& v : x) v = u(g);
    s2mult_zhz(n, x.data(), y.data());
    double err = 0, big = 0;
    for (int i = 1; i <= n; ++i) {
      double want = 0;
      for (int j = 1; j <= n; ++j) want += W(i, j) * x[static_cast<size_t>(m(j) - 1)];
      err = std::max(err, std::fabs(y[static_cast<size_t>(m(i) - 1)] - want));
      // The error is measured against the largest element of the product. Single elements may be
      // near zero through cancellation, and a relative error for each would fail without cause.
      big = std::max(big, std::fabs(want));
    }
    EXPECT_LT(err / big, 1e-12);
    // the factors are left as they were; 8 threads give the same bits
    EXPECT_EQ(fac, std::vector<double>(sparse.xhx.begin(), sparse.xhx.end()));
    std::vector<double> y8(static_cast<size_t>(n));
    // The preconditioner and the stored pieces are those made at one thread, so this compares the
    // product alone. The count goes back to 1 for the next case.
    apply_threads(8);
    s2mult_zhz(n, x.data(), y8.data());
    apply_threads(1);
    EXPECT_EQ(0, std::memcmp(y.data(), y8.data(), y.size() * sizeof(double)));
  }
}

TEST_F(S2Step, SolutionsEqualADenseSolve) {
  std::vector<s2_case> all = kCases;
  // The extra cases are covered by the solve alone. With a residual variance of 1e7 one record
  // adds about 1e-7 to a diagonal, so a fixed limit such as 1e-6 for a zero diagonal would wrongly
  // drop the equation.
  all.insert(all.end(), kSolveCases.begin(), kSolveCases.end());
  for (const s2_case& c : all) {
    SCOPED_TRACE(c.what);
    std::vector<double> want;
    if (!guarded([&] {
          reference(c);
          want = dense_solution();
          s2_prepare(c);
        }))
      continue;
    // Set after s2_prepare(), since that call starts the run afresh. The tight criteria leave the
    // error of the iteration well below the 1e-8 allowed against the dense solution.
    solveits.c_conver = 1e-14;
    solveits.d_conver = 1e-30;
    try {
      s2step_pcg(n);
    } catch (const tavrin_exit&) {
      // Unlike a failure inside guarded(), this one ends the test, and the remaining cases are not
      // run.
      FAIL() << screen_text();
    }
    EXPECT_TRUE(solveits.converged);
    std::vector<double> x(static_cast<size_t>(n) + 1, 0.0);
    // Solutions are stored in the numbering of the run and are brought back to that of the
    // reference before the comparison.
    for (int i = 1; i <= n; ++i) x[static_cast<size_t>(i)] = solutions.solns(orders.ieqnew(i));
    EXPECT_LT(relative_error(x, want), 1e-8);
    // The equations with very small diagonals must be solved like the others, not reported as
    // having a zero diagonal.
    EXPECT_EQ(screen_text().find("zero diag?"), std::string::npos);
  }
}

// The same model in other units: y times c = 1e-4, 1, 1e4 and the
// covariance matrices times c^2 give solutions c times the dense solution
// at c = 1, after the same iterates (within 2), at the run's criteria of
// 1e-12 and 1e-14.
TEST_F(S2Step, SolutionsScaleWithTheUnitAfterTheSameIterates) {
  // The reference is computed once at unit 1, and n stays valid for the three runs because a
  // change of unit leaves the number of equations as it is.
  const s2_case c{"two traits, missing traits, a covariable", 2, true, false, true};
  std::vector<double> want;
  ASSERT_TRUE(guarded([&] {
    reference(c);
    want = dense_solution();
  }));
  std::vector<int32_t> iters;
  for (double u : {1e-4, 1.0, 1e4}) {
    SCOPED_TRACE(u);
    ASSERT_TRUE(guarded([&] {
      // Delta is written unchanged at each unit: it describes relationships and carries no unit of
      // the traits. Only the data and the covariance matrices change.
      start_run(in_unit(s2_model(c), u, 2), [&] { write_delta(dir(), make_delta()); });
      s2step_prepare();
      solveits.c_conver = 1e-12;
      solveits.d_conver = 1e-14;
      s2step_pcg(n);
    }));
    EXPECT_TRUE(solveits.converged);
    EXPECT_LT(solveits.relres, 1e-6);
    iters.push_back(solveits.iter);
    std::vector<double> x(static_cast<size_t>(n) + 1, 0.0);
    // Divided by u, the solutions at 1e-4 and 1e4 return to the scale of the dense solution.
    for (int i = 1; i <= n; ++i) x[static_cast<size_t>(i)] = solutions.solns(orders.ieqnew(i)) / u;
    EXPECT_LT(relative_error(x, want), 1e-6);
  }
  // iters[1] belongs to the unit 1.0, so this line depends on the order of the list in the loop
  // above.
  for (int32_t k : iters) EXPECT_LE(std::abs(k - iters[1]), 2) << "iterates at c = 1e-4, 1, 1e4";
}

// The solve with its stopping test on the residual, repeated on 1 to 8
// threads: the same iterates, solutions and residual, bit for bit.
TEST_F(S2Step, SolveGivesTheSameBitsForAnyThreadCount) {
  const s2_case c{"two traits, missing traits, a covariable", 2, true, false, true};
  std::vector<double> first;
  int32_t iter = 0;
  double relres = 0;
  // The first entry sets the values to compare with. The later 1 shows that one thread repeats
  // itself after runs on more threads, and the odd counts give uneven shares of the work.
  for (int32_t threads : {1, 2, 3, 5, 8, 1, 4, 7}) {
    SCOPED_TRACE(threads);
    ASSERT_TRUE(guarded([&] {
      start_run(s2_model(c), [&] { write_delta(dir(), make_delta()); });
      s2step_prepare();
      // Set-up runs on one thread and the solve alone on the count under test, so a difference
      // points to the solve.
      apply_threads(threads);
      s2step_solve(mmequations.neqns);
      apply_threads(1);
    }));
    const std::vector<double> x(solutions.solns.begin(), solutions.solns.end());
    if (first.empty()) {
      first = x;
      iter = solveits.iter;
      relres = solveits.relres;
      continue;
    }
    EXPECT_EQ(solveits.iter, iter);
    // Exact equality of the doubles is intended here: a sum whose order depended on the threads
    // would show up in the last bits.
    EXPECT_EQ(solveits.relres, relres);
    ASSERT_EQ(x.size(), first.size());
    EXPECT_EQ(0, std::memcmp(x.data(), first.data(), x.size() * sizeof(double)));
  }
}

// ------------------------------------------------------------ set-up tables

class S2Setup : public TvnTest {};

// The rows with a request of -1 or 0 fit the start-up count less two but at least one: 8 gives 6,
// while 3 and 2 both give 1. A positive request is taken as it is, even 64 where 8 were found.
TEST_F(S2Setup, ThreadCounts) {
  struct row {
    int32_t request, startup, want;
  };
  for (const row& r : std::vector<row>{{-1, 8, 6}, {-1, 2, 1}, {-1, 3, 1}, {0, 8, 6}, {1, 8, 1}, {64, 8, 64}})
    EXPECT_EQ(s2step_threads(r.request, r.startup), r.want) << r.request << " " << r.startup;
}

// Three animals with two equations each follow ten other equations, and animal 2 is the genotyped
// one. Its equations 13 and 14 move to 11 and 12, those of animal 1 go to 13 and 14, and animal 3
// stays at 15 and 16.
TEST_F(S2Setup, GenotypedAnimalsFirstInTheMap) {
  Vec<int32_t> t(3), ieq(16), ia, ja;
  t(1) = 1;
  t(2) = 2;
  t(3) = 1;
  for (int i = 1; i <= 16; ++i) ieq(i) = i;
  s2step_map(t, 3, 10, 2, ieq, ia, ja);
  EXPECT_EQ((std::vector<int32_t>{ieq(11), ieq(12), ieq(13), ieq(14), ieq(15), ieq(16)}),
            (std::vector<int32_t>{13, 14, 11, 12, 15, 16}));
  // Equations ahead of the animal effect keep their numbers.
  EXPECT_EQ(ieq(10), 10);
  ASSERT_EQ(ja.size(), 1);
  // ja lists the genotyped animals in their new order and ia gives the place of an animal in that
  // list, so the two undo each other for animal 2.
  EXPECT_EQ(ja(1), 2);
  EXPECT_EQ(ia(2), 1);
}

TEST_F(S2Setup, FileChecksFirstAndOnlyTheFirstMissingFile) {
  canon_lambda.mvlambda = true;
  // Two files are still missing after this one is written, and the message has to name "A22.dat"
  // without going on to "A22Inv.dat".
  write_file(dir() / "GRMmod.dat", "1 1 1.0 1 1\n");
  EXPECT_STOP(check_settings444(), " Require input file \"A22.dat\" - not found!");
  EXPECT_EQ(screen_text().find("A22Inv.dat"), std::string::npos) << screen_text();
  EXPECT_NE(log_text().find("SPECIAL: canonical transf. to accomodate trait-specic lambda"), std::string::npos);
  canon_lambda.mvlambda = false;
  // The unsupported option is set while the add-on file is absent, which shows that the file check
  // comes first.
  options.weighted = true;
  EXPECT_STOP(check_settings444(), "\"Hinverse-Delta.BIN\" not found -- check your input files!");
  EXPECT_EQ(screen_text().find("Weighted"), std::string::npos) << screen_text();
  // An empty file is enough to pass this check, as its contents are not looked at here. The run
  // then gets as far as the check of the option.
  write_file(dir() / "Hinverse-Delta.BIN", "");
  EXPECT_STOP(check_settings444(), "\"S2STEP\": Weighted analysis - not yet checked/implemented");
  options.weighted = false;
  options.randreg = true;
  EXPECT_STOP(check_settings444(), "\"S2STEP\": random regression models - not implemented");
  options.randreg = false;
  solveits.maxiter = 0;
  EXPECT_STOP(check_settings444(), "maximum no. of PCG iterates must be at least 1");
}

// ------------------------------------------------------------ the pedigree sweeps

struct ped_case {
  // The parents are written for animals 1 to n starting at element 0, unlike the pedigree struct
  // above, so the test shifts them by one when it fills the sweep's arrays.
  const char* what;
  std::vector<int> sire, dam;  // animals 1..n at [i-1], 0 unknown
};

TEST_F(S2Setup, PedigreeSweepsGiveTheInverseRelationshipMatrix) {
  const std::vector<ped_case> peds = {
      {"unrelated animals", {0, 0, 0}, {0, 0, 0}},
      {"one known parent", {0, 0, 1, 3, 0}, {0, 0, 0, 0, 4}},
      {"selfing", {0, 1, 2, 1}, {0, 1, 2, 0}},
      {"inbred: full sibs mated", {0, 0, 1, 1, 3, 5, 3}, {0, 0, 2, 2, 4, 4, 6}},
  };
  std::mt19937 g(8u);
  std::uniform_real_distribution<double> u(-1, 1);
  for (const ped_case& c : peds)
    for (int nfit : {1, 2, 3})
      for (bool identity : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + " nfit " + std::to_string(nfit) + (identity ? " identity" : ""));
        const int n = static_cast<int>(c.sire.size());
        Dense A(n);
        // The sweep's arrays have n + 1 elements, so that parent number 0 is a valid index.
        s2_pedigree_t p;
        p.n = n;
        p.sire.assign(n + 1, 0);
        p.dam.assign(n + 1, 0);
        p.dinv.assign(n + 1, 0.0);
        for (int i = 1; i <= n; ++i) {
          const int s = c.sire[i - 1], d = c.dam[i - 1];
          p.sire[i] = s;
          p.dam[i] = d;
          for (int j = 1; j < i; ++j) A(i, j) = A(j, i) = 0.5 * ((s ? A(j, s) : 0.0) + (d ? A(j, d) : 0.0));
          A(i, i) = 1.0 + (s && d ? 0.5 * A(s, d) : 0.0);
          // The Mendelian sampling variance is the animal's own A(i, i) less the variance of the
          // mean of its parents, which is a quarter of each parent's diagonal plus half their
          // relationship. Unrelated, non-inbred parents give 1 - 0.25 - 0.25 = 0.5, so dinv is 2.
          const double vs = s ? 0.25 * A(s, s) : 0.0, vd = d ? 0.25 * A(d, d) : 0.0;
          // Selfing needs this term too. With parent 1 on both sides A(i, i) is 1.5, and 1.5 -
          // 0.25 - 0.25 - 0.5 = 0.5.
          const double cov = s && d ? 0.5 * A(s, d) : 0.0;
          p.dinv[i] = 1.0 / (A(i, i) - vs - vd - cov);
        }
        const Dense Ai = spd_inverse(A);
        Dense S(nfit);
        // With identity set, the expected product uses a unit matrix among traits, and the flag
        // tells the sweep the same.
        for (int i = 1; i <= nfit; ++i)
          for (int j = 1; j <= nfit; ++j) S(i, j) = identity ? (i == j) : (i == j ? 2.0 + i : 0.3 * (i + j));
        std::vector<double> Sd(static_cast<size_t>(nfit * nfit));
        for (int j = 1; j <= nfit; ++j)
          for (int i = 1; i <= nfit; ++i) Sd[static_cast<size_t>((j - 1) * nfit + i - 1)] = S(i, j);
        // equations in reverse order, with one free equation ahead of them
        const int m = n * nfit + 1;
        std::vector<int32_t> eqs(static_cast<size_t>(n * nfit));
        // With n = 3 and two traits m is 7, and the equations run 7, 6, 5, 4, 3, 2. Equation 1
        // belongs to no animal. A sweep that assumed ascending or consecutive equations would fail
        // here.
        for (int k = 0; k < n * nfit; ++k) eqs[static_cast<size_t>(k)] = m - k;
        // y starts at 0.25 and not at zero, because the sweep must add to what is there and not
        // overwrite it.
        std::vector<double> x(m), y(m, 0.25);
        for (auto& v : x) v = u(g);
        s2_colleau(p, nfit, Sd.data(), nfit, identity, eqs.data(), x.data(), y.data());
        // The free equation is outside eqs and must keep its starting value.
        EXPECT_EQ(y[0], 0.25);
        for (int i = 1; i <= n; ++i)
          for (int t = 1; t <= nfit; ++t) {
            double want = 0.25;
            // The expected value is the row of S (x) A^-1 times x, with x looked up through eqs in
            // the same order, trait within animal.
            for (int j = 1; j <= n; ++j)
              for (int w = 1; w <= nfit; ++w) want += S(t, w) * Ai(i, j) * x[eqs[(j - 1) * nfit + w - 1] - 1];
            EXPECT_NEAR(y[eqs[(i - 1) * nfit + t - 1] - 1], want, 1e-12) << i << " " << t;
          }
      }
}

// ------------------------------------------------------------ canonical transformation

Dense full_of(const std::vector<double>& a, int n) {
  // Reads a matrix stored by columns, the reverse of col_major() for a square matrix.
  Dense m(n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) m(i, j) = a[static_cast<size_t>((j - 1) * n + i - 1)];
  return m;
}
std::vector<double> col_major(const Dense& m) {
  // The numerical routines take plain arrays stored column by column, while Dense is addressed by
  // row and column from 1.
  std::vector<double> a;
  for (int j = 1; j <= m.cols(); ++j)
    for (int i = 1; i <= m.rows(); ++i) a.push_back(m(i, j));
  return a;
}

// G22 and A22 of the genotyped animals, the genomic and polygenic
// covariance matrices of nq traits (the polygenic zero when zero_sp).
void canonical_input(int nq, const Dense& G, const Dense& A22, bool zero_sp) {
  // Fills the globals that build_superg() reads. It has to be called again before each build,
  // because that routine releases g22 when it is done.
  const int ng = G.rows();
  numbers.nq = nq;
  singlestep.nanim22 = ng;
  auto& h = hhinverse;
  h.g22.alloc(ng, ng);
  h.a22.alloc(ng, ng);
  for (int i = 1; i <= ng; ++i)
    for (int j = 1; j <= ng; ++j) {
      h.g22(i, j) = G(i, j);
      h.a22(i, j) = A22(i, j);
    }
  auto& cl = canon_lambda;
  cl.siggeno.alloc(nq, nq);
  cl.sigpoly.alloc(nq, nq);
  const Dense Sg = sg_of(nq), Sp = sp_of(nq);
  for (int i = 1; i <= nq; ++i)
    for (int j = 1; j <= nq; ++j) {
      cl.siggeno(i, j) = Sg(i, j);
      // A zero polygenic matrix makes the eigenvalues zero, so the expected inverses are those of
      // G22 alone.
      cl.sigpoly(i, j) = zero_sp ? 0.0 : Sp(i, j);
    }
}

TEST_F(S2Setup, CanonicalTransformation) {
  for (int nq : {1, 3}) {
    SCOPED_TRACE(nq);
    const Dense Sg = sg_of(nq), Sp = sp_of(nq);
    std::vector<double> eig(nq), T(static_cast<size_t>(nq * nq));
    // The polygenic matrix comes before the genomic one. The temporary arrays live until the call
    // returns, which is long enough here.
    calc_candec(nq, eig.data(), col_major(Sp).data(), col_major(Sg).data(), T.data());
    const Dense t = full_of(T, nq);
    // One matrix T has to serve both: it turns Sg into the identity and Sp into the diagonal
    // matrix of eigenvalues.
    const Dense I = t * Sg * transpose(t), L = t * Sp * transpose(t);
    for (int i = 1; i <= nq; ++i)
      for (int j = 1; j <= nq; ++j) {
        EXPECT_NEAR(I(i, j), i == j, 1e-12);
        EXPECT_NEAR(L(i, j), i == j ? eig[i - 1] : 0.0, 1e-12);
      }
    // The eigenvalues come in ascending order, and the rows of T must follow the same order or the
    // check of L above would fail.
    for (int i = 1; i < nq; ++i) EXPECT_LE(eig[i - 1], eig[i]);
    if (nq == 1) {
      // For one trait the eigenvalue is the ratio 5/7 and T is 1/sqrt(7). The sign of T is free,
      // so its absolute value is compared.
      EXPECT_NEAR(eig[0], Sp(1, 1) / Sg(1, 1), 1e-14);
      EXPECT_NEAR(std::fabs(T[0]), 1 / std::sqrt(Sg(1, 1)), 1e-14);
    }
  }
}

TEST_F(S2Setup, CanonicalSlices) {
  const Dense A = tabular(make_pedigree());
  const int ng = static_cast<int>(kGeno.size());
  Dense A22(ng);
  for (int i = 1; i <= ng; ++i)
    for (int j = 1; j <= ng; ++j) A22(i, j) = A(kGeno[i - 1], kGeno[j - 1]);
  const Dense G = g22_of(A);
  for (bool zero_sp : {true, false}) {
    SCOPED_TRACE(zero_sp ? "Sp = 0" : "one trait");
    // Two settings where lambda is known without a decomposition: two traits with Sp = 0, where
    // both eigenvalues are 0, and one trait, where lambda is 5/7.
    const int nq = zero_sp ? 2 : 1;
    canonical_input(nq, G, A22, zero_sp);
    auto& h = hhinverse;
    auto& cl = canon_lambda;
    const Dense Sg = sg_of(nq), Sp = sp_of(nq);
    build_superg();
    // The input matrix is released by the build, which keeps two dense matrices of that order from
    // being held longer than needed.
    EXPECT_FALSE(h.g22.allocated());
    for (int k = 1; k <= nq; ++k) {
      const double lambda = zero_sp ? 0.0 : Sp(1, 1) / Sg(1, 1);
      EXPECT_NEAR(cl.ceig(k), lambda, 1e-13);
      Dense M = G;
      for (int i = 1; i <= ng; ++i)
        for (int j = 1; j <= ng; ++j) M(i, j) += lambda * A22(i, j);
      const Dense want = spd_inverse(M);
      // The third index is the canonical trait, and each slice is the inverse of G22 + lambda A22
      // for its own eigenvalue.
      for (int i = 1; i <= ng; ++i)
        for (int j = 1; j <= ng; ++j) EXPECT_NEAR(singlestep.zhzddd(i, j, k), want(i, j), 1e-10);
    }
  }
}

// The inverses of G22 + lambda A22 of 300 genotyped animals, large enough
// for the library to share their factorisation among threads, many times at
// 2, 4, 8 and 15 threads: every run gives the bytes of one thread.
using CanonicalStress = S2Setup;

TEST_F(CanonicalStress, EveryRunGivesTheInversesOfOneThread) {
  // With p = 400 above ng = 300 the cross product has full rank, and the 0.05 added to the
  // diagonal keeps its inverse well conditioned.
  const int ng = 300, nq = 2, p = 400;
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-1, 1);
  Dense m(ng, p), A22(ng);
  for (int j = 1; j <= p; ++j)
    for (int i = 1; i <= ng; ++i) m(i, j) = u(rng);
  Dense G = m * transpose(m);
  for (int j = 1; j <= ng; ++j)
    for (int i = 1; i <= ng; ++i) {
      G(i, j) = G(i, j) / p + (i == j ? 0.05 : 0.0);
      A22(i, j) = i == j ? 1.0 : 0.1 / (1 + std::abs(i - j));
    }
  const int old = omp_get_max_threads();
  const auto inverses = [&](int threads) {
    // The input is set up anew in each run because the build before it has used up g22. The thread
    // count is restored before the result is returned, so a run leaves no trace in the next.
    canonical_input(nq, G, A22, false);
    omp_set_num_threads(threads);
    build_superg();
    omp_set_num_threads(old);
    return singlestep.zhzddd.vec();
  };
  const std::vector<double> one = inverses(1);
  int differ = 0;
  for (const int threads : {2, 4, 8, 15})
    for (int r = 0; r < 2; ++r) differ += inverses(threads) != one;
  // Counts the runs that differ and reports once, instead of failing for each of them.
  EXPECT_EQ(differ, 0) << "runs unlike the one-thread inverses";
}

// The product with Delta in APY parts (nc core animals anywhere among ng)
// against the dense product S X Delta, and many times at 2, 4, 8 and 15
// threads: every run gives the bytes of one thread.
using ApyPartsStress = S2Setup;

TEST_F(ApyPartsStress, EveryRunGivesTheBytesOfOneThreadAndTheDenseProduct) {
  const int ng = 2600, nc = 875;
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> u(-1, 1);
  s2_apy_parts_t P;
  // The predicate is called with numbers from 1. Every fourth animal up to 2297 gives 575 core
  // animals and the last 300 are core as well, together the 875 expected. Core animals thus lie
  // both scattered and in one solid run.
  P.shape(ng, [](int32_t g) { return g % 4 == 1 || g > 2300; });
  ASSERT_EQ(P.nc, nc);
  // Delta in full from the parts: symmetric core block, core rows, diagonal
  std::vector<double> D(static_cast<size_t>(ng) * ng, 0.0);
  for (int c = 0; c < nc; ++c)
    for (int g = 0; g < ng; ++g) {
      const int h = P.core[static_cast<size_t>(c)], d = P.slot[static_cast<size_t>(g)];
      // slot is 0 for a non-core animal and otherwise its core position plus one. For a pair of
      // core animals the element is drawn once and mirrored, so the core block stays symmetric.
      if (d && d - 1 < c) continue;  // the core block from its lower triangle
      const double v = u(rng);
      // rows holds nc values for each animal, one per core animal. Pairs of two core animals
      // appear twice in it, which is why the mirrored value is written on the next line.
      P.rows[static_cast<size_t>(g) * nc + c] = v;
      if (d) P.rows[static_cast<size_t>(h) * nc + d - 1] = v;
      D[static_cast<size_t>(g) * ng + h] = D[static_cast<size_t>(h) * ng + g] = v;
    }
  for (int g = 0; g < ng; ++g)
    if (!P.slot[static_cast<size_t>(g)]) D[static_cast<size_t>(g) * ng + g] = P.diag[static_cast<size_t>(g)] = 1 + u(rng);
  for (const int q : {1, 3}) {
    SCOPED_TRACE(q);
    Dense S(q);
    for (int i = 1; i <= q; ++i)
      for (int j = 1; j <= q; ++j) S(i, j) = i == j ? 2.0 + i : 0.4;
    std::vector<double> Sv(static_cast<size_t>(q) * q);
    for (int i = 1; i <= q; ++i)
      for (int j = 1; j <= q; ++j) Sv[static_cast<size_t>((j - 1) * q + i - 1)] = S(i, j);
    std::vector<double> x(static_cast<size_t>(q) * ng), y0(x.size());
    for (auto& v : x) v = u(rng);
    for (auto& v : y0) v = u(rng);
    const int old = omp_get_max_threads();
    const auto product = [&](int threads, bool identity) {
      // Each run starts from the same nonzero y0. That shows the product is added to y, and makes
      // the runs comparable byte for byte.
      std::vector<double> y = y0;
      omp_set_num_threads(threads);
      s2_h22_apy(q, P, Sv.data(), q, identity, x.data(), y.data());
      omp_set_num_threads(old);
      return y;
    };
    for (const bool identity : {false, true}) {
      const std::vector<double> one = product(1, identity);
      double err = 0, big = 0;
      for (int g = 0; g < ng; ++g)
        for (int t = 0; t < q; ++t) {
          double want = y0[static_cast<size_t>(g) * q + t];
          for (int h = 0; h < ng; ++h) {
            const double dh = D[static_cast<size_t>(h) * ng + g];
            // Most elements between non-core animals are zero, and skipping them shortens a loop
            // over 2600 x 2600 pairs without changing the sum.
            if (dh == 0.0) continue;
            for (int s = 0; s < q; ++s)
              want += (identity ? (s == t) : S(t + 1, s + 1)) * dh * x[static_cast<size_t>(h) * q + s];
          }
          err = std::max(err, std::fabs(one[static_cast<size_t>(g) * q + t] - want));
          big = std::max(big, std::fabs(want));
        }
      // The dense sum adds in another order, so the match here is up to rounding. The exact
      // comparison is kept for runs of the same routine below.
      EXPECT_LT(err / big, 1e-13);
      int differ = 0;
      for (const int threads : {2, 4, 8, 15})
        for (int r = 0; r < 3; ++r) differ += product(threads, identity) != one;
      EXPECT_EQ(differ, 0) << "runs unlike the one-thread product";
    }
  }
}

// A random pedigree of n animals (parents among the earlier ones, some
// unknown) with the Mendelian-sampling inverses of a pedigree without
// inbreeding, and ng genotyped animals spread over it.
s2_pedigree_t random_pedigree(int32_t n, unsigned seed) {
  // Needs n of at least 10: the first tenth are founders, and the loop must start at animal 2 or
  // later for the remainder by i - 1 to be defined.
  std::mt19937 g(seed);
  s2_pedigree_t p;
  p.n = n;
  p.sire.assign(static_cast<size_t>(n) + 1, 0);
  p.dam.assign(static_cast<size_t>(n) + 1, 0);
  p.dinv.assign(static_cast<size_t>(n) + 1, 1.0);
  for (int32_t i = n / 10 + 1; i <= n; ++i) {
    // About one sire in seven and one dam in nine is unknown. Known parents are drawn from 1 to i
    // - 1, which keeps parents ahead of their progeny.
    const int32_t s = g() % 7 ? 1 + static_cast<int32_t>(g() % (i - 1)) : 0, d = g() % 9 ? 1 + static_cast<int32_t>(g() % (i - 1)) : 0;
    p.sire[static_cast<size_t>(i)] = s;
    // Drawing the same animal twice drops the dam, so there is no selfing and the animal counts as
    // having one known parent.
    p.dam[static_cast<size_t>(i)] = d != s ? d : 0;
    const int known = (s > 0) + (p.dam[static_cast<size_t>(i)] > 0);
    // The value is 1 / (1 - 0.25 x known parents): 1/0.5 = 2 with two, 1/0.75 = 4/3 with one and 1
    // with none. Inbreeding from related parents is left out, which does no harm because both
    // sides of the comparison use the same dinv.
    p.dinv[static_cast<size_t>(i)] = known == 2 ? 2.0 : known == 1 ? 4.0 / 3.0 : 1.0;
  }
  return p;
}
std::vector<int32_t> spread(int32_t n, int32_t ng) {
  std::vector<int32_t> v;
  // Steps of a fixed length around the pedigree scatter the genotyped animals over it. For n = 300
  // the first ones are 1, 120, 239 and 58.
  for (int32_t g = 0; g < ng; ++g) v.push_back(1 + static_cast<int32_t>((static_cast<int64_t>(g) * 7919) % n));
  std::sort(v.begin(), v.end());
  // Removes repeated numbers, which needs the sort above. The list can come out shorter than ng,
  // so callers take the count from its size. The sorted order is also needed by the binary search
  // in the test below.
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// A22^-1 X by the pedigree sweeps and the sparse factor of A^11 (of the
// ancestors of the genotyped animals) against the Schur complement of the
// dense A-inverse of the whole pedigree, for one and three columns.
TEST_F(S2Setup, A22InverseBySparseSolvesEqualsTheDenseSchurComplement) {
  const s2_pedigree_t p = random_pedigree(300, 3);
  const std::vector<int32_t> geno = spread(300, 80);
  const int ng = static_cast<int>(geno.size()), n = p.n;
  Dense Ai(n);
  for (int i = 1; i <= n; ++i) {
    // Each animal adds dinv times the outer product of (1, -0.5, -0.5) over itself and its known
    // parents. With two known parents that is 2 on its own diagonal, -1 between it and a parent,
    // and 0.5 among the parents.
    const int w[3] = {i, p.sire[static_cast<size_t>(i)], p.dam[static_cast<size_t>(i)]};
    const double f[3] = {1, -0.5, -0.5};
    for (int u = 0; u < 3; ++u)
      for (int v = 0; v < 3; ++v)
        if (w[u] && w[v]) Ai(w[u], w[v]) += p.dinv[static_cast<size_t>(i)] * f[u] * f[v];
  }
  std::vector<int> rest;
  for (int a = 1; a <= n; ++a)
    if (!std::binary_search(geno.begin(), geno.end(), a)) rest.push_back(a);
  const int n1 = static_cast<int>(rest.size());
  // These blocks are parts of A^-1, not of A. The name A22 here means the genotyped block of the
  // inverse.
  const Dense A11 = Dense::of(n1, n1, [&](int i, int j) { return Ai(rest[i - 1], rest[j - 1]); });
  const Dense A12 = Dense::of(n1, ng, [&](int i, int j) { return Ai(rest[i - 1], geno[j - 1]); });
  const Dense A22 = Dense::of(ng, ng, [&](int i, int j) { return Ai(geno[i - 1], geno[j - 1]); });
  const Dense S = transpose(A12) * spd_inverse(A11) * A12;
  // Absorbing the non-genotyped animals into the genotyped block of A^-1 leaves the inverse of
  // A22, the matrix that the operator applies without forming it.
  const Dense want = Dense::of(ng, ng, [&](int i, int j) { return A22(i, j) - S(i, j); });
  s2_a22inv op;
  op.setup(p, geno);
  // A^11 of the ancestors without genotypes alone
  std::vector<char> anc(static_cast<size_t>(n) + 1, 0);
  for (const int32_t a : geno) anc[static_cast<size_t>(a)] = 1;
  // Going from the youngest animal back marks the parents of each marked animal before they are
  // reached themselves, so one pass finds all ancestors. Unknown parents mark element 0, which is
  // never counted.
  for (int a = n; a >= 1; --a)
    if (anc[static_cast<size_t>(a)]) anc[static_cast<size_t>(p.sire[static_cast<size_t>(a)])] = anc[static_cast<size_t>(p.dam[static_cast<size_t>(a)])] = 1;
  int kept = 0;
  for (const int a : rest) kept += anc[static_cast<size_t>(a)];
  // The operator must keep exactly the non-genotyped ancestors. Animals without genotyped
  // descendants contribute nothing to A22^-1 and may be left out.
  EXPECT_EQ(op.kept(), kept);
  // Makes sure that this pedigree has animals to leave out, as the count above would otherwise
  // prove little.
  EXPECT_LT(kept, n1);
  std::mt19937 g(8);
  std::uniform_real_distribution<double> u(-1, 1);
  for (const int q : {1, 3}) {
    std::vector<double> x(static_cast<size_t>(q) * ng), y(x.size());
    for (auto& v : x) v = u(g);
    op.apply(q, x.data(), y.data());
    double err = 0, big = 0;
    for (int a = 1; a <= ng; ++a)
      for (int t = 0; t < q; ++t) {
        double w = 0;
        // Vectors hold the q columns side by side within each animal, so column t of animal b is
        // element (b - 1) q + t.
        for (int b = 1; b <= ng; ++b) w += want(a, b) * x[static_cast<size_t>((b - 1) * q + t)];
        err = std::max(err, std::fabs(y[static_cast<size_t>((a - 1) * q + t)] - w));
        big = std::max(big, std::fabs(w));
      }
    EXPECT_LT(err / big, 1e-12) << q;
  }
}

// The same operator on 20,000 animals, 3,000 of them genotyped, many times
// at 2, 4, 8 and 15 threads: every run gives the bytes of one thread.
using A22InverseStress = S2Setup;

TEST_F(A22InverseStress, EveryRunGivesTheBytesOfOneThread) {
  const s2_pedigree_t p = random_pedigree(20000, 11);
  const std::vector<int32_t> geno = spread(20000, 3000);
  const int ng = static_cast<int>(geno.size()), q = 2;
  std::mt19937 g(9);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> x(static_cast<size_t>(q) * ng);
  for (auto& v : x) v = u(g);
  const int old = omp_get_max_threads();
  const auto run = [&](int threads) {
    omp_set_num_threads(threads);
    // The operator is built again in each run, so the comparison covers the ordering and
    // factorisation in setup() as well as the solves in apply().
    s2_a22inv op;
    op.setup(p, geno);
    std::vector<double> y(x.size());
    op.apply(q, x.data(), y.data());
    omp_set_num_threads(old);
    return y;
  };
  const std::vector<double> one = run(1);
  int differ = 0;
  for (const int threads : {2, 4, 8, 15})
    for (int r = 0; r < 3; ++r) differ += run(threads) != one;
  EXPECT_EQ(differ, 0) << "runs unlike the one-thread product";
}

TEST_F(S2Setup, DenseFilesReadAlikeInEitherTriangle) {
  const Dense A = tabular(make_pedigree());
  const Dense G = g22_of(A);
  const int ng = G.rows();
  std::ostringstream both;
  both.precision(17);
  // The third form gives the whole square, with each off-diagonal element twice. The codes 7 and 8
  // belong to no animal of the fixture: elements are placed by their first two numbers.
  for (int i = 1; i <= ng; ++i)
    for (int j = 1; j <= ng; ++j) both << i << " " << j << " " << G(i, j) << " 7 8\n";
  for (const std::string& text : {x22_text(G, false), x22_text(G, true), both.str()}) {
    write_file(dir() / "GRMmod.dat", text);
    read_grmmod(ng, "g22mod");
    // Exact equality holds because 17 digits were written, and both triangles must be filled
    // whichever one the file gave.
    for (int i = 1; i <= ng; ++i)
      for (int j = 1; j <= ng; ++j) EXPECT_EQ(hhinverse.g22(i, j), G(i, j));
  }
  // The second line has four values where five are needed, and the message has to name the file
  // and that line.
  write_file(dir() / "A22.dat", "1 1 1.0 5 5\n2 1 0.5 6\n2 2 1.0 6 6\n");
  EXPECT_STOP(read_grmmod(2, "a22mat"), "\"A22.dat\" line 2");
  // Row 3 does not exist in a matrix of order 2, so the reader stops before storing it.
  write_file(dir() / "A22Inv.dat", "1 1 1.0 5 5\n3 1 0.5 6 5\n");
  EXPECT_STOP(read_grmmod(2, "a22inv"), "read_x22");
}

// ------------------------------------------------------------ "VarGenRPG.dat"

struct vg_case {
  const char* what;
  std::string text;
  // A part of the stop message, enough to tell which check ended the reading.
  const char* stop;  // null: read
  bool replaced;     // the sum differs from the parameter file
};

TEST_F(S2Setup, GenomicAndPolygenicFile) {
  // Both matrices are given as upper triangles: 3, 0.5, 2 and 1, 0.25, 1.5. Their sum 4, 0.75, 3.5
  // equals the model matrix set below. Numbers may be separated by blanks or commas and spread
  // over lines.
  const std::string g = "VAR GENO 2\n 3.0 0.5\n 2.0\n", p = "VAR POLY 2\n 1.0, 0.25, 1.5\n";
  const std::vector<vg_case> cases = {
      {"genomic block first", "# comment\n\n" + g + p, nullptr, false},
      {"polygenic block first", p + "# between\n" + g, nullptr, false},
      {"kinds by their first four letters", "var genomic 2\n 3.0 0.5 2.0\n" + p, nullptr, false},
      {"a sum that differs", g + "VAR POLY 2\n 1.0 0.25 2.5\n", nullptr, true},
      {"a comment among the numbers", "VAR GENO 2\n 3.0\n# no\n 0.5 2.0\n" + p, "sigpol5", false},
      {"a third kind", g + "VAR RESID 2\n 1 0 1\n" + p, "kind \"RESI\"", false},
      {"a repeated kind", g + g + p, "a second \"GENO\" block", false},
      {"a wrong order", "VAR GENO 3\n 1 0 0 1 0 1\n", "sigpol3", false},
      {"a block missing", g, "sigpoly", false},
      {"no VAR", "GENO 2\n", "sigpol2", false},
  };
  for (const vg_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A case may stop half-way or replace the model matrix, so each one starts from cleared
    // records and sets its globals again.
    reset_records();
    out_.str("");
    options.batchrun = true;
    numbers.krand = 1;
    singlestep.krndgin = 1;
    model.kkfit.alloc(1);
    model.kkfit(1) = 2;
    model.cov.alloc_b(Bounds{1, 10}, Bounds{0, 1});
    // The model matrix is stored as a triangle: elements 1, 2, 3 are (1, 1), (1, 2) and (2, 2).
    model.cov(1, 1) = 4.0;
    model.cov(2, 1) = 0.75;
    model.cov(3, 1) = 3.5;
    randomvars.sigs.alloc(2, 2, 1);
    // The value -1 is a mark. If it is still there afterwards, the inverse was not computed again.
    randomvars.sigs.fill(-1.0);
    write_file(dir() / "VarGenRPG.dat", c.text);
    if (c.stop) {
      EXPECT_STOP(get_covgenrpg(2), c.stop);
      continue;
    }
    get_covgenrpg(2);
    // The file gives the covariance once, and it must appear on both sides of the diagonal.
    EXPECT_EQ(canon_lambda.siggeno(1, 2), 0.5);
    EXPECT_EQ(canon_lambda.siggeno(2, 1), 0.5);
    EXPECT_EQ(canon_lambda.sigpoly(1, 1), 1.0);
    EXPECT_EQ(screen_text().find("no match") != std::string::npos, c.replaced);
    // When the sums agree, the matrix of the parameter file and its inverse have to stay as they
    // were.
    if (!c.replaced) {
      EXPECT_EQ(model.cov(3, 1), 3.5);
      EXPECT_EQ(randomvars.sigs(1, 1, 1), -1.0);
      continue;
    }
    // The file gives 2.0 + 2.5 = 4.5 for the second trait where the model had 3.5, and the file
    // wins.
    EXPECT_EQ(model.cov(3, 1), 4.5);
    // the inverse of [4 0.75; 0.75 4.5]
    const double det = 4.0 * 4.5 - 0.75 * 0.75;
    // The determinant is 18 - 0.5625 = 17.4375, so the first element is 4.5 / 17.4375, about
    // 0.258.
    EXPECT_NEAR(randomvars.sigs(1, 1, 1), 4.5 / det, 1e-14);
    EXPECT_NEAR(randomvars.sigs(1, 2, 1), -0.75 / det, 1e-14);
  }
}

// ------------------------------------------------------------ the add-on file and the whole run

TEST_F(S2Step, DeltaRecordsInEitherOrderGiveTheSameSolutions) {
  const s2_case c{"two traits", 2, true, false, true};
  std::vector<std::vector<double>> sol;
  for (bool swapped : {false, true}) {
    if (!guarded([&] {
          reference(c);
          s2_prepare(c, swapped);
          s2step_pcg(n);
        }))
      return;
    sol.emplace_back(solutions.solns.begin(), solutions.solns.end());
  }
  // The solutions must be identical, not just close: once a pair is stored, its order in the file
  // should leave no trace.
  EXPECT_EQ(sol[0], sol[1]);
}

// APY core animals and an add-on file of Delta's parts: Delta is held in
// the parts, never as the dense block; with Delta in full in the file the
// run goes over to the dense block at the first element between two
// non-core animals and solves the equations of the full Delta.
TEST_F(S2Step, DeltaInApyPartsWithoutTheDenseBlock) {
  const s2_case c{"APY parts, two traits", 2, true, false, true, 0, false, false, 0, 0, true};
  ASSERT_TRUE(guarded([&] {
    reference(c);
    s2_prepare(c);
  }));
  // The dense block must not even be allocated, since avoiding its memory is the point of the
  // parts.
  EXPECT_FALSE(singlestep.h22add.allocated());
  EXPECT_EQ(s2_apy_parts().nc, static_cast<int32_t>(kCore.size()));
  EXPECT_EQ(s2_apy_parts().ng, static_cast<int32_t>(kGeno.size()));
  EXPECT_NE(log_text().find("\"Delta\" held in APY parts: core animals =           3"), std::string::npos)
      << log_text();
  // the same types, Delta in full
  s2_case full = c;
  // This changes the reference equations alone. The pedigree file below is still written from c,
  // so the core animals keep type 3 and the run starts out with the parts.
  full.apy = false;
  std::vector<double> want;
  ASSERT_TRUE(guarded([&] {
    reference(full);
    want = dense_solution();
    start_run(s2_model(c), [&] { write_delta(dir(), make_delta()); });
    s2step_prepare();
  }));
  // Both storages are checked, because the change-over has to fill the dense block and also empty
  // the parts. If both stayed, Delta would be applied twice.
  EXPECT_TRUE(singlestep.h22add.allocated());
  EXPECT_EQ(s2_apy_parts().nc, 0);
  solveits.c_conver = 1e-14;
  solveits.d_conver = 1e-30;
  ASSERT_TRUE(guarded([&] { s2step_pcg(n); }));
  std::vector<double> x(static_cast<size_t>(n) + 1, 0.0);
  for (int i = 1; i <= n; ++i) x[static_cast<size_t>(i)] = solutions.solns(orders.ieqnew(i));
  EXPECT_LT(relative_error(x, want), 1e-8);
}

TEST_F(S2Step, DeltaRecordsOfOtherAnimals) {
  const s2_case c{"one trait", 1};
  reference(c);
  // an identity outside the pedigree stops
  start_run(s2_model(c), [&] { write_delta(dir(), make_delta(), false, 999); });
  EXPECT_STOP(s2step_prepare(), "... not found in pedigree list: ID =         999");
  // a record naming a non-genotyped animal is skipped and counted
  out_.str("");
  // Animal 101 is in the pedigree, so its identity is found, but it has no genotype. The record is
  // left out, counted once in the log, and the run goes on.
  start_run(s2_model(c), [&] { write_delta(dir(), make_delta(), false, kId0 + 1); });
  ASSERT_TRUE(guarded([&] { s2step_prepare(); }));
  EXPECT_NE(screen_text().find("invalid coeff in H22"), std::string::npos);
  EXPECT_NE(log_text().find(" " + padto("... records naming non-genotyped animals, skipped", 50) + "=" + fmt_i(1, 13)),
            std::string::npos)
      << log_text();
  // records that all name non-genotyped animals belong to other genotypes
  start_run(s2_model(c), [&] {
    // A single record between animals 101 and 102, neither of them genotyped, leaves nothing of
    // Delta after skipping. The run stops instead of solving without genomic information.
    RecWriter w((dir() / "Hinverse-Delta.BIN").string(), RecWriter::Mode::whole);
    w.put(0.0);
    w.put(int32_t{kId0 + 1}, int32_t{kId0 + 2}, 0.5);
    w.close();
  });
  EXPECT_STOP(s2step_prepare(), "holds no coefficient among the");
}

TEST_F(S2Step, WholeRunWritesItsFilesAndReportsALimitReached) {
  // 0 keeps the limit of the program, and 3 is far too few iterates to converge.
  for (int maxiter : {0, 3}) {
    SCOPED_TRACE(maxiter);
    out_.str("");
    // Both passes use one directory. Without removing the files, the second could find the log
    // lines or solutions of the first.
    std::filesystem::remove(dir() / "TAVRIN.log");
    std::filesystem::remove(dir() / "FixSolutions.out");
    model_files f = s2_model({"two traits", 2, true, false, true});
    if (maxiter > 0) f["tavrin.par"] += "SPECIAL\n  S2STEP MAXITER 3\nEND\n";
    start_run(f, [&] { write_delta(dir(), make_delta()); });
    // held to 3 iterates, the run writes its files and ends with status 2
    try {
      // The whole run ends by throwing tavrin_exit even when it succeeds, so returning normally is
      // the failure.
      single_step_iod444();
      ADD_FAILURE() << "the run did not end";
    } catch (const tavrin_exit& e) {
      // Status 2 marks solutions that were written without convergence, and the checks on the
      // files below therefore apply to both passes.
      EXPECT_EQ(e.status, maxiter > 0 ? 2 : 0) << screen_text();
    }
    EXPECT_TRUE(std::filesystem::exists(dir() / "FixSolutions.out"));
    EXPECT_NE(read_file(dir() / "FixSolutions.out").find("Iterative solution \"S2STEP PCG\":"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir() / "RnSoln_animal.dat"));
    const std::string log = log_text();
    for (const char* line : {"***  Single-step BLUP using iteration on data  ***", "Number of genotyped animals",
                             "Option for processing elements of NRM inverse"})
      EXPECT_NE(log.find(line), std::string::npos) << line;
    // The count in the log is the size of kGeno, written in a field of 13 after a label padded to
    // 50.
    EXPECT_NE(log.find(" " + padto("Number of genotyped animals", 50) + "=" + fmt_i(10, 13)), std::string::npos);
    // the relative residual of a fresh product after every solve
    EXPECT_NE(log.find("iterates, relative residual ||b - Kx|| / ||b|| ="), std::string::npos);
    EXPECT_EQ(log.find("not converged") != std::string::npos, maxiter > 0);
    if (maxiter > 0) {
      EXPECT_NE(log.find("WARNING: \"S2STEP PCG\" stopped at its limit of           3 iterates"), std::string::npos)
          << log;
    }
  }
}


// With Sp = c Sg the covariance of the genotyped animals is (1 + c) Sg (x)
// Gw, Gw = (1 - w) G22 + w A22, w = c / (1 + c): the canonical path gives
// the solutions of the plain path with Delta = Gw^-1 - A22^-1.
TEST_F(S2Step, ProportionalPolygenicMatrixEqualsThePlainPath) {
  // With c = 0.6 the weight w is 0.6 / 1.6 = 0.375, so Gw is 0.625 G22 + 0.375 A22.
  const double c = 0.6, w = c / (1 + c);
  s2_case mv{"two traits, Sp = 0.6 Sg", 2, true, true, true};
  mv.spc = c;
  std::vector<std::vector<double>> sol;
  for (bool canonical : {true, false}) {
    s2_case k = mv;
    // spc stays set in both runs, so "VAR animal" is 1.6 Sg in each and the two differ in the
    // genomic path alone.
    k.mvlambda = canonical;
    ASSERT_TRUE(guarded([&] {
      start_run(s2_model(k), [&] {
        // The canonical run reads the dense files that s2_model() has written and needs no add-on
        // file.
        if (canonical) return;
        const Dense A = tabular(make_pedigree());
        const int ng = static_cast<int>(kGeno.size());
        Dense A22(ng), Gw(ng);
        const Dense G = g22_of(A);
        for (int i = 1; i <= ng; ++i)
          for (int j = 1; j <= ng; ++j) {
            A22(i, j) = A(kGeno[i - 1], kGeno[j - 1]);
            Gw(i, j) = (1 - w) * G(i, j) + w * A22(i, j);
          }
        // Delta is the difference between the two inverses, which replaces A22^-1 by Gw^-1 in the
        // genotyped block when added to A^-1.
        write_delta(dir(), spd_inverse(Gw) - spd_inverse(A22));
      });
      s2step_prepare();
      solveits.c_conver = 1e-14;
      solveits.d_conver = 1e-30;
      s2step_pcg(mmequations.neqns);
    }));
    EXPECT_TRUE(solveits.converged);
    sol.emplace_back(solutions.solns.begin(), solutions.solns.end());
  }
  // The vectors are compared without mapping them back, as both runs have the same genotyped
  // animals and therefore the same numbering.
  EXPECT_LT(relative_error(sol[0], sol[1]), 1e-8);
}

TEST_F(S2Step, TraitSpecificLambdaNeedsAllTraitsAtFullRank) {
  s2_case c{"principal components", 2, false, true, false};
  // One component for two traits leaves the animal effect with fewer equations per animal than
  // traits, and the canonical transformation needs all of them.
  c.pcrank = 1;
  start_run(s2_model(c), [] {});
  EXPECT_STOP(s2step_prepare(), "trait-specific lambda needs the genomic animal effect with all           2 traits");
}


// The explicit single-step solver on the same equations: the animal
// effect "GIN" with H^-1 = the NRM inverse of the run plus Delta.
TEST_F(S2Step, SolutionsEqualTheExplicitSolver) {
  const s2_case c{"one trait with a covariable", 1, true};
  std::vector<double> x2;
  std::vector<int32_t> map2;
  Dense H(kAnimals);
  ASSERT_TRUE(guarded([&] {
    reference(c);
    s2_prepare(c);
    // Takes A^-1 from the file that the run itself has written, so both solvers work with the same
    // inverse. Half of the matrix is stored and is mirrored here.
    RecReader r;
    int32_t iped = 1, nnrm = 0;
    double detl = 0;
    open_nrm44(r, 1, iped, nnrm, detl, true);
    for (int32_t e = 0; e < nnrm && r.next(); ++e) {
      const int32_t i = r.get<int32_t>(), j = r.get<int32_t>();
      H(i, j) = H(j, i) = r.get<double>();
    }
    solveits.c_conver = 1e-14;
    solveits.d_conver = 1e-30;
    s2step_pcg(n);
  }));
  // The solutions are copied in the reference numbering now, because the next run clears the
  // records and sets its own ieqnew.
  for (int i = 1; i <= n; ++i) x2.push_back(solutions.solns(orders.ieqnew(i)));
  const Dense D = make_delta();
  const int ng = static_cast<int>(kGeno.size());
  // H holds A^-1 up to this point, and adding Delta at the genotyped animals makes it H^-1.
  for (int g = 1; g <= ng; ++g)
    for (int h = 1; h <= ng; ++h) H(kGeno[g - 1], kGeno[h - 1]) += D(g, h);
  model_files f = s2_model(c);
  std::string par = f["tavrin.par"];
  // Turns the parameter file into one for the explicit solver: no pedigree, the effect read as a
  // given inverse with its number of levels, and no SPECIAL block. The lengths 13, 14 and 9 must
  // match the texts searched for.
  par.replace(par.find("PEDS ped.dat\n"), 13, "");
  par.replace(par.find("RAN animal NRM"), 14, "RAN animal GIN");
  par.replace(par.find("  animal\n"), 9, "  animal " + std::to_string(kAnimals) + "\n");
  par = par.substr(0, par.find("SPECIAL"));
  std::ostringstream gin, codes;
  gin.precision(17);
  gin << "0.0\n";
  for (int i = 1; i <= kAnimals; ++i) {
    // Links running number, identity and type. The inverse is written by running number, so the
    // two files have to use the same numbering.
    codes << i << " " << kId0 + i << " " << (geno_no(i) ? 2 : 1) << "\n";
    for (int j = i; j <= kAnimals; ++j)
      if (H(i, j) != 0.0) gin << i << " " << j << " " << H(i, j) << "\n";
  }
  reset_records();
  unit_close_all();
  for (const auto& [name, text] : model_files{{"tavrin.par", par}, {"animal.gin", gin.str()}, {"animal.codes", codes.str()}})
    write_file(dir() / name, text);
  command_args = {"--s1step", "--threads1"};
  start_clocks();
  runoptions();
  command_args.clear();
  options.batchrun = true;
  ASSERT_TRUE(guarded([&] {
    set_up_to_inverses();
    s1step_prepare();
    int32_t m = 0;
    // The passes run in this order on the same count m, and the solver needs what they have
    // stored.
    s1step_1stpass(m);
    s1step_2ndpass(m);
    s1step_3rdpass(m);
    // The solutions are compared by equation number, which makes sense only if both runs have the
    // same number of equations.
    ASSERT_EQ(m, n);
    solveits.c_conver = 1e-16;
    solveits.d_conver = 1e-30;
    s1step_pcg(m);
  }));
  // Element 0 is a filler, so that both vectors have the layout from 1 to n used in the other
  // comparisons.
  std::vector<double> a(1, 0.0), b(1, 0.0);
  for (int i = 1; i <= n; ++i) {
    a.push_back(x2[static_cast<size_t>(i - 1)]);
    // orders.ieqnew now belongs to the explicit run, and x2 was mapped with that of the earlier
    // one, so a and b are both in the reference numbering.
    b.push_back(solutions.solns(orders.ieqnew(i)));
  }
  EXPECT_LT(relative_error(a, b), 1e-8);
}

}  // namespace
}  // namespace tvn::test
