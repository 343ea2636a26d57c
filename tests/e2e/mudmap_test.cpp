// Whole runs through the model-to-data map: a model term that names no
// column of the data file stops the run with the mapping report.
#include <gtest/gtest.h>

#include <string>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;

TEST(MudmapRun, MisspeltColumnStopsWithTheMappingReport) {
  RunDir d(TVN_FIXTURES, "mudmap_misspelt");
  const RunResult r = d.run(TAVRIN_EXE, {});
  EXPECT_EQ(r.status, 1);
  const std::string lines[] = {
      " ***** ERROR  mapping model to data file *****",
      " Variable in MODEL not found in DATA : \"herdx\"",
      " Trait no.           1           1",
      " Please check the parameter file - something is not quite right!",
  };
  std::string screen;
  for (const auto& l : lines) screen += l + "\n";
  EXPECT_NE(r.out.find(screen), std::string::npos) << r.out;
  // the log holds the same lines, blank-padded, after a time stamp
  const std::string log = r.file("TAVRIN.log");
  size_t at = log.find(lines[0]);
  ASSERT_NE(at, std::string::npos) << log;
  for (const auto& l : lines) {
    at = log.find(l, at);
    EXPECT_NE(at, std::string::npos) << l << "\n" << log;
  }
  EXPECT_NE(log.find("Programmed (error) stop for \"TAVRIN\" encountered"), std::string::npos);
  EXPECT_EQ(r.err, " Exit TAVRIN\n");
  EXPECT_EQ(r.out.find("work in progress"), std::string::npos);
}

}  // namespace
