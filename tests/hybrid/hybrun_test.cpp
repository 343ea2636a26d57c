// Runs of the hybrid marker model in process (its run option is behind the
// developer switch, so the test sets the fields the option sets): an
// impute-only run, a later run reusing its files, a run that ignores the
// genotypes, and the stops on options and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/deflated.h"
#include "common/fformat.h"
#include "common/freefmt.h"
#include "common/filenames.h"
#include "common/geneticgroups.h"
#include "common/logical.h"
#include "common/pedigreelist.h"
#include "common/pevgibbs.h"
#include "common/px_lnklst.h"
#include "common/randomvars.h"
#include "common/recfile.h"
#include "common/solutions.h"
#include "common/mems.h"
#include "common/options.h"
#include "common/runoptions.h"
#include "common/singlestep.h"
#include "common/solveits.h"
#include "hybrid/hybrid.h"
#include "hybrid/impute.h"
#include "s1step/s1step.h"
#include "solvers/solvers.h"
#include "support/dense.h"
#include "support/frontend.h"
#include "support/solvit_models.h"
#include "support/tvn_test.h"

namespace tvn::test {
namespace {

// Ten animals, five of them genotyped (type 2), records on seven, six
// markers.
model_files hybrid_files(const std::string& special) {
  const std::string ped =
      "101 0 0 1\n102 0 0 2\n103 0 0 1\n104 101 102 2\n105 101 102 1\n"
      "106 103 104 2\n107 105 104 2\n108 106 107 1\n109 108 102 2\n110 106 0 1\n";
  const std::string data = "4.5 104 1\n2.9 105 2\n3.9 106 2\n3.5 107 1\n5.0 108 1\n4.1 109 2\n3.3 110 1\n";
  const std::string mrk =
      "102 0 1 2 1 0 2\n104 1 1 1 2 0 1\n106 2 0 1 1 1 0\n107 1 2 0 1 2 1\n109 0 1 2 2 1 1\n";
  const std::string par = "ANALYSIS UNI\nPEDS ped.dat\nMRK markers.dat\nDATA data.dat\n  wwg\n  animal\n  sex 2\nEND\n"
                          "MODEL\n  FIX sex\n  RAN animal NRM\n  TR wwg\nEND\nVAR residual 1\n  40.0\nVAR animal 1\n"
                          "  20.0\nSPECIAL\n" +
                          special + "END\n";
  return {{"tavrin.par", par}, {"ped.dat", ped}, {"data.dat", data}, {"markers.dat", mrk}};
}

// The fixture with a polygenic effect "poly" (variance 10) of the animal
// in a fourth column of the data.
model_files polygenic_files(const std::string& special) {
  model_files f = hybrid_files(special);
  std::string& data = f["data.dat"];
  std::istringstream in(data);
  std::string four;
  for (std::string y, id, sex; in >> y >> id >> sex;) four += y + " " + id + " " + sex + " " + id + "\n";
  data = four;
  std::string& par = f["tavrin.par"];
  par.replace(par.find("  sex 2\n"), 8, "  sex 2\n  poly\n");
  par.replace(par.find("  RAN animal NRM\n"), 17, "  RAN poly NRM\n  RAN animal NRM\n");
  par.replace(par.find("VAR animal 1\n"), 13, "VAR poly 1\n  10.0\nVAR animal 1\n");
  return f;
}

class HybridRun : public TvnTest {
 protected:
  // The set-up of a hybrid run up to the relationship inverses; extra: run
  // options beside the single-step one.
  void start(const std::string& special, std::vector<std::string> extra = {}) {
    restart();
    start_files(hybrid_files(special), std::move(extra));
  }
  // The same on the model files given.
  void start_files(const model_files& files, std::vector<std::string> extra = {}) {
    for (const auto& [name, text] : files) write_file(dir() / name, text);
    command_args = {"--s1step", "--threads2"};
    command_args.insert(command_args.end(), extra.begin(), extra.end());
    start_clocks();
    runoptions();
    command_args.clear();
    options.batchrun = true;
    // what the hybrid run option sets behind the developer switch
    options.s1step = false;
    options.s5step = true;
    singlestep.how_precond = "diagonals";
    solveits.c_conver = 1e-8;
    solveits.d_conver = 1e-10;
    set_up_to_inverses();
  }
  // bits4shm to its end: the status.
  int run() {
    try {
      bits4shm();
    } catch (const tavrin_exit& e) {
      return e.status;
    }
    ADD_FAILURE() << "the run did not end";
    return -1;
  }
};

const char* markers = "  S1STEP MARKER animal 6\n";

// The NRM of the animal effect's pedigree, by level.
Dense pedigree_nrm() {
  const int32_t p = pedigreelist.iranno(singlestep.krndmark), n = pedigreelist.nannew(p);
  Dense A(n);
  for (int32_t l = 1; l <= n; ++l) {
    const int32_t s = pedigreelist.jdwec(l, p), d = pedigreelist.kdwec(l, p);
    EXPECT_TRUE(s < l && d < l) << "parents after their offspring";
    for (int32_t j = 1; j < l; ++j) A(l, j) = A(j, l) = 0.5 * ((s > 0 ? A(s, j) : 0.0) + (d > 0 ? A(d, j) : 0.0));
    A(l, l) = 1.0 + (s > 0 && d > 0 ? 0.5 * A(s, d) : 0.0);
  }
  return A;
}

// The levels of the genotyped animals in the order of their running
// numbers (the types as read with the pedigree).
std::vector<int32_t> genotyped_levels() {
  const int32_t n = pedigreelist.nannew(pedigreelist.iranno(singlestep.krndmark));
  std::vector<int32_t> geno;
  for (int32_t l = 1; l <= n; ++l)
    if (singlestep.itvec(l) != 1) geno.push_back(l);
  return geno;
}

// H = A + P (G - A22) P' with P = [A12 A22^-1; I] and G = M2 M2' of the
// run for the NRM A of the animal effect and the levels of the genotyped
// animals (H = A without them); ap, if given, receives P A22 P'.
Dense single_step_h(const Dense& A, const std::vector<int32_t>& geno, Dense* ap) {
  const int n = A.rows(), n2 = static_cast<int>(geno.size());
  if (n2 < 1) return A;
  const int m = mems.nsnp;
  Dense A22(n2), G(n2), P(n, n2);
  for (int i = 1; i <= n2; ++i)
    for (int j = 1; j <= n2; ++j) {
      A22(i, j) = A(geno[i - 1], geno[j - 1]);
      for (int s = 1; s <= m; ++s) G(i, j) += mems.xmm2(i, s) * mems.xmm2(j, s);
    }
  const Dense A22i = spd_inverse(A22);
  for (int l = 1; l <= n; ++l)
    for (int j = 1; j <= n2; ++j)
      for (int i = 1; i <= n2; ++i) P(l, j) += A(l, geno[i - 1]) * A22i(i, j);
  if (ap) *ap = P * A22 * transpose(P);
  return A + P * (G - A22) * transpose(P);
}

// The breeding values of the single-step model of the fixture solved
// directly, by level of the animal effect: ssGBLUP with G = M2 M2' from the
// run's centred and scaled M2 in the covariance form (G may be singular):
// H = A + P (G - A22) P' with P = [A12 A22^-1; I], V = s_a Z H Z' + s_e I,
// b by generalised least squares, u = s_a H Z' V^-1 (y - X b). Without
// genotyped animals H = A: pedigree BLUP. A polygenic effect (variance sp)
// of every animal has the covariance matrix A; with a22only, that of the
// genotyped animals alone, A22, seen by the non-genotyped animals through
// their genetic values given those of the genotyped ones: P A22 P'.
// Explicit genetic groups: the record of animal ID has the incidences
// groups.at(ID) (zero when absent) of random groups of variance sg, V +=
// sg W W'; their solutions into gsol.
struct group_model {
  std::map<int, std::vector<double>> of;
  double sg = 0;
  std::vector<double>* gsol = nullptr;
};
std::vector<double> direct_ssgblup(const std::string& data, double sa, double se, double sp = 0.0,
                                   std::vector<double>* poly = nullptr, bool a22only = false,
                                   const group_model* groups = nullptr) {
  const int32_t k = singlestep.krndmark, p = pedigreelist.iranno(k), n = pedigreelist.nannew(p);
  const Dense A = pedigree_nrm();
  std::map<int32_t, int32_t> level;
  for (int32_t l = 1; l <= n; ++l) level[pedigreelist.idwec(l, p)] = l;
  const std::vector<int32_t> geno = genotyped_levels();
  Dense Ap = A;
  const Dense H = single_step_h(A, geno, a22only ? &Ap : nullptr);
  std::vector<std::array<double, 3>> rec;  // y, level, sex (a fourth column repeats the animal)
  std::vector<int> ids;
  std::istringstream in(data);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    double y = 0, id = 0, sex = 0;
    if (w >> y >> id >> sex) {
      rec.push_back({y, static_cast<double>(level.at(static_cast<int>(id))), sex});
      ids.push_back(static_cast<int>(id));
    }
  }
  const int r = static_cast<int>(rec.size());
  Dense Z(r, n), X(r, 2), y(r, 1);
  for (int i = 1; i <= r; ++i) {
    y(i, 1) = rec[i - 1][0];
    Z(i, static_cast<int>(rec[i - 1][1])) = 1.0;
    X(i, static_cast<int>(rec[i - 1][2])) = 1.0;
  }
  Dense V = Z * H * transpose(Z), VA = Z * Ap * transpose(Z);
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= r; ++j) V(i, j) = sa * V(i, j) + sp * VA(i, j) + (i == j ? se : 0.0);
  const int ng = groups && !groups->of.empty() ? static_cast<int>(groups->of.begin()->second.size()) : 0;
  Dense W(r, std::max(ng, 1));
  for (int i = 1; i <= r && ng > 0; ++i) {
    const auto it = groups->of.find(ids[static_cast<size_t>(i - 1)]);
    for (int g = 1; it != groups->of.end() && g <= ng; ++g) W(i, g) = it->second[static_cast<size_t>(g - 1)];
  }
  if (ng > 0) {
    const Dense WW = W * transpose(W);
    for (int i = 1; i <= r; ++i)
      for (int j = 1; j <= r; ++j) V(i, j) += groups->sg * WW(i, j);
  }
  const Dense Vi = spd_inverse(V);
  const Dense b = spd_inverse(transpose(X) * Vi * X) * (transpose(X) * Vi * y);
  const Dense e = transpose(Z) * Vi * (y - X * b);
  if (ng > 0 && groups->gsol) {
    const Dense gs = transpose(W) * Vi * (y - X * b);
    groups->gsol->assign(static_cast<size_t>(ng), 0.0);
    for (int g = 1; g <= ng; ++g) (*groups->gsol)[static_cast<size_t>(g - 1)] = groups->sg * gs(g, 1);
  }
  const Dense u = H * e, up = Ap * e;
  std::vector<double> out(static_cast<size_t>(n));
  for (int l = 1; l <= n; ++l) out[static_cast<size_t>(l - 1)] = sa * u(l, 1);
  if (poly) {
    poly->assign(static_cast<size_t>(n), 0.0);
    for (int l = 1; l <= n; ++l) (*poly)[static_cast<size_t>(l - 1)] = sp * up(l, 1);
  }
  return out;
}

