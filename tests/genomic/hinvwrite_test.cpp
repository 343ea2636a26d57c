// The H-inverse files read back through the general-inverse reader equal
// the dense H-inverse = A-inverse + [0 0; 0 Delta] of the fixture, in every
// form and for the settings and G-inverse forms of Delta; headers, the
// operational zero, the split rows, the group rows; the codes and add-on
// files.
#include <gtest/gtest.h>

#include <omp.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/geneticgroups.h"
#include "common/records.h"
#include "common/nnrminverse.h"
#include "common/pedigreelist.h"
#include "common/recfile.h"
#include "genomic/hinv_fixture.h"
#include "support/filesize_limit.h"

namespace tvn::test {
namespace {

// The element records of a binary H-inverse file (after its header).
std::map<std::pair<int, int>, double> elements(const std::string& file) {
  std::map<std::pair<int, int>, double> e;
  RecReader r(file);
  r.next();
  while (r.next()) {
    const int32_t a = r.get<int32_t>(), b = r.get<int32_t>();
    e[{a, b}] = r.get<double>();
  }
  return e;
}

// The animal of genotyped position k.
int animal_at(int k) {
  for (int i = 1; i <= numbers.nanim; ++i)
    if (singlestep.itvec(i) != 1 && singlestep.ieqkk(i) == k) return i;
  return 0;
}

// In the genomic block of n positions, to which the writer adds A-inverse
// first: the diagonal of the last position just below the operational
// zero, its cell with a position q whose A-inverse cell is 0 exactly at it.
int zero_rules_block(int n) {
  const Dense ai = spd_inverse(tabular_nrm(fixture_pedigree()));
  const int a = animal_at(n);
  int q = 0;
  for (int k = 1; k < n && q == 0; ++k)
    if (ai(a, animal_at(k)) == 0) q = k;
  hhinverse.g22(n, n) = 0.5e-12 - ai(a, a);
  hhinverse.g22(n, q) = hhinverse.g22(q, n) = 1e-12;
  return q;
}

Dense zero_noncore_pairs(Dense h) {
  // the A-inverse cells between two different non-core animals, which only
  // "MISZTA3" writes
  for (int r = 1; r <= h.rows(); ++r)
    for (int c = 1; c <= h.cols(); ++c)
      if (r != c && singlestep.itvec(r) == 2 && singlestep.itvec(c) == 2) h(r, c) = 0;
  return h;
}

TEST_F(HinvTest, TheFileReadBackEqualsTheDenseHInverseInEveryForm) {
  struct Case {
    const char* what;
    Settings s;
  };
  const std::vector<Case> cases = {
      {"no option", Settings{}},
      {"lambda 0.5 alpha -19", with([](Settings& s) {
         s.lam = 0.5;
         s.alpha = -19;
       })},
      {"scaled to A22, tau 1.5 omega 0.8", with([](Settings& s) {
         s.scale = true;
         s.tau = 1.5;
         s.omega = 0.8;
       })},
      {"INDIREC tau 1.2 omega 0.7", with([](Settings& s) {
         s.how_a22 = "INDIREC";
         s.tau = 1.2;
         s.omega = 0.7;
       })},
      {"WOODBUR", with([](Settings& s) {
         s.form = "WOODBUR";
         s.eps = 0.05;
       })},
      {"MISZTAL lambda 0.6", with([](Settings& s) {
         s.form = "MISZTAL";
         s.eps = 0.05;
         s.lam = 0.6;
       })},
      {"MISZTA2", with([](Settings& s) {
         s.form = "MISZTA2";
         s.eps = 0.05;
       })},
      {"MISZTA3 tau omega", with([](Settings& s) {
         s.form = "MISZTA3";
         s.eps = 0.05;
         s.tau = 1.3;
         s.omega = 0.9;
       })},
      {"MISZTA4", with([](Settings& s) {
         s.form = "MISZTA4";
         s.eps = 0.05;
       })},
  };
  struct Form {
    const char* form;
    const char* split;
  };
  const std::vector<Form> forms = {{"GINFI", "UPPER"}, {"BIN", "UPPER"}, {"BIN2", "UPPER"}, {"BIN2", "LOWER"}};
  for (const Case& c : cases)
    for (const Form& f : forms) {
      const bool parts = c.s.form == "MISZTA2" || c.s.form == "MISZTA3";
      if (parts && std::string(f.form) == "BIN2") continue;  // the driver makes it "BIN"
      SCOPED_TRACE(std::string(c.what) + " " + f.form + " " + f.split);
      restart();
      prepare(c.s);
      const Dense g0 = raw_g(), a = a22();
      h22_arithm();
      Dense want = ainv_plus(want_delta(c.s, g0, a));
      if (c.s.form == "MISZTA2") want = zero_noncore_pairs(want);
      choose(f.form, f.split);
      write_hinv();
      double detl = 1;
      const Dense got = read_back(numbers.nanim, detl);
      EXPECT_EQ(detl, 0.0);
      EXPECT_TRUE(near(got, want, 1e-9));
      EXPECT_TRUE(std::filesystem::exists("animal.codes"));
      EXPECT_FALSE(singlestep.jeqkk.allocated());
    }
}

TEST_F(HinvTest, NoGenotypedAnimalsGiveAInverseAndMetafounderScalingScalesEveryValue) {
  // no genotyped animal: the header and A-inverse
  prepare(Settings{}, std::vector<int32_t>(25, 1));
  choose("BIN");
  write_hinv();
  double detl = 1;
  EXPECT_TRUE(near(read_back(25, detl), spd_inverse(tabular_nrm(fixture_pedigree())), 1e-12));
  // every value times the scale factor
  restart();
  prepare(Settings{});
  const Dense g0 = raw_g(), a = a22();
  h22_arithm();
  hhinverse.scale_agamma = true;
  hhinverse.meta_scale = 2.5;
  choose("GINFI");
  write_hinv();
  EXPECT_TRUE(near(read_back(25, detl), scaled(ainv_plus(expected_delta(Settings{}, g0, a)), 2.5), 1e-9));
}

TEST_F(HinvTest, HeadersOfBothBinaryLayoutsAndTheTextHeaderAreWrittenOnEveryPath) {
  struct Case {
    int nmfou;
    double lambda;
    size_t bytes;
  };
  // a negative lambda (refused by the options) still gives a header
  for (const Case c : {Case{0, 1.0, 42}, Case{1, 1.0, 35}, Case{0, -1.0, 42}}) {
    restart();
    prepare(Settings{}, std::vector<int32_t>(25, 1));
    pedigreelist.nmfou = c.nmfou;
    pedigreelist.mf_gamma1 = 0.4;
    hhinverse.hlambda = c.lambda;
    hhinverse.deth = -12.5;
    choose("BIN");
    write_hinv();
    RecReader r("animal.BIN");
    ASSERT_TRUE(r.next());
    // the header items, then the digest of the element records
    ASSERT_TRUE(r.take_digest_trailer());
    EXPECT_EQ(r.left(), c.bytes);
    EXPECT_EQ(r.get<double>(), 12.5);  // log det of the inverse = -deth
    if (c.nmfou == 1) {
      EXPECT_EQ(r.get_chars(7), "METAFOU");
      EXPECT_EQ(r.get<int32_t>(), 1);
      EXPECT_EQ(r.get<double>(), 0.4);
    } else {
      EXPECT_EQ(r.get_chars(7), "HLAMBDA");
      EXPECT_EQ(r.get<double>(), c.lambda);
      EXPECT_EQ(r.get_chars(7), "METAFOU");
      EXPECT_EQ(r.get<int32_t>(), 0);
    }
    EXPECT_EQ(r.get<double>(), 1.0);
    while (r.next()) {
    }
    EXPECT_TRUE(r.digest_sound());
  }
  restart();
  prepare(Settings{}, std::vector<int32_t>(25, 1));
  choose("GINFI");
  write_hinv();
  const std::string t = read_file("animal.gin");
  EXPECT_EQ(t.substr(0, t.find('\n')), "0  HLAMBDA 1  METAFOU 0 1");
  pedigreelist.nmfou = 1;
  pedigreelist.mf_gamma1 = 0.25;
  restart();
  prepare(Settings{}, std::vector<int32_t>(25, 1));
  pedigreelist.nmfou = 1;
  pedigreelist.mf_gamma1 = 0.25;
  choose("GINFI");
  write_hinv();
  const std::string u = read_file("animal.gin");
  EXPECT_EQ(u.substr(0, u.find('\n')), "0  METAFOU 1 0.25 1");
}

// Every animal genotyped: no A-inverse element is written by itself, the
// whole inverse comes from the genomic block by positions and is G-inverse;
// an element equal to the operational zero is written, a genomic diagonal
// below it left out.
TEST_F(HinvTest, EveryAnimalGenotypedGivesGInverseAndTheZeroRulesOfTheGenomicBlock) {
  prepare(Settings{}, std::vector<int32_t>(25, 2));
  const Dense g0 = raw_g(), a = a22();
  h22_arithm();
  const Dense gi = spd_inverse(g_star(Settings{}, g0, a));
  choose("BIN");
  write_hinv();
  double detl = 0;
  Dense want(25);
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 25; ++c) want(r, c) = gi(singlestep.ieqkk(r), singlestep.ieqkk(c));
  EXPECT_TRUE(near(read_back(25, detl), want, 1e-9));

