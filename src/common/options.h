// Run options and model switches. Defaults are the initial values; run
// options (RunOptions file, RUNOP line, command line) and the parameter file
// change them.
#pragma once

#include <string>

namespace tvn {

struct options_t {
  // run modes
  bool bluponly = false;
  bool estimate = true;
  bool invertonly = false;
  bool minpar = false;
  bool bestonly = false;
  bool bivarsplits = false;
  bool poolcovs = false;
  bool itsumcov = false;
  bool penpool = false;
  bool aisample_only = false;
  bool quapponly = false;
  bool hinvonly = false;
  bool mrk2only = false;
  bool simulonly = false;
  bool s1step = false;
  bool s2step = false;
  bool s5step = false;
  bool solvitonly = false;
  bool setup_only = false;
  bool snipit = false;
  bool validateonly = false;
  bool penalize = false;
  bool thrmodel = false;
  bool gibbsonly = false;
  // algorithms and storage
  bool supernode = true;
  bool switch2old = false;
  bool dense_mme = false;
  bool raw_incore = false;
  bool pxem = false;
  bool emalgorithm = false;
  // output
  bool verbose = false;
  bool details = false;
  bool batchrun = false;
  bool silent = false;
  bool pexil = false;  // developer switch
  // model features
  bool pedigrees = false;
  bool ginfiles = false;
  bool principal = false;
  // ---- set by the parameter-file reader (parfile branch; block kept last
  // for clean merges)
  bool equal_model = false;   // same model for all traits
  bool randreg = false;       // random-regression analysis
  bool sigam = false;         // covariances between random effects
  bool comment = false;       // a COMMENT line was given
  bool nestedcov = false;
  bool startfile = false;     // starting values from a file (STA line)
  // also in the run-option defaults: drop duplicates when merging
  bool siremodel = false;
  bool siremgd = false;
  bool noprune = false;
  bool dat_incore = false;
  bool semipar = false;
  bool limit_rrc = false;
  bool daredevil = false;
  bool nologdiags = false;
  bool writemme = false;
  bool socialint = false;
  bool weighted = false;
  bool carry_tvar = false;
  bool metafounder = false;
  bool pseudofix = false;
  bool fixvariances = false;
  bool clones = false;
  bool repeatedtrue = false;
  bool pool_bond = false;
  bool nrm_incore = false;
  bool gin_incore = false;
  bool datpreproc = false;
  bool runopar = false;
};

inline options_t options;

}  // namespace tvn
