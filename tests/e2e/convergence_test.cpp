// The exit status of a REML run that writes its results: 0 after a search
// that converged, 2 after AI-REML, EM or PX-EM stopped at its limit of
// iterates, with the WARNING naming the search on the screen and in the
// log, and the results of the best point written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace tvn::test {
namespace {

TEST(ReMaximisation, IterateLimitEndsWithStatusTwo) {
  const struct {
    const char* option;
    int status;
    const char* search;  // named in the WARNING; none for 0
  } cases[] = {
      {"--aireml30", 0, nullptr},
      {"--aireml2", 2, "AI-REML"},
      {"--emalg2", 2, "EM"},
      {"--pxem2", 2, "PX-EM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    RunDir d(TVN_FIXTURES, "reml_uni");
    const RunResult r = d.run(TAVRIN_EXE, {c.option, "--threads1"});
    ASSERT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(r.has("SumEstimates.out"));
    EXPECT_TRUE(r.has("RnSoln_animal.dat"));
    EXPECT_NE(r.out.find("\"TAVRIN\" has finished !"), std::string::npos);
    const std::string warning = std::string("WARNING: the maximisation of log L by \"") +
                                (c.search ? c.search + std::string("\" stopped at its limit of") : "");
    for (const std::string& s : {r.out, r.log()}) {
      EXPECT_EQ(s.find(warning) != std::string::npos, c.search != nullptr) << s;
      EXPECT_EQ(s.find("did not converge: exit status 2") != std::string::npos, c.search != nullptr) << s;
    }
  }
}

}  // namespace
}  // namespace tvn::test
