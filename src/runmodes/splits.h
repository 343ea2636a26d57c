// Parameter files for analyses of subsets of the traits of the parameter
// file read: every univariate or bivariate analysis (with a script running
// the bivariate ones), or one subset typed at the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvn::split_analyses_detail {

enum class Form { univariate, bivariate, chosen };

// The writers of one subset file, sharing the subset list.
struct SplitRun {
  // trait numbers of the full analysis; position + 1 is the running number
  std::vector<int32_t> list;
  Form form = Form::bivariate;
  std::string text;  // the file being written

  // The whole file of the current subset, written as name.
  void write_file(const std::string& name);
  void wr39_peds();
  void wr39_data();
  void wr39_subj();
  void wr39_covs();
  void wr39_fixed();
  void wr39_random();
  void wr39_varcomps();
  void wr39_addzer();
  void wr39_special();
  // the script running the bivariate analyses of nq traits
  static std::string wr35_all(int32_t nq);

 private:
  int32_t n() const { return static_cast<int32_t>(list.size()); }
  void line(const std::string& s);
  void head_lines();
  // The terms of one kind (COV, FIX, EXT or RAN) with the running numbers of
  // the traits they apply to.
  void terms(const char* keyword);
  void extra_and_random();
  void tr_lines();
  void pseudofx();
  // The term line, continued on further lines when its numbers do not fit
  // the 90 columns of a parameter-file line.
  void term_line(std::string head, const std::vector<int32_t>& numbers);
};

// The run-options line of the parameter file without the option that
// splits the analysis (a subset run would split again).
std::string runop_copy(const std::string& runopline);

}  // namespace tvn::split_analyses_detail
