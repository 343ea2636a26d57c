// Where the coefficients of the mixed model matrix go and where the
// relationship inverses come from: the dense storage, the block stores
// (compressed factor storage with a cache of scattered columns, or dense),
// the relationship sources (in-core copies or the files of relinv) and the
// relationship part, Sigma_k^-1 times each effect's inverse covariance
// structure. Part of the interface of mme (mme/mme.h).
//
// The NRM elements in the analysis' compressed storage are added by the team
// from a scatter plan recorded once per pattern (factor_t::plans): every
// position takes its values in the order of the source, whatever the thread
// count. A random coefficient of a penalised spline ("PSP" covariable) is an
// equation of its covariable; its covariance structure is the penalty of the
// spline's "bsplcovar" file.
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
// The elements nrm44 hands over, in its order, held in memory. A file laid
// out as its writer lays it out (after the header one record of an element
// per element, nothing after them) is read by the team, each thread a range
// of the elements at their offsets; an inverse in core, and any other file
// or a level outside the effect, through nrm44 itself (which stops naming
// what is wrong).
struct level_element {
  int32_t l1, l2;
  double v;
};
class level_elements {
 public:
  const level_element* data() const { return read_ ? read_.get() : listed_.data(); }
  int64_t size() const { return read_ ? nread_ : static_cast<int64_t>(listed_.size()); }

 private:
  friend level_elements nrm44_elements(int32_t k, const relsources_t& src);
  std::vector<level_element> listed_;     // handed over one by one
  std::unique_ptr<level_element[]> read_;  // read by the team
  int64_t nread_ = 0;
};
level_elements nrm44_elements(int32_t k, const relsources_t& src);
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

}  // namespace tvn
