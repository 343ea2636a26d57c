// Inbreeding coefficients for the solution files: "inbreed.bin" taken when
// it was written for this run's pedigrees, rejected with the reason
// otherwise, and the coefficients then computed afresh rather than shown as
// zeros.
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/recfile.h"
#include "output/randsoln.h"
#include "relinv/relinv.h"
#include "relinv/relinv_fixture.h"
#include "support/cases.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;

// 5 and 6 are inbred, F = 1/8
const std::vector<double> true_f = {0, 0, 0, 0, 0.125, 0.125};
const char* afresh = " ... inbreeding coefficients are computed afresh from the pedigree";

// The file as the relationship stage writes it, with what a case changes.
struct InbrFile {
  int32_t np = 1, na = 6;
  bool fingerprint = true;
  bool checksum = true;  // the checksum of the later records after the fingerprint
  int64_t wrong = 0;     // added to the checksum
  uint64_t fp = 0;
  bool named = true;
  std::string pedname = "ped.txt";
  int nvalues = 6;
  double value = 0.3;
};

void write_inbr(const InbrFile& f) {
  RecWriter w("inbreed.bin");
  const std::vector<int32_t> counts(static_cast<size_t>(f.np), f.na);
  if (f.fingerprint && f.checksum) w.put(f.np, f.na, counts, static_cast<int64_t>(f.fp), int64_t{0});
  else if (f.fingerprint) w.put(f.np, f.na, counts, static_cast<int64_t>(f.fp));
  else w.put(f.np, f.na, counts);
  w.start_digest();
  if (f.named) {
    w.put(Chars{f.pedname, 30});
    w.put(std::vector<double>(static_cast<size_t>(f.nvalues), f.value));
    w.put(f.na, f.np);
    w.put(std::vector<int32_t>(static_cast<size_t>(f.na) * f.np, 1));
  }
  const int64_t sum = static_cast<int64_t>(w.digest()) + f.wrong;
  if (f.fingerprint && f.checksum) w.patch(inbreed_checksum_offset(f.np), &sum, sizeof sum);
  w.close();
}

// This run: the six animals, coefficients not computed (their inverse was
// found on file), the table of coefficients zero.
void later_run() {
  load_pedigree(six_animals());
  filenames.pedfile = "ped.txt";
  nnrminverse.inbreed.alloc(6, 1);
  nnrminverse.inbrset.alloc(1);
}

std::vector<double> coefficients(int32_t p = 1) {
  std::vector<double> f;
  for (int i = 1; i <= 6; ++i) f.push_back(nnrminverse.inbreed(i, p));
  return f;
}

struct FileCase {
  const char* label;
  std::function<void(InbrFile&)> change;
  std::vector<std::string> why;  // empty: the file is taken
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.label; }

class InbreedFile : public CaseTest<TvnTest, FileCase> {};

