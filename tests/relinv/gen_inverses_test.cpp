// The relationship-inverse driver: files, their reuse and rebuilding, the
// counting pass, the summary lines and "inbreed.bin".
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <omp.h>

#include "relinv/relinv_internal.h"
#include "relinv_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;

class DriverTest : public TvnTest {
 protected:
  // a new run on the same working directory, which finds the files of the runs before
  void new_run(const Pedigree& ped, const std::string& code = "NRM", int neffects = 1) {
    restart();
    load_pedigree(ped, code, neffects);
  }
};

TEST_F(DriverTest, SixAnimalsWrittenAndReadBack) {
  load_pedigree(six_animals());
  filenames.pedfile = "ped.txt";
  ASSERT_EQ(run_gen_inverses(), 0);
  ASSERT_TRUE(fs::exists("nrminvers1.bin"));

  RecReader r("nrminvers1.bin");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.left(), 32u);  // the header, the fingerprint and the checksum
  EXPECT_EQ(r.get<int32_t>(), 6);
  EXPECT_EQ(r.get<int32_t>(), 1007);
  EXPECT_EQ(r.get<int32_t>(), 1042);
  EXPECT_EQ(r.get<int32_t>(), 0);  // not a sire model
  EXPECT_EQ(static_cast<uint64_t>(r.get<int64_t>()), nrm_fingerprint(1));
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.get<int32_t>(), 16);
  EXPECT_NEAR(r.get<double>(), std::log(45.0 / 512.0), 1e-14);
  ASSERT_TRUE(r.next());
  const double w[6] = {1, 1, 2, 4.0 / 3, 2, 32.0 / 15};
  for (double wi : w) EXPECT_NEAR(r.get<double>(), wi, 1e-14);
  r.close();

  const Dense m = file_inverse(1, 6);
  const double diag[7] = {0, 11.0 / 6, 61.0 / 30, 2.5, 11.0 / 6, 38.0 / 15, 32.0 / 15};
  for (int i = 1; i <= 6; ++i) EXPECT_NEAR(m(i, i), diag[i], 1e-14);
  const struct {
    int i, j;
    double v;
  } off[] = {{2, 1, 0.5},   {3, 1, -1},        {3, 2, -1},         {4, 1, -2.0 / 3},
             {4, 3, 0.5},   {5, 3, -1},        {5, 4, -1},         {5, 2, 8.0 / 15},
             {6, 2, -16.0 / 15}, {6, 5, -16.0 / 15}, {4, 2, 0}, {5, 1, 0}, {6, 1, 0},
             {6, 3, 0},     {6, 4, 0}};
  for (auto e : off) EXPECT_NEAR(m(e.i, e.j), e.v, 1e-14) << e.i << "," << e.j;

  // inbreeding coefficients, the pedigree file and the identities
  RecReader b("inbreed.bin");
  ASSERT_TRUE(b.next());
  EXPECT_EQ(b.get<int32_t>(), 1);
  EXPECT_EQ(b.get<int32_t>(), 6);
  EXPECT_EQ(b.get<int32_t>(), 6);
  EXPECT_EQ(static_cast<uint64_t>(b.get<int64_t>()), inbreed_fingerprint());
  EXPECT_EQ(b.left(), 8u);  // the checksum of the records that follow
  ASSERT_TRUE(b.next());
  EXPECT_EQ(b.get_chars(30), padto("ped.txt", 30));
  ASSERT_TRUE(b.next());
  const std::vector<double> f = b.get_vec<double>(6);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(f[i], i >= 4 ? 0.125 : 0.0, 1e-15);
  ASSERT_TRUE(b.next());
  EXPECT_EQ(b.get<int32_t>(), 6);
  EXPECT_EQ(b.get<int32_t>(), 1);
  ASSERT_TRUE(b.next());
  EXPECT_EQ(b.get_vec<int32_t>(6), (std::vector<int32_t>{1007, 1014, 1021, 1028, 1035, 1042}));
  EXPECT_FALSE(b.next());

  const std::string sum = read_file("SumPedigree.out");
  const char* lines[] = {
      " Inbreeding coefficients for random effect         =            1 computed",
      " ... TIER's algorithm",
      " Covariance structure                              =    NRM",
      " No. of inbred animals                             =            2",
      " Average inbreeding coefficient                    =  4.16667     (in %)",
      " ... amongst inbred animals                        =  12.5000     (in %)",
      " Random effect no.                                 =            1  \"animal\"  NRM",
      " No. of levels                                     =            6",
      " Log determinant calculated                        = -2.43166",
      " No. of elements in NRM inverse                    =           16",
      " end of file "};
  for (const char* l : lines) EXPECT_NE(sum.find(l), std::string::npos) << l << "\n" << sum;
  // the pruned pedigree with its coefficients
  const std::string pru = read_file("PrunedPedFile1.dat");
  EXPECT_NE(pru.find("       6       5       2            1042            1035            1014  0.125000"),
            std::string::npos)
      << pru;
}

