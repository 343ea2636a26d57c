/*
 * Defines the shared records as objects of namespace tvn and puts them back to their start values
 * on request. Each object is the one definition behind an extern declaration in the record
 * headers, so code in any source that includes such a header reads and changes the same state.
 * reset_records assigns each object a freshly built value and calls reset_units last. A record
 * belongs in both lists: with the definition alone, its contents would pass from one run to the
 * next within a process.
 */
#include "common/records.h"

#include "common/units.h"

namespace tvn {

// The one definition of every shared record.
cccompile_t cccompile;
data_incore_t data_incore;
datafile_t datafile;
datavecs_t datavecs;
densemme_t densemme;
eigendec_t eigendec;
errorlines_t errorlines;
estimates_t estimates;
letters_t letters;
filenames_t filenames;
geneticgroups_t geneticgroups;
geninverse_t geninverse;
ggibbs_t ggibbs;
hash_tables_t hash_tables;
hhinverse_t hhinverse;
hdiagonals_t hdiagonals;
a22indirect_t a22indirect;
my_pardiso_t my_pardiso;
xmm_t xmm;
iinversion_t iinversion;
levels_t levels;
linked_list_t linked_list;
itsum_t itsum;
kinked_list_t kinked_list;
maximise_t maximise;
means_t means;
model_t model;
nnrminverse_t nnrminverse;
numbers_t numbers;
options_t options;
orders_t orders;
parameters_t parameters;
pedigreelist_t pedigreelist;
penalties_t penalties;
penpac_t penpac;
pevgibbs_t pevgibbs;
plpool_t plpool;
px_lnklst_t px_lnklst;
randasfix_t randasfix;
residualvars_t residualvars;
runend_t runend;
singlestep_t singlestep;
snp_analyses_t snp_analyses;
socialeffects_t socialeffects;
solveits_t solveits;
sparse_t sparse;
ssimulation_t ssimulation;
times_t times;
version_stamp_t version_stamp;
weightedanal_t weightedanal;
pxempc_t pxempc;
fixparameters_t fixparameters;
metafounds_t metafounds;
mmequations_t mmequations;
mudmap_t mudmap;
ppline_t ppline;
tryme_t tryme;
usrdefcovs_t usrdefcovs;
mems_t mems;
combinations_t combinations;
denseadjac_t denseadjac;
s1stepbacksol_t s1stepbacksol;
canon_lambda_t canon_lambda;
parallels_t parallels;
zrematrx_t zrematrx;
semiparam_t semiparam;
deflated_t deflated;
haploblup_t haploblup;
covmeans_t covmeans;
legpolynomials_t legpolynomials;
phimat_t phimat;
ddvecs_t ddvecs;
recfiles_t recfiles;
ssplines_t ssplines;
usrfuncs_t usrfuncs;
randomvars_t randomvars;
aireml_terms_t aireml_terms;
derivs_t derivs;
likelihoods_t likelihoods;
linesearch_t linesearch;
solutions_t solutions;
formats_t formats;

// Each assignment builds a temporary from the member initialisers of its type and replaces the old
// contents, so strings and vectors let go of what they held. The start values therefore live in
// the type declarations, not here. The defaults of the run options are a separate matter:
// runoptions() assigns those itself at its start. References or pointers into the contents of a
// container in a record must not be kept across this call.
void reset_records() {
  cccompile = cccompile_t{};
  data_incore = data_incore_t{};
  datafile = datafile_t{};
  datavecs = datavecs_t{};
  densemme = densemme_t{};
  eigendec = eigendec_t{};
  errorlines = errorlines_t{};
  estimates = estimates_t{};
  letters = letters_t{};
  filenames = filenames_t{};
  geneticgroups = geneticgroups_t{};
  geninverse = geninverse_t{};
  ggibbs = ggibbs_t{};
  hash_tables = hash_tables_t{};
  hhinverse = hhinverse_t{};
  hdiagonals = hdiagonals_t{};
  a22indirect = a22indirect_t{};
  my_pardiso = my_pardiso_t{};
  xmm = xmm_t{};
  iinversion = iinversion_t{};
  itsum = itsum_t{};
  levels = levels_t{};
  linked_list = linked_list_t{};
  maximise = maximise_t{};
  means = means_t{};
  model = model_t{};
  nnrminverse = nnrminverse_t{};
  numbers = numbers_t{};
  options = options_t{};
  orders = orders_t{};
  parameters = parameters_t{};
  pedigreelist = pedigreelist_t{};
  penalties = penalties_t{};
  penpac = penpac_t{};
  pevgibbs = pevgibbs_t{};
  plpool = plpool_t{};
  px_lnklst = px_lnklst_t{};
  pxempc = pxempc_t{};
  randasfix = randasfix_t{};
  residualvars = residualvars_t{};
  // Clears the note of an unconverged result; left set, it would give a later run in the same
  // process the exit status of the earlier one.
  runend = runend_t{};
  randomvars = randomvars_t{};
  singlestep = singlestep_t{};
  snp_analyses = snp_analyses_t{};
  socialeffects = socialeffects_t{};
  solveits = solveits_t{};
  sparse = sparse_t{};
  ssimulation = ssimulation_t{};
  times = times_t{};
  version_stamp = version_stamp_t{};
  weightedanal = weightedanal_t{};
  // parameter-file reader
  fixparameters = fixparameters_t{};
  metafounds = metafounds_t{};
  mmequations = mmequations_t{};
  mudmap = mudmap_t{};
  ppline = ppline_t{};
  tryme = tryme_t{};
  usrdefcovs = usrdefcovs_t{};
  mems = mems_t{};
  combinations = combinations_t{};
  denseadjac = denseadjac_t{};
  s1stepbacksol = s1stepbacksol_t{};
  canon_lambda = canon_lambda_t{};
  parallels = parallels_t{};
  zrematrx = zrematrx_t{};
  kinked_list = kinked_list_t{};
  // model map
  semiparam = semiparam_t{};
  deflated = deflated_t{};
  haploblup = haploblup_t{};
  // first data scan
  covmeans = covmeans_t{};
  legpolynomials = legpolynomials_t{};
  phimat = phimat_t{};
  // equation numbering and recoding
  ddvecs = ddvecs_t{};
  // The maps of writers and readers are replaced by empty ones, which destroys the objects they
  // held. This happens before reset_units at the end of the function. The layouts and subject
  // counts kept by unit go at the same time, so none can be compared with a file of the next run.
  recfiles = recfiles_t{};
  // covariable bases of the recoding
  ssplines = ssplines_t{};
  usrfuncs = usrfuncs_t{};
  // estimation
  aireml_terms = aireml_terms_t{};
  derivs = derivs_t{};
  likelihoods = likelihoods_t{};
  linesearch = linesearch_t{};
  solutions = solutions_t{};
  // solutions and their writers
  formats = formats_t{};
  // the files of the run go with its records
  reset_units();
}

}  // namespace tvn