TEST_P(InbreedFile, TakenOnlyWhenItFitsTheRun) {
  const FileCase& c = GetParam();
  later_run();
  InbrFile f;
  f.fp = inbreed_fingerprint();
  c.change(f);
  write_inbr(f);
  get_inbreed();
  EXPECT_TRUE(nnrminverse.inbrset(1));
  if (c.why.empty()) {
    EXPECT_EQ(coefficients(), std::vector<double>(6, 0.3));
    EXPECT_EQ(screen_text(), "");
    return;
  }
  for (const std::string& l : c.why) {
    EXPECT_NE(screen_text().find(l), std::string::npos) << l << "\n" << screen_text();
    EXPECT_NE(log_text().find(l), std::string::npos) << l;
  }
  EXPECT_NE(screen_text().find(afresh), std::string::npos);
  const std::vector<double> f_now = coefficients();
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(f_now[i], true_f[i], 1e-15) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InbreedFile,
    ::testing::ValuesIn(std::vector<FileCase>{
        {"written for this run", [](InbrFile&) {}, {}},
        {"blank pedigree name", [](InbrFile& f) { f.pedname = ""; }, {}},
        {"renamed pedigree file of the same pedigree", [](InbrFile& f) { f.pedname = "old.ped"; },
         {}},
        {"a checksum that does not match", [](InbrFile& f) { f.wrong = 77; },
         {"File \"inbreed.bin\" is damaged", "          (the checksum of its contents does not match)"}},
        {"written without a checksum", [](InbrFile& f) { f.checksum = false; },
         {"File \"inbreed.bin\" is damaged",
          "          (its first record does not hold the counts, the fingerprint and the checksum)"}},

        {"another pedigree file",
         [](InbrFile& f) {
           f.pedname = "other.ped";
           f.fp ^= 1;
         },
         {"Mismatch: pedigree file/ inbreed file ?",
          "          pedigree file .par  : \"ped.txt\"",
          "          ped.file for inbreed: \"other.ped\""}},
        {"same name, other pedigree", [](InbrFile& f) { f.fp ^= 1; },
         {"Mismatch: \"inbreed.bin\" was written for other pedigrees"}},
        {"fewer animals than in memory",
         [](InbrFile& f) {
           f.na = 5;
           f.nvalues = 5;
         },
         {"Mismatch: dimension for \"inbreed\"?",
          "  .       dimension 1:            5           6",
          "  .       dimension 2:            1           1"}},
        {"two pedigrees, one in memory",
         [](InbrFile& f) {
           f.np = 2;
           f.nvalues = 12;
         },
         {"  .       dimension 2:            2           1"}},
        {"no fingerprint", [](InbrFile& f) { f.fingerprint = false; },
         {"Mismatch: \"inbreed.bin\" carries no fingerprint of its pedigrees"}},
        {"coefficients cut short", [](InbrFile& f) { f.nvalues = 5; },
         {"Read error for  \"inbreed.bin\" - array INBREED"}},
        {"no record of the pedigree file", [](InbrFile& f) { f.named = false; },
         {"Read error for  \"inbreed.bin\""}},
    }),
    named_by([](const FileCase& c) { return c.label; }));

class Inbreeding : public TvnTest {};

TEST_F(Inbreeding, FileOfTheRelationshipStageReadBackInALaterRun) {
  load_pedigree(six_animals());
  filenames.pedfile = "ped.txt";
  ASSERT_EQ(run_gen_inverses(), 0);
  // a later run finds the inverse on file and computes no coefficients
  restart();
  load_pedigree(six_animals());
  filenames.pedfile = "ped.txt";
  ASSERT_EQ(run_gen_inverses(), 0);
  ASSERT_FALSE(nnrminverse.inbrset(1));
  EXPECT_EQ(coefficients(), std::vector<double>(6, 0.0));
  clear_screen();
  get_inbreed();
  EXPECT_TRUE(nnrminverse.inbrset(1));
  EXPECT_EQ(coefficients(), true_f);
  EXPECT_EQ(screen_text(), "");
}

// The file of the relationship stage damaged after its writing: a
// coefficient changed in place, or the file cut inside the coefficients.
// Neither is taken nor stops the run: the coefficients are computed afresh.
TEST_F(Inbreeding, DamagedFileIsNeitherTakenNorAStop) {
  load_pedigree(six_animals());
  filenames.pedfile = "ped.txt";
  ASSERT_EQ(run_gen_inverses(), 0);
  const std::string good = read_file("inbreed.bin");
  // record 1 (28 bytes) at 0, the name (30) at 36, the coefficients from 78
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* why;
  } cases[] = {
      {"a coefficient changed", [](std::string& b) { b[78 + 8 * 2 + 6] ^= 0x10; },
       "(the checksum of its contents does not match)"},
      {"cut inside the coefficients", [](std::string& b) { b.resize(78 + 20); }, "(record 3: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    later_run();
    std::string b = good;
    c.damage(b);
    write_file("inbreed.bin", b);
    get_inbreed();
    EXPECT_NE(screen_text().find("File \"inbreed.bin\" is damaged\n"), std::string::npos) << screen_text();
    EXPECT_NE(screen_text().find(c.why), std::string::npos) << screen_text();
    EXPECT_NE(screen_text().find(afresh), std::string::npos);
    EXPECT_EQ(coefficients(), true_f);
  }
}