struct InverseFileCase {
  const char* what;
  const char* code;
  bool sire, mgd;
};

const InverseFileCase kInverseFileCases[] = {{"NRM", "NRM", false, false},
                                             {"SEX", "SEX", false, false},
                                             {"sire", "NRM", true, false},
                                             {"sire+mgd", "NRM", true, true}};

using InverseFile = CaseTest<DriverTest, InverseFileCase>;

TEST_P(InverseFile, InvertsTheTabularMatrix) {
  const InverseFileCase& c = GetParam();
  const Pedigree ped = generated_pedigree(300, 41);
  Pedigree sires = ped;
  for (size_t i = 0; i < sires.size(); ++i)  // some maternal grandsires equal the sire
    if (i % 5 == 0) sires[i].dam = sires[i].sire;
  for (size_t i = 0; i < sires.size(); ++i) {
    const int g = static_cast<int>(i) - 3;
    sires[i].gdam = g >= 1 && g != sires[i].sire && g != sires[i].dam ? g : 0;
  }
  const Pedigree& p = c.sire ? sires : ped;
  load_pedigree(p, c.code);
  options.siremodel = c.sire;
  options.siremgd = c.mgd;
    ASSERT_EQ(run_gen_inverses(), 0);
  int32_t nnrm = 0;
  const Dense ainv = file_inverse(1, 300, &nnrm);
  const Dense a = c.sire ? tabular_sire(p, c.mgd)
                  : std::string(c.code) == "SEX" ? tabular_xlink(p)
                                                 : tabular_nrm(p);
  EXPECT_TRUE(is_inverse(a, ainv));
  // the counting pass gives exactly the elements built
  EXPECT_EQ(geninverse.nnginv(1), nnrm);
  if (std::string(c.code) == "SEX") {
    const std::string sum = read_file("SumPedigree.out");
    EXPECT_NE(sum.find(" ... X-linked effect - modified QUAAS algorithm"), std::string::npos);
    EXPECT_NE(sum.find("\"animal\"  SEX"), std::string::npos);
    EXPECT_EQ(model.kovrnd(1), "NRM");  // an NRM inverse for every later pass
  }
}

INSTANTIATE_TEST_SUITE_P(Driver, InverseFile, ::testing::ValuesIn(kInverseFileCases),
                         named_by([](const InverseFileCase& c) { return std::string(c.what); }));

TEST_F(DriverTest, SexCodesFilledFromThePedigree) {
  // parents without a sex code: a stop, or with --dare codes taken from
  // their offspring; the count must then cover the females found so
  const Pedigree ped = generated_pedigree(200, 29);
  std::vector<int> parent(201, 0);
  for (const Animal& a : ped) {
    if (a.sire > 0) parent[a.sire] = 1;
    if (a.dam > 0) parent[a.dam] = 2;
  }
  load_pedigree(ped, "SEX");
  int missing = 0;
  for (int i = 1; i <= 200; ++i)
    if (parent[i] && i % 3 == 0) {
      pedigreelist.jwsex(i, 1) = -9;
      ++missing;
    }
  ASSERT_GT(missing, 10);
  const auto codes = pedigreelist.jwsex;
  EXPECT_STOP(gen_inverses(), "For a sex-limited model ALL animals must be");
  new_run(ped, "SEX");
  pedigreelist.jwsex = codes;
  options.daredevil = true;
  ASSERT_EQ(run_gen_inverses(), 0);
  EXPECT_TRUE(is_inverse(tabular_xlink(ped), file_inverse(1, 200)));
}

