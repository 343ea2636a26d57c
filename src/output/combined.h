// Files that combine two random effects' solution files just written:
// total breeding values with explicit genetic groups ("RnSoln_" + name +
// "+GGRP.dat"), and genomic plus polygenic solutions of single-step runs
// ("RnSoln_" + first letter of the genomic effect + "+" + polygenic effect
// + ".dat"); and the reader of solution files they share.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace tvn {

// Output units of the combined files.
constexpr int totalebv_unit = 2;
constexpr int polysoln_unit = 1;

// The leading items of a line of a random-effect solution file.
struct solitem_t {
  int32_t level = 0;
  int32_t id = 0;
  int32_t trait = 0;
  double sol = 0;
};

// A random-effect solution file read back line by line, its header line
// (when the files carry one) passed over. A file that cannot be opened, and
// a line whose first four items cannot be read, stop the run naming the
// file and the line: a combined file is never cut short unnoticed.
class SolReader {
 public:
  SolReader(const std::string& file, bool header);
  // The next line; false at the end of the file.
  bool next(solitem_t& s);
  const std::string& name() const { return name_; }
  int64_t line() const { return line_; }
  // Stops the run: lines 1..n of the message buffer filled by the caller
  // (n may be 0), then the file and the line where reading stopped.
  [[noreturn]] void fail(int n, const std::string& why) const;

 private:
  std::string name_;
  std::ifstream in_;
  int64_t line_ = 0;
};

// The solution file of random effect t: "RnSoln_" + name + ".dat", or the
// back-transformed "-tr.dat" in principal-component analyses.
std::string solution_file(int32_t t);

// Total breeding values Q g-hat + a-hat of the additive genetic effect with
// explicit genetic groups, from the two effects' solution files.
void write_totalebv();

// Genomic and polygenic parts of every animal's breeding value and their
// sum, from the two effects' solution files.
void poly_model();

}  // namespace tvn
