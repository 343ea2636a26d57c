// Input files as other systems write them: Windows line ends and tabs in
// the parameter, data and pedigree files give the run of the plain files;
// a file without line ends stops naming the file and the line.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/run_tavrin.h"

namespace {

using tvn::test::RunDir;
using tvn::test::RunResult;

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
    s += t.substr(0, t.find("end of file"));
  }
  return s;
}

TEST(InputLines, WindowsLineEndsAndTabsReadAsPlainFiles) {
  std::unique_ptr<RunDir> plain;
  const RunResult ref = tvn::test::run_fixture(plain, "setup_standard");
  ASSERT_NE(ref.out.find(" *** TAVRIN is work in progress !\n"), std::string::npos) << ref.out;
  const struct {
    const char* file;
    bool tabs;
  } cases[] = {{"tavrin.par", true}, {"data.dat", true}, {"ped.dat", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RunDir d(TVN_FIXTURES, "setup_standard");
    d.write(c.file, windows(RunResult{0, "", "", d.path()}.file(c.file), c.tabs));
    const RunResult r = d.run(TAVRIN_EXE, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(" *** TAVRIN is work in progress !\n"), std::string::npos) << r.out;
    EXPECT_EQ(summaries(r), summaries(ref));
    EXPECT_EQ(r.file("nrminvers1.bin"), ref.file("nrminvers1.bin"));
  }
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
    EXPECT_EQ(r.err, " Exit TAVRIN\n");
  }
}

}  // namespace
