// "Iterates" of a run in a directory where an earlier run was killed: a new
// estimating run starts the file afresh; a continuation run keeps the lines
// of the earlier run and marks where its own begin, on a line of its own
// even after a line the kill cut short.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "support/run_tavrin.h"

namespace {

using namespace tvn::test;

int ai_lines(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.rfind(" AI ", 0) == 0) ++n;
  return n;
}

TEST(Rerun, IteratesStartAfreshOrMarkTheContinuation) {
  std::unique_ptr<RunDir> d;
  const RunResult first = run_fixture(d, "dyestuff2", {"tavrin.par"});
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string done = first.file("Iterates");
  const int n = ai_lines(done);
  ASSERT_GT(n, 0) << done;
  // a killed run: its lines, the last cut short, and no closing line
  const std::string killed = done.substr(0, done.find(" AI ")) + " AI    1  -12.34";
  d->write("Iterates", killed);

  const RunResult again = d->run(TAVRIN_EXE, {"tavrin.par"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(ai_lines(again.file("Iterates")), n);
  EXPECT_EQ(again.file("Iterates").find("-12.34"), std::string::npos) << again.file("Iterates");

  d->write("Iterates", killed);
  const RunResult cont = d->run(TAVRIN_EXE, {"-c", "tavrin.par"});
  ASSERT_EQ(cont.status, 0) << cont.out;
  const std::string it = cont.file("Iterates");
  ASSERT_EQ(it.rfind(killed, 0), 0u) << it;
  EXPECT_EQ(it.substr(killed.size(), 40), "\n Continuation run: its iterates follow\n") << it;
  EXPECT_GT(ai_lines(it.substr(killed.size())), 0) << it;
}

}  // namespace
