// Per-record kernels of the mixed model equations: the incidence values of a
// subject's records, the inverse residual covariance matrix among them and
// its derivatives, the record weights, the weighted design rows and the
// subject block W'R^-1W.
//
// Every kernel takes the covariance inverses it reads (residualvars_t,
// randomvars_t), the per-subject work matrices (ddvecs_t) and the block and
// row work space (sparse_t) as arguments, so that two parameter points can be
// worked side by side; the subject's records are those loaded into datavecs.
// The thin forms without these arguments pass the analysis' records.
// The kernels that read a subject's records (`get_dvec_muv`, `get_row`,
// `row2qhq`, `qhq2mmm`) also take them as a `datavecs_t` passed in; their
// forms without it read the global `datavecs`.
//
// The data passes of the likelihood (assembly `mmm_data_muv`, residual
// derivative matrices or their traces `residual_traces`, y'Py, AI working
// variables) run over tiles of
// `subject_tile` subjects where `tiled_subjects` allows (no random
// regression, every residual inverse from its trait combination, no record
// weights or times): `subject_tiles` reads the records of a wave of tiles
// in subject order (one thread, `read_recbytes`; each thread takes its
// subjects apart; the records of a complete pass are kept for the passes
// that follow over the same files), works the tiles on the team (each thread with its own
// `subject_worker_t`: work matrices, residual inverses, subject block) and
// applies the tiles' `ordered_adds` on the team, in groups by target and
// each group in tile order, so that every sum takes its terms in the order
// of the serial pass, whatever the thread count.
//
// The builds assemble the whole mixed model matrix, coefficients, right-hand
// side and y'R^-1y, from these kernels and the relationship inverses: into
// the compressed factor storage (build_mmm) or densely (build_dense).
//
// The per-record kernels of the mixed model equations (mme, `mme/mme.h`) run
// inside every data pass: per subject the residual inverse and its derivative
// products (`get_rinv_muv`, `get_rdr1`; `get_rinv_rreg` in random regression),
// the incidence values (`get_dvec_muv`, `get_dvec_rreg`), record weights
// (`scale_obs`), and the weighted design rows accumulated into the subject
// block (`get_row`, `row2qhq`; `sparse.row`, `sparse.qhq`). They take the
// residual and random-effect inverses, `ddvecs` and the block as arguments.
// Where R is diagonal among the records of every subject (one trait, or several
// with a diagonal residual matrix or "RPTCOV ZEROALL"; no random regression, no
// covariances among repeated records: `ddvecs.rdiag`, set by
// `dpositions`), R^-1 of a subject and its derivatives are held by their
// diagonals (`ddvecs.zdia`, `rddia`; `zig_ii`), so that no array grows with the
// square of the records of one subject. Where R is block diagonal among them,
// one block per set of aligned records (several traits that covary, "RPTCOV
// ALIGNED": `ddvecs.rblock`), they are held by their blocks, column by column
// (`ddvecs.zblk`, `rdblk`; `block_column`).
// Every record has a design row of its own, also when one data line holds all
// traits of a subject (`design_record`; the recoding makes such a line into
// one row per trait, the rows of a subject sorted by trait); the columns of
// explicit genetic groups come from one helper (`group_columns`), which the
// rows, the block and the EM residual update share.
// The random coefficients of a penalised spline ("PSP" covariable, its VAR
// line named after the covariable) are the equations of that covariable
// (`semip_equation`, `semip_coefficients`); the random effect that carries
// them has no equations of its own (taken out by `equation_nos`). Its
// covariance structure is the penalty of the spline's "bsplcovar" file
// (`semip_elements`); the log determinant of its covariance matrix and the EM
// divisor count its levels times the rank of the penalty (`sigma_levels`,
// `semip_rank`; the rank from `spline_penalty_rank` of recode), which the
// likelihood, the derivatives, the AI matrix and EM share.
//
// The builds of the mixed model matrix (mme, `mme/mme.h`), called by the
// likelihood at every new parameter vector, take the storage, the covariance
// inverses and the relationship sources (`relsources_t`) as arguments:
// `build_mmm` fills the compressed factor storage (`sparse_t`; data pass over
// "recoded1.bin"/"recoded3.bin" scattered by `qhq2mmm`, covariable block and
// right-hand-side row by `xrhs2spar`, y'R^-1y in `dia(nsrow)`, then
// `mmm_peds_muv`) and returns redo when the pattern lacks an element, and
// invalid for a residual matrix that is not positive definite; `build_dense`
// fills `densemme_t` (`qhq2dense`, `xhx2dense`, `mmm_dense_peds`; right-hand
// side in `sparse.xrhs`). The relationship part hands every element of an
// inverse from its source (`nrm44`, `gin45`, `hinv47`: the in-core copies or
// the files of relinv) to the block adders (`add_block`, `add_block_cov`) of a
// `blockstore_t` (compressed storage, positions through a cache of scattered
// columns, or dense storage). The NRM elements go through `add_nrm_blocks`:
// in the analysis' compressed storage their targets are recorded once per
// pattern (`scatter_plan_t` in `factor_t::plans`) and every later build and
// derivative matrix adds from there by the team.
//
// The linked-list equations (mme, `mme/mme.h`) are the store `px_lnklst_t` of
// the iterative solvers and of the full-rank data part of PX-EM: the lower
// triangle by rows, built in two passes over the same contributions. A
// structure pass inserts positions into row lists (`lnkloc`, `px_lnkzhz`;
// the lists grow by doubling, bounded by memory, or by `lmxcol` where the
// owner sets one), `sort_lnklst` compacts them in place through forwarding
// links (`compact_chains` of `common/linked_list.h`, shared with the other
// row-linked stores), and a values pass adds each value at its compacted
// position (`lnk_place`, `add_sparse`: a position the structure lacks stops
// the run). The adders into it: `lladd_block` (a relationship element's
// block, behind the sources' tag "SOLVIT"), `zrhs2spar` (the covariable
// block), `add991` (the block of explicit genetic groups: the store, the
// separate lists `geneticgroups.qfirst`/`qfirst2` of the hybrid marker model,
// or dense); `set_mzhz`/`choose_zhz` give the first capacity ("MaxNonZeros").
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