TEST_F(Inbreeding, MissingFileMeansCoefficientsComputedAfresh) {
  later_run();
  nnrminverse.nrmdiag.alloc(2);
  nnrminverse.nrmdiag(1) = 0.5;
  get_inbreed();
  EXPECT_NE(screen_text().find(" Cannot find file with inbreeding coefficients"), std::string::npos);
  const std::vector<double> f = coefficients();
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(f[i], true_f[i], 1e-15) << i;
  // the Mendelian-sampling variances of the inverses stay as they were
  ASSERT_EQ(nnrminverse.nrmdiag.size(), 2);
  EXPECT_EQ(nnrminverse.nrmdiag(1), 0.5);
}

TEST_F(Inbreeding, SecondCallFindsThemInPlace) {
  later_run();
  nnrminverse.inbrset(1) = true;
  nnrminverse.inbreed(2, 1) = 0.25;
  write_file("inbreed.bin", "not a record file");  // not opened
  options.details = true;
  get_inbreed();
  EXPECT_NE(screen_text().find("get inbreed: already there - the first 20 elemnts are:"),
            std::string::npos);
  EXPECT_NE(screen_text().find("0.25"), std::string::npos);
}

// A pedigree whose coefficients this run computed keeps them; the file
// serves the other one.
TEST_F(Inbreeding, CoefficientsOfThisRunKeptWhenOthersAreRead) {
  load_pedigree(six_animals(), "NRM", 2);
  filenames.pedfile = "ped.txt";
  auto& pl = pedigreelist;
  pl.iranno(2) = 2;
  pl.nannew.alloc(2);
  pl.nannew.fill(6);
  for (auto* m : {&pl.idwec, &pl.jdwec, &pl.kdwec, &pl.jwsex}) {
    Mat<int32_t> one = *m;
    m->alloc(6, 2);
    for (int i = 1; i <= 6; ++i) (*m)(i, 1) = (*m)(i, 2) = one(i, 1);
  }
  nnrminverse.inbreed.alloc(6, 2);
  nnrminverse.inbrset.alloc(2);
  nnrminverse.inbrset(2) = true;
  for (int i = 1; i <= 6; ++i) nnrminverse.inbreed(i, 2) = 0.7;
  InbrFile f;
  f.np = 2;
  f.nvalues = 12;
  f.fp = inbreed_fingerprint();
  write_inbr(f);
  get_inbreed();
  EXPECT_EQ(coefficients(1), std::vector<double>(6, 0.3));
  EXPECT_EQ(coefficients(2), std::vector<double>(6, 0.7));
}

// After the relationship stage a sex-linked effect reads "NRM"; its file
// still fits, and coefficients computed afresh are still the sex-linked ones.
TEST_F(Inbreeding, SexLinkedCoefficientsReadAndComputedAsSexLinked) {
  const Pedigree ped = {{0, 0, 1}, {0, 0, 2}, {1, 2, 2}, {1, 2, 1}, {4, 3, 2}, {1, 5, 2}};
  load_pedigree(ped, "SEX");
  filenames.pedfile = "ped.txt";
  ASSERT_EQ(run_gen_inverses(), 0);
  std::vector<double> want = coefficients();
  ASSERT_GT(want[5], 0.0);
  // a later run finds the inverse on file and takes the coefficients from theirs
  restart();
  load_pedigree(ped, "SEX");
  filenames.pedfile = "ped.txt";
  ASSERT_EQ(run_gen_inverses(), 0);
  ASSERT_FALSE(nnrminverse.inbrset(1));
  EXPECT_EQ(model.kovrnd(1), "NRM");
  clear_screen();
  get_inbreed();
  EXPECT_EQ(screen_text(), "");
  EXPECT_EQ(coefficients(), want);
  // without that file they are computed afresh
  nnrminverse.inbrset(1) = false;
  nnrminverse.inbreed.fill(0.0);
  fs::remove("inbreed.bin");
  get_inbreed();
  const Dense a = tabular_xlink(ped);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_NEAR(nnrminverse.inbreed(i, 1), want[i - 1], 1e-14) << i;
    if (ped[i - 1].sex == 2) {
      EXPECT_NEAR(nnrminverse.inbreed(i, 1), a(i, i) - 1.0, 1e-14) << i;
    }
  }
}

}  // namespace
}  // namespace tvn::test
