// Phantom genetic groups in the genomic block, against dense computations:
// the products Q'A^-1 Q and -(A^-1 Q)' in core and from the file, the terms
// of the default variant (through Delta), of "PHANTOMA" (through A22^-1),
// none for "PHANTOMB", and the encapsulated A22-inverse of "PHANTOMC" as the
// Schur complement of the group-augmented NRM inverse; the refused cases.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/geneticgroups.h"
#include "common/numbers.h"
#include "common/recfile.h"
#include "genomic/h22_fixture.h"
#include "parfile/parfile.h"

namespace tvn::test {
namespace {

class PhantomTest : public H22Test {
 protected:
  enum class Variant { deflt, a, b, c };
  // ng groups with random proportions for every animal of the fixture.
  void groups(int ng, Variant v) {
    geneticgroups_t& gg = geneticgroups;
    gg.ggphantoms = true;
    gg.nggroups = ng;
    gg.ggscale = 1000;
    gg.upg_a22 = v == Variant::a;
    gg.upg_caps = v == Variant::c;
    gg.addg2qhq = v == Variant::deflt || v == Variant::a;
    const int32_t n = numbers.nanim;
    gg.gprops_all.clear();
    gg.gprops_all.alloc(ng, n);
    std::mt19937 rng(11u + static_cast<unsigned>(ng));
    for (int32_t k = 1; k <= n; ++k)
      for (int g = 1; g <= ng; ++g) gg.gprops_all(g, k) = std::uniform_real_distribution<double>(0, 1)(rng);
  }
  static Dense qt() { return dense(geneticgroups.gprops_all); }
  // Q' restricted to the genotyped animals in running-number order.
  static Dense q2(const Dense& q) {
    return Dense::of(q.rows(), singlestep.nanim22, [&](int g, int i) { return q(g, singlestep.jeqkk(i)); });
  }
  static Dense ainv() { return spd_inverse(tabular_nrm(fixture_pedigree())); }
  // hq with the columns of the genotyped animals plus t (ng x N2).
  static Dense add_geno_columns(const Dense& hq, const Dense& t) {
    Dense r = hq;
    for (int i = 1; i <= t.cols(); ++i)
      for (int g = 1; g <= t.rows(); ++g) r(g, singlestep.jeqkk(i)) += t(g, i);
    return r;
  }
  // The encapsulated A22-inverse: the Schur complement of the non-genotyped
  // animals and the groups in [A^-1 hq'; hq qhhq + 1].
  static Dense encapsulated(const Dense& hq, const Dense& qhhq) {
    const Dense ai = ainv();
    const int n = ai.rows(), ng = hq.rows();
    std::vector<int> geno, other;
    for (int k = 1; k <= n; ++k) (singlestep.itvec(k) == 1 ? other : geno).push_back(k);
    for (int g = 1; g <= ng; ++g) other.push_back(n + g);
    auto k_at = [&](int r, int c) {
      if (r <= n && c <= n) return ai(r, c);
      if (r > n && c > n) return qhhq(r - n, c - n) + 1.0;
      return r > n ? hq(r - n, c) : hq(c - n, r);
    };
    auto block = [&](const std::vector<int>& rs, const std::vector<int>& cs) {
      return Dense::of(static_cast<int>(rs.size()), static_cast<int>(cs.size()),
                       [&](int i, int j) { return k_at(rs[i - 1], cs[j - 1]); });
    };
    std::vector<int> gsorted(geno.size());
    for (int k : geno) gsorted[static_cast<size_t>(singlestep.ieqkk(k) - 1)] = k;
    const Dense k22 = block(gsorted, gsorted), k2o = block(gsorted, other), koo = block(other, other);
    return k22 - k2o * spd_inverse(koo) * transpose(k2o);
  }
};

TEST_F(PhantomTest, GroupProductsAreQAinvQAndMinusAinvQInCoreAndFromTheFile) {
  for (const bool incore : {false, true}) {
    for (const int ng : {2, 3}) {
      restart();
      Settings s;
      s.incore = incore;
      prepare(s);
      groups(ng, Variant::deflt);
      double b = 0;
      calc_qaq(b);
      EXPECT_EQ(b, 1.0);
      const Dense q = qt(), ai = ainv();
      EXPECT_TRUE(near(dense(geneticgroups.hq), scaled(q * ai, -1), 1e-12)) << incore << ng;
      EXPECT_TRUE(near(dense(geneticgroups.qhhq), q * ai * transpose(q), 1e-12)) << incore << ng;
    }
  }
}

// The file route reads through the checked element reader: a record
// missing, or an index beyond the animals, stops naming the file.
TEST_F(PhantomTest, GroupProductsFromADamagedFileStop) {
  for (const bool drop : {true, false}) {
    restart();
    prepare(Settings{});
    groups(2, Variant::deflt);
    std::vector<std::vector<std::byte>> recs;
    {
      RecReader r("nrminvers1.bin");
      std::vector<std::byte> b;
      while (r.read(b)) recs.push_back(b);
    }
    if (drop) {
      recs.pop_back();
    } else {
      const int32_t row = 26;
      std::memcpy(recs[5].data() + 4, &row, 4);
    }
    RecWriter w("nrminvers1.bin");
    for (const auto& b : recs) w.write(b.data(), b.size());
    w.close();
    double b = 0;
    EXPECT_STOP(calc_qaq(b), "***** ERROR : Reading file \"nrminvers1.bin\"");
    EXPECT_NE(screen_text().find(drop ? "; its header gives" : "outside 1 ..          25"), std::string::npos)
        << screen_text();
  }
}

TEST_F(PhantomTest, DefaultAndPhantomaAddTheirTermsAndPhantombNone) {
  for (const int ng : {2, 3}) {
    for (const Variant v : {Variant::deflt, Variant::a, Variant::b}) {
      SCOPED_TRACE(::testing::Message() << ng << " groups, variant " << static_cast<int>(v));
      restart();
      Settings s;
      s.lam = 0.8;
      s.omega = v == Variant::a ? 1.0 : 0.9;
      prepare(s);
      groups(ng, v);
      const Dense g0 = raw_g(), a = a22();
      h22_arithm();
      const Dense delta = expected_delta(s, g0, a);
      EXPECT_TRUE(near(dense(hhinverse.g22), delta, 1e-9));
      const Dense q = qt(), ai = ainv(), qq = q2(q);
      Dense hq = scaled(q * ai, -1), qhhq = q * ai * transpose(q);
      if (v == Variant::deflt) {
        hq = add_geno_columns(hq, scaled(qq * delta, -1));
        qhhq = qhhq - scaled(qq * delta * transpose(qq), -1);
      } else if (v == Variant::a) {
        const Dense x = scaled(spd_inverse(a), s.omega);
        hq = add_geno_columns(hq, qq * x);
        qhhq = qhhq - qq * x * transpose(qq);
      }
      EXPECT_TRUE(near(dense(geneticgroups.hq), hq, 1e-9));
      EXPECT_TRUE(near(dense(geneticgroups.qhhq), qhhq, 1e-9));
    }
  }
}

TEST_F(PhantomTest, PhantomcReplacesA22InverseByTheEncapsulatedOne) {
  for (const char* how : {"COLLEAU", "INDIREC"}) {
    for (const int ng : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << how << " " << ng << " groups");
      restart();
      Settings s;
      s.how_a22 = how;
      s.lam = 0.9;
      prepare(s);
      groups(ng, Variant::c);
      const Dense g0 = raw_g(), a = a22();
      h22_arithm();
      const Dense q = qt(), ai = ainv();
      const Dense hq = scaled(q * ai, -1), qhhq = q * ai * transpose(q);
      const Dense caps = encapsulated(hq, qhhq);
      const Dense delta = scaled(spd_inverse(g_star(s, g0, a)), s.tau) - caps;
      EXPECT_TRUE(near(dense(hhinverse.g22), delta, 1e-9));
      EXPECT_TRUE(near(dense(geneticgroups.hq), hq, 1e-12));  // no genomic terms
      EXPECT_TRUE(near(dense(geneticgroups.qhhq), qhhq, 1e-12));
      if (ng == 1) {
        // one group: the augmented matrix is regular, and the encapsulated
        // A22-inverse is the inverse of the genotyped block of its inverse
        const int n = ai.rows();
        const Dense kaug = Dense::of(n + 1, n + 1, [&](int r, int c) {
          if (r <= n && c <= n) return ai(r, c);
          if (r > n && c > n) return qhhq(1, 1) + 1.0;
          return r > n ? hq(1, c) : hq(1, r);
        });
        const Dense kinv = spd_inverse(kaug);
        const Dense k22 = Dense::of(n22(), n22(), [&](int i, int j) {
          return kinv(singlestep.jeqkk(i), singlestep.jeqkk(j));
        });
        EXPECT_TRUE(near(spd_inverse(k22), caps, 1e-9));
      }
    }
  }
}

TEST_F(PhantomTest, GroupCodesInsteadOfProportionsAndPartsWithoutDeltaStop) {
  prepare(Settings{});
  groups(2, Variant::deflt);
  geneticgroups.ggscale = -9;
  EXPECT_STOP(h22_arithm(), "phantom_grrps: UPG instead of Q-matrix not implmented");
  restart();
  prepare(Settings{});
  groups(2, Variant::a);
  geneticgroups.upg_caps = true;
  hhinverse.apy_form = "MISZTA2";
  EXPECT_STOP(refuse_phantom_combos("test"), "PHANTOMA and PHANTOMC cannot both be chosen");
  geneticgroups.upg_caps = false;
  geneticgroups.upg_a22 = false;
  EXPECT_STOP(refuse_phantom_combos("test"), "with APY form MISZTA2: not implemented");
  geneticgroups.upg_a22 = true;
  refuse_phantom_combos("test");  // PHANTOMA in parts stops later as not built
}

}  // namespace
}  // namespace tvn::test
