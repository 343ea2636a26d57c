// Run options and model switches. The initial values are the defaults of
// the run options; run options (RunOptions file, RUNOP line, command line)
// and the parameter file change them.
#pragma once

namespace tvn {

struct options_t {
  // defaults of the run options: false
  bool verbose = false;
  bool verbose2 = false;
  bool terse = false;
  bool details = false;
  bool silent = false;
  bool print_times = false;
  bool batchrun = false;
  bool wide_output = false;
  bool wider = false;
  bool texfile = false;
  bool pymix_out = false;
  bool extend_best = false;
  bool nosolutions = false;
  bool aomres = false;
  bool aomran = false;
  bool force_solerrs = false;
  bool rrcor_all = false;
  bool bestonly = false;
  bool setup_only = false;
  bool quapponly = false;
  bool invertonly = false;
  bool mrk2only = false;
  bool loglikeonly = false;
  bool validateonly = false;
  bool simulonly = false;
  bool aisample_only = false;
  bool bivarsplits = false;
  bool runopar = false;
  bool reduce_peds = false;
  bool no_reduce_peds = false;
  bool noprune = false;
  bool selfing = false;
  bool meuwissen = false;
  bool siremodel = false;
  bool quaasnrm = false;
  bool bluponly = false;
  bool solvitonly = false;
  bool writemme = false;
  bool s1step = false;
  bool s2step = false;
  bool s5step = false;
  bool s5blup = false;
  bool imputeonly = false;
  bool hinvonly = false;
  bool snpblup = false;
  bool hdf5 = false;
  bool emai = false;
  bool pxem = false;
  bool pxai = false;
  bool pxai_set = false;
  bool optim_ai = false;
  bool ampaired = false;
  bool approx_px = false;
  bool force_noacross = false;
  bool nologdiags = false;
  bool fixvariances = false;
  bool reconset = false;
  bool canrreg = false;
  bool override_invalid = false;
  bool dense_mme = false;
  bool pedpreproc = false;
  bool datpreproc = false;
  bool legendre = false;
  bool limit_rrc = false;
  bool continew = false;
  bool force_chol = false;
  bool setuplrg = false;
  bool serrors = false;
  bool recoded = false;
  bool superai = false;
  bool choosezhz = false;
  bool readaipars = false;
  bool minpar = false;
  bool semipar = false;
  bool fa_model = false;
  bool derfree_set = false;
  bool countskip = false;
  bool skiplsq = false;
  bool nreconly = false;
  bool supernode2 = false;
  bool fudge_diags = false;
  bool mmmposdef = false;
  bool weighted = false;
  bool socialint = false;
  bool redoeqns = false;
  bool repeatedtrue = false;
  bool carry_tvar = false;
  bool penalize = false;
  bool search_may = false;
  bool itsumcov = false;
  bool poolcovs = false;
  bool penpool = false;
  bool pseudofix = false;
  bool pool_bond = false;
  bool gibbsonly = false;
  bool thrmodel = false;
  bool binary = false;       // binary threshold model (SPECIAL "BINARY")
  bool useliabs = false;
  bool snipit = false;
  bool s1step_gwas = false;
  bool daredevil = false;
  bool clones = false;
  bool mendel = false;
  bool sweetfa = false;
  bool harville = false;
  bool metafounder = false;
  bool pexil = false;  // developer switch, no run option of the catalogue
  bool fixseeds = false;
  bool raw_incore = false;
  bool dat_incore = false;
  bool nrm_incore = false;
  bool gin_incore = false;
  bool zre_incore = false;
  bool mrk_incore = false;
  // a listing run ("--help", "--limit", "--lemon", "--version"): writes no file
  bool listing = false;
  // defaults of the run options: true
  bool rnsol_head = true;
  bool raw_means = true;
  bool estimate = true;
  bool aireml = true;
  bool switch_ai = true;
  bool strict_ai = true;
  bool tryem = true;
  bool reconstruct = true;
  bool superainew = true;
  bool allow_tweak = true;
  bool supernode = true;
  bool savebins = true;
  bool ycenter = true;
  bool emalgorithm = true;
  // set by run options or the parameter file only
  bool simulform = false;
  bool samplechols = false;
  bool singlemat = false;
  bool pedigrees = false;
  bool ginfiles = false;
  bool principal = false;
  bool sigam = false;
  bool randreg = false;
  bool comment = false;  // a COMMENT line was given (model.commentline)
  // ---- set by the parameter-file reader (parfile branch; block kept last
  // for clean merges)
  bool equal_model = false;   // same model for all traits
  bool nestedcov = false;
  bool startfile = false;     // starting values from a file (STA line)
  // also in the run-option defaults: drop duplicates when merging
  bool siremgd = false;
  // ---- model map
  bool bsplines = false;      // some covariable is a B-spline
};

extern options_t options;

}  // namespace tvn
