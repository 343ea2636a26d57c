// The bundled example analysis (3300 animals, two traits, AI-REML to
// convergence) run with one and with four threads: every result file is the
// same byte for byte, whatever the thread count (but for the time of writing
// in the closing line). The four-thread run has the timing option, which
// splits the set-up by stage, the first evaluation and every iterate by pass,
// and what follows the last iterate.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/run_tavrin.h"
#include <gtest/gtest.h>

namespace tvn::test {
namespace {

// The example written once, then analysed in a fresh copy with the threads.
const RunDir& example() {
  static const auto d = [] {
    auto e = std::make_unique<RunDir>();
    const std::filesystem::path src = std::filesystem::path(TVN_SOURCE_DIR) / "examples" / "basic";
    std::filesystem::copy(src, e->path(), std::filesystem::copy_options::recursive |
                                              std::filesystem::copy_options::overwrite_existing);
    const RunResult made =
        e->run("/bin/bash", {std::string(TVN_SOURCE_DIR) + "/scripts/make_example.sh", "."});
    EXPECT_EQ(made.status, 0) << made.err;
    return e;
  }();
  return *d;
}

// A result file without its closing line, which carries the time of writing.
std::string without_stamp(const std::string& text) {
  std::string out, line;
  for (size_t i = 0; i < text.size();) {
    size_t e = text.find('\n', i);
    if (e == std::string::npos) e = text.size();
    line = text.substr(i, e - i);
    if (line.find(" end of file ") == std::string::npos) out += line + '\n';
    i = e + 1;
  }
  return out;
}

std::unique_ptr<RunDir> example_run(int threads, RunResult& r, bool times = false) {
  auto d = std::make_unique<RunDir>();
  std::filesystem::copy(example().path(), d->path(), std::filesystem::copy_options::recursive |
                                                         std::filesystem::copy_options::overwrite_existing);
  std::vector<std::string> args = {"--batch", "--threads" + std::to_string(threads), "tavrin.par"};
  if (times) args.insert(args.begin(), "--times");
  r = d->run(TAVRIN_EXE, args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return d;
}

TEST(ThreadCount, ExampleResultsDoNotDependOnIt) {
  RunResult one, four;
  const auto d1 = example_run(1, one);
  const auto d4 = example_run(4, four, true);
  ASSERT_TRUE(one.has("BestPoint"));
  for (const char* f : {"BestPoint", "AvInfoParms", "AvInfoCovs", "RnSoln_animal.dat", "FixSolutions.out",
                        "Residuals.dat"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(one.has(f));
    EXPECT_EQ(without_stamp(one.file(f)), without_stamp(four.file(f)));
  }
  // the tables in the order of the run
  size_t at = 0;
  for (const char* t : {" Time by stage of the set-up", " set-up: pedigree", " set-up: relationship inverses",
                        " set-up: adjacency of the equations", " set-up: ordering of the equations",
                        " set-up: symbolic factorisation", " set-up: likelihood storage",
                        " Time by pass of the first evaluation", " factorisation",
                        " Time by pass of AI-REML iterate 1", " Time by pass after the last iterate",
                        " solutions and result files"}) {
    SCOPED_TRACE(t);
    const size_t p = four.out.find(t, at);
    ASSERT_NE(p, std::string::npos) << four.out;
    at = p;
  }
  EXPECT_EQ(one.out.find("Time by stage"), std::string::npos);
}

}  // namespace
}  // namespace tvn::test
