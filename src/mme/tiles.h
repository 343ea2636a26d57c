// The pieces the likelihood's data passes share: the pass over the subjects
// of the recoded data, and the passes over tiles of subjects worked on the
// team. Part of the interface of mme (mme/mme.h).
//
// A tiled pass reads the records of a wave of tiles in subject order on one
// thread (read_recbytes of recode; the records of a complete pass are kept
// for the passes that follow over the same files), works the tiles on the
// team, each thread with its own subject_worker_t, and applies the tiles'
// ordered_adds in groups by target, each group in tile order: every sum
// takes its terms in the order of the serial pass, whatever the thread
// count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/datavecs.h"
#include "common/ddvecs.h"
#include "common/densemme.h"
#include "common/factor.h"
#include "common/fixparameters.h"
#include "common/geneticgroups.h"
#include "common/geninverse.h"
#include "common/linked_list.h"
#include "common/logical.h"
#include "common/model.h"
#include "common/nnrminverse.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/pedigreelist.h"
#include "common/px_lnklst.h"
#include "common/randomvars.h"
#include "common/residualvars.h"
#include "common/singlestep.h"
#include "common/sparse.h"
#include "common/tvn_array.h"
#include "mme/kernels.h"

namespace tvn {

// ================================================= pieces the likelihood's derivative passes share
namespace mme {

// The residual covariance matrix is a fixed identity matrix.
inline bool identity_residual() {
  const auto& f = fixparameters;
  return f.fixedrand.allocated() && f.fixedrand(0) && f.fix_ivarno.allocated() &&
         f.fix_ivarno(f.fix_ivarno.lbound(1), 0) < 0 && model.identity.allocated() && model.identity(0);
}

// A random-regression effect j of trait t: its covariance matrix k, its
// coefficients n, those of one group mate n1 (social effects) and the
// columns of its block in a record's design row.
struct rr_effect_t {
  int32_t k = 0, n = 0, n1 = 0, width = 0;
  bool social = false;
};
rr_effect_t rr_effect(int32_t j, int32_t t);

// One pass over all subjects of the recoded data (open on units 52 and 53):
// per subject its residual inverse (parameter mode; random regression: the
// steps of the build), incidences, record weights and block, which
// `scatter` then moves into its storage; a false return ends the pass.
// Subjects whose residual matrix does not depend on parameter mode are
// passed over; one whose residual matrix is not positive definite sets
// invalid and ends the pass. prepare(i), when given, runs as soon as the
// records of subject i are loaded, before anything is formed from them.
void subject_pass(bool rreg, int32_t mode, sparse_t& sp, const randomvars_t& gv, residualvars_t& rv,
                  ddvecs_t& dv, bool& invalid, const std::function<bool()>& scatter,
                  const std::function<void(int32_t)>& prepare = {});
// Releases the subject block, its row and flags.
void release_block(sparse_t& sp);

// ------------------------------------------------ passes over subject tiles
// Whether the data passes of the likelihood (assembly, residual derivative
// matrices, y'Py, AI working variables) run over subject tiles: one or more
// traits without random regression, every subject's residual inverse taken
// from the matrices of its trait combination, no record weights, record
// times or hybrid marker model. Otherwise they run subject by subject.
bool tiled_subjects();
// While one lives, tiled_subjects() is false: the passes run subject by
// subject, the reference the tiled passes are checked against.
class subject_by_subject {
 public:
  subject_by_subject();
  ~subject_by_subject();
  subject_by_subject(const subject_by_subject&) = delete;
  subject_by_subject& operator=(const subject_by_subject&) = delete;

 private:
  bool was_;
};
// Subjects per tile; the results do not depend on it nor on the threads.
constexpr int32_t subject_tile = 256;
// Tiles per thread in the longest wave of subject_tiles (64; the files are
// read in waves of 8). While one lives, the waves hold at most n tiles per
// thread: several waves from a small data set (the results do not depend
// on it).
class wave_tiles {
 public:
  explicit wave_tiles(int32_t n);
  ~wave_tiles();
  wave_tiles(const wave_tiles&) = delete;
  wave_tiles& operator=(const wave_tiles&) = delete;