namespace tvn {

// ------------------------------------------ incidence values, multivariate
// Incidence values of every trait combination for the pass that follows
// (pc: reduced-rank models, loadings from gv.sigs). With record times
// carried, rv.detres is cleared for the subjects' log determinants.
void dvec_combs_muv(bool pc, ddvecs_t& dv, const randomvars_t& gv, residualvars_t& rv);
void dvec_combs_muv(bool pc);
// The same tables for the passes of the iterative and single-step solvers.
void lldvec_combs_muv(bool pc, ddvecs_t& dv, const randomvars_t& gv);
void lldvec_combs_muv(bool pc);
// Incidence values of the current subject (combination c); k > 0: also the
// derivatives with respect to parameter k (reduced-rank derivative pass).
void get_dvec_muv(int32_t k, int32_t c, ddvecs_t& dv, const randomvars_t& gv, datavecs_t& d);
void get_dvec_muv(int32_t k, int32_t c, ddvecs_t& dv, const randomvars_t& gv);
void get_dvec_muv(int32_t k, int32_t c);

// ------------------------------------------------ residual inverses, multivariate
// dv.zig = R^-1 of the current subject (k = 0) or dR^-1/dtheta_k (k >= 1).
// status: 0 done; -1 R does not depend on parameter k (dv.zig all zero on
// the stored path, R^-1 on the computed ones); 2 R of a subject computed
// here is not positive definite at these parameters: the point is invalid.
void get_rinv_muv(int32_t k, int32_t c, int32_t nobs, int32_t& status, residualvars_t& rv,
                  ddvecs_t& dv);
void get_rinv_muv(int32_t k, int32_t c, int32_t nobs, int32_t& status);
// R^-1 held by its blocks (dv.rblock): the pattern of the subject of
// combination c, every element of its blocks 1.
void block_pattern(int32_t c, int32_t nobs, ddvecs_t& dv);
// dv.zig (R^-1 on entry) becomes dR^-1/dtheta_k; dv.rdnow = R^-1 dR/dtheta_k.
// counts: records per trait of combination c; status -1 when R does not
// depend on parameter k (dv.zig unchanged).
void get_rdr1(int32_t nobs, int32_t k, int32_t c, int32_t order, const int32_t* counts,
              int32_t& status, residualvars_t& rv, ddvecs_t& dv);

// ------------------------------------------------ random-regression residuals
// R of the current subject from the residual steps: its inverse in dv.zig
// and log |R| added to rv.detres(1) (build); with k > 0 the derivative
// pattern D = dR/dtheta_k and: pattern -> dv.rdrr = D; dinv -> dv.zig =
// -R^-1 D R^-1; otherwise dv.rdrr = R^-1 D with its trace added to
// rv.trres1(k, 1). nodep: R does not depend on parameter k.
void get_rinv_rreg(int32_t isubj, int32_t k, bool dinv, bool build, bool pattern, bool& nodep,
                   residualvars_t& rv, ddvecs_t& dv);
void get_rinv_rreg(int32_t isubj, int32_t k, bool dinv, bool build, bool pattern, bool& nodep);

// ------------------------------------------- random-regression incidences
// Incidence values of the current subject's records: basis functions at the
// record's level, principal components (pc) or one block per group mate.
void get_dvec_rreg(bool pc, ddvecs_t& dv, const randomvars_t& gv);
void get_dvec_rreg(bool pc);
// Dilution factor of the social effects of trait t in a group of ng > 1.
double dilution_factor(int32_t ng, int32_t t);
// Weighted design row of record h (trait t) into row(0..numbers.ndimrow).
void get_row_rreg(int32_t h, int32_t t, Vec<double>& row, Vec<logical>& flags,
                  const residualvars_t& rv, const ddvecs_t& dv);
void get_row_rreg(int32_t h, int32_t t, Vec<double>& row, Vec<logical>& flags);

// ------------------------------------------------ record weights
// Applies the weights of the current subject's records (weightedanal.weigh_type)
// to its data, incidences and inverse residual matrix; n > 0: the "design"
// weights also scale dv.d1vec. isubj names the subject in messages (0: none).
void scale_obs(int32_t n, int32_t isubj, ddvecs_t& dv);
void scale_obs(int32_t n, int32_t isubj = 0);

// ------------------------------------------- design rows and subject block
// Column of datavecs.ieqnr, xcov and icov that holds the design row of record
// k of the current subject: its own. The recoding writes one row per
// observation, also when one data line holds every trait of a subject (all
// traits sharing one model), so no record borrows the row of another.
inline int32_t design_record(int32_t k) { return k; }
// The explicit genetic-group columns of the design row of the current
// subject's records of trait t: fn(c, p) for every one, c its column of
// ddvecs, p the position of its equation in the subject's list (the groups'
// equations follow the subject's own, krfit of the group effect per group;
// in principal-component models one per loading column). Nothing without
// explicit groups.
template <class F>
void group_columns(int32_t t, const ddvecs_t& dv, const datavecs_t& d, F&& fn) {
  const auto& gg = geneticgroups;
  if (!gg.gengroups || gg.ggphantoms) return;
  const int32_t c0 = dv.kkst(numbers.nrand(t) + 1, t);
  if (options.principal) {
    for (int32_t g = 1; g <= d.ngg2; ++g) fn(c0 + g, d.nr + g);
    return;
  }
  const int32_t g0 = gg.krndggrp, L = model.kranno(g0, t);
  if (L <= 0) return;
  const int32_t step = model.krfit(g0), q = model.iqrun(t, L);
  for (int32_t g = 1; g <= d.ngg1; ++g) fn(c0 + g, d.nr + (g - 1) * step + q);
}
template <class F>
void group_columns(int32_t t, const ddvecs_t& dv, F&& fn) {
  group_columns(t, dv, datavecs, fn);
}
// Subject block, row and flags for subjects of up to n equations (plus the
// genetic-group equations); clears the pattern-only mode.
void alloc_qhq(int32_t n, sparse_t& sp);
void alloc_qhq(int32_t n);
// Weighted design row of record k (trait t) into row(0..lim1+maxnrgg).
void get_row(int32_t k, int32_t t, Vec<double>& row, Vec<logical>& flags,
             const residualvars_t& rv, const ddvecs_t& dv, const datavecs_t& d);
void get_row(int32_t k, int32_t t, Vec<double>& row, Vec<logical>& flags,
             const residualvars_t& rv, const ddvecs_t& dv);
void get_row(int32_t k, int32_t t, Vec<double>& row, Vec<logical>& flags);
// Additions to shared sums (the equations, y'Py terms, the AI matrix)
// recorded in the order a pass over the subjects makes them, and applied
// later in that order: a tile of subjects worked on any thread then adds
// every value exactly as the serial pass would. Grouped by the cache line
// of their target into nb groups (in their order within each group), the
// groups of a run of tiles can be applied by as many threads at once: each
// value still takes its additions in the order of the serial pass.
class ordered_adds {
 public:
  void add(double& at, double v) { adds_.push_back({&at, v}); }
  void apply() const {
    for (const auto& [at, v] : adds_) *at += v;
  }
  void clear() {
    adds_.clear();
    starts_.clear();
  }
  // The group of a target among nb (a power of two).
  static size_t group_of(const double* at, size_t nb) { return (reinterpret_cast<uintptr_t>(at) >> 6) & (nb - 1); }
  // Sorts the additions into nb groups, keeping their order within each.
  void group(size_t nb);
  // Applies group g (after group(nb)).
  void apply(size_t g) const {
    for (size_t k = starts_[g]; k < starts_[g + 1]; ++k) *grouped_[k].first += grouped_[k].second;
  }

