// State of one reading of the parameter file, shared by the main loop and
// its block handlers.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "common/tvn_array.h"

namespace tvn {

class ParfileReader {
 public:
  // Completeness flags and counters (set by readpar_init).
  bool anal_given = false;      // an analysis line has been read
  bool data_complete = false;   // the data column block ended with "END"
  bool grouped = false;         // DATA line qualifier "GRP"
  bool model_complete = false;  // MODEL block read to its "END"
  bool traits_complete = false; // as many trait lines as traits
  bool resid_given = false;     // residual covariance line read
  bool random_given = false;    // MODEL block has random effects
  bool nrm_given = false;       // some random effect has structure "NRM"
  bool kkfit_made = false;      // arrays over covariance matrices exist
  bool eof = false;             // end of file reached inside a handler
  bool in_startfile = false;    // the lines come from the starting-values file
  std::vector<bool> valued;     // per covariance matrix: its starting values are given
  int32_t ntrline = 0;          // trait lines of the MODEL block

  Vec<int32_t> traitlist;       // trait list of the current line (1..nq)
  int32_t ntl = 0;              // ... its count
  Array<int32_t, 2> orderfit;   // (MAXRAND, MAXTRAIT): order of fit of each random effect
  std::string effname;          // name of the current model or covariance line
  std::string code;             // first three characters of the current line
  std::string optcode;          // covariance structure of the current random-effect line
  int32_t itrait = 1;           // current trait number of a trait line or column block
  int32_t status = 0;           // status of the last line read
  int64_t file_lines = 0;       // lines of the file: no count of lines it describes is larger

  // A count of items read from the file, each of which takes a line of it:
  // a parse error when the file cannot hold them.
  void check_count(int64_t n, const char* what) const;

  // The whole pass: open, read, check; the file is closed on return.
  void run();

  // top-level lines and blocks
  void comment_line();
  void analysis_line();
  void data_line();
  void marker_line();
  void pedigree_line();
  void startval_line();
  // The starting-values file: VAR lines as in the parameter file, with
  // their values; a matrix named in both takes its values from the file.
  void read_startfile();
  void model_block();
  void var_line();
  // blocks of additional information
  void read_zerout();
  void read_pseudofix();
  void read_seplus();
  void read_fixvar();
  void read_special();

  // SPECIAL options read by their own handlers: on entry ppline.i1/i2 mark
  // the option word, held upper-cased in `word`
  void weighted_opts();
  void vireri_opts();
  void social_opts();
  void get_bandwith();
  void bsolvsnp_opts();
  void s1step_opts();
  void gengroups_opts();
  void ggroup_opts();
  void metafou_opts();
  void samev_opts();
  std::string word;             // option word of the current SPECIAL line (20 characters)

  // trait lists and renumbering
  // code_follows: a token that does not begin with a digit ends the list
  // (the covariance code of a penalised spline), left to be read next
  void get_traitnos(bool code_follows = false);
  void get_iqnew();
  [[noreturn]] void iqnew_wrong();
  void find_gkrand();
  // data-file columns
  void indiv_dat_cols();
  void grp_dat_cols();
  // storage and checks
  void ensure_alloc();
  void alloc_kkfit();
  void check_nrmopt();
  void check_rename();
  // starting values
  void get_merrvars();
  [[noreturn]] void readcov_err(int32_t n, int32_t k, int32_t total, int32_t order);

  // penalised REML: penalty lines of the SPECIAL block
  void penreml_opts();
  void get_ptunes();
  void pen_caneig();
  void penbeta_caneig();
  void pen_covar(const std::string& kind5);
  void penbeta_pacor(const std::string& kind5);
  // Tuning entry at the current token: a single factor or a count of factors.
  // canei: the short message of the CANEIG line for a count that cannot be read.
  void get_npen_ptune(bool canei = false);
  std::string penkind;          // kind set by the first penalty kind line ("" none)

  // POOL block and its options
  void get_poolopts();
  void get_pool_penal();
  void get_pseudoped();
  void pool_covcodes();
  void pool_minpar();
  bool pool_penal_read = false;  // a PENALTY line of a POOL block has been read

 private:
  // The next line for the main loop, its first three characters in code;
  // false at the end of the file.
  bool next_keyline();
  void model_line();
  void end_of_file();
  void all_traits();
  void trait_list();
  // Values of matrix k into positions first+1 .. first+count of its column of
  // model.cov, from the next line on; false when the file ends first. The
  // values are those of the form; any value after them stops the run,
  // except that the full symmetric matrix of the order is taken for its
  // upper triangle.
  enum class ValueForm { triangle, diagonal };
  bool read_values(int32_t k, int32_t first, int32_t count, int32_t total, int32_t order, ValueForm form);
  void values_end(int32_t k, int32_t order, ValueForm form, int64_t first_line);
  // Stops at a number of the covariance line of matrix k (order q) that is
  // no rank of it: a rank outside a reduced-rank analysis or of the
  // residual matrix, or a number after the rank.
  [[noreturn]] void no_rank_here(int32_t k, int32_t q, const std::string& token);

  std::ifstream file_;
};

void readpar_init(ParfileReader& r);

// A name for a 20-character field: the token text, or a parse error naming it
// when it is longer.
std::string name20(const std::string& token);

}  // namespace tvn
