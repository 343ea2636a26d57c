// The result files that tools read as tables: where a file starts with a
// header line of names, every line below it has one value per name (R's
// read.table(header = TRUE) and the like take the names as they stand).
// Each run of the table names the files it must write with a header; every
// other file of the run that starts with a line of names over lines of
// numbers is checked the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tavrin.h"

namespace tvn::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

bool is_number(const std::string& s) {
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end != s.c_str() && *end == '\0';
}

// The file's header names and its lines below ("" names: no header of
// names, or lines that do not all start with a number).
struct Table {
  std::vector<std::string> names;
  std::vector<std::string> lines;
};
Table table_of(const std::string& text) {
  Table t;
  std::istringstream in(text);
  std::string first;
  if (!std::getline(in, first)) return t;
  const std::vector<std::string> names = words_of(first);
  if (names.size() < 2) return t;
  for (const auto& n : names)
    if (is_number(n)) return t;
  for (std::string line; std::getline(in, line);) {
    const auto w = words_of(line);
    if (w.empty()) continue;
    if (!is_number(w[0])) return t;
    t.lines.push_back(line);
  }
  if (!t.lines.empty()) t.names = names;
  return t;
}

// Every line of the table has as many values as the header has names.
void expect_one_name_per_column(const std::string& file, const Table& t) {
  size_t line_no = 1;
  for (const auto& line : t.lines) {
    ++line_no;
    ASSERT_EQ(words_of(line).size(), t.names.size())
        << file << " line " << line_no << ": \"" << line << "\" under the header of " << t.names.size() << " names";
  }
}

struct HeaderCase {
  const char* name;
  const char* source;  // examples/<dir>, fixtures/<dir> or "" (files below)
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::vector<std::string>> runs;  // the arguments of each run, in order
  std::vector<std::string> tables;             // files that must start with a header
};

// Explicit genetic groups beside the animal effect: the total breeding
// values of group and animal go to a file of their own.
const std::vector<std::pair<std::string, std::string>> genetic_groups = {
    {"ped.dat",
     "1 0 0 1 1 0 0\n2 0 0 1 0 1 0\n3 0 0 1 0 0 1\n4 1 2 1 0.5 0.5 0\n5 1 3 1 0.5 0 0.5\n"
     "6 4 5 1 0.5 0.25 0.25\n7 4 3 1 0.25 0.25 0.5\n8 1 5 1 0.75 0 0.25\n"},
    {"data.dat",
     "10.2 1 1\n11.5 2 2\n9.8 3 1\n12.1 4 2\n11.0 4 1\n10.7 5 1\n11.9 6 2\n10.4 6 1\n10.1 7 1\n12.8 8 2\n"},
    {"tavrin.par",
     "ANALYSIS UNI\nPEDS ped.dat\nDATA data.dat\n  y\n  animal\n  herd 2\nEND\nMODEL\n  FIX herd\n"
     "  RAN animal NRM\n  RAN ggroup IDE\n  TR y\nEND\nVAR residual 1\n  4.0\nVAR animal 1\n  2.0\n"
     "VAR ggroup 1\n  1.0\nSPECIAL\n  GENGROUPS ggroup 3 1.0 animal\nEND\n"}};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class Headers : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Headers, NameEveryColumnOfTheirLines) {
  const HeaderCase& c = GetParam();
  RunDir d;
  const std::string source = c.source;
  if (!source.empty()) {
    const fs::path from = fs::path(TVN_SOURCE_DIR) / (source.rfind("fixtures/", 0) == 0 ? "tests/e2e" : "") / source;
    for (const auto& e : fs::directory_iterator(from))
      if (e.is_regular_file() && e.path().filename() != "run.sh" && e.path().filename() != "README.md")
        fs::copy_file(e.path(), d.path() / e.path().filename());
  }
  for (const auto& [name, text] : c.files) d.write(name, text);
  std::vector<std::string> inputs;
  for (const auto& e : fs::directory_iterator(d.path())) inputs.push_back(e.path().filename().string());
  for (const auto& args : c.runs) {
    const RunResult r = d.run(TAVRIN_EXE, args);
    ASSERT_EQ(r.status, 0) << c.name << " " << args[0] << "\n" << r.out << r.err;
  }
  for (const auto& f : c.tables) {
    const Table t = table_of(file_text(d.path() / f));
    ASSERT_FALSE(t.names.empty()) << f << " has no header of names over lines of values";
  }
  int checked = 0;
  for (const auto& e : fs::directory_iterator(d.path())) {
    const std::string f = e.path().filename().string();
    if (std::find(inputs.begin(), inputs.end(), f) != inputs.end() || f == "TAVRIN.log" || f[0] == '.') continue;
    const Table t = table_of(file_text(e.path()));
    if (t.names.empty()) continue;
    expect_one_name_per_column(f, t);
    ++checked;
  }
  EXPECT_GE(checked, static_cast<int>(c.tables.size()));
}

INSTANTIATE_TEST_SUITE_P(
    ResultFiles, Headers,
    ::testing::Values(
        // the animal type after each breeding value of a single-step run
        HeaderCase{"SingleStep", "examples/singlestep", {}, {{"--hinv", "hinv.par"}, {"--s1step", "tavrin.par"}},
                   {"RnSoln_animal.dat"}},
        // standard errors and accuracies of a general inverse, residuals, SNP effects
        HeaderCase{"BackSolvedSnps", "examples/backsolve", {}, {{"--hinv", "hinv.par"}, {"--blup", "tavrin.par"}},
                   {"RnSoln_animal.dat", "Residuals.dat", "BackSoln_SNPeffects.dat"}},
        HeaderCase{"SnpBySnp", "examples/snap", {}, {{"--snap", "tavrin.par"}}, {"SNPSolutions.dat"}},
        // variances and ratios with their standard errors by level of a random regression
        HeaderCase{"RandomRegression", "fixtures/rr_animal", {}, {{"tavrin.par"}},
                   {"RanRegVariances.dat", "RanRegVarRatios.dat", "RnSoln_animal.dat", "RnSoln_pe.dat",
                    "Residuals.dat"}},
        // inbreeding, standard errors and outlier statistics of an animal effect
        HeaderCase{"OutlierStatistics", "fixtures/aom_animal", {}, {{"--blup", "tavrin.par"}},
                   {"RnSoln_animal.dat", "Residuals.dat"}},
        HeaderCase{"GeneticGroupTotals", "", genetic_groups, {{"--blup", "tavrin.par"}},
                   {"RnSoln_animal+GGRP.dat", "RnSoln_animal.dat", "RnSoln_ggroup.dat"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvn::test