  restart();
  prepare(Settings{}, std::vector<int32_t>(25, 2));
  h22_arithm();
  const int n = n22();
  const int q = zero_rules_block(n);
  ASSERT_GT(q, 0);
  choose("BIN");
  write_hinv();
  const auto e = elements("animal.BIN");
  const int an = animal_at(n), an1 = animal_at(q);
  EXPECT_EQ(e.count({an, an}), 0u);
  EXPECT_EQ(e.count({std::min(an, an1), std::max(an, an1)}), 1u);
}

// The A-inverse part: a zero diagonal is written, an element equal to the
// operational zero too; the element count of the split form grows by
// nanim22 - K + 1 per row.
TEST_F(HinvTest, AZeroDiagonalOfAInverseIsWrittenAndTheSplitCountGrowsByRow) {
  Settings s;
  s.incore = true;
  prepare(s);
  h22_arithm();
  // animal 2 is not genotyped, nor is animal 3
  nnrminverse_t& nr = nnrminverse;
  for (int32_t p = nr.cor_ifirst(2, 1); p < nr.cor_ifirst(3, 1); ++p)
    if (nr.cor_ivcol(p, 1) == 2) nr.cor_zhz(p, 1) = 0.0;
  choose("BIN2", "LOWER");
  write_hinv();
  const auto e = elements("animal.BIN");
  EXPECT_EQ(e.count({2, 2}), 1u);
  EXPECT_EQ(e.at({2, 2}), 0.0);
  // the count: the A-inverse elements written plus n (n + 1) / 2
  const int64_t n = n22();
  const std::string sum = read_file("SumPedigree.out");
  const size_t at = sum.find("No. of non-zero elements in H-inverse");
  ASSERT_NE(at, std::string::npos);
  const double count = std::stod(sum.substr(sum.find('=', at) + 1, 21));
  EXPECT_EQ(count, static_cast<double>(e.size()) + static_cast<double>(n * (n + 1) / 2));
}

TEST_F(HinvTest, TheSplitRowsHoldTheSameValuesUpperAndLower) {
  std::vector<Dense> got;
  for (const char* split : {"UPPER", "LOWER"}) {
    restart();
    prepare(Settings{});
    h22_arithm();
    choose("BIN2", split);
    write_hinv();
    double detl = 0;
    got.push_back(read_back(25, detl));
  }
  EXPECT_TRUE(near(got[0], got[1], 0));
}

TEST_F(HinvTest, GroupRowsFollowTheAnimalsAndLeaveOutTheOmittedGroup) {
  prepare(Settings{});
  h22_arithm();
  geneticgroups_t& gg = geneticgroups;
  gg.ggphantoms = true;
  gg.nggroups = 3;
  gg.kggzer0 = 2;
  gg.ggscale = 1000;
  gg.hq.alloc(3, 25);
  gg.qhhq.alloc(3, 3);
  for (int g = 1; g <= 3; ++g) {
    for (int k = 1; k <= 25; ++k) gg.hq(g, k) = k % 4 == 0 ? 0.0 : 0.01 * g + 0.001 * k;
    for (int h = 1; h <= 3; ++h) gg.qhhq(h, g) = 1.0 + g + h;
  }
  const Mat<double> hq = gg.hq, qq = gg.qhhq;
  choose("BIN");
  write_hinv();
  double detl = 0;
  const Dense h = read_back(27, detl);
  for (int k = 1; k <= 25; ++k) {
    EXPECT_EQ(h(k, 26), hq(1, k));
    EXPECT_EQ(h(k, 27), hq(3, k));
  }
  EXPECT_EQ(h(26, 26), qq(1, 1));
  EXPECT_EQ(h(26, 27), qq(1, 3));
  EXPECT_EQ(h(27, 27), qq(3, 3));
  EXPECT_FALSE(gg.hq.allocated());
  // the codes file: the groups as running numbers 26, 27 with type 9
  const std::string codes = read_file("animal.codes");
  EXPECT_NE(codes.find(ff(26, 999900001, 9, 0, 0, 0) + "\n"), std::string::npos) << codes;
  EXPECT_NE(codes.find(ff(27, 999900003, 9, 0, 0, 0) + "\n"), std::string::npos) << codes;
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

TEST_F(HinvTest, TheCodesFileNameAndAStaleShortcutFileChangesNothing) {
  EXPECT_EQ(codes_filename("Hinverse.gin"), "Hinverse.codes");
  EXPECT_EQ(codes_filename("Hinv.binary"), "Hinv.codesy");
  EXPECT_EQ(codes_filename("Hinv"), "Hinv.codes");
  EXPECT_EQ(codes_filename("Hinv.BIN"), "Hinv.codes");
  // "FullGRMInv.BIN" of an earlier run: the H-inverse and its summary all the same
  write_file(fullgrminv_file, "stale");
  prepare(Settings{});
  h22_arithm();
  choose("BIN");
  write_hinv();
  EXPECT_TRUE(std::filesystem::exists("animal.BIN"));
  EXPECT_NE(read_file("SumPedigree.out").find("No. of non-zero elements in H-inverse"), std::string::npos);
  // the shortcut of this run: the codes file only
  restart();
  prepare(Settings{});
  hhinverse.shortcut_done = true;
  choose("GINFI");
  write_hinv();
  EXPECT_TRUE(std::filesystem::exists("animal.codes"));
  EXPECT_FALSE(std::filesystem::exists("animal.gin"));
}

TEST_F(HinvTest, TheCodesFileLayoutsOfGroupsAndARefusedScaleFactor) {
  prepare(Settings{});
  h22_arithm();
  geneticgroups_t& gg = geneticgroups;
  gg.gengroups = true;
  gg.nggroups = 2;
  gg.gprops_all.alloc(2, 25);
  gg.upgcodes.alloc(2, 25);
  for (int k = 1; k <= 25; ++k) {
    gg.gprops_all(1, k) = 0.25;
    gg.gprops_all(2, k) = 0.75;
    gg.upgcodes(1, k) = 1;
    gg.upgcodes(2, k) = 2;
  }
  int L = 1;
  filenames.hinvfile2 = "animal.gin";
  gg.ggscale = 1000;
  write_codes47(L);
  EXPECT_NE(read_file("animal.codes").find(ff(3, 1021, 1, 250, 750) + "\n"), std::string::npos);
  gg.ggscale = 1;
  write_codes47(L);
  EXPECT_NE(read_file("animal.codes").find(ff(3, 1021, 1, 0.25, 0.75) + "\n"), std::string::npos);
  gg.ggscale = -9;
  write_codes47(L);
  std::istringstream in(read_file("animal.codes"));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  std::istringstream w(line);
  std::vector<int> v;
  for (int x = 0; w >> x;) v.push_back(x);
  EXPECT_EQ(v, (std::vector<int>{2, 1014, 1, 1, 2, 0, 0}));
  gg.ggscale = 0.5;
  EXPECT_STOP(write_codes47(L), "Genetic groups: scale factor for the codes file =");
}

// Writes the add-on file with the IDs reversed (the later position, the
// smaller ID) and reads it back: its first record holds header, every
// element record names the smaller ID first and equals delta at the
// genotyped positions p, q (also(p, q) checks more); the count of elements.
template <class F>
int addon_records(const Dense& delta, const std::vector<double>& header, F&& also) {
  for (int k = 1; k <= 25; ++k) pedigreelist.idwec(k, 1) = 5000 - k;
  hhinverse.how_houtput = "DELTA";
  write_hinv();
  RecReader r(filenames.hinvfile1);
  EXPECT_TRUE(r.next());
  // the header, then the digest of the element records
  EXPECT_TRUE(r.take_digest_trailer());
  EXPECT_EQ(r.left(), 8 * header.size());
  for (const double h : header) EXPECT_EQ(r.get<double>(), h);
  int count = 0;
  while (r.next()) {
    const int32_t ia = r.get<int32_t>(), ib = r.get<int32_t>();
    const double x = r.get<double>();
    EXPECT_LE(ia, ib);
    const int p = singlestep.ieqkk(5000 - ia), q = singlestep.ieqkk(5000 - ib);
    also(p, q);
    EXPECT_NEAR(x, delta(p, q), 1e-9);
    ++count;
  }
  EXPECT_TRUE(r.digest_sound());
  return count;
}

TEST_F(HinvTest, TheAddOnFileHoldsDeltaByOriginalIdsSmallerFirst) {
  prepare(Settings{});
  const Dense g0 = raw_g(), a = a22();
  h22_arithm();
  const Dense delta = expected_delta(Settings{}, g0, a);
  const int count = addon_records(delta, {0.0}, [](int, int) {});
  EXPECT_EQ(count, n22() * (n22() + 1) / 2);
  EXPECT_NE(read_file("HinvMeta").find("\"Hinverse-Delta.BIN\""), std::string::npos);
  // no genotyped animal: the log-determinant record alone
  restart();
  prepare(Settings{}, std::vector<int32_t>(25, 1));
  hhinverse.how_houtput = "DELTA";
  write_hinv();
  RecReader e(filenames.hinvfile1);
  ASSERT_TRUE(e.next());
  EXPECT_FALSE(e.next());
}

// An APY form held in parts: the add-on file holds Delta's parts alone (the
// core block once, the core by non-core block, the non-core diagonal), each
// element equal to the dense Delta of the form, and nothing between two
// non-core animals. With A22 "INDIREC" the A22-inverse is left to the
// reader: the parts of tau G^-1 alone, omega beside the log determinant.
TEST_F(HinvTest, TheAddOnFileOfAnApyFormHoldsDeltaInItsParts) {
  for (const char* form : {"MISZTA2", "MISZTA3"})
    for (const char* how : {"COLLEAU", "INDIREC"}) {
      SCOPED_TRACE(std::string(form) + " " + how);
      restart();
      Settings s;
      s.form = form;
      s.how_a22 = how;
      s.eps = 0.05;
      s.tau = 1.2;
      s.omega = 0.9;
      hhinverse.how_houtput = "DELTA";
      prepare(s);
      const Dense g0 = raw_g(), a = a22();
      h22_arithm();
      ASSERT_FALSE(hhinverse.g22.allocated());
      const bool left = std::string(how) == "INDIREC";
      const int nc = singlestep.nanim33, n = n22();
      const Dense delta = left ? scaled(apy_inverse(g_star(s, g0, a), nc), s.tau) : want_delta(s, g0, a);
      ASSERT_GT(nc, 0);
      ASSERT_LT(nc, n);
      const std::vector<double> header = left ? std::vector<double>{hhinverse.deth, 0.9} : std::vector<double>{hhinverse.deth};
      const int count = addon_records(delta, header,
                                      [&](int p, int q) { EXPECT_TRUE(p == q || p <= nc || q <= nc) << p << " " << q; });
      EXPECT_EQ(count, nc * (nc + 1) / 2 + nc * (n - nc) + (n - nc));
    }
}

TEST_F(HinvTest, TheSummaryAndHinvMetaRestoreEveryField) {
  Settings s;
  s.form = "MISZTA2";
  s.eps = 0.05;
  s.scale = true;
  prepare(s);
  h22_arithm();
  pedigreelist.nmfou = 1;
  pedigreelist.mf_gamma1 = 0.3;
  hhinverse.meta_scale = 1.5;
  hhinverse.scale_agamma = true;
  hhinverse.ss_denom = 1 / 13.25;
  hhinverse.halpha = 0.125;
  hhinverse.homega = 0.95;
  mems.msnp = 120;
  choose("BIN");
  write_hinv();
  const std::string sum = read_file("SumPedigree.out");
  size_t at = 0;
  for (const std::string& t : std::vector<std::string>{" Output file with COMPLETE H^{-1}", " Scale G to align with A22 (Christensen 2012)",
                        " No. of genotyped \"core\" animals",
                        " No. of meta-founders", " ... self-relationship \"gamma\"",
                        " ... factor: var_related -> var_unrel./k", " Minimum & maximum diagonal elements in H22",
                        " ... positions: max", " Log determinant of  G"}) {
    const size_t k = sum.find(t, at);
    EXPECT_NE(k, std::string::npos) << t << "\n" << sum;
    if (k != std::string::npos) at = k;
  }
  EXPECT_NE(log_text().find(" Method for GRM Inverse                            = \"MISZTA2\""), std::string::npos);
  // read back into fresh records
  const hhinverse_t w = hhinverse;
  const int32_t n11 = singlestep.nanim11, n22 = singlestep.nanim22, n33 = singlestep.nanim33;
  reset_records();
  try {
    hinv_meta('R');
  } catch (...) {
    ADD_FAILURE() << screen_text();
    throw;
  }
  const hhinverse_t& h = hhinverse;
  auto six = [](double a, double b) { return std::abs(a - b) <= 5e-6 * std::abs(b) + 1e-300; };
  EXPECT_TRUE(six(h.halpha, w.haa)) << h.halpha << " " << w.haa;  // the alpha of the scaling
  EXPECT_TRUE(six(h.hbeta, w.hbeta));
  EXPECT_TRUE(six(h.hepsil, 0.05));
  EXPECT_TRUE(six(h.homega, 0.95));
  EXPECT_TRUE(six(h.ss_denom, 1 / 13.25));
  EXPECT_TRUE(six(h.meta_scale, 1.5));
  EXPECT_EQ(h.apy_form, "MISZTA2");
  EXPECT_EQ(h.how_houtput, "BIN");
  EXPECT_EQ(h.how_center, "FREQ");
  EXPECT_EQ(singlestep.nanim11, n11);
  EXPECT_EQ(singlestep.nanim22, n22);
  EXPECT_EQ(singlestep.nanim33, n33);
  EXPECT_EQ(mems.msnp, 120);
  EXPECT_EQ(geneticgroups.kggzer0, -9);
  EXPECT_NE(log_text().find("Options of the H-inverse restored from \"HinvMeta\""), std::string::npos);
  // no file: nothing changes
  std::filesystem::remove("HinvMeta");
  hhinverse.htau = 7;
  hinv_meta('R');
  EXPECT_EQ(hhinverse.htau, 7);
}

// A single genotyped animal has no off-diagonal element: its positions stay
// 0 and the summary leaves out their lines.
TEST_F(HinvTest, NoOffDiagonalElementLeavesOutThePositionLines) {
  prepare(Settings{});
  hhinverse_t& h = hhinverse;
  h.dh22min = h.dh22max = 2.0;
  h.idhmin = h.idhmax = 1;
  h.h22min = 1e12;
  h.h22max = -1e12;
  h.ihmin = h.jhmin = h.ihmax = h.jhmax = 0;
  int L = 1;
  hinv_summary(L, 1);
  const std::string sum = read_file("SumPedigree.out");
  EXPECT_NE(sum.find("Minimum & maximum diagonal elements in H22"), std::string::npos);
  EXPECT_NE(sum.find("... orginal IDs"), std::string::npos);
  EXPECT_EQ(sum.find("... positions: min"), std::string::npos);
  EXPECT_EQ(sum.find("off-diagonal elements in H22"), std::string::npos);
}

}  // namespace
}  // namespace tvn::test