 private:
  std::vector<std::pair<double*, double>> adds_, grouped_;
  std::vector<size_t> starts_;
};
// Adds record k's incidences times the row into blk.qhq (or marks
// blk.llqhq), the covariable terms into sp.xrhs and sp.xhx and y'R^-1y into
// sp.dia(nsrow), at once or recorded in adds.
void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags, sparse_t& blk,
             const ddvecs_t& dv, const datavecs_t& d, sparse_t& sp, ordered_adds* adds);
// The same with the covariable terms into xhx alone: no y'R^-1y and no
// right-hand sides.
void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags, sparse_t& blk,
             const ddvecs_t& dv, const datavecs_t& d, Mat<double>& xhx, ordered_adds* adds);
// The same with blk the storage itself, added at once.
void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags,
             sparse_t& sp, const ddvecs_t& dv);
void row2qhq(int32_t k, int32_t t, const Vec<double>& row, const Vec<logical>& flags);

// ------------------------------------------------ equation numbers
// New equation number of covariable position i (1..lim1): old equation
// mmequations.cv_minus + i through orders.ieqnew; 0 outside the full-rank
// set. Every routine that maps the covariable block uses it.
int32_t cov_eqnew(int32_t i);

// ================================================= dense storage
// Position of element (i, j), either order, of a symmetric matrix of order n
// in the packed storage of dm.how_factor ("direct", "dpptrf": half-stored;
// "dpftrf": rectangular full packed). Any other mode, and a position beyond
// 32 bits, stop the run.
int32_t ijdense(int32_t i, int32_t j, int32_t n, const densemme_t& dm);
int32_t ijdense(int32_t i, int32_t j, int32_t n);
// Element (i, j) of the dense matrix; 0 when i or j is 0.
double get4_densemme(int32_t i, int32_t j, int32_t n, const densemme_t& dm);
double get4_densemme(int32_t i, int32_t j, int32_t n);
// Clears the dense matrix before a build (k >= 1 with full storage: the
// lower triangle only), sp.xrhs and sp.xhx.
void init_densemme(int32_t k, densemme_t& dm, sparse_t& sp);
void init_densemme(int32_t k);
// Adds v to element (i, j) of the dense matrix of order n.
void add_densemme(int32_t i, int32_t j, double v, int32_t n, densemme_t& dm);

