// Whole run: the log names the machine even when the environment does not
// (an interactive shell does not export HOSTNAME).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "support/run_tavrin.h"

using tvn::test::RunDir;

TEST(MachineLine, NamedBySystemWithoutHostVariables) {
  unsetenv("HOSTNAME");
  unsetenv("HOST");
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  ASSERT_NE(name[0], '\0');
  RunDir d;
  d.write("m.dat", "1 1 4\n2 1 2\n2 2 3\n");
  const auto r = d.run(TAVRIN_EXE, {"--invert", "m.dat"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string log = r.file("TAVRIN.log");
  EXPECT_NE(log.find(" Machine used = \"" + std::string(name) + "\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Host name could not be determined"), std::string::npos) << log;
}
