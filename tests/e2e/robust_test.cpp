// Whole runs on parameter files that once led the program past its checks
// into a crash: each ends with its message and exit status 1.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const size_t p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

TEST(RobustRun, GeneticGroupsAndRepeatedTermsEndWithTheirMessage) {
  const std::string special = "SPECIAL\n  GENGROUPS animal 3 PHANTOM\nEND\n";
  const struct {
    const char* what;
    std::string from, to;  // edit of the fixture's parameter file
    const char* msg;
  } cases[] = {
      // the animal effect keeps its data column: the run reaches the estimation,
      // which fits phantom groups only for BLUP
      {"phantom groups named like the animal effect", "", "",
       "REML for phantom parent groups not implemented (only BLUP)\n"},
      {"explicit groups on the animal effect", "GENGROUPS animal 3 PHANTOM", "GENGROUPS animal 3 1.0",
       " Genetic groups fitted as random effect \"animal\" with option NRM\n"
       "  ... explicit groups need a random effect of their own\n"},
      {"groups of the pedigree file without a group effect", "PEDS ped.dat\n", "PEDS ped.dat +GGRP2\n",
       " Genetic groups given in the pedigree file (+GGRP)\n"
       "  ... but no random effect of the model carries them\n"},
      {"random effect twice in the model", "  RAN animal NRM\n", "  RAN animal NRM\n  RAN animal NRM\n",
       " ***** ERROR reading parameter file : Random effect given twice for the same trait\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunDir d(TVN_FIXTURES, "robust_groups");
    std::string par = RunResult{0, "", "", d.path()}.file("tavrin.par");
    if (!c.from.empty()) par = replaced(par, c.from, c.to);
    if (c.from == "PEDS ped.dat\n") par = replaced(par, special, "");
    d.write("tavrin.par", par);
    const RunResult r = d.run(TAVRIN_EXE, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.msg), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("Internal error"), std::string::npos) << r.err;
  }
}

}  // namespace