// ================================================= relationship blocks
// Where the blocks of the relationship part are added: the compressed factor
// storage or the dense matrix of order nsrow. In compressed storage the
// positions come from a cache of scattered columns (where/owner: the
// position of row r in column owner(r)), with a binary search in the column
// for rows the cache does not hold.
struct blockstore_t {
  factor_t* fac = nullptr;
  densemme_t* dense = nullptr;
  int32_t nsrow = 0;
  Vec<int64_t> where;
  Vec<int32_t> owner;
  int32_t scattered = 0;  // column scattered last
  int32_t last = 0;       // column of the previous look-up
  // the columns this store writes (a team member's share; others passed
  // over), and where a position was not found in them instead of stopping
  int32_t col_lo = 1, col_hi = INT32_MAX;
  bool* missed = nullptr;
  // recording a scatter plan: the adders note targets here instead of adding
  scatter_plan_t* plan = nullptr;
};
// Compressed storage f; cache: with the column cache (allocates two arrays
// of the order of f).
blockstore_t compressed_store(factor_t& f, bool cache = true);
blockstore_t dense_store(densemme_t& dm, int32_t nsrow);
// The analysis' storage: dense with options.dense_mme, else `sparse`.
blockstore_t analysis_store(bool cache = false);
// Position in f.xspars of element (i, j), i != j; 0 outside the pattern.
int64_t store_pos(blockstore_t& st, int32_t i, int32_t j);

