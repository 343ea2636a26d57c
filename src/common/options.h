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
  bool siremodel = false;
  bool metafounder = false;
  // summary files and random numbers
  bool wide_output = false;  // "--wide": rules of summary files 112 wide
  bool wider = false;        // "--wider": 146 wide
  bool comment = false;      // a COMMENT line was given (model.commentline)
  bool fixseeds = false;     // "--fixseeds": seeds 123456 and 123456
};

inline options_t options;

}  // namespace tvn
