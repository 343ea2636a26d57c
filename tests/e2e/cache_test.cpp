// Files the program derives and reuses in a later run: a damaged
// relationship-inverse file is built again, whatever the damage, with the
// reason on the screen, and the run ends as a clean run does.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

namespace fs = std::filesystem;
using tvn::test::RunDir;
using tvn::test::RunResult;

constexpr const char* nrm = "nrminvers1.bin";

// Offsets in the file of the standard set-up (8 animals): record 1 (32
// bytes of contents) at 0, record 2 (20) at 40, the diagonal (64) at 68,
// then the elements, 24 bytes each with their length words, from 140.
constexpr size_t diagonal_at = 72, elements_at = 140, checksum_at = 28;

void edit(const fs::path& p, const std::function<void(std::string&)>& f) {
  std::ifstream in(p, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  f(b);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

// The summary without its closing line, which carries the date and time.
std::string undated(const std::string& s) { return s.substr(0, s.find("======== end of file")); }

struct Damage {
  const char* what;
  std::function<void(std::string&)> damage;
  const char* why;  // the reason shown
};

// Each damage of the file of a clean run is built again: the same file
// and summary as the clean run.
void check_damages(const std::vector<Damage>& cases) {
  std::unique_ptr<RunDir> clean;
  const RunResult first = tvn::test::run_fixture(clean, "setup_standard");
  ASSERT_EQ(first.status, 1) << first.out;  // the set-up ends at the stages not built
  const std::string built = first.file(nrm), sumped = first.file("SumPedigree.out");
  ASSERT_NE(sumped.find("Inbreeding coefficients"), std::string::npos);
  ASSERT_GT(built.size(), elements_at + 24 * 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir d(TVN_FIXTURES, "setup_standard");
    std::ofstream(d.path() / nrm, std::ios::binary) << built;
    if (c.damage) edit(d.path() / nrm, c.damage);
    const RunResult r = d.run(TAVRIN_EXE, {});
    EXPECT_EQ(r.status, 1);
    if (!c.damage) {  // the sound file is reused
      EXPECT_NE(r.out.find(" NRM inverse found for RE"), std::string::npos) << r.out;
    } else {
      tvn::test::expect_in_order(r.out, {" File with NRM-inverse found - but no match for analysis !\n", c.why});
      EXPECT_EQ(r.out.find(" NRM inverse found for RE"), std::string::npos);
    }
    EXPECT_EQ(r.out.find("Damaged binary file"), std::string::npos);
    EXPECT_EQ(r.file(nrm), built);
    if (c.damage) {
      EXPECT_EQ(undated(r.file("SumPedigree.out")), undated(sumped));
    }
    EXPECT_NE(r.out.find(" *** TAVRIN is work in progress !\n"), std::string::npos);
  }
}

TEST(CacheDamage, DamageThatKeepsTheSizeIsFound) {
  check_damages({
      {"no damage", nullptr, ""},
      {"a value byte flipped", [](std::string& b) { b[elements_at + 24 * 2 + 17] ^= 0x40; },
       "the checksum of its contents does not match"},
      {"the diagonal zeroed", [](std::string& b) { b.replace(diagonal_at, 64, 64, '\0'); },
       "the checksum of its contents does not match"},
      {"the checksum damaged", [](std::string& b) { b[checksum_at + 3] ^= 0x01; },
       "the checksum of its contents does not match"},
  });
}

TEST(CacheDamage, IndicesLengthWordsAndSizes) {
  check_damages({
      {"a row beyond the animals", [](std::string& b) { b[elements_at + 24 * 3 + 8] = 99; },
       "lies outside the lower triangle of 8 animals"},
      {"a column of 0", [](std::string& b) { b[elements_at + 4] = 0; },
       "lies outside the lower triangle of 8 animals"},
      {"a length word damaged", [](std::string& b) { b[diagonal_at - 4] = 65; }, "file is damaged (record 3: "},
      {"cut short", [](std::string& b) { b.resize(b.size() - 10); }, "file is incomplete"},
      {"grown", [](std::string& b) { b += std::string(24, '\1'); }, "file is incomplete"},
  });
}

// The files an estimating run keeps for later runs, each damaged in its own
// way in the directory of a clean run: the run that finds it says so, builds
// it again before anything depends on it, and ends with the results, the
// kept files and the status of the clean run.
struct KeptDamage {
  const char* what;
  const char* file;                          // the kept file damaged
  std::function<void(std::string&)> damage;  // none: the sound files reused
  std::vector<std::string> says;             // the lines of the run, in order
};

// "inbreed.bin" of the animal model of one trait: record 1 (28 bytes of
// contents) at 0, the pedigree file's name (30) at 36, the coefficients
// (91 animals) at 74, their contents from 78.
constexpr size_t coefficients_at = 78;
const char* const inbreed_damaged = " File with inbreeding coefficients \"inbreed.bin\" is damaged: it is built again\n";

TEST(CacheDamage, DamagedKeptFilesAreBuiltAgainBeforeTheRunDependsOnThem) {
  std::unique_ptr<RunDir> clean;
  const RunResult first = tvn::test::run_fixture(clean, "reml_uni");
  ASSERT_EQ(first.status, 0) << first.out;
  const char* const kept[] = {nrm, "inbreed.bin"};
  const char* const results[] = {"RnSoln_animal.dat", "SumEstimates.out", "FixSolutions.out", "SumPedigree.out"};
  ASSERT_GT(first.file("inbreed.bin").size(), coefficients_at + 8 * 91);
  // the coefficients of the clean run are not all 0
  ASSERT_NE(first.file("RnSoln_animal.dat").find(" 12.500 "), std::string::npos) << first.file("RnSoln_animal.dat");
  const auto coefficient = [](int animal, double v) {
    return [=](std::string& b) { std::memcpy(b.data() + coefficients_at + 8 * (animal - 1), &v, 8); };
  };
  const KeptDamage cases[] = {
      {"no damage", nrm, nullptr, {" NRM inverse found for RE"}},
      {"a coefficient changed, the framing intact", "inbreed.bin", coefficient(42, 0.3),
       {inbreed_damaged, " ... the checksum of its contents does not match\n",
        " ... with the relationship inverses, which are not taken from files of an earlier run\n"}},
      {"the pedigree file's name changed", "inbreed.bin", [](std::string& b) { b[40] ^= 0x20; },
       {inbreed_damaged, " ... the checksum of its contents does not match\n"}},
      {"cut to 500 bytes", "inbreed.bin", [](std::string& b) { b.resize(500); },
       {inbreed_damaged, " ... record 3: record length 728 runs past the end of the file"}},
      {"a length word damaged", "inbreed.bin", [](std::string& b) { b[32] = 7; },
       {inbreed_damaged, " ... record 1: trailing length"}},
      {"the inverse's element changed", nrm, [](std::string& b) { b[b.size() - 7] ^= 0x08; },
       {" File with NRM-inverse found - but no match for analysis !\n",
        " ... file is damaged (the checksum of its contents does not match): it is built again\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir d(TVN_FIXTURES, "reml_uni");
    for (const char* f : kept) std::ofstream(d.path() / f, std::ios::binary) << first.file(f);
    if (c.damage) edit(d.path() / c.file, c.damage);
    const RunResult r = d.run(TAVRIN_EXE, {});
    EXPECT_EQ(r.status, 0) << r.out;
    tvn::test::expect_in_order(r.out, c.says);
    if (c.damage) EXPECT_EQ(r.out.find(" NRM inverse found for RE"), std::string::npos);
    if (c.damage && c.file == std::string("inbreed.bin"))
      EXPECT_NE(r.log().find(c.says[0].substr(1, c.says[0].size() - 2)), std::string::npos);
    // before the data pass of the estimation
    EXPECT_LT(r.out.find(c.says[0]), r.out.find(" No. of \"subjects\" in data")) << r.out;
    EXPECT_EQ(r.out.find("Damaged binary file"), std::string::npos);
    for (const char* f : kept) EXPECT_EQ(r.file(f), first.file(f)) << f;
    // (a run that reuses the inverse summarises no inbreeding of its own)
    for (const char* f : results)
      if (c.damage || f != std::string("SumPedigree.out")) EXPECT_EQ(undated(r.file(f)), undated(first.file(f))) << f;
  }
}

}  // namespace
