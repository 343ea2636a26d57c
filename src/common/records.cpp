#include "common/records.h"

namespace tvn {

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
  randasfix = randasfix_t{};
  residualvars = residualvars_t{};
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
  zrematrx = zrematrx_t{};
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
  recfiles = recfiles_t{};
  // covariable bases of the recoding
  ssplines = ssplines_t{};
  usrfuncs = usrfuncs_t{};
  // likelihood storage
  derivs = derivs_t{};
  likelihoods = likelihoods_t{};
  pxempc = pxempc_t{};
  solutions = solutions_t{};
}

}  // namespace tvn