// The breeding values of the run by level: the non-genotyped animals' own
// solutions, M2 a for the genotyped ones.
std::vector<double> run_breeding_values() {
  const int32_t k = singlestep.krndmark, p = pedigreelist.iranno(k), n = pedigreelist.nannew(p);
  std::vector<double> bv(static_cast<size_t>(n));
  const auto& x = solutions.solsave;
  for (int32_t l = 1; l <= n; ++l) {
    const int32_t e = singlestep.ieqkk(l);
    if (singlestep.itvec(l) == 1) {
      bv[static_cast<size_t>(l - 1)] = x(mems.kkmrk0 + e);
      continue;
    }
    for (int32_t s = 1; s <= mems.nsnp; ++s) bv[static_cast<size_t>(l - 1)] += mems.xmm2(e, s) * x(mems.kkmark + s);
  }
  return bv;
}

std::string data_text() {
  for (const auto& [name, text] : hybrid_files(""))
    if (name == "data.dat") return text;
  return "";
}

TEST_F(HybridRun, BreedingValuesEqualThoseOfSingleStepBlupSolvedDirectly) {
  // the marker block with A^11 in a separate step and added in, and with
  // the genotypes ignored (pedigree BLUP)
  struct Case {
    const char* extra;
    const char* a11;
  };
  for (const Case c : {Case{"", "separ"}, Case{"", "addin"}, Case{"  S1STEP NOGENOS\n", "separ"},
                       Case{"  S1STEP NOGENOS\n", "addin"}}) {
    SCOPED_TRACE(std::string(c.extra) + c.a11);
    start(std::string(markers) + c.extra);
    solveits.c_conver = 1e-12;
    solveits.d_conver = 1e-20;
    mems.how_mmea11 = c.a11;
    ASSERT_EQ(run(), 0) << screen_text();
    const std::vector<double> want = direct_ssgblup(data_text(), 20.0, 40.0), got = run_breeding_values();
    ASSERT_EQ(got.size(), 10u);
    double top = 0;
    for (double v : want) top = std::max(top, std::fabs(v));
    ASSERT_GT(top, 0.1);
    for (size_t l = 0; l < want.size(); ++l) EXPECT_NEAR(got[l], want[l], 1e-7 * top) << "level " << l + 1;
  }
}

