// The working state of a simulation run, shared by its steps: the
// structure pass, the residual matrices, the random effects of a replicate,
// the record builders and the social pass. simulate_data runs them in order;
// the tests of the stage call them one by one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/fformat.h"
#include "common/logical.h"
#include "common/recfile.h"
#include "common/tvn_array.h"
#include "common/units.h"
#include "simulation/simulation.h"

namespace tvn::sim {

inline constexpr int data_unit = 1;

// Name of the file of replicate r (1..999): "SimData001.dat", ...
std::string replicate_name(int32_t r);

// The refusals of models the simulation cannot simulate, before anything is
// written: the table of features, the covariance structures of the random
// effects. With the developer switch options.pexil a refused feature is
// printed as a warning and the run goes on.
void refuse_models();

// Covariance structure of random-effect matrix k as the simulation treats
// it ("SEX" for a sex-linked effect that the relationship set-up relabelled
// "NRM"), and whether it can be simulated.
std::string structure_code(int32_t k);
bool structure_of(const std::string& code, SimStructure& kind);
// The levels of random-effect matrix k (with the inbreeding coefficients of
// its pedigree when inbreeding is set, reading or computing them if needed).
SimLevels levels_of(int32_t k, bool inbreeding);
// Stops for a parent running number outside 0..l-1 of a pedigree effect.
void check_parents(const SimLevels& lv);

struct SimRun {
  double pivtol = 0;  // smallest pivot of the factorisations
  int32_t ncolmax = 0;
  int32_t mobs = 1;
  Vec<double> datrec;    // (ncolmax) the current data record
  Mat<int32_t> ifxlev;   // (mfix, mobs) fixed-effect levels of the subject's records
  Vec<double> compsim;   // (0:mrand) components of a simulated record
  Mat<double> scovk;     // (mfit(mfit+1)/2, 0:krand) sample covariances of a replicate
  Mat<double> scovsum;   // their sum over the replicates, then the average
  Mat<double> sigte;     // (K, K) residual covariances among traits
  Mat<double> sigpe;     // (K, K) part shared by repeated records of a trait
  Array<double, 3> rrvec;  // (mfit, levels, krand) values of the random effects
  Vec<int32_t> nrec1st;  // (nq) records per trait of the first subject
  Vec<int32_t> nrectr;   // (nq) ... of the current subject
  Mat<int32_t> npairs;   // (mobs, mobs) residual pairs by record position
  Mat<double> epairs;    // (mobs, mobs) their sums of products
  Vec<double> sigsub;    // (mobs(mobs+1)/2) residual covariances of a subject
  int32_t nlines = 0;    // kept data records of the current subject
  int32_t replicates = 0;  // replicates added into scovsum

  // work of one subject: factor, flags, deviates, residuals
  std::vector<double> fac, z, e;
  std::vector<logical> mask;
  std::vector<int32_t> row_of;  // row of each record in the trait-grouped order

  RecWriter structure_out;  // "recoded5.bin" while the structure pass writes it
  RecReader structure_in;   // ... read back by every replicate
  TextOut out;              // the replicate's file
  std::string social_name;  // scratch of the records before the social pass
  RecWriter social_out;
  std::optional<FFormat> simfmt;  // layout of the lines (SIMULFMT)

  // Set-up: sizes and work arrays.
  void setup();
  // The structure pass over the data into "recoded5.bin".
  void gather_sim();
  // sigte and sigpe of multivariate models.
  void set_sigres_muv();
  // Residual matrices of the steps of random-regression models (eevec).
  void set_sigres_rreg();
  // The random-effect values of one replicate (rrvec, scovk).
  void sample_randeffs();
  // The simulated records of the next subject.
  void makedata_muv();
  void makedata_rreg();
  // The social pass of a replicate: the scratch records to the file.
  void make_social();
  // Replicate r written whole.
  void replicate(int32_t r);
  // The check of sample against population covariances (screen).
  void print_check();

  // ---- pieces
  void subject_done(int32_t identity);
  void read_structure();
  // The next kept data record into datrec.
  void next_record();
  // The line of a simulated record of trait t, from datrec and compsim.
  std::string record_line(int32_t t) const;
  // A simulated record of trait t: to the file, or to the social scratch.
  void emit(int32_t t);
  // The effect of random term j of trait t at the record's coefficients.
  double rr_value(int32_t j, int32_t t, int32_t level, int32_t r) const;
  // Residuals of the subject's records from the factor of sigsub (rows in
  // order) into e, by record.
  void draw_residuals(int32_t nobs);
};

// Covariance matrix kk of the model, half-stored of order kkfit(kk): the
// values of model.cov, or for a diagonal matrix its variances on the diagonal.
std::vector<double> half_stored(int32_t kk);
// Covariance matrix of random term j of trait t (0: none).
int32_t term_matrix(int32_t j, int32_t t);
// Code of running trait t in the data file (renumbered traits: the code
// before renumbering).
int32_t trait_code(int32_t t);

}  // namespace tvn::sim
