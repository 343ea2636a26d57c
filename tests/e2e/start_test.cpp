// Whole runs: what every run writes at its start and at an error stop.
#include <gtest/gtest.h>

#include "support/run_tavrin.h"

using tvn::test::RunDir;

// Starts the program without arguments in a fresh directory and checks its error stop, the exit
// line on standard error and a log that a later run extends.
TEST(StartUp, LogStartLineAndWorkInProgressStop) {
  RunDir d;
  const auto r = d.run(TAVRIN_EXE, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Programmed (error) stop for \"TAVRIN\" encountered"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find(" Exit TAVRIN"), std::string::npos);
  const std::string log = r.file("TAVRIN.log");
  EXPECT_NE(log.find(" \"TAVRIN\" started "), std::string::npos) << log;
  EXPECT_NE(log.find("  Version 03-11-2023"), std::string::npos) << log;
}

TEST(StartUp, LogGrowsOverRuns) {
  RunDir d;
  d.run(TAVRIN_EXE, {});
  const auto first = d.run(TAVRIN_EXE, {}).file("TAVRIN.log");
  size_t n = 0;
  for (size_t p = first.find("\"TAVRIN\" started"); p != std::string::npos;
       p = first.find("\"TAVRIN\" started", p + 1))
    ++n;
  // Exactly two start lines, one from each run, show that the second run appended to the log and
  // did not replace it.
  EXPECT_EQ(n, 2u);
}