namespace tvn::test {
namespace {

// A generated pedigree of 400 animals, 250 genotyped: more than 31000
// elements.
class HinvFiles : public HinvTest {
 protected:
  // The file of the form ("GINFI" or "BIN") at nt threads, its bytes.
  std::string file(const char* form, int nt) {
    const int old = omp_get_max_threads();
    omp_set_num_threads(nt);
    ready(form);
    write_hinv();
    omp_set_num_threads(old);
    return read_file(filenames.hinvfile2);
  }
  // The records of the run up to the writer, for the form.
  void ready(const char* form) {
    restart();
    build_generated(400, 31u, 5, 8, 40, 3u);
    hhinverse.hepsil = 0.01;
    hhinverse.hlambda = 0.9;
    calc_a22(0);
    calc_g22();
    h22_arithm();
    choose(form);
  }
};

// Every text line is printf's "%d %d %.17g" of the record at its place in
// the binary file, values read back to the bit.
TEST_F(HinvFiles, TextLinesArePrintfsOfTheBinaryRecordsInTheirOrder) {
  const std::string text = file("GINFI", 4);
  file("BIN", 4);
  RecReader r("animal.BIN");
  ASSERT_TRUE(r.next());  // the header
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // the header
  int64_t lines = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(r.next()) << "line " << lines;
    const int32_t a = r.get<int32_t>(), b = r.get<int32_t>();
    const double v = r.get<double>();
    char want[64];
    std::snprintf(want, sizeof want, "%d %d %.17g", a, b, v);
    ASSERT_EQ(line, want) << "line " << lines;
    ++lines;
  }
  EXPECT_FALSE(r.next());
  EXPECT_GT(lines, 31000);
}

// The merged rows are put together side by side and written by one thread
// in their order: every run at 2, 4, 8 and 15 threads writes the bytes of
// one thread, in both forms.
using HinvFilesStress = HinvFiles;

TEST_F(HinvFilesStress, EveryRunWritesTheBytesOfOneThread) {
  for (const char* form : {"BIN", "GINFI"}) {
    const std::string one = file(form, 1);
    ASSERT_GT(one.size(), size_t{500000}) << form;
    int differ = 0;
    for (const int threads : {2, 4, 8, 15})
      for (int r = 0; r < 2; ++r) differ += file(form, threads) != one;
    EXPECT_EQ(differ, 0) << form << ": runs unlike the one-thread file";
  }
}

// A write that fails within the merged rows stops the run, on one thread
// and on many, and leaves no file under the name.
TEST_F(HinvFiles, AFailedWriteStopsTheRunAndLeavesNoFile) {
  for (const char* form : {"BIN", "GINFI"})
    for (const int threads : {1, 8}) {
      const int old = omp_get_max_threads();
      omp_set_num_threads(threads);
      ready(form);
      {
        const FileSizeLimit limit(size_t{1} << 17);
        EXPECT_STOP(write_hinv(), "Error writing");
      }
      omp_set_num_threads(old);
      EXPECT_FALSE(std::filesystem::exists(filenames.hinvfile2)) << form << " " << threads;
      EXPECT_FALSE(std::filesystem::exists(filenames.hinvfile2 + ".part")) << form << " " << threads;
    }
}

// printf's digits for the values a file can hold, extremes included.
TEST(HinvText, ValuesHaveTheDigitsOfPrintf) {
  for (const double v : {0.0, -0.0, 1.0, -1.5, 0.1, 1.0 / 3, -2.0 / 3e-7, 1e-300, 4.9e-324, 2.2250738585072014e-308,
                         1.7976931348623157e308, 123456789012345678.0, 1e16, 1e17, 0.5e-4, 99999999999999999.0}) {
    char want[64], got[64];
    std::snprintf(want, sizeof want, "%.17g", v);
    *std::to_chars(got, got + sizeof got, v, std::chars_format::general, 17).ptr = '\0';
    EXPECT_STREQ(got, want);
  }
}

}  // namespace
}  // namespace tvn::test