TEST_F(DriverTest, ReuseAndRebuildAfterEditing) {
  Pedigree ped = generated_pedigree(200, 7);
  load_pedigree(ped);
  ASSERT_EQ(run_gen_inverses(), 0);
  const std::string first = read_file("nrminvers1.bin");
  fs::remove("inbreed.bin");

  // same pedigree: found, reused, and no inbreeding file written
  new_run(ped);
  ASSERT_EQ(run_gen_inverses(), 0);
  EXPECT_NE(screen_text().find("NRM inverse found for RE           1           1"), std::string::npos)
      << screen_text();
  EXPECT_EQ(read_file("nrminvers1.bin"), first);
  EXPECT_FALSE(fs::exists("inbreed.bin"));

  // one parent changed, same animals and IDs: rebuilt, and the screen says why
  int k = 150;
  while (ped[k - 1].sire == 0) ++k;
  ped[k - 1].sire = 0;
  new_run(ped);
  ASSERT_EQ(run_gen_inverses(), 0);
  EXPECT_NE(screen_text().find("File with NRM-inverse found - but no match for analysis !"),
            std::string::npos);
  EXPECT_NE(screen_text().find("pedigree, covariance structure or options changed"),
            std::string::npos);
  EXPECT_EQ(screen_text().find("NRM inverse found for RE"), std::string::npos);
  EXPECT_NE(read_file("nrminvers1.bin"), first);
  EXPECT_TRUE(is_inverse(tabular_nrm(ped), file_inverse(1, 200)));
  EXPECT_TRUE(fs::exists("inbreed.bin"));

  // the inbreeding algorithm is part of what the file depends on
  new_run(ped);
  options.meuwissen = true;
  ASSERT_EQ(run_gen_inverses(), 0);
  EXPECT_EQ(screen_text().find("NRM inverse found for RE"), std::string::npos);
}

