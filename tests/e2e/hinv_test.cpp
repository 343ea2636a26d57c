// The H-inverse run up to the counts of the genotyped animals: an animal
// typed as a phantom group stops it before anything is computed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>
#include <string>

#include "support/dense_reml.h"
#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;
using tvn::test::run_fixture;

TEST(HinverseRun, APhantomGroupTypeInThePedigreeStopsNamingTheAnimal) {
  std::unique_ptr<RunDir> d;
  const RunResult r = run_fixture(d, "hinv_groups", {"--hinv"});
  const std::string stop = " Animal \"type\" code wrong? animal ID =           4           9\n"
                           " ... a \"phantom\" genetic group has no row among the genotyped animals:\n";
  EXPECT_NE(r.out.find(stop), std::string::npos) << r.out;
  EXPECT_NE(r.log().find(" ... a \"phantom\" genetic group has no row among the genotyped animals:"),
            std::string::npos);
  EXPECT_EQ(r.out.find("marker counts"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 1);
}

// The run options that give results of an analysis' model, with the
// parameter files of the genomic runs, which have none: H-inverse, GRM only
// and A22 only. Each stops before any model array is used, naming the
// option, with exit status 1 and no lock left behind.
TEST(HinverseRun, RunOptionsThatNeedAModelStopOnAGenomicParameterFile) {
  const std::vector<std::pair<const char*, const char*>> files = {
      {"H-inverse", "PEDS ped.dat\nSPECIAL\n  HINV SNPS 4\nEND\n"},
      {"GRM only", "PEDS ped.dat\nSPECIAL\n  HINV SNPS 4\n  HINV GRM\nEND\n"},
      {"A22 only", "PEDS ped.dat\nSPECIAL\n  HINV A22ONLY\n  HINV OUT A22INV\nEND\n"},
  };
  for (const auto& [kind, par] : files)
    for (const char* opt : {"--best", "--sample", "--subset", "--quapp"}) {
      SCOPED_TRACE(std::string(kind) + " " + opt);
      RunDir d(TVN_FIXTURES, "hinv_groups");
      d.write("tavrin.par", par);
      const RunResult r = d.run(TAVRIN_EXE, {"--hinv", opt});
      EXPECT_EQ(r.status, 1) << r.out;
      tvn::test::expect_in_order(
          r.out, {" Run option \"" + std::string(opt) + "\" needs the model of an analysis: an H-inverse run (\"--hinv\") reads none\n",
                  " ... parameter file \"tavrin.par\"", " Programmed (error) stop for \"TAVRIN\" encountered\n"});
      EXPECT_EQ(r.out.find("Internal error"), std::string::npos) << r.out;
      EXPECT_FALSE(r.has("TAVRIN.lock"));
    }
}

// A number of markers per record beyond what the marker file can hold stops
// before the buffers of that size are made: within an address space of 2 GB
// the run ends with the stop, not with the system's refusal or a kill.
TEST(HinverseRun, MarkerCountsBeyondTheFileStopBeforeTheirBuffersAreMade) {
  const std::string ped = "# animal sire dam type\n1 0 0 1\n2 0 0 1\n3 1 2 2\n4 1 2 1\n5 3 0 2\n6 3 4 1\n";
  const struct {
    const char* counts;
    const char* stop;
  } cases[] = {
      {"2147483647", " Marker file \"MarkerCounts.dat\" cannot hold a record of  2147483647 marker counts\n"},
      {"200000000", " Marker file \"MarkerCounts.dat\" cannot hold a record of   200000000 marker counts\n"},
      {"4 2147483647", " Marker file \"MarkerCounts.dat\" cannot hold a record of  2147483647 marker counts\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counts);
    RunDir d(TVN_FIXTURES, "hinv_groups");
    d.write("ped.dat", ped);
    d.write("tavrin.par", std::string("PEDS ped.dat\nSPECIAL\n  HINV SNPS ") + c.counts + "\nEND\n");
    const RunResult r = d.run("/usr/bin/prlimit", {"--as=2147483648", TAVRIN_EXE, "--hinv", "--threads1"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    tvn::test::expect_in_order(r.out, {c.stop, " ... the file has                   20 bytes;",
                                       " Programmed (error) stop for \"TAVRIN\" encountered\n"});
    EXPECT_FALSE(r.has("TAVRIN.lock"));
  }
}

TEST(HinverseRun, GenotypedAnimalsAreCountedAndTheRunEndsWithItsFiles) {
  std::unique_ptr<RunDir> d;
  d = std::make_unique<RunDir>(TVN_FIXTURES, "hinv_groups");
  d->write("ped.dat", "# animal sire dam type\n1 0 0 1\n2 0 0 1\n3 1 2 2\n4 1 2 1\n5 3 0 2\n6 3 4 1\n");
  const RunResult r = d->run(TAVRIN_EXE, {"--hinv"});
  tvn::test::expect_in_order(r.out, {" No. of non-genotyped animals                      =            4\n",
                                     " No. of genotyped animals in total                 =            2\n",
                                     " \"TAVRIN\" has finished !"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* f : {"Hinverse.gin", "Hinverse.codes", "HinvMeta"})
    EXPECT_TRUE(std::filesystem::exists(d->path() / f)) << f;
}

// Ten animals, five genotyped for 30 markers; weights of seven.
const std::vector<int> hsire = {0, 0, 0, 0, 1, 1, 3, 5, 5, 8}, hdam = {0, 0, 0, 0, 2, 2, 4, 7, 6, 9};
const std::vector<int> genotyped = {1, 5, 7, 8, 10};
struct Weight {
  int animal, sex;
  double y;
};
const std::vector<Weight> weights = {{2, 1, 4.5}, {5, 2, 2.9}, {6, 2, 3.9}, {7, 1, 3.5},
                                     {8, 1, 5.0}, {9, 2, 4.1}, {10, 1, 3.3}};

std::vector<std::vector<int>> counts() {
  std::vector<std::vector<int>> m;
  unsigned x = 12345;
  for (size_t i = 0; i < genotyped.size(); ++i) {
    std::vector<int> r;
    for (int j = 0; j < 30; ++j) {
      x = x * 1103515245u + 12345u;
      r.push_back(static_cast<int>((x >> 16) % 3));
    }
    m.push_back(r);
  }
  return m;
}

// The pedigree with the animal types and the marker counts.
void write_inputs(const RunDir& d) {
  std::string ped, marks;
  for (int i = 1; i <= 10; ++i) {
    const bool g = std::find(genotyped.begin(), genotyped.end(), i) != genotyped.end();
    ped += std::to_string(i) + " " + std::to_string(hsire[i - 1]) + " " + std::to_string(hdam[i - 1]) +
           (g ? " 2\n" : " 1\n");
  }
  const auto m = counts();
  for (size_t i = 0; i < genotyped.size(); ++i) {
    marks += std::to_string(genotyped[i]);
    for (int x : m[i]) marks += " " + std::to_string(x);
    marks += "\n";
  }
  d.write("ped.dat", ped);
  d.write("MarkerCounts.dat", marks);
}

// The inputs and the H-inverse run writing "animal.gin" (and "GRMInv.dat"
// when asked): its exit status.
int hinv_files(const RunDir& d, bool with_grminv = false) {
  write_inputs(d);
  d.write("tavrin.par", std::string("PEDS ped.dat\nSPECIAL\n  HINV SNPS 30\n  HINV OUT GIN animal\n") +
                            (with_grminv ? "  HINV OUT GRMINV\n" : "") + "END\n");
  return d.run(TAVRIN_EXE, {"--hinv"}).status;
}

// The BLUP run of the weights with the animal effect "GIN" (variances 40, 20),
// with the lines of a "SPECIAL" block if given.
RunResult run_blup(const RunDir& d, const std::string& special = "") {
  std::string data;
  for (const auto& w : weights)
    data += std::to_string(w.y) + " " + std::to_string(w.animal) + " " + std::to_string(w.sex) + "\n";
  d.write("data.dat", data);
  d.write("tavrin.par",
          "ANALYSIS UNI\nDATA data.dat\n  wwg\n  animal 10\n  sex 2\nEND\nMODEL\n  FIX sex\n  RAN animal GIN\n"
          "  TR wwg\nEND\nVAR residual 1\n  40.0\nVAR animal 1\n  20.0\n" +
              (special.empty() ? "" : "SPECIAL\n" + special + "END\n"));
  return d.run(TAVRIN_EXE, {"--blup", "--threads1"});
}

// H-inverse = A-inverse + [0 0; 0 (G + 0.01 I)^-1 - A22^-1], G from the
// counts centred by their frequencies.
tvn::test::Dense dense_hinv() {
  using tvn::test::Dense;
  const Dense a = tvn::test::dense_nrm(hsire, hdam);
  Dense h = tvn::test::spd_inverse(a);
  const auto m = counts();
  const int n2 = static_cast<int>(genotyped.size()), p = 30;
  std::vector<double> freq(p, 0.0);
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < n2; ++i) freq[j] += m[i][j];
    freq[j] /= 2.0 * n2;
  }
  double d = 0;
  for (double f : freq) d += 2 * f * (1 - f);
  Dense g(n2, n2), a22(n2, n2);
  for (int i = 0; i < n2; ++i)
    for (int k = 0; k < n2; ++k) {
      double s = 0;
      for (int j = 0; j < p; ++j) s += (m[i][j] - 2 * freq[j]) * (m[k][j] - 2 * freq[j]);
      g(i + 1, k + 1) = s / d + (i == k ? 0.01 : 0.0);
      a22(i + 1, k + 1) = a(genotyped[i], genotyped[k]);
    }
  const Dense gi = tvn::test::spd_inverse(g), ai = tvn::test::spd_inverse(a22);
  for (int i = 0; i < n2; ++i)
    for (int k = 0; k < n2; ++k) h(genotyped[i], genotyped[k]) += gi(i + 1, k + 1) - ai(i + 1, k + 1);
  return h;
}

// The BLUP solutions (sex 1, 2, then the animals) of the weights with the
// animal effect of inverse relationship matrix hinv.
std::vector<double> dense_blup(const tvn::test::Dense& hinv) {
  using tvn::test::Dense;
  // the equations of the records centred on their mean: sex 1, 2, animals
  const int n = 12;
  double mean = 0;
  for (const auto& w : weights) mean += w.y / static_cast<double>(weights.size());
  Dense c(n, n);
  std::vector<double> rhs(n, 0.0);
  for (const auto& w : weights) {
    const int e[2] = {w.sex - 1, 1 + w.animal};
    for (int a : e) {
      rhs[static_cast<size_t>(a)] += (w.y - mean) / 40.0;
      for (int b : e) c(a + 1, b + 1) += 1 / 40.0;
    }
  }
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) c(2 + i + 1, 2 + j + 1) += hinv(i + 1, j + 1) / 20.0;
  const Dense ci = tvn::test::spd_inverse(c);
  std::vector<double> sol(n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) sol[static_cast<size_t>(i)] += ci(i + 1, j + 1) * rhs[static_cast<size_t>(j)];
  return sol;
}

// The breeding values of "RnSoln_animal.dat" are those of sol, every animal.
void expect_breeding_values(const RunResult& r, const std::vector<double>& sol) {
  int seen = 0;
  std::istringstream in(r.file("RnSoln_animal.dat"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    int run = 0, id = 0, tr = 0;
    double x = 0;
    if (!(w >> run >> id >> tr >> x)) continue;
    ASSERT_GE(id, 1);
    ASSERT_LE(id, 10);
    EXPECT_NEAR(x, sol[static_cast<size_t>(1 + id)], 1e-7) << "animal " << id;
    ++seen;
  }
  EXPECT_EQ(seen, 10);
}

// A BLUP run reading the H-inverse of an H-inverse run as the "GIN" inverse
// of its animal effect gives the solutions of the equations with the dense
// H-inverse, in the text and the binary forms.
TEST(HinverseRun, ABlupRunOnTheWrittenHInverseGivesTheDenseSolutions) {
  const std::vector<double> sol = dense_blup(dense_hinv());
  for (const char* form : {"GINFI", "BIN"}) {
    SCOPED_TRACE(form);
    RunDir d;
    write_inputs(d);
    d.write("tavrin.par", std::string("PEDS ped.dat\nSPECIAL\n  HINV SNPS 30\n  HINV OUT ") + form +
                              " animal\nEND\n");
    const RunResult h = d.run(TAVRIN_EXE, {"--hinv"});
    ASSERT_EQ(h.status, 0) << h.out;
    const RunResult r = run_blup(d);
    ASSERT_EQ(r.status, 0) << r.out;
    expect_breeding_values(r, sol);
  }
}

// A back-solving run whose "HinvMeta" cannot be read stops, but only after
// the solution files of the BLUP run are on file: the stop loses none.
TEST(HinverseRun, AStopOfTheBackSolvingComesAfterTheSolutionFiles) {
  RunDir d;
  write_inputs(d);
  d.write("tavrin.par", "PEDS ped.dat\nSPECIAL\n  HINV SNPS 30\n  HINV OUT GIN animal\nEND\n");
  ASSERT_EQ(d.run(TAVRIN_EXE, {"--hinv"}).status, 0);
  d.write("HinvMeta", "");
  const RunResult r = run_blup(d, "  BSOLVE-SNP animal\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("HinvMeta"), std::string::npos) << r.out;
  int seen = 0;
  std::istringstream in(r.file("RnSoln_animal.dat"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    int run = 0, id = 0;
    if (w >> run >> id) ++seen;
  }
  EXPECT_EQ(seen, 10);
  EXPECT_NE(r.file("FixSolutions.out").find("sex"), std::string::npos);
}

}  // namespace

namespace {

// An H-inverse run asked for the log determinant and the diagonal of H: the
// header of the file holds log det H-inverse, the ".hdiags" file the
// diagonal of the dense H, and the BLUP run on the file reads them by ID.
TEST(HinverseRun, TheLogDeterminantAndTheDiagonalOfHReachTheirFiles) {
  using tvn::test::Dense;
  const Dense hinv = dense_hinv();
  Dense l = hinv;
  double ld = 0;
  ASSERT_TRUE(tvn::test::factorise(l, ld));
  const Dense h = tvn::test::factor_inverse(l);
  RunDir d;
  write_inputs(d);
  d.write("tavrin.par", "PEDS ped.dat\nSPECIAL\n  HINV SNPS 30\n  HINV OUT GIN animal\n  HINV DET\n  HINV DIAG\nEND\n");
  const RunResult r = d.run(TAVRIN_EXE, {"--hinv"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream gin(r.file("animal.gin"));
  double head = 0;
  gin >> head;
  EXPECT_NEAR(head, ld, 1e-9 * std::abs(ld));
  std::istringstream hd(r.file("animal.hdiags"));
  int run = 0, id = 0, type = 0, seen = 0;
  double v = 0;
  std::string mark;
  while (hd >> run >> id >> v >> type >> mark) {
    EXPECT_EQ(run, id);
    EXPECT_NEAR(v, h(run, run), 2e-7 * std::abs(v)) << run;
    ++seen;
  }
  EXPECT_EQ(seen, 10);
  const RunResult b = run_blup(d);
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_EQ(b.out.find("mismatch ID"), std::string::npos) << b.out;
}

// The diagonal of H alone ("HINV DIAG ONLY", from the indirect operators)
// and beside the H-inverse: the diagonal of the dense H either way, and the
// pedigree summary closed by its trailer at the end of either run.
TEST(HinverseRun, TheDiagonalOfHAloneEndsThePedigreeSummaryAsEveryRunDoes) {
  using tvn::test::Dense;
  Dense l = dense_hinv();
  double ld = 0;
  ASSERT_TRUE(tvn::test::factorise(l, ld));
  const Dense h = tvn::test::factor_inverse(l);
  for (const char* diag : {"  HINV DIAG ONLY\n", "  HINV DIAG\n"}) {
    SCOPED_TRACE(diag);
    RunDir d;
    write_inputs(d);
    d.write("tavrin.par", std::string("PEDS ped.dat\nSPECIAL\n  HINV SNPS 30\n  HINV OUT GIN animal\n") + diag + "END\n");
    const RunResult r = d.run(TAVRIN_EXE, {"--hinv"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream hd(r.file("animal.hdiags"));
    int run = 0, id = 0, type = 0, seen = 0;
    double v = 0;
    std::string mark;
    while (hd >> run >> id >> v >> type >> mark) {
      EXPECT_NEAR(v, h(run, run), 2e-7 * std::abs(v)) << run;
      ++seen;
    }
    EXPECT_EQ(seen, 10);
    const std::string sum = r.file("SumPedigree.out");
    const size_t end = sum.rfind(" end of file ");
    ASSERT_NE(end, std::string::npos) << sum;
    EXPECT_EQ(sum.find('\n', sum.find('\n', end) + 1), sum.size() - 1) << sum;  // its last lines
  }
}

}  // namespace

namespace {

// The SNP effects of a back-solving run, as text.
std::string snp_effects(const RunResult& r) { return r.file("BackSoln_SNPeffects.dat"); }

// A back-solving run asked for SNP effects either writes them from the
// G-inverse file its "BSOLVE-SNP" line names, or stops with the reason:
// it never ends with exit 0 and no file.
TEST(HinverseRun, BackSolvingTakesTheNamedGInverseOrStopsWithTheReason) {
  struct Case {
    const char* name;
    const char* special;                          // lines of the BLUP run's SPECIAL block
    std::function<void(const RunDir&)> prepare;   // changes to the files of the H-inverse run
    int status;
    const char* says;                             // on the screen (status 1)
  };
  const auto none = [](const RunDir&) {};
  const std::vector<Case> cases = {
      {"the default file", "  BSOLVE-SNP animal\n", none, 0, ""},
      {"a file named on the line",
       "  BSOLVE-SNP animal MyG.dat\n",
       [](const RunDir& d) {
         std::filesystem::rename(d.path() / "GRMInv.dat", d.path() / "MyG.dat");
       },
       0, ""},
      {"a binary file named beside the text one", "  BSOLVE-SNP animal GRMInv.BIN\n",
       [](const RunDir& d) { d.write("GRMInv.BIN", ""); }, 1, "ssgwas - bin grminv GRMInv.BIN"},
      {"a named file that is missing", "  BSOLVE-SNP animal Nope.dat\n", none, 1,
       "SSGWAS: need input file with inverse of GRM \"Nope.dat\""},
      {"codes that type no animal as genotyped",
       "  HINV SNPS 30\n  HINV LAMBDA 1\n  HINV HOW VRADEN\n  BSOLVE-SNP animal\n",
       [](const RunDir& d) {
         std::filesystem::remove(d.path() / "HinvMeta");
         std::istringstream in(tvn::test::file_text(d.path() / "animal.codes"));
         std::string out;
         for (int run = 0, id = 0, type = 0; in >> run >> id >> type;) out += std::to_string(run) + " " + std::to_string(id) + " 1\n";
         d.write("animal.codes", out);
       },
       1, "Backsolving for SNP effects: no genotyped animals among the levels of \"animal\""},
      {"an H-inverse with metafounders",
       "  BSOLVE-SNP animal\n",
       [](const RunDir& d) {
         std::istringstream in(tvn::test::file_text(d.path() / "HinvMeta"));
         std::string out;
         for (std::string line; std::getline(in, line);)
           out += (line.find("MF scale factor") != std::string::npos ? "           2.0000000" + line.substr(20) : line) + "\n";
         d.write("HinvMeta", out);
       },
       1, "TAVRIN is work in progress"},
  };
  std::string want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    ASSERT_EQ(hinv_files(d, true), 0);
    c.prepare(d);
    const RunResult r = run_blup(d, c.special);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_FALSE(r.file("RnSoln_animal.dat").empty());  // the BLUP's results come first
    if (c.status == 0) {
      EXPECT_FALSE(snp_effects(r).empty());
      if (want.empty()) want = snp_effects(r);
      EXPECT_EQ(snp_effects(r), want);
    } else {
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
      EXPECT_TRUE(snp_effects(r).empty());
    }
  }
}

// Without "HinvMeta" the method of G comes from a "HINV HOW" line, before or
// after the "BSOLVE-SNP" line alike.
TEST(HinverseRun, TheMethodOfGGivenBeforeTheBackSolvingLineIsKept) {
  for (const char* special : {"  HINV SNPS 30\n  HINV LAMBDA 1\n  HINV HOW VRADEN\n  BSOLVE-SNP animal\n",
                              "  HINV SNPS 30\n  HINV LAMBDA 1\n  BSOLVE-SNP animal\n  HINV HOW VRADEN\n"}) {
    SCOPED_TRACE(special);
    RunDir d;
    ASSERT_EQ(hinv_files(d, true), 0);
    std::filesystem::remove(d.path() / "HinvMeta");
    const RunResult r = run_blup(d, special);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Method used to calculate GRM not specified"), std::string::npos) << r.out;
    EXPECT_FALSE(snp_effects(r).empty());
  }
}

}  // namespace

namespace {

// "FullGRMInv.BIN" holding x (record 1: log determinant, order, epsilon and,
// when given, the fingerprint of the animals; then row i from the diagonal).
void write_fullgrminv(const RunDir& d, const tvn::test::Dense& x, const int64_t* fingerprint) {
  std::string f;
  auto record = [&f](const std::string& bytes) {
    const int32_t len = static_cast<int32_t>(bytes.size());
    f.append(reinterpret_cast<const char*>(&len), 4);
    f += bytes;
    f.append(reinterpret_cast<const char*>(&len), 4);
  };
  auto put = [](std::string& b, const auto& v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
  std::string head;
  put(head, 0.0);
  put(head, static_cast<int32_t>(x.rows()));
  put(head, 0.01);
  if (fingerprint) put(head, *fingerprint);
  record(head);
  for (int i = 1; i <= x.rows(); ++i) {
    std::string row;
    for (int k = i; k <= x.rows(); ++k) put(row, x(k, i));
    record(row);
  }
  d.write("FullGRMInv.BIN", f);
}

// A dense G-inverse kept from an all-genotyped run serves a later run only
// when it is not older than the H-inverse file of the effect and was built
// for its animals; otherwise the H-inverse file does, and the run says why.
TEST(HinverseRun, AStaleOrForeignFullGInverseIsNotUsed) {
  using tvn::test::Dense;
  const Dense hinv = dense_hinv();
  const std::vector<double> fresh = dense_blup(hinv), other = dense_blup(Dense::identity(10));
  const int64_t foreign = 12345;
  struct Case {
    const char* name;
    bool older;
    const int64_t* fingerprint;
    bool used;
    const char* says;
  };
  const Case cases[] = {
      {"older than the H-inverse file", true, nullptr, false, "it is older than \"animal.gin\" of this effect"},
      {"built for other animals", false, &foreign, false, "it was built for other animals than those of \"animal.codes\""},
      {"newer, written without a fingerprint", false, nullptr, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir d;
    ASSERT_EQ(hinv_files(d), 0);
    write_fullgrminv(d, Dense::identity(10), c.fingerprint);
    const auto gin = std::filesystem::last_write_time(d.path() / "animal.gin");
    std::filesystem::last_write_time(d.path() / "FullGRMInv.BIN",
                                     gin + (c.older ? -std::chrono::hours(1) : std::chrono::hours(1)));
    const RunResult r = run_blup(d);
    ASSERT_EQ(r.status, 0) << r.out;
    expect_breeding_values(r, c.used ? other : fresh);
    if (!c.used) {
      EXPECT_NE(r.out.find("\"FullGRMInv.BIN\" not used for random effect"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
      EXPECT_NE(r.log().find(c.says), std::string::npos);
    }
  }
}

}  // namespace