// Adds a * S, the working pair S = Sigma_k^-1 with its non-zero flags L
// (mfit x mfit), into the equations of levels l1 and l2 of random effect k;
// unit: the identity block of level l1 (S itself, a not used). An element
// outside the compressed pattern stops the run; in dense storage an
// equation outside the system (0) is passed over.
void add_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S,
               const Mat<logical>& L, bool unit, blockstore_t& st);
void add_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S,
               const Mat<logical>& L, bool unit);
// add_block of the elements of one source by the team, into compressed
// storage: put gathers elements into batches; each batch is applied by every
// thread to the columns of its share, so that every position takes its
// values in the order of the source and the sums do not depend on the
// thread count. finish applies the last batch (and must be called; an
// element outside the pattern stops the run there). In dense storage, in a
// parallel region or with one thread each element is added at once.
class block_team {
 public:
  block_team(blockstore_t& st, int32_t k, const Mat<double>& S, const Mat<logical>& L);
  void put(int32_t l1, int32_t l2, double v) {
    if (!team_) return put_one({l1, l2, v});
    batch_.push_back({l1, l2, v});
    if (batch_.size() >= batch_size) apply();
  }
  void finish();

 private:
  struct element {
    int32_t l1, l2;
    double v;
  };
  static constexpr size_t batch_size = 1 << 16;
  void apply();
  void put_one(const element& e);
  blockstore_t& st_;
  int32_t k_;
  const Mat<double>& S_;
  const Mat<logical>& L_;
  bool team_;
  std::vector<element> batch_;
  std::vector<blockstore_t> shares_;
};

// The same for the coefficients l1, l2 of B-spline covariable isp, across the
// (covariable, trait) pairs that share it; compressed storage only.
void add_block_cov(int32_t l1, int32_t l2, int32_t isp, double a, const Mat<double>& S,
                   const Mat<logical>& L, blockstore_t& st);
void add_block_cov(int32_t l1, int32_t l2, int32_t isp, double a, const Mat<double>& S,
                   const Mat<logical>& L);

// ================================================= relationship sources
// Where the inverse covariance structures are held: the relationship matrix
// of each effect and its order (ped), the in-core NRM inverses (nrm), the
// in-core general inverses and which effects are held in core (gin), the
// add-on block of the genotyped animals (ss). Inverses not in core are read
// from their files.
struct relsources_t {
  const pedigreelist_t& ped;
  const nnrminverse_t& nrm;
  const geninverse_t& gin;
  const singlestep_t& ss;
};
relsources_t analysis_relsources();

// The receiver of the elements (level l1, level l2, value) of one inverse: a
// reference to a callable, which must outlive the call it is passed to.
class element_sink {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, element_sink>)
  element_sink(F&& f)  // NOLINT: a lambda passes as a sink
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, int32_t a, int32_t b, double v) {
          (*static_cast<std::remove_reference_t<F>*>(o))(a, b, v);
        }) {}
  void operator()(int32_t l1, int32_t l2, double v) const { call_(obj_, l1, l2, v); }

 private:
  void* obj_;
  void (*call_)(void*, int32_t, int32_t, double);
};

// Every element of the NRM inverse of random effect k (diagonal included),
// of its general inverse (zero values left out) and of the add-on block of
// the genotyped animals that makes the H-inverse. Files are checked as they
// are read: a short, damaged or truncated file, an element count that
// differs from its header or a level outside the effect stops the run.
void nrm44(int32_t k, const relsources_t& src, element_sink put);
void gin45(int32_t k, const relsources_t& src, element_sink put);
void hinv47(int32_t k, const relsources_t& src, element_sink put);
// gin45 with a receiver of the dense block of the genotyped animals as a
// whole: its rows are read and checked, and block gets the levels of its
// animals (in the order of the block) in place of the elements.
using dense_block_sink = std::function<void(const std::vector<int32_t>& levels)>;
void gin45(int32_t k, const relsources_t& src, element_sink put, const dense_block_sink* block);
// The same for a caller that names its store: "REGMMM" adds each element's
// block (add_block) into the analysis' storage, "SOLVIT" into the
// linked-list store px_lnklst (lladd_block with f1 the values pass and f2
// the off-diagonals), "S1STEP" into the single-step store (s1add_block, f1
// the values pass); "S5STEP" into the single-step store as "S1STEP" with
// the animals by their running numbers among their kind (singlestep.ieqkk),
// gin45 and hinv47 keeping only the pairs of genotyped animals when the
// polygenic effect is "a22only".
void nrm44(int32_t k, const Mat<logical>& L, const Mat<double>& S, bool f1, bool f2, std::string_view tag);
void gin45(int32_t k, const Mat<logical>& L, const Mat<double>& S, bool f1, bool f2, std::string_view tag);
void hinv47(int32_t k, const Mat<logical>& L, const Mat<double>& S, bool f1, bool f2, std::string_view tag);