// The same model in other units: y times c = 1e-4, 1, 1e4 and the
// variances times c^2 give breeding values c times those solved directly,
// after the same iterates (within 2), at criteria 1e-12 and 1e-14.
TEST_F(HybridRun, BreedingValuesScaleWithTheUnitAfterTheSameIterates) {
  std::vector<double> want;
  double top = 0;
  std::vector<int32_t> iters;
  for (double c : {1.0, 1e-4, 1e4}) {
    SCOPED_TRACE(c);
    restart();
    // y in three times its unit: its standard deviation stays above the
    // least the data check takes at c = 1e-4
    const model_files f = in_unit(hybrid_files(markers), 3.0 * c, 1);
    start_files(f);
    solveits.c_conver = 1e-12;
    solveits.d_conver = 1e-14;
    ASSERT_EQ(run(), 0) << screen_text();
    EXPECT_TRUE(solveits.converged);
    EXPECT_LT(solveits.relres, 1e-6);
    iters.push_back(solveits.iter);
    if (c == 1.0) {
      // the direct solve with the run's genotypes
      want = direct_ssgblup(f.at("data.dat"), 9 * 20.0, 9 * 40.0);
      for (double v : want) top = std::max(top, std::fabs(v));
      ASSERT_GT(top, 0.1);
    }
    const std::vector<double> got = run_breeding_values();
    ASSERT_EQ(got.size(), want.size());
    for (size_t l = 0; l < want.size(); ++l) EXPECT_NEAR(got[l] / c, want[l], 1e-6 * top) << "level " << l + 1;
  }
  for (int32_t k : iters) EXPECT_LE(std::abs(k - iters[0]), 2) << "iterates at c = 1, 1e-4, 1e4";
}

TEST_F(HybridRun, WithAPolygenicEffectForAllAnimalsBothEqualSingleStepBlupSolvedDirectly) {
  for (const char* how : {"", " ADDIN"}) {
    SCOPED_TRACE(how);
    restart();
    model_files f = polygenic_files(std::string(markers) + "  S1STEP POLYG poly" + how + "\n");
    const std::string four = f["data.dat"];
    start_files(f);
    solveits.c_conver = 1e-12;
    solveits.d_conver = 1e-20;
    ASSERT_EQ(run(), 0) << screen_text();
    ASSERT_GE(singlestep.krndpoly, 1);
    std::vector<double> pwant;
    const std::vector<double> want = direct_ssgblup(four, 20.0, 40.0, 10.0, &pwant), got = run_breeding_values();
    for (size_t l = 0; l < want.size(); ++l) EXPECT_NEAR(got[l], want[l], 1e-7) << "level " << l + 1;
    for (size_t l = 0; l < pwant.size(); ++l)
      EXPECT_NEAR(solutions.solsave(mems.kkpoly0 + static_cast<int32_t>(l) + 1), pwant[l], 1e-7) << "level " << l + 1;
    EXPECT_NE(log_text().find("Model for add. polygenic effect"), std::string::npos);
  }
}

// The fixture with two explicit genetic groups (variance 5) before the
// animal effect: an unknown parent of animal a belongs to group a % 2 + 1,
// the group proportions of an animal are the mean of its parents'.
model_files group_files(const std::string& special, std::map<int, std::vector<double>>& props) {
  model_files f = hybrid_files(special + "  GENGROUPS ggroup 2 1.0 animal\n");
  std::istringstream in(f["ped.dat"]);
  std::ostringstream ped;
  props.clear();
  for (int id, sire, dam, type; in >> id >> sire >> dam >> type;) {
    std::vector<double> q(2);
    for (int g = 0; g < 2; ++g) {
      const double own = id % 2 == g ? 1.0 : 0.0;
      q[static_cast<size_t>(g)] = 0.5 * (sire ? props.at(sire)[static_cast<size_t>(g)] : own) +
                                  0.5 * (dam ? props.at(dam)[static_cast<size_t>(g)] : own);
    }
    props[id] = q;
    ped << id << " " << sire << " " << dam << " " << type << " " << q[0] << " " << q[1] << "\n";
  }
  f["ped.dat"] = ped.str();
  std::string& par = f["tavrin.par"];
  par.replace(par.find("  RAN animal NRM\n"), 17, "  RAN ggroup IDE\n  RAN animal NRM\n  SUBJ animal\n");
  par.replace(par.find("VAR animal 1\n"), 13, "VAR ggroup 1\n  5.0\nVAR animal 1\n");
  return f;
}

