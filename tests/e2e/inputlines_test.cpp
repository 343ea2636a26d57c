// Input files as other systems write them: Windows, old Macintosh and mixed
// line ends and tabs in the parameter, data and pedigree files give the run
// of the plain files; a file without line ends stops naming the file and
// the line, as does a pedigree record with an item too many.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;

// Expects text with bare "\n" ends, since an existing "\r\n" would become "\r\r\n". Each blank
// turns into its own tab: with tabs set, "1  2\n" gives "1\t\t2\r\n".
std::string windows(std::string s, bool tabs) {
  std::string o;
  for (char c : s) {
    if (c == '\n') o += "\r\n";
    else if (c == ' ' && tabs) o += '\t';
    else o += c;
  }
  return o;
}

// The summaries of a run without their dated closing lines.
std::string summaries(const RunResult& r) {
  std::string s;
  for (const char* f : {"SumPedigree.out", "SumModel.out", "ShortModel.dat"}) {
    const std::string t = r.file(f);
    // When the closing text is absent, find gives npos and substr keeps the whole file, so nothing
    // is dropped from the comparison.
    s += t.substr(0, t.find("end of file"));
  }
  return s;
}

TEST(InputLines, WindowsLineEndsAndTabsReadAsPlainFiles) {
  std::unique_ptr<RunDir> plain;
  const RunResult ref = tvn::test::run_fixture(plain, "setup_standard");
  // The reference must have got as far as this message; otherwise two runs that both stopped early
  // could agree and the comparisons below would prove nothing.
  ASSERT_NE(ref.out.find(" *** TAVRIN is work in progress !\n"), std::string::npos) << ref.out;
  const struct {
    const char* file;
    bool tabs;
  } cases[] = {{"tavrin.par", true}, {"data.dat", true}, {"ped.dat", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RunDir d(TVN_FIXTURES, "setup_standard");
    // The RunResult is built by hand only to read a file of the directory before any run. The
    // argument is evaluated before write starts, so the plain text is read before it is replaced.
    d.write(c.file, windows(RunResult{0, "", "", d.path()}.file(c.file), c.tabs));
    const RunResult r = d.run(TAVRIN_EXE, {});
    // Status 1 belongs to the plain fixture's course too: the run ends at the message checked
    // next.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(" *** TAVRIN is work in progress !\n"), std::string::npos) << r.out;
    EXPECT_EQ(summaries(r), summaries(ref));
    EXPECT_EQ(r.file("nrminvers1.bin"), ref.file("nrminvers1.bin"));
  }
}

// Each line end replaced: "\r\n", "\r", or the three forms in turn.
std::string line_ends(const std::string& s, const std::vector<std::string>& ends) {
  std::string o;
  size_t k = 0;
  for (char c : s) {
    if (c == '\n') o += ends[k++ % ends.size()];
    else o += c;
  }
  return o;
}

// The result files of an estimating run without their dated closing lines.
std::string results(const RunResult& r) {
  std::string s;
  for (const char* f : {"SumEstimates.out", "FixSolutions.out", "RnSoln_animal.dat", "Residuals.dat", "BestPoint"}) {
    const std::string t = r.file(f);
    // The name before each text shows in a failure which file differs.
    s += std::string(f) + "\n" + t.substr(0, t.find("end of file"));
  }
  return s;
}

TEST(InputLines, EveryLineEndFormGivesTheEstimatesOfThePlainFiles) {
  std::unique_ptr<RunDir> plain;
  const RunResult ref = tvn::test::run_fixture(plain, "reml_uni");
  ASSERT_EQ(ref.status, 0) << ref.out;
  const struct {
    const char* form;
    std::vector<std::string> ends;
  } forms[] = {{"CR/LF", {"\r\n"}}, {"CR only", {"\r"}}, {"mixed", {"\n", "\r\n", "\r"}}};
  // Nine runs, three forms by three files; only one file is altered in each, so a failure points
  // to its reader.
  for (const auto& f : forms)
    for (const char* file : {"tavrin.par", "data.dat", "ped.dat"}) {
      SCOPED_TRACE(std::string(f.form) + " in " + file);
      RunDir d(TVN_FIXTURES, "reml_uni");
      d.write(file, line_ends(RunResult{0, "", "", d.path()}.file(file), f.ends));
      const RunResult r = d.run(TAVRIN_EXE, {});
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(results(r), results(ref));
    }
}

TEST(InputLines, PedigreeRecordWithASurplusItemStopsNamingItsLine) {
  RunDir d(TVN_FIXTURES, "reml_uni");
  std::string ped = RunResult{0, "", "", d.path()}.file("ped.dat");
  size_t at = 0;
  for (int k = 0; k < 6; ++k) at = ped.find('\n', at) + 1;
  ped.insert(ped.find('\n', at), " 1");
  d.write("ped.dat", ped);
  const RunResult r = d.run(TAVRIN_EXE, {});
  EXPECT_EQ(r.status, 1);
  tvn::test::expect_in_order(r.out, {" Surplus item in pedigree file \"ped.dat\" at line no.           7\n",
                                     "  ... this run reads           3 items per record",
                                     " Programmed (error) stop for \"TAVRIN\" encountered\n"});
}

TEST(InputLines, FileWithoutLineEndsStops) {
  const struct {
    const char* file;
    std::function<std::string(const std::string&)> make;
    const char* msg;
  } cases[] = {
      {"data.dat", [](const std::string& s) { return s + std::string(1100000, '1'); },
       " Line 10 of file \"data.dat\" is longer than 1048576 characters\n"},
      {"ped.dat", [](const std::string&) { return std::string(2000000, '7'); },
       " Line 1 of file \"ped.dat\" is longer than 1048576 characters\n"},
      {"tavrin.par", [](const std::string& s) { return s + "# " + std::string(1 << 21, 'x'); },
       " Line 42 of file \"tavrin.par\" is longer than 1048576 characters\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RunDir d(TVN_FIXTURES, "setup_standard");
    d.write(c.file, c.make(RunResult{0, "", "", d.path()}.file(c.file)));
    const RunResult r = d.run(TAVRIN_EXE, {});
    EXPECT_EQ(r.status, 1);
    tvn::test::expect_in_order(r.out, {c.msg, " Programmed (error) stop for \"TAVRIN\" encountered\n"});
    // The whole error output is compared, so any further text there fails the test.
    EXPECT_EQ(r.err, " Exit TAVRIN\n");
  }
}

}  // namespace