// The elements of the NRM (or sex-linked) inverse of random effect k from
// src, each times M with its non-zero flags L, added into st as add_block
// adds them. In compressed storage that keeps plans (f.keep_plans) the
// first call for the effect keeps a scatter plan on the pattern (f.plans:
// per entry its target, the element's value and the coefficient of M; the
// threads record ranges of the elements and sort the entries into the
// order of their targets, those of one target in the order of the source:
// the same plan for any thread count), and every call adds from the plan:
// in parallel when no two entries share a target, else in the order of the
// plan, so that the sums never depend on the thread count. A plan holds
// for its pattern (the routines that set one drop it) and for the
// generation of the source
// (src.nrm.generation). Dense storage and principal components go through
// block_team.
void add_nrm_blocks(int32_t k, const relsources_t& src, const Mat<double>& M, const Mat<logical>& L,
                    blockstore_t& st);
// The traces against the partner Z in f.fdia / f.foff of every matrix
// M (x) K^-1 that add_nrm_blocks adds for the NRM inverse K^-1 of random
// effect k, at once: S(s, t) (mfit x mfit) is the sum of value times Z over
// the entries of the effect's plan that take coefficient (s, t) of M,
// off-diagonal positions counted twice, so that tr(Z (M (x) K^-1)) is the
// sum of M(s, t) S(s, t). One pass over the plan (recorded if f has none)
// in tiles of fixed size added in order: the sums do not depend on the
// thread count. False, S untouched, where add_nrm_blocks keeps no plan
// (dense storage, f.keep_plans not set, principal components) or an element
// lies outside the pattern.
bool nrm_block_traces(int32_t k, const relsources_t& src, factor_t& f, Mat<double>& S);
// The same for the identity structure of random effect k (the blocks of
// add_block with unit set, level by level), in tiles of levels; false when
// an equation or a pair of one level lies outside the pattern (S is then
// of no defined value) and in principal-component models.
bool ide_block_traces(int32_t k, const factor_t& f, Mat<double>& S);

// The coefficient-covariance elements (coefficient, coefficient, value) of
// penalised-spline random effect k from its file, checked as they are
// read; det receives the log determinant of its first record.
void semip_elements(int32_t k, double& det, element_sink put);
// The random coefficients of penalised-spline effect k, per level and
// combination of covariable and trait: the equations of its covariable.
int32_t semip_coefficients(int32_t k);
// Equation (current order) of coefficient l of combination h of penalised
// spline isp; 0 when the equation is not in the system.
int32_t semip_equation(int32_t isp, int32_t h, int32_t l);
// The rank of the penalty of penalised-spline effect k: its random
// coefficients per level, those in the penalty's null space being fixed.
int32_t semip_rank(int32_t k);
// The levels that count in the log determinant of the covariance matrix of
// random effect k: for a penalised spline its levels times the rank of its
// penalty, for any other effect its levels.
int32_t sigma_levels(int32_t k);

// ================================================= relationship part
// For every random effect Sigma_k^-1 times the inverse of its covariance
// structure, and the inverse covariance matrix of phantom genetic groups on
// their diagonal blocks; gv.detl is set (B-spline effects), gv.sigs read.
void mmm_peds_muv(factor_t& f, randomvars_t& gv, const relsources_t& src);
void mmm_peds_muv();
void mmm_dense_peds(densemme_t& dm, int32_t nsrow, randomvars_t& gv, const relsources_t& src);
void mmm_dense_peds();

// ================================================= the builds
// The whole matrix into the compressed factor storage sp (pattern set by the
// symbolic factorisation, equations in its order), the right-hand side as
// row nsrow and y'R^-1y in sp.dia(nsrow). redo: a coefficient fell outside
// the pattern (the matrix is incomplete; re-order and build again).
// invalid: the residual covariance matrix of a subject is not positive
// definite at these parameters (the matrix is incomplete; the point is not
// valid).
void build_mmm(bool& redo, bool& invalid, sparse_t& sp, randomvars_t& gv, residualvars_t& rv,
               ddvecs_t& dv, const relsources_t& src);