TEST_F(DriverTest, FilesThatDoNotMatch) {
  const Pedigree ped = generated_pedigree(60, 2);
  load_pedigree(ped);
  ASSERT_EQ(run_gen_inverses(), 0);
  const std::string good = read_file("nrminvers1.bin");
  struct Case {
    const char* why;
    std::function<void()> change;
  } cases[] = {
      {"no. of animals in file", [] { pedigreelist.nannew(1) = 59; }},
      {"first or last animal ID differs", [] { pedigreelist.idwec(60, 1) += 1; }},
      {"file is for an animal model", [] { options.siremodel = true; }},
      {"meta-founder(s) fitted", [] { options.metafounder = true; }},
      {"file is incomplete", [good] { write_file("nrminvers1.bin", good.substr(0, good.size() - 24)); }},
      {"file is incomplete", [good] { write_file("nrminvers1.bin", good.substr(0, 55)); }},
      {"file carries no fingerprint",
       [] {
         // the header as written before fingerprints were stored
         RecWriter w("nrminvers1.bin");
         w.put(int32_t{60}, int32_t{1007}, int32_t{1420}, int32_t{0});
         w.put(int32_t{60}, 0.0, 0.0);
         w.close();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    new_run(ped);
    write_file("nrminvers1.bin", good);
    c.change();
    clear_screen();
    bool match = true;
    check_nrmhead(match, 1, 1);
    EXPECT_FALSE(match);
    EXPECT_NE(screen_text().find(c.why), std::string::npos) << screen_text();
  }
  new_run(ped);
  write_file("nrminvers1.bin", good);
  bool match = false;
  check_nrmhead(match, 1, 1);
  EXPECT_TRUE(match);
}

TEST_F(DriverTest, TwoEffectsOnOneMatrix) {
  const Pedigree ped = generated_pedigree(80, 13);
  // direct and maternal effects: the first builds, the second finds the file
  load_pedigree(ped, "NRM", 2);
  options.noprune = true;
  ASSERT_EQ(run_gen_inverses(), 0);
  EXPECT_NE(screen_text().find("NRM inverse found for RE           2           1"), std::string::npos);
  EXPECT_FALSE(fs::exists("PrunedPedFile1.dat"));
  EXPECT_EQ(geninverse.detginv(1), geninverse.detginv(2));
  const std::string built = read_file("nrminvers1.bin");

  // levels treated as fixed for the first effect only: no reuse; the second
  // effect takes the inverse of the first, whose file stays as written
  new_run(ped, "NRM", 2);
  options.pseudofix = true;
  randasfix.npsfix = 1;
  randasfix.psfixname.alloc(1);
  randasfix.psfixcode.alloc(1);
  randasfix.psfixname(1) = "animal";
  randasfix.psfixcode(1) = pedigreelist.idwec(3, 1);
  randasfix.psfixrand.alloc(2);
  randasfix.psfixrand(1) = true;
  randasfix.psfixfact = 2.0;
  ASSERT_EQ(run_gen_inverses(), 0);
  const std::string fixed = read_file("nrminvers1.bin");
  EXPECT_NE(fixed, built);
  EXPECT_EQ(geninverse.detginv(1), geninverse.detginv(2));

  // an iterative-solution run may reuse it: the first effect finds its file,
  // the second, which has no fixed levels, uses it too and it is not rewritten
  new_run(ped, "NRM", 2);
  options.pseudofix = options.solvitonly = true;
  randasfix = randasfix_t{};
  randasfix.psfixrand.alloc(2);
  randasfix.psfixrand(1) = true;
  randasfix.npsfix = 1;
  randasfix.psfixname.alloc(1);
  randasfix.psfixcode.alloc(1);
  randasfix.psfixname(1) = "animal";
  randasfix.psfixcode(1) = pedigreelist.idwec(3, 1);
  randasfix.psfixfact = 2.0;
  ASSERT_EQ(run_gen_inverses(), 0);
  EXPECT_NE(screen_text().find("NRM inverse found for RE           1           1"), std::string::npos);
  EXPECT_NE(screen_text().find("NRM inverse for RE           2 uses relationship matrix"),
            std::string::npos)
      << screen_text();
  EXPECT_EQ(read_file("nrminvers1.bin"), fixed);
}

TEST_F(DriverTest, InCoreCopiesFromBuilderAndFromFileAgree) {
  const Pedigree ped = generated_pedigree(120, 19);
  load_pedigree(ped);
  options.nrm_incore = true;
  ASSERT_EQ(run_gen_inverses(), 0);
  EXPECT_FALSE(fs::exists("nrminvers1.bin"));
  const auto built = nnrminverse;
  // a file written in the same state, then loaded in core
  new_run(ped);
  ASSERT_EQ(run_gen_inverses(), 0);
  new_run(ped);
  options.nrm_incore = true;
  ASSERT_EQ(run_gen_inverses(), 0);
  EXPECT_NE(screen_text().find("NRM inverse found for RE"), std::string::npos);
  const auto& got = nnrminverse;
  EXPECT_TRUE(got.read_cornrm(1));
  EXPECT_EQ(got.cor_ifirst.vec(), built.cor_ifirst.vec());
  EXPECT_EQ(got.cor_ivcol.vec(), built.cor_ivcol.vec());
  EXPECT_EQ(got.cor_zhz.vec(), built.cor_zhz.vec());
  EXPECT_EQ(got.cor_nrmdia.vec(), built.cor_nrmdia.vec());
  EXPECT_NE(read_file("SumPedigree.out").find("Stored in-core as \"sparse\": denseness"),
            std::string::npos);
}

TEST_F(DriverTest, CountingPass) {
  // no parent known: one element per animal
  load_pedigree(Pedigree(25));
  int32_t cap = 0;
  nnrm_count("NRM", 25, 1, cap);
  EXPECT_EQ(nnrminverse.nnrm, 25);
  // the capacity grows until the count fits, within the limit
  const Pedigree ped = generated_pedigree(100, 3);
  new_run(ped);
  parameters.maxzhz = 5000;
  nnrm_count("NRM", 100, 1, cap);
  const int32_t full = nnrminverse.nnrm;
  EXPECT_GT(full, 200);
  parameters.maxzhz = full - 1;
  EXPECT_STOP(nnrm_count("NRM", 100, 1, cap), "Max. no. of elements in NRM exceeded !");
  EXPECT_NE(screen_text().find("Reset parameter \"MAXZHZ\" & recompile"), std::string::npos);
}

// The count is that of the elements the linked store of the build holds,
// taken animal by animal on one thread, whatever the thread count: a
// generated pedigree with inbreeding and unknown parents, autosomal and
// sex-linked.
TEST_F(DriverTest, CountingPassIsTheLinkedStoresCount) {
  const Pedigree ped = generated_pedigree(3000, 11);
  for (const char* code : {"NRM", "SEX"}) {
    SCOPED_TRACE(code);
    new_run(ped, code);
    const pedigreelist_t& pl = pedigreelist;
    const int32_t n = static_cast<int32_t>(ped.size());
    alloc_lnklst(linked_list, n, 25 * static_cast<int64_t>(n), false);
    relinv::Terms t;
    for (int32_t f = 1; f <= n; ++f) {
      t.clear();
      const int32_t s = relinv::known(pl.jdwec(f, 1)), d = relinv::known(pl.kdwec(f, 1));
      if (std::string(code) == "NRM") relinv::henderson_terms(t, f, s, d, 1.0);
      else relinv::xlink_terms(t, f, pl.jwsex(f, 1) != 1, s, d, 1.0);
      ASSERT_TRUE(relinv::count_terms(linked_list, t));
    }
    const int64_t want = linked_list.nrczhz;
    free_lnklst(linked_list);
    EXPECT_GT(want, 2 * n);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(threads);
      const int before = omp_get_max_threads();
      omp_set_num_threads(threads);
      int32_t cap = 0;
      nnrm_count(code, n, 1, cap);
      omp_set_num_threads(before);
      EXPECT_EQ(nnrminverse.nnrm, want);
      EXPECT_EQ(cap, 25 * n);
    }
  }
}

TEST_F(DriverTest, FileNamesAndLaterStages) {
  EXPECT_EQ(nrm_filename(1), "nrminvers1.bin");
  EXPECT_EQ(nrm_filename(3), "nrminvers3.bin");
  filenames.nrmfile = "mine.bin";
  EXPECT_EQ(nrm_filename(2), "mine.bin 2");  // character 10
  // a general inverse needs its file
  load_pedigree(six_animals(), "NRM", 2);
  model.kovrnd(2) = "GIN";
  pedigreelist.iranno(2) = 0;
  EXPECT_STOP(gen_inverses(), "OPEN_GIN45: Input file does not seem to exist: \"maternal.BIN\"");
  EXPECT_TRUE(zrematrx.ginused);
}


// The file of a pedigree of 70000 animals (more rows than the writer puts
// together at a time; a sire with 300 offspring among them) built at 2, 4,
// 8 and 15 threads: the bytes of one thread, in a file whose layout and
// checksum the reader accepts.
using DriverStress = DriverTest;

TEST_F(DriverStress, FileOfEveryThreadCountIsThatOfOneThread) {
  Pedigree ped = generated_pedigree(70000, 29);
  for (int f = 0; f < 60; ++f)
    for (int k = 0; k < 5; ++k) ped.push_back({69999, 2 * (3 * f + 10), 2 - k % 2});
  const int before = omp_get_max_threads();
  const auto file = [&](int threads) {
    new_run(ped);
    filenames.pedfile = "ped.txt";
    options.meuwissen = true;  // the generated pedigree is too deep for the tier lists
    omp_set_num_threads(threads);
    EXPECT_EQ(run_gen_inverses(), 0) << screen_text();
    omp_set_num_threads(before);
    std::string bytes = read_file("nrminvers1.bin");
    // nothing for the next run to take over
    for (const auto& e : fs::directory_iterator(fs::current_path())) fs::remove_all(e.path());
    return bytes;
  };
  const std::string one = file(1);
  int differ = 0;
  for (const int threads : {2, 4, 8, 15}) differ += file(threads) != one;
  EXPECT_EQ(differ, 0) << "files unlike the one-thread file";
  new_run(ped);
  options.meuwissen = true;
  write_file("nrminvers1.bin", one);
  bool match = false;
  check_nrmhead(match, 1, 1);
  EXPECT_TRUE(match) << screen_text();
  RecReader r("nrminvers1.bin");
  ASSERT_TRUE(r.next() && r.next());
  EXPECT_EQ(static_cast<int64_t>(one.size()), (8 + 32) + (8 + 20) + (8 + 8 * 70300) + 24 * int64_t{r.get<int32_t>()});
}

}  // namespace
}  // namespace tvn::test