TEST_F(HybridRun, WithExplicitGroupsEveryFormOfTheirBlockEqualsSingleStepBlupSolvedDirectly) {
  // Q91 forced into each of its forms by its thresholds: dense by dense
  // products and element by element, the separate lists with and without
  // the second copy, the stored rows; then the group block solved exactly,
  // and no group coefficients from the records of genotyped animals
  struct Case {
    const char* name;
    double lim1, lim0, lim2;
    bool second = true, block = false, no22 = false;
  };
  const Case cases[] = {{"dense", 0.0, 0.0, 0.0},
                        {"dense, element by element", 0.0, 1.0, 0.0},
                        {"lists with the second copy", 1.0, 1.0, 0.0},
                        {"lists without", 1.0, 1.0, 0.0, false},
                        {"stored rows", 1.0, 1.0, 1.0},
                        {"group block solved", 1.0, 1.0, 0.0, true, true},
                        {"no groups for genotyped animals", 0.0, 0.0, 0.0, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    std::map<int, std::vector<double>> props;
    start_files(group_files(
        std::string(markers) + (c.block ? "  S1STEP GHGBLOCK\n" : "") + (c.no22 ? "  S1STEP GHG22\n" : ""), props));
    EXPECT_EQ(mems.ghgblock, c.block);
    EXPECT_EQ(mems.no_ghg22, c.no22);
    auto& gg = geneticgroups;
    gg.q91lim1 = c.lim1;
    gg.q91lim0 = c.lim0;
    gg.q91lim2 = c.lim2;
    gg.q91secnd = c.second;
    solveits.c_conver = 1e-12;
    solveits.d_conver = 1e-20;
    ASSERT_EQ(run(), 0) << screen_text();
    // the form the block took
    EXPECT_EQ(gg.qq91.allocated(), c.lim1 == 0.0);
    EXPECT_EQ(gg.qfirst.allocated(), c.lim1 > 0.0 && c.lim2 == 0.0);
    EXPECT_EQ(gg.qfirst2.allocated(), c.lim1 > 0.0 && c.lim2 == 0.0 && c.second);
    EXPECT_EQ(gg.kghg2 - gg.kghg1, 1);
    group_model G;
    G.sg = 5.0;
    std::vector<double> gsol;
    G.gsol = &gsol;
    G.of = props;
    const int32_t p = pedigreelist.iranno(singlestep.krndmark);
    for (int32_t l = 1; c.no22 && l <= pedigreelist.nannew(p); ++l)
      if (singlestep.itvec(l) == 2) G.of.at(pedigreelist.idwec(l, p)).assign(2, 0.0);
    const std::vector<double> want = direct_ssgblup(data_text(), 20.0, 40.0, 0.0, nullptr, false, &G),
                              got = run_breeding_values();
    double top = 0;
    for (double v : want) top = std::max(top, std::fabs(v));
    ASSERT_GT(top, 0.1);
    for (size_t l = 0; l < want.size(); ++l) EXPECT_NEAR(got[l], want[l], 1e-7 * top) << "level " << l + 1;
    for (int g = 0; g < 2; ++g) EXPECT_NEAR(solutions.solsave(gg.kghg1 + g), gsol[static_cast<size_t>(g)], 1e-7) << g;
    EXPECT_GT(std::fabs(gsol[0] - gsol[1]), 1e-3);
  }
}

TEST_F(HybridRun, EquationsZeroedOutKeepNoCoefficientInTheGroupBlockOrQ91) {
  // a second fixed effect (its first level zeroed out) below the groups
  // Q91 dense, in the separate lists, in the stored rows
  for (const auto& [lim1, lim2] : {std::pair{0.0, 0.0}, std::pair{1.0, 0.0}, std::pair{1.0, 1.0}}) {
    SCOPED_TRACE(testing::Message() << lim1 << " " << lim2);
    restart();
    std::map<int, std::vector<double>> props;
    model_files f = group_files(markers, props);
    std::istringstream in(f["data.dat"]);
    std::ostringstream data;
    int k = 0;
    for (std::string y, id, sex; in >> y >> id >> sex;)
      data << y << " " << id << " " << sex << " " << 1 + k++ % 3 << "\n";
    f["data.dat"] = data.str();
    std::string& par = f["tavrin.par"];
    par.replace(par.find("  sex 2\n"), 8, "  sex 2\n  herd 3\n");
    par.replace(par.find("  FIX sex\n"), 10, "  FIX sex\n  FIX herd\n");
    start_files(f);
    geneticgroups.q91lim1 = lim1;
    geneticgroups.q91lim2 = lim2;
    ASSERT_EQ(run(), 0) << screen_text();
    const Vec<logical>& zeroed = zeroed_equations();
    hybrid_eqs_t E = s5_run_eqs();
    ASSERT_GE(E.grp.ng, 2);
    int count = 0;
    for (int32_t e = 1; e < E.grp.g1; ++e) {
      if (!zeroed(e)) continue;
      ++count;
      std::vector<double> x(static_cast<size_t>(E.n), 0.0), y(static_cast<size_t>(E.n));
      x[static_cast<size_t>(e - 1)] = 1.0;
      s5mult_zhz_t(E, 0, 0, 0, E.k + E.q * E.n2, x.data(), y.data());
      for (int32_t i = 0; i < E.n; ++i) EXPECT_EQ(y[static_cast<size_t>(i)], 0.0) << e << " " << i + 1;
      for (int32_t i = 0; i < E.n; ++i) x[static_cast<size_t>(i)] = 1.0 + 0.01 * i;
      s5mult_zhz_t(E, 0, 0, 0, E.k + E.q * E.n2, x.data(), y.data());
      EXPECT_EQ(y[static_cast<size_t>(e - 1)], 0.0) << e;
    }
    EXPECT_EQ(count, 1);
  }
}

TEST_F(HybridRun, ANegativeNullLinkGivesTheSameSolutions) {
  start(markers);
  ASSERT_EQ(run(), 0) << screen_text();
  const Vec<double> first = solutions.solsave;
  start(markers);
  px_lnklst.ij8zer = -7;
  ASSERT_EQ(run(), 0) << screen_text();
  EXPECT_NE(screen_text().find("s5step: offset =          -7          -6"), std::string::npos) << screen_text();
  ASSERT_EQ(solutions.solsave.size(), first.size());
  for (int32_t i = 1; i <= mems.neqmark; ++i) EXPECT_EQ(solutions.solsave(i), first(i)) << i;
}

TEST_F(HybridRun, SummaryAllSolutionsAndTheLimitOfIterates) {
  // the summary rows by condition and "AllSolns.bin" round-tripping
  start(markers);
  options.force_solerrs = true;
  ASSERT_EQ(run(), 0) << screen_text();
  const std::string log = log_text();
  for (const char* row : {"Method for Sig-inv x A^11 for non-genos", "No. of elements in M1 A11 M1",
                          "No. of PCG iterates carried out", "No. of elements in sparse block 13"})
    EXPECT_NE(log.find(row), std::string::npos) << row;
  for (const char* row : {"Model for add. polygenic effect", "Method for Sig-inv x A^{-1} for polygenic",
                          "q91-transpose", "NOT converged"})
    EXPECT_EQ(log.find(row), std::string::npos) << row;
  {
    RecReader r("AllSolns.bin");
    ASSERT_TRUE(r.next());
    ASSERT_EQ(r.left(), sizeof(double) * static_cast<size_t>(mems.neqmark));
    for (int32_t i = 1; i <= mems.neqmark; ++i) EXPECT_EQ(r.get<double>(), solutions.solsave(i));
    EXPECT_FALSE(r.next());
  }
  EXPECT_TRUE(std::filesystem::exists("RnSoln_animal.dat"));
  // without genotyped animals: no M1'A11M1 and no factor row; with
  // "--nosolutions" no file; the limit reached is reported
  std::filesystem::remove("RnSoln_animal.dat");
  start(std::string(markers) + "  S1STEP NOGENOS\n");
  mems.how_impute = "choles";
  options.nosolutions = true;
  solveits.maxiter = 2;
  ASSERT_EQ(run(), 2) << screen_text();
  const std::string log2 = log_text();
  EXPECT_NE(log2.find(" No. of elements in M1 A11 M1                      =  0.00000    "), std::string::npos) << log2;
  EXPECT_EQ(log2.find("Cholesky factor of A11"), std::string::npos);
  EXPECT_NE(log2.find("WARNING: \"S5STEP PCG\" stopped at its limit of           2 iterates without converging; "
                      "relative residual"),
            std::string::npos)
      << log2;
  EXPECT_FALSE(std::filesystem::exists("RnSoln_animal.dat"));
  EXPECT_FALSE(solutions.solsave.allocated());
  // a prediction-error-variance run says that it computes none
  start(markers);
  pevgibbs.pevonly = true;
  ASSERT_EQ(run(), 0) << screen_text();
  EXPECT_EQ(mems.how_mmea11, "addin");
  EXPECT_NE(log_text().find("this run mode computes no prediction-error variances"), std::string::npos);
}

TEST_F(HybridRun, TheSummaryCountsTheElementsOfTheFactorOfA11OfTheImputation) {
  // the five non-genotyped animals 101, 103, 105, 108, 110 are linked in
  // A^11 by one pair only (105 and its sire 101): the factor holds one
  // element below its diagonal and no fill
  start(std::string(markers) + "  S1STEP IMPUTE CHOLES\n");
  ASSERT_EQ(mems.how_impute, "choles");
  ASSERT_EQ(run(), 0) << screen_text();
  const std::string log = log_text();
  const size_t at = log.find(" No. of elements in Cholesky factor of A11");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(std::stod(log.substr(log.find('=', at) + 1)), 1.0) << log.substr(at, 80);
}

TEST_F(HybridRun, DeflatedRunsGiveTheUndeflatedSolutionsAndAppendTheirDeflationLines) {
  start(markers);
  solveits.c_conver = 1e-13;
  solveits.d_conver = 1e-24;
  ASSERT_EQ(run(), 0) << screen_text();
  const Vec<double> plain = solutions.solsave;
  EXPECT_FALSE(std::filesystem::exists("DEFL.dat"));
  EXPECT_EQ(log_text().find("Deflation of SNPs"), std::string::npos);
  // chunk sizes -9: one subdomain for each class (the fixed effect, the
  // non-genotyped animals, the markers); markers in chunks of 4 and the
  // animals as the other effects; groups asked for without groups (none)
  // and the animals in chunks of 2 (3 of them), the markers not deflated
  // and no other effects
  struct Case {
    const char* special;
    int32_t nsubdom, nchunk, nchunk_gg, nchunk_nrm;
  };
  int lines = 0;
  for (const Case c : {Case{"  S1STEP DEFLATE -9\n  S1STEP DEFLATENRM -9\n", 3, 6, 0, 5},
                       Case{"  S1STEP DEFLATE 4\n", 4, 4, 0, 0},
                       Case{"  S1STEP DEFLATEGG 2\n  S1STEP DEFLATENRM 2\n", 4, 0, 2, 2}}) {
    SCOPED_TRACE(c.special);
    start(std::string(markers) + c.special);
    solveits.c_conver = 1e-13;
    solveits.d_conver = 1e-24;
    ASSERT_EQ(run(), 0) << screen_text();
    EXPECT_EQ(deflated.nsubdom, c.nsubdom);
    for (int32_t i = 1; i <= mems.neqmark; ++i)
      EXPECT_NEAR(solutions.solsave(i), plain(i), 1e-8 * (1 + std::fabs(plain(i)))) << i;
    const std::string log = log_text();
    EXPECT_NE(log.find("Deflation of SNPs (T/F, Chunk size)        = T" + ff(c.nchunk)), std::string::npos) << log;
    EXPECT_NE(log.find(" ... No. of deflation subdomains            =      =" + fmt_i(c.nsubdom, 13)), std::string::npos);
    EXPECT_NE(screen_text().find("End deflate-prep"), std::string::npos);
    // one line more in each file, in its fixed columns
    ++lines;
    const auto lines_of = [](const std::string& name) {
      std::vector<std::string> v;
      std::istringstream in(read_file(name));
      for (std::string l; std::getline(in, l);) v.push_back(l);
      return v;
    };
    const std::vector<std::string> dl = lines_of("DEFL.dat"), tl = lines_of("DEFL.tex");
    ASSERT_EQ(dl.size(), static_cast<size_t>(lines));
    ASSERT_EQ(tl.size(), static_cast<size_t>(lines));
    const std::string &d = dl.back(), &t = tl.back();
    ASSERT_EQ(d.size(), 74u) << d;
    EXPECT_EQ(std::stoi(d.substr(0, 5)), c.nchunk);
    EXPECT_EQ(std::stoi(d.substr(5, 5)), c.nchunk_gg);
    EXPECT_EQ(d.substr(10, 6), fmt_i(c.nchunk_nrm, 6));
    EXPECT_EQ(d.substr(16, 6), fmt_i(c.nsubdom, 6));
    EXPECT_EQ(d.substr(22, 6), fmt_i(solveits.iter, 6));
    EXPECT_EQ(d[36], '.');  // F10.1
    EXPECT_EQ(d[71], '.');  // F8.2
    EXPECT_EQ(t.substr(0, 18), fmt_i(c.nchunk, 5) + "&" + fmt_i(c.nchunk_gg, 5) + "&" + fmt_i(c.nchunk_nrm, 5) + "&") << t;
    EXPECT_EQ(t.substr(18, 6), fmt_i(c.nsubdom, 6));
    EXPECT_EQ(t.substr(t.size() - 2), "\\\\");
    EXPECT_EQ(std::count(t.begin(), t.end(), '&'), 9);
  }
  // without genotyped animals the deflation stops
  start(std::string(markers) + "  S1STEP NOGENOS\n  S1STEP DEFLATE 2\n");
  EXPECT_STOP(bits4shm(), "DEFLATE: no marker effects or no genotypes");
}

TEST_F(HybridRun, ImputeOnlyWritesBothFilesAndALaterRunReusesThem) {
  start(markers, {"--impute"});
  ASSERT_EQ(run(), 0) << screen_text();
  EXPECT_TRUE(std::filesystem::exists("M1A11M1imputed.BIN"));
  EXPECT_NE(screen_text().find("Begin imputation"), std::string::npos);
  EXPECT_NE(screen_text().find("End imputation"), std::string::npos);
  EXPECT_NE(log_text().find("Total time used"), std::string::npos);
  EXPECT_EQ(mems.neqmark, mems.kkmark + 6);
  Mat<double> first = mems.xmm4;
  // a run on the same data reads the file and goes on to the solutions
  start(markers);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(screen_text().find("begin impute_m11"), std::string::npos) << screen_text();
  EXPECT_NE(screen_text().find("M1A11M1 sucessfully read from"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists("RnSoln_MarkerEffects.dat"));
  for (int j = 1; j <= 6; ++j)
    for (int i = j; i <= 6; ++i) EXPECT_EQ(mems.xmm4(i, j), first(i, j));
  // an impute-only run does not overwrite the file
  clear_screen();
  EXPECT_STOP(start(markers, {"--impute"}), "will not overwrite: delete or rename");
}

TEST_F(HybridRun, IgnoringTheGenotypesSolvesWithoutMarkers) {
  start(std::string(markers) + "  S1STEP NOGENOS\n");
  EXPECT_EQ(run(), 0);
  EXPECT_NE(screen_text().find("Option set: Ignoring all marker information -> BV model"), std::string::npos);
  EXPECT_NE(screen_text().find("Hybrid model chosen but no genotyped animals"), std::string::npos);
  EXPECT_EQ(singlestep.nanim22, 0);
  EXPECT_EQ(mems.nsnp, 0);
  EXPECT_EQ(mems.neqmark, mems.kkmark);
  EXPECT_EQ(mems.kkmark, mems.kkmrk0 + 10);
  EXPECT_FALSE(std::filesystem::exists("M1A11M1imputed.BIN"));
  EXPECT_FALSE(mems.xmm2.allocated());
}

TEST_F(HybridRun, OptionAndFileErrorsStopWithAMessage) {
  // (the pedigree's type column is read only with the marker effect named)
  start(markers);
  singlestep.krndmark = -1;
  EXPECT_STOP(bits4shm(), "Hybrid model chosen but effect no specified");
  start(markers);
  mems.nsnp = -1;
  clear_screen();
  EXPECT_STOP(bits4shm(), "Number of markers to be used not specified");
  start(markers, {"--hdf5"});
  clear_screen();
  EXPECT_STOP(bits4shm(), "option \"--hdf5\" not available");
  start(markers);
  mems.how_impute = "xyzxyz";
  clear_screen();
  EXPECT_STOP(bits4shm(), "invalid impute");
}

TEST_F(HybridRun, WithAPolygenicEffectOfTheGenotypedAloneTheBreedingValuesEqualADirectSolve) {
  // the genetic values (M2 a + p for the genotyped animals) of the model
  // with the polygenic effect of the genotyped animals alone ("a22only"),
  // against the same model solved directly, for both methods of A^11
  for (const char* a11 : {"separ", "addin"}) {
    SCOPED_TRACE(a11);
    restart();
    model_files f = polygenic_files(std::string(markers) + "  S1STEP POLYG poly A22ONLY\n");
    const std::string four = f["data.dat"];
    start_files(f);
    // A22^-1 by running numbers of the genotyped animals
    {
      const Dense A = pedigree_nrm();
      const std::vector<int32_t> geno = genotyped_levels();
      const int n2 = static_cast<int>(geno.size());
      const Dense A22i = spd_inverse(Dense::of(n2, n2, [&](int i, int j) { return A(geno[i - 1], geno[j - 1]); }));
      std::ostringstream t;
      t.precision(17);
      for (int i = 1; i <= n2; ++i)
        for (int j = 1; j <= i; ++j) t << i << " " << j << " " << A22i(i, j) << "\n";
      write_file(dir() / "A22Inv.dat", t.str());
    }
    mems.how_mmea11 = a11;
    solveits.c_conver = 1e-13;
    solveits.d_conver = 1e-22;
    ASSERT_EQ(run(), 0) << screen_text();
    ASSERT_EQ(mems.how_poly, "a22only");
    std::vector<double> pwant;
    const std::vector<double> u = direct_ssgblup(four, 20.0, 40.0, 10.0, &pwant, true);
    std::vector<double> got = run_breeding_values();
    double top = 0;
    for (size_t l = 0; l < u.size(); ++l) {
      const int32_t lev = static_cast<int32_t>(l) + 1;
      if (singlestep.itvec(lev) != 1) got[l] += solutions.solsave(mems.kkpoly0 + singlestep.ieqkk(lev));
      const double want = u[l] + pwant[l];
      top = std::max(top, std::fabs(want));
      EXPECT_NEAR(got[l], want, 1e-7) << "level " << lev;
    }
    EXPECT_GT(top, 0.1);
    // "RnSoln_poly.dat": level k is the genotyped animal at position k of
    // the block, with its own identity (the IDs are not the running numbers)
    const int32_t p = pedigreelist.iranno(singlestep.krndmark);
    std::map<int32_t, int32_t> id_at;
    for (int32_t lev = 1; lev <= pedigreelist.nannew(p); ++lev)
      if (singlestep.itvec(lev) != 1) id_at[singlestep.ieqkk(lev)] = pedigreelist.idwec(lev, p);
    std::istringstream poly(read_file("RnSoln_poly.dat"));
    int seen = 0;
    for (std::string line; std::getline(poly, line);) {
      std::istringstream w(line);
      int32_t k = 0, id = 0, t = 0;
      double x = 0;
      if (!(w >> k >> id >> t >> x)) continue;
      ASSERT_TRUE(id_at.count(k)) << line;
      EXPECT_EQ(id, id_at.at(k)) << line;
      EXPECT_NEAR(x, solutions.solsave(mems.kkpoly0 + k), 1e-9) << line;
      ++seen;
    }
    EXPECT_EQ(seen, 5);
  }
  // the polygenic A-inverse added in is refused with a message
  restart();
  start_files(polygenic_files(std::string(markers) + "  S1STEP POLYG poly A22ONLY ADDIN\n"));
  std::string a22;
  for (int i = 1; i <= 5; ++i) a22 += std::to_string(i) + " " + std::to_string(i) + " 1.0\n";
  write_file(dir() / "A22Inv.dat", a22);
  EXPECT_STOP(bits4shm(), "polygenic effect \"a22only\" with \"ADDIN\" not available");
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// The fixture with two traits (the second on the animals of odd number
// and on 104), a principal-component fit of full rank or the covariance
// matrices themselves.
model_files two_trait_files(bool pc) {
  model_files f = hybrid_files(markers);
  std::istringstream in(f["data.dat"]);
  std::string data;
  for (std::string y, id, sex; in >> y >> id >> sex;) {
    data += "1 " + y + " " + id + " " + sex + "\n";
    if (std::stoi(id) % 2 == 1 || id == "104") data += "2 " + std::to_string(std::stod(y) * 0.7 + 1) + " " + id + " " + sex + "\n";
  }
  f["data.dat"] = data;
  f["tavrin.par"] = std::string("ANALYSIS MUV ") + (pc ? "PC " : "") +
                    "2\nPEDS ped.dat\nMRK markers.dat\nDATA data.dat\n"
                    "  TR1 trait\n  TR1 y1\n  TR1 animal\n  TR1 sex 2\n  TR2 trait\n  TR2 y2\n  TR2 animal\n  TR2 sex 2\n"
                    "END\nMODEL\n  FIX sex\n  RAN animal NRM\n  TR y1 1 -9\n  TR y2 2 -9\nEND\n"
                    "VAR residual 2\n  40.0 5.0\n  30.0\nVAR animal 2" + (pc ? " 2" : "") +
                    "\n  20.0 4.0\n  15.0\nSPECIAL\n" + markers + "END\n";
  return f;
}

// The breeding values of the run by trait and level (the principal
// components mapped back by their loadings).
std::vector<std::vector<double>> trait_breeding_values(bool pc) {
  const int32_t k = singlestep.krndmark, n = pedigreelist.nannew(pedigreelist.iranno(k)), q = mems.mrkfit;
  const int32_t n1 = singlestep.nanim11, m = mems.nsnp;
  const auto& x = solutions.solsave;
  std::vector<std::vector<double>> coef(static_cast<size_t>(q), std::vector<double>(static_cast<size_t>(n), 0.0));
  for (int32_t c = 1; c <= q; ++c)
    for (int32_t l = 1; l <= n; ++l) {
      const int32_t e = singlestep.ieqkk(l);
      double& v = coef[static_cast<size_t>(c - 1)][static_cast<size_t>(l - 1)];
      if (singlestep.itvec(l) == 1) v = x(mems.kkmrk0 + (c - 1) * n1 + e);
      else
        for (int32_t s = 1; s <= m; ++s) v += mems.xmm2(e, s) * x(mems.kkmark + (c - 1) * m + s);
    }
  if (!pc) return coef;
  std::vector<std::vector<double>> bv(2, std::vector<double>(static_cast<size_t>(n), 0.0));
  for (int32_t t = 1; t <= 2; ++t)
    for (int32_t c = 1; c <= q; ++c)
      for (int32_t l = 1; l <= n; ++l)
        bv[static_cast<size_t>(t - 1)][static_cast<size_t>(l - 1)] +=
            randomvars.sigs(t, c, k) * coef[static_cast<size_t>(c - 1)][static_cast<size_t>(l - 1)];
  return bv;
}

// The two-trait breeding values of the fixture of two_trait_files solved
// directly in the covariance form: V = Z (SA x H) Z' + R (the residual
// covariance RE between the two records of an animal), sex within trait by
// generalised least squares, g = (SA x H) Z' V^-1 (y - X b); SA may be
// singular.
std::vector<std::vector<double>> two_trait_direct(const std::string& data, const Dense& SA, const Dense& RE) {
  const int32_t p = pedigreelist.iranno(singlestep.krndmark), n = pedigreelist.nannew(p);
  std::map<int32_t, int32_t> level;
  for (int32_t l = 1; l <= n; ++l) level[pedigreelist.idwec(l, p)] = l;
  const Dense H = single_step_h(pedigree_nrm(), genotyped_levels(), nullptr);
  struct Rec {
    int t, l, sex;
    double y;
  };
  std::vector<Rec> rec;
  std::istringstream in(data);
  for (int t = 0, id = 0, sex = 0; in >> t;) {
    double y = 0;
    in >> y >> id >> sex;
    rec.push_back({t, level.at(id), sex, y});
  }
  const int r = static_cast<int>(rec.size());
  Dense Z(r, 2 * n), X(r, 4), y(r, 1), V(r), GZ(2 * n, r);
  for (int i = 1; i <= r; ++i) {
    const Rec& a = rec[static_cast<size_t>(i - 1)];
    y(i, 1) = a.y;
    Z(i, (a.t - 1) * n + a.l) = 1.0;
    X(i, (a.t - 1) * 2 + a.sex) = 1.0;
    for (int j = 1; j <= r; ++j) {
      const Rec& b = rec[static_cast<size_t>(j - 1)];
      V(i, j) = SA(a.t, b.t) * H(a.l, b.l) + (a.l == b.l ? RE(a.t, b.t) : 0.0);
    }
    for (int t = 1; t <= 2; ++t)
      for (int l = 1; l <= n; ++l) GZ((t - 1) * n + l, i) = SA(t, a.t) * H(l, a.l);
  }
  const Dense Vi = spd_inverse(V);
  const Dense b = spd_inverse(transpose(X) * Vi * X) * (transpose(X) * Vi * y);
  const Dense g = GZ * (Vi * (y - X * b));
  std::vector<std::vector<double>> bv(2, std::vector<double>(static_cast<size_t>(n)));
  for (int t = 1; t <= 2; ++t)
    for (int l = 1; l <= n; ++l) bv[static_cast<size_t>(t - 1)][static_cast<size_t>(l - 1)] = g((t - 1) * n + l, 1);
  return bv;
}

TEST_F(HybridRun, PrincipalComponentsGiveTheBreedingValuesOfTheCovarianceFormSolvedDirectly) {
  // the covariance form, principal components of full rank and of rank 1
  // (the genetic covariance matrix that of the loadings fitted)
  const Dense RE{{40.0, 5.0}, {5.0, 30.0}}, SA{{20.0, 4.0}, {4.0, 15.0}};
  for (const int rank : {0, 2, 1}) {
    SCOPED_TRACE(rank);
    restart();
    model_files f = two_trait_files(rank > 0);
    if (rank == 1) {
      std::string& par = f["tavrin.par"];
      par.replace(par.find("VAR animal 2 2"), 14, "VAR animal 2 1");
    }
    start_files(f);
    solveits.c_conver = 1e-13;
    solveits.d_conver = 1e-22;
    ASSERT_EQ(run(), 0) << screen_text();
    ASSERT_EQ(options.principal, rank > 0);
    ASSERT_EQ(mems.mrkfit, rank > 0 ? rank : 2);
    Dense S = SA;
    if (rank == 1) {
      // the covariance matrix of the fit: the loadings of the component
      const int32_t k = singlestep.krndmark;
      S = Dense::of(2, 2, [&](int t, int u) { return randomvars.sigs(t, 1, k) * randomvars.sigs(u, 1, k); });
    }
    const std::vector<std::vector<double>> got = trait_breeding_values(rank > 0),
                                           want = two_trait_direct(f["data.dat"], S, RE);
    double top = 0;
    for (size_t t = 0; t < 2; ++t)
      for (size_t l = 0; l < got[t].size(); ++l) {
        top = std::max(top, std::fabs(want[t][l]));
        EXPECT_NEAR(got[t][l], want[t][l], 1e-7) << "trait " << t + 1 << " level " << l + 1;
      }
    EXPECT_GT(top, 0.1);
  }
}

}  // namespace
}  // namespace tvn::test