void build_mmm(bool& redo, bool& invalid);
// The data part of single- and multi-trait analyses: mode 0 for the build,
// else the residual parameter of a derivative pass. redo and invalid are set,
// never cleared.
void mmm_data_muv(int32_t mode, bool& redo, bool& invalid, sparse_t& sp, const randomvars_t& gv,
                  residualvars_t& rv, ddvecs_t& dv);
void mmm_data_muv(int32_t mode, bool& redo, bool& invalid);
// Adds the current subject's block (datavecs.jvec) into sp: lower: only the
// entries of the lower triangle; redo set on an element outside the pattern.
// The forms with blk and d: the block blk.qhq of the subject held in d,
// added at once or recorded in adds; hints: the remembered positions of
// the subject's pairs (mme::pair_hints), or none.
void qhq2mmm(bool lower, bool& redo, const sparse_t& blk, const datavecs_t& d, sparse_t& sp,
             ordered_adds* adds, int32_t* hints = nullptr);
void qhq2mmm(bool lower, bool& redo, sparse_t& sp);
void qhq2mmm(bool lower, bool& redo);
// The same with one merged walk over a column for its entries below the
// diagonal; always lower only.
void qhq2mmm_new4(bool ignored, bool& redo, const sparse_t& blk, const datavecs_t& d, sparse_t& sp,
                  ordered_adds* adds);
void qhq2mmm_new4(bool ignored, bool& redo, sparse_t& sp);
void qhq2mmm_new4(bool ignored, bool& redo);
// sp.xrhs into the right-hand-side row and, for count > 0, the covariable
// block sp.xhx (count positions) into the matrix; redo set on an element
// outside the pattern.
void xrhs2spar(int32_t count, bool& redo, sparse_t& sp);
void xrhs2spar(int32_t count, bool& redo);

// One pass over all subjects of the recoded data (units 52 and 53, open,
// or their copy in memory) at the inverses of gv and rv: per subject its
// residual inverse, incidences, record weights and block sp.qhq, handed to
// scatter (a false return ends the pass); rreg: the random-regression
// kernels. invalid: a subject's residual matrix is not positive definite
// (the pass ends). prepare(i), when given, runs as soon as the records of
// subject i are loaded, before anything is formed from them (it may set
// their covariable values).
void subject_blocks(bool rreg, sparse_t& sp, const randomvars_t& gv, residualvars_t& rv, ddvecs_t& dv,
                    bool& invalid, const std::function<bool()>& scatter,
                    const std::function<void(int32_t)>& prepare = {});

// The whole matrix into the dense storage dm; right-hand side in sp.xrhs and
// y'R^-1y in sp.dia(nsrow).
void build_dense(bool& invalid, densemme_t& dm, sparse_t& sp, randomvars_t& gv,
                 residualvars_t& rv, ddvecs_t& dv, const relsources_t& src);
void build_dense(bool& invalid);
// The current subject's block into dm (lower: the lower triangle only).
void qhq2dense(bool lower, densemme_t& dm, sparse_t& sp);
void qhq2dense(bool lower);
// The covariable block of n positions into dm.
void xhx2dense(int32_t n, densemme_t& dm, const sparse_t& sp);
void xhx2dense(int32_t n);

// ================================================= linked-list equations
// The store px_lnklst_t: the lower triangle by rows, element (i, j) under row
// max(i, j) and column min(i, j). A structure pass inserts positions into
// the row lists (the lists grow up to L.lmxcol elements, by doubling; memory
// running out stops the run); sort_lnklst compacts them in place; a values
// pass finds each position in its compacted row and adds the value. The
// forms without a store use px_lnklst.
//
// Position of element (i, j), i != j: searched in the compacted rows
// (lcomp; 0, the null link, when absent: nothing is inserted) or found or
// inserted in the linked rows. A row or column below 1 stops the run.
int64_t lnkloc(int32_t i, int32_t j, bool lcomp, px_lnklst_t& L);
int64_t lnkloc(int32_t i, int32_t j, bool lcomp);
// As lnkloc, but a position the compacted rows lack stops the run: the
// values pass met an element the structure pass did not create.
int64_t lnk_place(int32_t i, int32_t j, bool lcomp, px_lnklst_t& L);
[[noreturn]] void lnk_missing(int32_t i, int32_t j);
// The linked rows of n rows compacted in place into consecutive rows,
// columns ascending: row i at jfirst(i) .. jfirst(i+1)-1.
void sort_lnklst(px_lnklst_t& L, int32_t n);
// After the compaction: jnext freed, jvcol cut to the elements in use.
void shrink_lnklst(px_lnklst_t& L);
// (compact_chains of common/linked_list.h does the moving.)
// The n columns cols (strictly ascending, below row) merged into row with
// one walk: linked mode inserts the missing ones; compressed mode adds vals
// (addvalues) where the columns match, and a column the row lacks stops the
// run.
void px_lnkzhz(int32_t row, int32_t n, const int32_t* cols, const double* vals, bool addvalues, bool compressed,
               px_lnklst_t& L);