 private:
  int32_t was_;
};
// One pass over all subjects (recoded data open on units 52 and 53), in
// waves of a few tiles per thread: the records of a wave are read from the
// files in subject order by the first thread while the team works the wave
// before, and each thread takes the subjects of its tiles apart into a
// record state of its own (or loads them from memory); body(d, s, thread,
// adds) works subject s from its records d on thread slot thread (0 ..
// omp_get_max_threads()-1), recording what it adds to shared sums in the
// tile's adds; the additions of a wave are applied beside the work of the
// next, by the team in groups of targets, each in tile order. A pass that
// finds the files at their first record keeps the records it reads (files
// of up to 1 GiB together), and the passes after it over the same contents
// (recfiles_at_start: the same file states and no record file written
// since) take them from there and read nothing. A complete pass that takes
// those records apart also keeps every subject's record state as it took it
// apart (where the states take at most four times the bytes of the files),
// and the passes after it copy that back instead (the records themselves
// are then let go); a pass that reads nothing
// works longer waves, as far as their additions stay within a bound. A non-zero return ends the pass at that subject: the additions of it and of the
// subjects before it are applied, none after, and the code is returned (0
// when every subject was worked). An exception in body ends the pass the
// same way and is rethrown after it.
int subject_tiles(const std::function<int(datavecs_t& d, int32_t s, int thread, ordered_adds& adds)>& body);
// What one thread of a tiled pass works with: its own copies of the
// subject work matrices and of the residual inverses (their per-subject
// fields change from subject to subject), and its own subject block.
struct subject_worker_t {
  ddvecs_t dv;
  residualvars_t rv;
  sparse_t blk;
  // the combination and records of the incidence values dv holds from its
  // tables (0: none known)
  int32_t dd_combi = 0, dd_nobs = 0;
};
// The incidence values of the subject held in d into w.dv, as
// get_dvec_muv(0, d.icombi, w.dv, gv, d) sets them: kept as they are when
// the subject before on this worker had the same combination and number of
// records (the values are then those of the same columns of the tables),
// which the passes over subject tiles meet subject after subject.
void worker_dvec(subject_worker_t& w, const randomvars_t& gv, datavecs_t& d);
// One worker per thread slot of subject_tiles, copied from dv and rv; block:
// with a subject block of alloc_qhq's size.
std::vector<subject_worker_t> subject_workers(const ddvecs_t& dv, const residualvars_t& rv, bool block);
// The block W'R^-1W of the subject held in d (residual inverse and
// incidences in dv) into blk.qhq, its right-hand side in row 0; the
// covariable terms and y'R^-1y go to sp, at once or recorded in adds.
void subject_block(bool rreg, const datavecs_t& d, sparse_t& blk, const residualvars_t& rv, const ddvecs_t& dv,
                   sparse_t& sp, ordered_adds* adds);
// The same with the covariable terms into xhx alone (no y'R^-1y, no
// right-hand sides); no random regression.
void subject_block(const datavecs_t& d, sparse_t& blk, const residualvars_t& rv, const ddvecs_t& dv,
                   Mat<double>& xhx, ordered_adds* adds);
// The traces tr(Z dC_k) against the partner Z in f.fdia / f.foff (the
// pattern of the storage) of the data parts dC_k = W'(dR^-1/dtheta_k)W of
// the residual parameters ks, in one pass over the subjects without
// forming them (tiled_subjects only): per subject the block of every
// parameter, times Z at the positions where mmm_data_muv would add it, the
// covariable block as xrhs2spar puts it. The terms of spar_trace: the
// diagonal and the off-diagonal positions of rows 1..nsrow-1, these counted
// twice; the right-hand-side row and y'R^-1y left out. Summed per tile of
// subjects and the tiles in order: the traces do not depend on the thread
// count. redo: an element lies outside the pattern; invalid: a residual
// covariance matrix is not positive definite (the traces are then not
// complete).
std::vector<double> residual_traces(const std::vector<int32_t>& ks, const factor_t& f, const randomvars_t& gv,
                                    const residualvars_t& rv, const ddvecs_t& dv, bool& redo, bool& invalid);
// Whether the residual of every record is the one residual parameter's
// variance alone (tiled passes, one trait, at most one record a subject, one
// residual parameter, the same in every combination): every record's
// residual inverse is then rinv, its derivative ratio times rinv, and
// W'(dR^-1/dtheta)W ratio times the data part of the equations.
bool scalar_residual(const residualvars_t& rv, double& ratio, double& rinv);
// Whether the copy of the data part kept in sp (sparse_t::data_dia ..
// data_xhx) has room for the storage's arrays and a residual inverse.
bool copy_fits(const sparse_t& sp);
// Whether the data part of the last assembly into sp is the copy kept there
// times its residual inverse over data_rinv, the copy fitting the storage.
bool data_part_current(const sparse_t& sp);
// The trace of the residual parameter's data part against Z in f.fdia /
// f.foff, as residual_traces takes it (the right-hand-side row and y'R^-1y
// left out), from the data part kept in sp (sparse_t::data_of): ratio times
// the sum of its elements times Z, in fixed tiles of columns (the same for
// any thread count). False when the residual is not scalar (ks must be the
// one parameter 1) or the last assembly's data part is not the one kept;
// the assemblies after a residual that is scalar keep it.
bool residual_traces_kept(const std::vector<int32_t>& ks, sparse_t& sp, const residualvars_t& rv,
                          std::vector<double>& traces);

}  // namespace mme

}  // namespace tvn
