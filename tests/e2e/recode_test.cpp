// Whole runs through the equation numbering and the recoding pass: the
// equation lines of a set-up run, the counts of the pass and the recoded
// equation lists, on files and in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;

// [nr, jvec(1..nr)] records of a record file, read byte by byte.
std::vector<std::vector<int32_t>> lists(const std::string& bytes) {
  std::vector<std::vector<int32_t>> out;
  size_t at = 0;
  auto i4 = [&](size_t p) {
    int32_t v = 0;
    std::memcpy(&v, bytes.data() + p, 4);
    return v;
  };
  while (at + 8 <= bytes.size()) {
    const int32_t len = i4(at);
    std::vector<int32_t> rec;
    for (int32_t k = 0; k < len / 4; ++k) rec.push_back(i4(at + 4 + 4 * static_cast<size_t>(k)));
    EXPECT_EQ(i4(at + 4 + static_cast<size_t>(len)), len);
    out.push_back(rec);
    at += 8 + static_cast<size_t>(len);
  }
  return out;
}

const char* const kCounts =
    " No. of \"subjects\" in data                         =            3\n"
    " No. of combinations of records                    =            2\n"
    " No. of effect codes/ind. (maxnr)                  =            6\n";

TEST(RecodeRun, AnimalModelRecodedToFiles) {
  RunDir d(TVN_FIXTURES, "recode_animal");
  const RunResult r = d.run(TAVRIN_EXE, {"--setup"});
  // herd 1-2 and 3-4, litter (IDE, numbered first) 5-8, animal 9-18
  const char* const eqlines =
      " EquationNos: 1 1  herd                    From         1  To         2\n"
      " EquationNos: 2 1  herd                    From         3  To         4\n"
      " EquationNos:   2  litter                  From         5  To         8\n"
      " EquationNos:   1  animal                  From         9  To        18\n";
  EXPECT_NE(r.out.find(std::string(eqlines) + kCounts), std::string::npos) << r.out;
  // the set-up runs through the ordering and ends normally
  EXPECT_NE(r.out.find(" Set-up complete\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.has("recoded1.bin"));
  const std::vector<std::vector<int32_t>> want = {
      {3, 1, 5, 13}, {6, 2, 4, 5, 6, 15, 16}, {6, 1, 3, 7, 8, 17, 18}};
  EXPECT_EQ(lists(r.file("recoded2.bin")), want);
}

TEST(RecodeRun, AnimalModelInMemory) {
  RunDir d(TVN_FIXTURES, "recode_animal");
  d.write("tavrin.par", [&] {
    std::string par = RunResult{0, "", "", d.path()}.file("tavrin.par");
    return par + "SPECIAL\n  INCORE DATA\nEND\n";
  }());
  const RunResult r = d.run(TAVRIN_EXE, {});
  EXPECT_NE(r.out.find(kCounts), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Successfully allocated arrays for in-core DATA"), std::string::npos);
  EXPECT_EQ(r.out.find("EquationNos:"), std::string::npos);
  EXPECT_FALSE(r.has("recoded1.bin"));
  EXPECT_FALSE(r.has("recoded2.bin"));
}

}  // namespace
