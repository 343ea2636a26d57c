// Set-up-only runs through the least-squares check of the fixed effects,
// the ordering of the equations and the renumbered recoded data: the files
// a later run reuses, their reuse by a run of the same problem, and a new
// ordering when the zeroed equations differ at the same ranks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;
using tvn::test::expect_in_order;

// The records of a record file, each as its 32-bit integers.
std::vector<std::vector<int32_t>> records(const std::string& bytes) {
  std::vector<std::vector<int32_t>> out;
  size_t at = 0;
  auto i4 = [&](size_t p) {
    int32_t v = 0;
    std::memcpy(&v, bytes.data() + p, 4);
    return v;
  };
  while (at + 8 <= bytes.size()) {
    const int32_t len = i4(at);
    std::vector<int32_t> rec(static_cast<size_t>(len / 4));
    for (size_t k = 0; k < rec.size(); ++k) rec[k] = i4(at + 4 + 4 * k);
    out.push_back(rec);
    at += 8 + static_cast<size_t>(len);
  }
  return out;
}

bool has_text(const RunResult& r, const std::string& s) { return r.out.find(s) != std::string::npos; }

const char* const kNewOrder = " Start of \"GENMMD\": no. of rows";
const char* const kReused = " Previous equation ordering found : Order type     =            1\n";

TEST(OrdersRun, SetUpOnlyWritesTheOrderingAndASecondRunReusesIt) {
  RunDir d(TVN_FIXTURES, "setup_orders");
  // herd 1-3 and pen 4-6 of trait 1, 7-9 and 10-12 of trait 2, animal 13-36;
  // pen 3 holds exactly the records of herd 3
  const RunResult r1 = d.run(TAVRIN_EXE, {"--setup"});
  EXPECT_EQ(r1.status, 0) << r1.out << r1.err;
  expect_in_order(r1.out, {" LSQ : additional dependency           6  pivot",
                           " LSQ : additional dependency          12  pivot",
                           " Coefficient matrix fixed effects - rank =     8  no. of rows =    12\n",
                           "    Zero Out           3 Row/Columnn No.           6\n",
                           "    Zero Out           4 Row/Columnn No.          12\n",
                           " No. of equations in full rank submatrix =          32\n", kNewOrder,
                           " END \"eqnorders\" \n", " Set-up complete\n"});
  EXPECT_FALSE(has_text(r1, "Previous equation ordering found"));
  for (const char* f : {"eqnsorder.bin", "symbfact.bin", "adjacency.bin", "recoded3.bin", "OperationCounts"})
    EXPECT_TRUE(r1.has(f)) << f;

  // the lists of "recoded3.bin": rows of the ordered system in the places of
  // the equations of "recoded2.bin", 0 for the zeroed pens 3
  const auto l2 = records(r1.file("recoded2.bin")), l3 = records(r1.file("recoded3.bin"));
  ASSERT_EQ(l2.size(), 9u);
  ASSERT_EQ(l3.size(), l2.size());
  std::set<int32_t> rows;
  for (size_t s = 0; s < l2.size(); ++s) {
    ASSERT_EQ(l3[s].size(), l2[s].size());
    ASSERT_FALSE(l2[s].empty());
    EXPECT_EQ(l3[s][0], l2[s][0]);
    for (size_t j = 1; j < l2[s].size(); ++j) {
      const int32_t e = l2[s][j], r = l3[s][j];
      if (e == 4 || e == 6 || e == 10 || e == 12) {
        EXPECT_EQ(r, 0) << "equation " << e;
      } else {
        EXPECT_GE(r, 1);
        EXPECT_LE(r, 32);
        rows.insert(r);
      }
    }
  }
  EXPECT_GE(rows.size(), 20u);
  const auto order1 = d.run("/bin/cat", {"eqnsorder.bin"}).out;

  // the same problem again: the saved ordering and structure are taken
  const RunResult r2 = d.run(TAVRIN_EXE, {"--setup"});
  EXPECT_EQ(r2.status, 0) << r2.out;
  expect_in_order(r2.out, {kReused, " Read previous symbolic factorisation ", " Set-up complete\n"});
  EXPECT_FALSE(has_text(r2, kNewOrder));
  EXPECT_FALSE(has_text(r2, "End of \"SMBFCT\""));
  EXPECT_EQ(d.run("/bin/cat", {"eqnsorder.bin"}).out, order1);
  EXPECT_EQ(records(r2.file("recoded3.bin")), l3);
}

TEST(OrdersRun, OtherZeroedEquationsAtTheSameRanksGetANewOrdering) {
  RunDir d(TVN_FIXTURES, "setup_orders");
  ASSERT_EQ(d.run(TAVRIN_EXE, {"--setup"}).status, 0);
  // herd 3 zeroed by the parameter file instead of pen 3 by the check: the
  // same numbers of equations, rows and rank, other equations
  d.write("tavrin.par", d.run("/bin/cat", {"tavrin.par"}).out + "ZEROUT\n  herd 3 1\n  herd 3 2\nEND\n");
  const RunResult r = d.run(TAVRIN_EXE, {"--setup"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(has_text(r, "LSQ : additional dependency"));
  expect_in_order(r.out, {" Coefficient matrix fixed effects - rank =     8  no. of rows =    12\n",
                          "    Zero Out           2 Row/Columnn No.           3\n",
                          "    Zero Out           4 Row/Columnn No.           9\n",
                          " No. of equations in full rank submatrix =          32\n",
                          " Previous equation ordering found, but made for other equations or another pattern - not used\n",
                          "\"adjacency.bin\" is for other equations or another pattern - not used\n", kNewOrder,
                          " Set-up complete\n"});
  EXPECT_FALSE(has_text(r, kReused));
  EXPECT_FALSE(has_text(r, "Read previous symbolic factorisation"));
  // and that ordering is the one a further run takes
  const RunResult again = d.run(TAVRIN_EXE, {"--setup"});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(has_text(again, kReused)) << again.out;
  EXPECT_FALSE(has_text(again, kNewOrder));
}

}  // namespace