// One element with its value: the diagonal into L.zdia, off-diagonals
// through lnk_place (pass: the values pass, compressed rows); the position
// is left in L.ij8.
void add_sparse(int32_t i, int32_t j, bool pass, double v, px_lnklst_t& L);
// list(1..n) sorted ascending, vals along with it (withvalues); a repeated
// entry is merged into the first, its value added, and n becomes the number
// of distinct entries ("nn" with both counts on the screen).
void sort_iivec(int32_t& n, bool withvalues, int32_t* list, double* vals);
// Capacity of the store to allocate first: in an iterative or hybrid-marker
// run the count of "MaxNonZeros" when it can be read, else an estimate from
// the traits, the equations and the elements of the relationship inverses;
// then the choice of choose_zhz.
void set_mzhz(int64_t& m);
// With "--choozhz": the size given with the option (above 4), the size
// chosen before when the equations are redone, or one typed at the terminal.
void choose_zhz(int64_t& m);

// Adds a * S (the working pair S, L of random effect k) for levels l1, l2
// into the linked-list store, as add_block does into the compressed
// storage: unit, the identity block of level l1 (S itself); lval, the
// values pass (values added at the compacted positions); loff false: the
// diagonal values alone. Equations outside the system (0) are passed over.
void lladd_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                 bool unit, bool lval, bool loff, px_lnklst_t& st);
void lladd_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                 bool unit, bool lval, bool loff);
// The single-step store: px_lnklst with the dense genotyped block
// (singlestep.zhzddd: equations kkstart+1 .. kkend, sub-blocks by
// singlestep.ieqsub) and the block of the explicit genetic groups
// (geneticgroups.ghg: kghg1 .. kghg2), each holding its coefficients in its
// upper triangle. s1_dense_block: 1 when new equations i, j lie in one
// sub-block of the genotyped block, 2 when both are group equations, else
// 0 (the coefficient belongs to px_lnklst); s1_dense_elem: the element of
// such a pair in its block.
int s1_dense_block(int32_t i, int32_t j);
double& s1_dense_elem(int32_t i, int32_t j);
// One coefficient (i, j), either order, by that rule: into its dense block
// (values pass only) or into st (add_sparse); equations below 1 are passed
// over.
void s1_add(int32_t i, int32_t j, bool lval, double v, px_lnklst_t& st);
// lladd_block for the single-step store: every element of a * S placed by
// s1_add, so that no coefficient of a dense block enters the lists; a = 0
// adds nothing.
void s1add_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                 bool unit, bool lval, px_lnklst_t& st);
void s1add_block(int32_t l1, int32_t l2, int32_t k, double a, const Mat<double>& S, const Mat<logical>& L,
                 bool unit, bool lval);
// The covariable block sp.xhx of n covariables into the store: with cross
// its off-diagonal elements (values assigned in the values pass), in the
// values pass its diagonal into st.zdia.
void zrhs2spar(int32_t n, bool values, bool cross, const sparse_t& sp, px_lnklst_t& st);
void zrhs2spar(int32_t n, bool values, bool cross);
// The block of the explicit genetic groups by the equations before them
// (geneticgroups.ll91 pattern, qq91 values) into the store; in the hybrid
// marker model (options.s5step) by its density into the store, into the
// separate row and column lists (geneticgroups.qfirst ..., qfirst2 ...) or
// left dense.
void add991(bool values, px_lnklst_t& st);
void add991(bool values);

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
// since) take them from there and read nothing. A non-zero return ends the pass at that subject: the additions of it and of the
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
};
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

}  // namespace mme

}  // namespace tvn
